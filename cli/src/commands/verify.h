#pragma once

#include "cli/src/commands.h"
#include "shared/src/auth.h"
#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::verify {

/// Completes the PIN login: sends the PIN with the pending auth token and,
/// when the backend accepts, stores the session and clears the pending
/// token. Errors: "no pending login. ...", "validate auth" over the
/// backend's refusal, "server returned an empty session token", the save's.
mirelon_pay_shared::Result<void> run(VerifyArgs args, mirelon_pay_shared::client::KeluClient& client,
                                     mirelon_pay_shared::auth::CredentialsStore& store, bool json, bool quiet);

}  // namespace mirelon_pay::commands::verify
