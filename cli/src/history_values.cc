#include "cli/src/history_values.h"

#include <fmt/format.h>

#include "cli/src/envelope.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::history {

using mirelon_pay_shared::client::Amount;
namespace text = mirelon_pay_shared::text;

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kBrasiliaOffsetSeconds = -3 * 3'600;
// -9999-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstShownSecond = -377'705'116'800;
constexpr std::int64_t kLastShownSecond = 253'402'300'799;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// Howard Hinnant's civil_from_days: the proleptic Gregorian date of a count
// of days since 1970-01-01. Exact for |days| up to about 2^62, which covers
// every day that an int64 count of seconds can name.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146'097);          // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);      // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                           // [0, 11], March first
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string group_thousands(std::uint64_t value) {
  std::string digits = fmt::format("{}", value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::credit: return "credit";
    case Direction::debit: return "debit";
    case Direction::none: break;
  }
  return "n/a";
}

std::optional<std::int64_t> amount_to_cents(const Amount& amount) {
  switch (amount.kind) {
    case Amount::Kind::amount_1:
    case Amount::Kind::amount_2:
    case Amount::Kind::amount_4:
      return amount.value;
    case Amount::Kind::amount_text: break;
    case Amount::Kind::none: return std::nullopt;
  }
  return text::parse_int64(amount.text);
}

std::pair<Direction, std::int64_t> direction_and_amount(const std::optional<Amount>& credit,
                                                        const std::optional<Amount>& debit) {
  if (credit) {
    if (auto cents = amount_to_cents(*credit)) return {Direction::credit, *cents};
  }
  if (debit) {
    if (auto cents = amount_to_cents(*debit)) return {Direction::debit, *cents};
  }
  return {Direction::none, 0};
}

std::string format_amount(std::int64_t cents, Direction direction) {
  // The sign is the direction's; the digits are the magnitude's.
  const envelope::MoneyParts money = envelope::money_parts(cents);
  std::string_view sign = direction == Direction::credit ? "+" : direction == Direction::debit ? "-" : "";
  return fmt::format("{}R$ {},{:02}", sign, group_thousands(money.reais), money.centavos);
}

std::string format_timestamp_brt(std::int64_t unix_seconds) {
  const std::string as_number = fmt::format("{}", unix_seconds);
  if (unix_seconds < kFirstShownSecond || unix_seconds > kLastShownSecond) return as_number;
  const std::int64_t local = unix_seconds + kBrasiliaOffsetSeconds;  // in range: no overflow
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t second_of_day = local % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  // Only the first three hours of -9999 in UTC fall into -10000 here.
  if (date.year < -9999 || date.year > 9999) return as_number;
  const std::string year = date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
  return fmt::format("{:02}/{:02}/{} {:02}:{:02}", date.day, date.month, year, second_of_day / 3'600,
                     second_of_day % 3'600 / 60);
}

bool is_pix_title(std::string_view title) {
  // ASCII folding is the full Unicode lower-casing here: no other character
  // lower-cases to "p", "i" or "x" ("İ" becomes "i" and a combining dot,
  // which cannot be followed by the "x"), and UTF-8 continuation bytes are
  // never ASCII.
  using mirelon_pay_shared::text::ascii_lower;
  for (std::size_t i = 0; i + 3 <= title.size(); ++i) {
    if (ascii_lower(title[i]) == 'p' && ascii_lower(title[i + 1]) == 'i' && ascii_lower(title[i + 2]) == 'x') {
      return true;
    }
  }
  return false;
}

std::string_view compact_status_name(std::int32_t status) {
  switch (status) {
    case 1: return "pending";
    case 2: return "approved";
    case 3: return "rejected";
    case 4: return "blocked";
    case 5: return "released";
    default: return "unspecified";
  }
}

std::string_view detail_status_name(std::int32_t status) {
  switch (status) {
    case 0: return "pending";
    case 1: return "succeeded";
    case 2: return "failed";
    default: return "unspecified";
  }
}

}  // namespace mirelon_pay::commands::history
