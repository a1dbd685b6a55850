#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shared/src/error.h"

namespace mirelon_pay {

/// Reads one JSON value from a server's answer. A member given twice in the
/// top-level object is refused ("duplicate field `name`"): which one counts
/// would be a guess.
mirelon_pay_shared::Result<nlohmann::json> parse_json_strict(std::string_view body);

}  // namespace mirelon_pay
