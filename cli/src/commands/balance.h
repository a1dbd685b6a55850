#pragma once

#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::balance {

/// `pix balance`: one backend query, printed as text or as the JSON envelope.
mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet);

}  // namespace mirelon_pay::commands::balance
