#pragma once

#include <cstdint>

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

/// How a command treats a stored agent name too long to send.
enum class StoredAgentName : std::uint8_t {
  /// Refuse to run: the user must replace it first.
  required_sendable,
  /// This run replaces it (`login --agent-name`): leave it out of the calls.
  being_replaced,
};

/// A connected backend client carrying the stored device id, agent name and
/// JWT (no session check). A stored agent name longer than
/// `commands::kMaxAgentNameChars` is never sent: the build fails with a
/// message naming `login --agent-name`, unless `agent_name` says this run
/// replaces it.
mirelon_pay_shared::Result<mirelon_pay_shared::client::KeluClient> build_client(
    const mirelon_pay_shared::config::ClientConfig& config,
    const mirelon_pay_shared::auth::CredentialsStore& store,
    StoredAgentName agent_name = StoredAgentName::required_sendable);

}  // namespace mirelon_pay
