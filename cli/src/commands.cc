/*
 * Turns the raw text of option values into typed values, or into the reason text the parser
 * reports: history paging numbers, agent names, CPF and phone digits, and BRL amounts in cents.
 * Each parser works only on its argument and keeps no state. The digit helpers in the anonymous
 * namespace are shared by the numeric parsers. A failure comes back as the unexpected side of
 * Checked, not as an exception.
 */
#include "cli/src/commands.h"

#include <charconv>

#include <fmt/format.h>

#include "shared/src/text.h"

namespace mirelon_pay::commands {

namespace text = mirelon_pay_shared::text;

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// An optional "+" and one or more ASCII digits that fit in 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // A leading plus is dropped before the digit check, so "+7" gives 7, while "-7" and a lone "+"
  // both fail all_digits.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports out of range above 4294967295, so "4294967296" becomes nullopt here.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

Checked<std::uint32_t> parse_history_limit(std::string_view s) {
  auto value = parse_u32(s);
  if (!value) return std::unexpected(fmt::format("{} is not a valid history limit", s));
  // "0" and "51" both pass parse_u32, so they get their own messages naming the bound instead of
  // the not-a-number one.
  if (*value == 0) return std::unexpected(std::string("history limit must be greater than zero"));
  if (*value > 50) return std::unexpected(std::string("history limit cannot exceed 50"));
  return *value;
}

Checked<std::uint32_t> parse_history_offset(std::string_view s) {
  auto value = parse_u32(s);
  if (!value) return std::unexpected(fmt::format("{} is not a valid offset", s));
  return *value;
}

Checked<std::string> parse_agent_name(std::string_view s) {
  // Length is counted in characters, not bytes, so 64 multi-byte characters still pass.
  if (text::char_count(s) > kMaxAgentNameChars) {
    return std::unexpected(fmt::format("agent name cannot be longer than {} characters", kMaxAgentNameChars));
  }
  return std::string(s);
}

Checked<std::string> parse_digits(std::string_view s) {
  std::string digits;
  // Separators are dropped and digits kept in order: "(11) 9.8765" gives "1198765". Any other
  // character, a hyphen included, rejects the whole value.
  for (char c : text::trim(s)) {
    if (is_ascii_digit(c)) {
      digits += c;
    } else if (c != ' ' && c != '(' && c != ')' && c != '+' && c != '.') {
      return std::unexpected(
          std::string("must contain only digits and common separators (+, ., spaces, parentheses)"));
    }
  }
  // A value made only of separators, such as "()", gets through the loop with no digit.
  if (digits.empty()) return std::unexpected(std::string("must contain at least one digit"));
  return digits;
}

Checked<std::int64_t> parse_amount_cents(std::string_view s) {
  std::string_view amount = text::trim(s);
  if (amount.empty()) return std::unexpected(std::string("amount cannot be empty"));
  // Both '.' and ',' count as the decimal separator, and a second one is refused rather than read
  // as a thousands mark.
  std::size_t separators = 0;
  for (char c : amount) {
    if (c == '.' || c == ',') {
      ++separators;
    } else if (!is_ascii_digit(c)) {
      return std::unexpected(
          fmt::format("{} is not a valid amount; pass a plain number like 12.34", s));
    }
  }
  if (separators > 1) {
    return std::unexpected(fmt::format(
        "{} is not a valid amount; use a single decimal separator like 12.34 or 12,34", s));
  }

  std::string_view whole_text = amount;
  std::string_view fraction_text;
  if (separators == 1) {
    std::size_t at = amount.find_first_of(".,");
    whole_text = amount.substr(0, at);
    fraction_text = amount.substr(at + 1);
    // "1.234" fails here. "1." leaves an empty fraction, and ".5" leaves an empty whole part that
    // stays 0.
    if (fraction_text.size() > 2) {
      return std::unexpected(
          fmt::format("{} has too many decimal digits; use at most 2 (e.g. 12.34)", s));
    }
  }

  std::int64_t whole = 0;
  if (!whole_text.empty()) {
    // Only digits are left here (checked above): no sign can slip in.
    auto parsed = text::parse_int64(whole_text);
    if (!parsed) return std::unexpected(fmt::format("{} is not a valid amount", s));
    whole = *parsed;
  }
  std::int64_t fraction = 0;
  for (char c : fraction_text) fraction = fraction * 10 + (c - '0');
  // One fraction digit means tenths: "12.5" reads 5, scaled to 50, for 1250 cents, while "12.05"
  // keeps 5 for 1205.
  if (fraction_text.size() == 1) fraction *= 10;

  std::int64_t cents = 0;
  // A whole part that fits in int64 can still overflow once multiplied by 100, so both steps are
  // checked.
  if (__builtin_mul_overflow(whole, std::int64_t{100}, &cents) ||
      __builtin_add_overflow(cents, fraction, &cents)) {
    return std::unexpected(std::string("amount is too large"));
  }
  // Zero amounts such as "0", "0.00" or a lone "," end here. The lone "," leaves both parts empty,
  // which gives 0.
  if (cents < 1) return std::unexpected(std::string("amount must be greater than zero"));
  return cents;
}

Checked<std::int64_t> parse_positive_cents(std::string_view s) {
  // Unlike parse_amount_cents, this takes a whole count of cents with no decimal separator.
  auto value = text::parse_int64(s);
  if (!value) return std::unexpected(fmt::format("{} is not a valid amount in cents", s));
  if (*value < 1) return std::unexpected(std::string("amount must be greater than zero"));
  return *value;
}

}  // namespace mirelon_pay::commands
