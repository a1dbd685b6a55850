// The text helpers every layer shares: the terminal sanitizer and the signed
// 64-bit number reader. Tables of input and result.
#include "shared/src/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace mirelon_pay_shared::text {
namespace {

TEST(EscapeControlsTest, EscapesWhatCanDriveOrReorderTheTerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"João Silva", "João Silva"},
      {"a\x1b[31mb", "a\\x1b[31mb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"a\tb\rc\nd", "a\\x09b\\x0dc\\x0ad"},
      {"\x7f", "\\x7f"},
      {"\xc2\x80\xc2\x9b\xc2\x9f", "\\u{80}\\u{9b}\\u{9f}"},
      {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is printable
      // Every bidirectional control, which would reorder what follows it.
      {"\xd8\x9c", "\\u{61c}"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\u{200e}\\u{200f}"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"Ana \xe2\x80\xae" "azuoS", "Ana \\u{202e}azuoS"},
      // Their neighbours are ordinary characters.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa"},
      {"a\xff" "b\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
  EXPECT_EQ(escape_controls("a\nb\r\n\xe2\x80\xae", /*keep_line_feeds=*/true), "a\nb\\x0d\n\\u{202e}");
}

TEST(ParseInt64Test, OptionalSignAndAsciiDigitsOverTheWholeRange) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+150", 150},
      {"150", 150},
      {"-1500", -1500},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.50", std::nullopt},
      {"1,50", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit is not ASCII
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_int64(in), out) << in;
  // A reader that trims first (stored expiry times) gets the same rule.
  EXPECT_EQ(parse_int64(trim("\xc2\xa0 +42\n")), 42);
}

}  // namespace
}  // namespace mirelon_pay_shared::text
