#pragma once

#include "cli/src/commands.h"
#include "cli/src/prompt.h"
#include "shared/src/auth.h"
#include "shared/src/client.h"
#include "shared/src/config.h"
#include "shared/src/error.h"

// `mirelon-pay login`: the browser sign-in by default, the PIN flow with --pin.
namespace mirelon_pay::commands::login {

using mirelon_pay_shared::Result;
using mirelon_pay_shared::auth::CredentialsStore;
using mirelon_pay_shared::client::KeluClient;
using mirelon_pay_shared::config::ClientConfig;

/// Stores a given --agent-name (a blank one clears it) and saves, then runs
/// the browser sign-in, or `pin_login` with --pin.
Result<void> run(LoginArgs args, const ClientConfig& config, KeluClient& client, CredentialsStore& store, bool json,
                 bool quiet);

/// Asks the backend to send a PIN to the e-mail or phone (given, or asked
/// for at the terminal) and keeps the pending auth token it answers with.
/// Errors: "pass only one login identifier: --email or --phone", the
/// prompt's, "attempt auth" over the backend's, the save's.
Result<void> pin_login(LoginArgs args, KeluClient& client, CredentialsStore& store, bool json, bool quiet,
                       PromptIo& io = terminal_io());

}  // namespace mirelon_pay::commands::login
