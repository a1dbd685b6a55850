// Value checks of the command-line options: amounts, digits, paging.
#include "cli/src/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace mirelon_pay::commands {
namespace {

// Either the cents or the reason text, so each case fits on one line.
std::variant<std::int64_t, std::string> amount(std::string_view text) {
  // The error branch hands back the parser's reason text unchanged, so every rejecting case below
  // pins its exact wording.
  auto r = parse_amount_cents(text);
  if (r) return *r;
  return r.error();
}

// This wraps parse_positive_cents the same way. That parser reads a whole number of cents rather
// than a decimal amount in reais.
std::variant<std::int64_t, std::string> cents(std::string_view text) {
  auto r = parse_positive_cents(text);
  if (r) return *r;
  return r.error();
}

using R = std::variant<std::int64_t, std::string>;

// Either a dot or a comma separates reais from centavos, and a missing side counts as zero (".5"
// is 50, "12." is 1200). ASCII spaces and no-break spaces around the number are dropped, and
// leading zeros are ignored. The last case is exactly INT64_MAX cents: 92233720368547758 reais and
// 07 centavos.
TEST(AmountTest, ParsesBrlTexts) {
  EXPECT_EQ(amount("12.34"), R(1234));
  EXPECT_EQ(amount("12,34"), R(1234));
  EXPECT_EQ(amount("12.3"), R(1230));
  EXPECT_EQ(amount("12."), R(1200));
  EXPECT_EQ(amount(".5"), R(50));
  EXPECT_EQ(amount(",05"), R(5));
  EXPECT_EQ(amount("0.01"), R(1));
  EXPECT_EQ(amount("7"), R(700));
  EXPECT_EQ(amount("007"), R(700));
  EXPECT_EQ(amount("  7 "), R(700));
  EXPECT_EQ(amount("\u00a07\u00a0"), R(700));
  EXPECT_EQ(amount("92233720368547758.07"), R(INT64_MAX));
}

TEST(AmountTest, RejectsWithReason) {
  EXPECT_EQ(amount(""), R("amount cannot be empty"));
  EXPECT_EQ(amount("   "), R("amount cannot be empty"));
  EXPECT_EQ(amount("0"), R("amount must be greater than zero"));
  EXPECT_EQ(amount("0.00"), R("amount must be greater than zero"));
  // A lone separator parses as zero rather than as malformed text, so it gets the zero reason and
  // not the separator one.
  EXPECT_EQ(amount("."), R("amount must be greater than zero"));
  EXPECT_EQ(amount(","), R("amount must be greater than zero"));
  EXPECT_EQ(amount("1,234.56"), R("1,234.56 is not a valid amount; use a single decimal separator like 12.34 or 12,34"));
  EXPECT_EQ(amount("1.2.3"), R("1.2.3 is not a valid amount; use a single decimal separator like 12.34 or 12,34"));
  EXPECT_EQ(amount("12.345"), R("12.345 has too many decimal digits; use at most 2 (e.g. 12.34)"));
  // Signs, exponents, inner spaces, currency text and non-ASCII digits all get the plain-number
  // reason, which quotes the input as given.
  for (const char* text : {"-1", "+1", "1e3", "12 34", "R$ 5", "１２"}) {
    EXPECT_EQ(amount(text), R(std::string(text) + " is not a valid amount; pass a plain number like 12.34")) << text;
  }
  // The quoted text keeps its padding, so trimming affects parsing but not the message.
  EXPECT_EQ(amount(" 12.345 "), R(" 12.345  has too many decimal digits; use at most 2 (e.g. 12.34)"));
  // One cent above INT64_MAX, and a whole-reais value that fits in int64 but whose cents do not,
  // are both refused as too large without quoting the input.
  EXPECT_EQ(amount("92233720368547758.08"), R("amount is too large"));
  EXPECT_EQ(amount("92233720368547759"), R("amount is too large"));
  // Once the integer part itself passes INT64_MAX (9223372036854775808), the reason becomes the
  // bare invalid-amount text with no hint.
  EXPECT_EQ(amount("9223372036854775808"), R("9223372036854775808 is not a valid amount"));
  EXPECT_EQ(amount("99999999999999999999999999.5"), R("99999999999999999999999999.5 is not a valid amount"));
}

// Cents accept a leading plus and the full positive int64 range. Zero and every negative shown,
// INT64_MIN included, share the zero reason.
TEST(AmountTest, ParsesCents) {
  EXPECT_EQ(cents("1234"), R(1234));
  EXPECT_EQ(cents("+5"), R(5));
  EXPECT_EQ(cents("9223372036854775807"), R(INT64_MAX));
  EXPECT_EQ(cents("0"), R("amount must be greater than zero"));
  EXPECT_EQ(cents("-0"), R("amount must be greater than zero"));
  EXPECT_EQ(cents("-5"), R("amount must be greater than zero"));
  EXPECT_EQ(cents("-9223372036854775808"), R("amount must be greater than zero"));
  // Decimals, whitespace on either side, empty text, a lone sign, hex and values past INT64_MAX
  // all get the cents-specific text, with the input quoted unchanged.
  for (const char* text : {"12.5", " 5", "", "9223372036854775808", "+", "-", "5 ", "0x10"}) {
    EXPECT_EQ(cents(text), R(std::string(text) + " is not a valid amount in cents")) << text;
  }
}

// The limit accepts 1 to 50 with an optional plus. 51 and 4294967295 get the cap reason, but
// 4294967296, one past the 32-bit maximum, is invalid text instead.
TEST(HistoryPagingTest, LimitAndOffset) {
  EXPECT_EQ(parse_history_limit("1").value(), 1u);
  EXPECT_EQ(parse_history_limit("50").value(), 50u);
  EXPECT_EQ(parse_history_limit("+7").value(), 7u);
  EXPECT_EQ(parse_history_limit("51").error(), "history limit cannot exceed 50");
  EXPECT_EQ(parse_history_limit("4294967295").error(), "history limit cannot exceed 50");
  EXPECT_EQ(parse_history_limit("0").error(), "history limit must be greater than zero");
  for (const char* text : {" 5", "-1", "a", "", "4294967296", "5 "}) {
    EXPECT_EQ(parse_history_limit(text).error(), std::string(text) + " is not a valid history limit");
  }
  // The offset accepts zero and goes up to 4294967295 with no smaller cap. One more is refused as
  // invalid.
  EXPECT_EQ(parse_history_offset("0").value(), 0u);
  EXPECT_EQ(parse_history_offset("4294967295").value(), 4294967295u);
  for (const char* text : {"-1", "4294967296", "x", ""}) {
    EXPECT_EQ(parse_history_offset(text).error(), std::string(text) + " is not a valid offset");
  }
}

// Length is counted in characters, not bytes: 64 two-byte é characters are 128 bytes and still
// pass, while a 65th fails.
TEST(AgentNameTest, AtMost64Characters) {
  std::string accented_64;
  for (int i = 0; i < 64; ++i) accented_64 += "é";
  const std::string refused = "agent name cannot be longer than 64 characters";
  // Accepted names come back unchanged; the limit counts characters.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {" bot ", std::nullopt},  // blank or padded: the store decides what it keeps
      {std::string(64, 'a'), std::nullopt},
      {accented_64, std::nullopt},
      {std::string(65, 'a'), refused},
      {accented_64 + "é", refused},
      {std::string(100000, 'a'), refused},
  };
  // Accepted names must come back byte for byte, so blank and padded names are not trimmed here.
  // The byte size streamed on failure tells the cases apart.
  for (const auto& [name, reason] : cases) {
    auto checked = parse_agent_name(name);
    if (reason) {
      ASSERT_FALSE(checked) << name.size();
      EXPECT_EQ(checked.error(), *reason);
    } else {
      ASSERT_TRUE(checked) << name.size();
      EXPECT_EQ(*checked, name);
    }
  }
}

// Plus signs, dots, spaces and parentheses are dropped and the ASCII digits kept in order.
// Hyphens, commas, slashes, tabs and non-ASCII digits are refused with the separators reason.
TEST(DigitsTest, KeepsDigitsOfCommonSeparators) {
  EXPECT_EQ(parse_digits("+55 (11) 99999.9999").value(), "5511999999999");
  EXPECT_EQ(parse_digits(" 123.456.789.09 ").value(), "12345678909");
  const std::string separators = "must contain only digits and common separators (+, ., spaces, parentheses)";
  for (const char* text : {"123.456.789-09", "1,2", "1/2", "1\t2", "١٢٣"}) {
    EXPECT_EQ(parse_digits(text).error(), separators) << text;
  }
  // Text made only of accepted separators, or nothing at all, passes the separator check but
  // leaves no digit, so it gets the second reason.
  for (const char* text : {"()", "   ", "", "+."}) {
    EXPECT_EQ(parse_digits(text).error(), "must contain at least one digit") << text;
  }
}

}  // namespace
}  // namespace mirelon_pay::commands
