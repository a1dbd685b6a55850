#pragma once

#include "shared/src/auth.h"
#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::logout {

/// Tells the backend the session ends (best effort: its answer is not
/// read), then removes the session from the credentials file. The client
/// carries the session's JWT (the session check ran before).
mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client,
                                     mirelon_pay_shared::auth::CredentialsStore& store, bool json, bool quiet);

}  // namespace mirelon_pay::commands::logout
