#pragma once

#include "cli/src/commands.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::signup {

/// Sign-up is not offered from the command line: prints where to go
/// instead. The options are accepted and not read; nothing is stored.
mirelon_pay_shared::Result<void> run(SignupArgs args, bool json, bool quiet);

}  // namespace mirelon_pay::commands::signup
