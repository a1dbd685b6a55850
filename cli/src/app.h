#pragma once

#include "cli/src/cli.h"
#include "shared/src/auth.h"
#include "shared/src/client.h"
#include "shared/src/config.h"
#include "shared/src/error.h"

namespace mirelon_pay {

/// The program: parses the command line (ending the process for help,
/// version and usage errors), then runs the command.
mirelon_pay_shared::Result<void> async_main();

/// Runs a parsed command: loads the configuration and the credentials,
/// publishes the stored agent name for display, and dispatches.
mirelon_pay_shared::Result<void> run_command(Cli cli);

/// A connected backend client carrying the stored device id, agent name and
/// JWT (no session check).
mirelon_pay_shared::Result<mirelon_pay_shared::client::KeluClient> build_client(
    const mirelon_pay_shared::config::ClientConfig& config,
    const mirelon_pay_shared::auth::CredentialsStore& store);

}  // namespace mirelon_pay
