#pragma once

#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::deposit {

/// `pix deposit`: the keys through which the account receives deposits.
mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet);

}  // namespace mirelon_pay::commands::deposit
