#pragma once

#include <optional>
#include <string>
#include <utility>

#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::deposit {

/// As `pix::extract_key_value`, moving the value out of the key.
std::optional<std::pair<std::string, std::string>> extract_key_value(mirelon_pay_shared::client::PixKey key);

/// `pix deposit`: the keys through which the account receives deposits.
mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet);

}  // namespace mirelon_pay::commands::deposit
