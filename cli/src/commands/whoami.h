#pragma once

#include "shared/src/auth.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::whoami {

/// Reports from the credentials alone whether a session and an agent name
/// are stored. No network, no expiry check, no change.
mirelon_pay_shared::Result<void> run(const mirelon_pay_shared::auth::CredentialsStore& store, bool json,
                                     bool quiet);

}  // namespace mirelon_pay::commands::whoami
