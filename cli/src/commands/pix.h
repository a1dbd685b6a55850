#pragma once

#include <optional>
#include <string>
#include <utility>

#include "shared/src/client.h"

namespace mirelon_pay::commands::pix {

/// The value of an owned or claimed key with its state word ("owned",
/// "claimed"); nothing for a key without a state.
std::optional<std::pair<std::string, std::string>> extract_key_value(
    const mirelon_pay_shared::client::PixKey& key);

}  // namespace mirelon_pay::commands::pix
