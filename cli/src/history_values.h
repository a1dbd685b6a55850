#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/src/client.h"

namespace mirelon_pay::commands::history {

// The values of the transaction history, as the command line and the MCP
// tools show them: amounts, directions, statuses and Brasília-time dates.
// Pure functions.

enum class Direction : std::uint8_t { credit, debit, none };

/// "credit", "debit", "n/a".
std::string_view direction_name(Direction direction);

/// The cents an `Amount` holds: any integer member unchanged; the text
/// member only when it is an optional sign and ASCII digits within the
/// signed 64-bit range. Nothing for no member or an unusable text.
std::optional<std::int64_t> amount_to_cents(const mirelon_pay_shared::client::Amount& amount);

/// Credit when the credit amount gives cents, else debit when the debit
/// amount does, else n/a with 0.
std::pair<Direction, std::int64_t> direction_and_amount(
    const std::optional<mirelon_pay_shared::client::Amount>& credit,
    const std::optional<mirelon_pay_shared::client::Amount>& debit);

/// "+R$ 1.234,56": Brazilian grouping and decimal comma; the sign ("+"
/// credit, "-" debit, none for n/a) comes from the direction, the digits
/// from the magnitude of `cents`.
std::string format_amount(std::int64_t cents, Direction direction);

/// "dd/mm/yyyy hh:mm" at UTC-03:00 (Brasília, no daylight saving) of Unix
/// seconds; negative years as "-0001". Outside the years -9999 to 9999 the
/// seconds in decimal, with their sign. Any value is accepted.
std::string format_timestamp_brt(std::int64_t unix_seconds);

/// Whether a title names a Pix transaction: it contains "pix" in any case.
bool is_pix_title(std::string_view title);

/// Names of the compact list's status codes: 1 pending, 2 approved,
/// 3 rejected, 4 blocked, 5 released, anything else unspecified.
std::string_view compact_status_name(std::int32_t status);
/// Names of the detail's status codes: 0 pending, 1 succeeded, 2 failed,
/// anything else unspecified.
std::string_view detail_status_name(std::int32_t status);

}  // namespace mirelon_pay::commands::history
