// The texts of the history: cents out of amounts, directions, Brazilian money,
// Brasília-time dates, Pix titles, status names and the boxed table.
#include "cli/src/commands/history_format.h"

#include <gtest/gtest.h>

#include <limits>

#include "cli/src/commands/terminal_text.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::history {
namespace {

using mirelon_pay_shared::client::Amount;
using K = Amount::Kind;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// number builds any numeric kind with empty text; text builds the text kind with a zero value, so
// only the string can decide the result.
Amount number(std::int64_t cents, K kind = K::amount_1) { return {kind, cents, {}}; }
Amount text(std::string value) { return {K::amount_text, 0, std::move(value)}; }

// Numeric kinds are taken as stored, INT64_MIN included, and a default-constructed Amount yields
// no cents. Text must be one optional sign followed only by ASCII digits and fit in int64, so
// padding, separators, a doubled sign and a bare sign all fail.
TEST(AmountToCents, Table) {
  struct Case {
    Amount amount;
    std::optional<std::int64_t> cents;
  };
  const Case cases[] = {
      {number(150), 150},
      {number(-7, K::amount_2), -7},
      {number(kMin, K::amount_4), kMin},
      {{}, std::nullopt},
      {text("+150"), 150},
      {text("-0"), 0},
      {text("150"), 150},
      {text("-1500"), -1500},
      {text("9223372036854775807"), kMax},
      {text("-9223372036854775808"), kMin},
      {text("9223372036854775808"), std::nullopt},
      {text("-9223372036854775809"), std::nullopt},
      {text(" 150"), std::nullopt},
      {text("150 "), std::nullopt},
      {text("1.50"), std::nullopt},
      {text("1,50"), std::nullopt},
      {text(""), std::nullopt},
      {text("-"), std::nullopt},
      {text("+-1"), std::nullopt},
      {text("\xd9\xa1"), std::nullopt},  // an Arabic-Indic digit is not ASCII
  };
  // The streamed text and value identify which case failed.
  for (const auto& c : cases) EXPECT_EQ(amount_to_cents(c.amount), c.cents) << c.amount.text << " " << c.amount.value;
}

// The credit wins whenever it converts to cents, even when it is zero. The debit is tried only
// after that. When neither converts, the result is none with 0 cents. The cents keep the sign they
// were read with, so a "-25" debit stays -25.
TEST(DirectionAndAmount, CreditFirstThenDebit) {
  struct Case {
    std::optional<Amount> credit;
    std::optional<Amount> debit;
    Direction direction;
    std::int64_t cents;
  };
  const Case cases[] = {
      {number(500), number(300), Direction::credit, 500},
      {number(0), std::nullopt, Direction::credit, 0},
      {text("abc"), number(300), Direction::debit, 300},  // an unusable credit falls through
      {Amount{}, number(300, K::amount_4), Direction::debit, 300},
      {std::nullopt, text("-25"), Direction::debit, -25},
      {std::nullopt, std::nullopt, Direction::none, 0},
      {text("x"), text("y"), Direction::none, 0},
  };
  for (const auto& c : cases) {
    auto [direction, cents] = direction_and_amount(c.credit, c.debit);
    EXPECT_EQ(direction, c.direction);
    EXPECT_EQ(cents, c.cents);
  }
  EXPECT_EQ(direction_name(Direction::credit), "credit");
  EXPECT_EQ(direction_name(Direction::debit), "debit");
  EXPECT_EQ(direction_name(Direction::none), "n/a");
}

// Thousands are grouped with dots and the centavos follow a comma. The sign comes only from the
// direction (plus for credit, minus for debit, nothing for none), and the digits from the absolute
// value. kMin therefore prints its full magnitude, ending in 758,08.
TEST(FormatAmount, GroupingSignAndExtremes) {
  struct Case {
    std::int64_t cents;
    Direction direction;
    std::string text;
  };
  const Case cases[] = {
      {5, Direction::none, "R$ 0,05"},
      {0, Direction::credit, "+R$ 0,00"},
      {0, Direction::none, "R$ 0,00"},
      {99999, Direction::none, "R$ 999,99"},
      {100000, Direction::debit, "-R$ 1.000,00"},
      {100500, Direction::debit, "-R$ 1.005,00"},
      {123456, Direction::credit, "+R$ 1.234,56"},
      {12345678, Direction::none, "R$ 123.456,78"},
      {100000000000, Direction::credit, "+R$ 1.000.000.000,00"},
      // The sign is the direction's; the digits are the magnitude's.
      {-300, Direction::debit, "-R$ 3,00"},
      {-300, Direction::credit, "+R$ 3,00"},
      {-1, Direction::none, "R$ 0,01"},
      {kMin, Direction::debit, "-R$ 92.233.720.368.547.758,08"},
      {kMax, Direction::credit, "+R$ 92.233.720.368.547.758,07"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_amount(c.cents, c.direction), c.text) << c.cents;
}

// Every case shown is three hours behind UTC. Second 0 is 21:00 the previous evening, and 10800 is
// local midnight on 1 January 1970. The accepted window runs from -377705106000 (01/01/-9999
// 00:00) to 253402300799 (31/12/9999 20:59). One second past either end prints the raw seconds
// instead.
TEST(FormatTimestampBrt, BrasiliaTimeAcrossTheRange) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "31/12/1969 21:00"},
      {10800, "01/01/1970 00:00"},
      {-1, "31/12/1969 20:59"},
      {59, "31/12/1969 21:00"},  // seconds are dropped, not rounded
      {-31536000, "31/12/1968 21:00"},
      {1709220896, "29/02/2024 12:34"},
      {-2203880401, "28/02/1900 23:59"},  // 1900 has no 29 February
      {4102444800, "31/12/2099 21:00"},
      {-62135596800, "31/12/0000 21:00"},
      {-62162110800, "29/02/0000 00:00"},   // year 0 is a leap year
      {-62167208460, "31/12/-0001 23:59"},  // negative years keep four digits
      {-377705106000, "01/01/-9999 00:00"},
      {253402300799, "31/12/9999 20:59"},
      // Outside the years -9999 to 9999: the number itself.
      {253402300800, "253402300800"},
      {-377705116800, "-377705116800"},  // -9999-01-01 UTC is still -10000 in Brasília
      {-377705106001, "-377705106001"},
      {-377705116801, "-377705116801"},
      {kMax, "9223372036854775807"},
      {kMin, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp_brt(c.seconds), c.text) << c.seconds;
    // Twenty characters covers the longest fallback, kMin's "-9223372036854775808", and the
    // dd/mm/-yyyy hh:mm form.
    EXPECT_LE(format_timestamp_brt(c.seconds).size(), 20u);  // never cut in the table
  }
}

TEST(IsPixTitle, AnyCaseAnywhere) {
  for (std::string_view yes : {"PIX", "Pix recebido", "Pixel", "Transferência pIx", "pix"}) {
    EXPECT_TRUE(is_pix_title(yes)) << yes;
  }
  for (std::string_view no : {"", "Boleto", "Transferência", "Pi x", "P\xc4\xb0X", "pi"}) {
    EXPECT_FALSE(is_pix_title(no)) << no;
  }
}

// There are two code tables: the compact list names codes 1 to 5 and the detail view names 0 to 2.
// Codes outside those ranges, including negatives and INT32_MIN, give unspecified.
TEST(StatusNames, TwoScales) {
  const std::pair<std::int32_t, std::string_view> compact[] = {
      {1, "pending"}, {2, "approved"}, {3, "rejected"}, {4, "blocked"}, {5, "released"},
      {0, "unspecified"}, {6, "unspecified"}, {-1, "unspecified"}, {std::numeric_limits<std::int32_t>::min(), "unspecified"}};
  for (auto [code, name] : compact) EXPECT_EQ(compact_status_name(code), name) << code;
  const std::pair<std::int32_t, std::string_view> detail[] = {
      {0, "pending"}, {1, "succeeded"}, {2, "failed"}, {3, "unspecified"}, {7, "unspecified"}, {-1, "unspecified"}};
  for (auto [code, name] : detail) EXPECT_EQ(detail_status_name(code), name) << code;
}

// --- table ----------------------------------------------------------------------------------

TransactionListItemOutput row(std::string timestamp, std::string direction, std::string amount, std::string status,
                              std::string title, std::string id) {
  // The expected tables are built from the string fields alone, with amount_cents left at 0.
  return {.transaction_id = std::move(id),
          .direction = std::move(direction),
          .amount_cents = 0,
          .amount_formatted = std::move(amount),
          .status = std::move(status),
          .timestamp = std::move(timestamp),
          .title = std::move(title)};
}

// This splits on every newline and keeps the last piece even when empty, so n newlines give n + 1
// lines. On the final piece, end is npos and the oversized count in substr simply takes the rest.
std::vector<std::string> lines_of(const std::string& table) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = table.find('\n', start);
    lines.push_back(table.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Columns size to their content, but Title stops at 28 characters and ID at 16, cut with a
// one-character ellipsis. Amount is right-aligned and the rest left-aligned. Widths count
// characters, not bytes, so João and Conceição still align.
TEST(RenderTable, LayoutWithAccentedAndCutTexts) {
  std::vector<TransactionListItemOutput> rows = {
      row("02/01/2025 09:05", "debit", "-R$ 1.234,56", "approved", "Pix enviado para João", "tx-1"),
      row("01/01/2025 00:00", "credit", "+R$ 5,00", "pending", "Pix recebido de Conceição Aparecida dos Santos",
          "0123456789abcdefXYZ"),
  };
  EXPECT_EQ(render_table(rows, false),
            "┌──────────────────┬───────────┬──────────────┬──────────┬──────────────────────────────┬──────────────────┐\n"
            "│ Date             │ Direction │ Amount       │ Status   │ Title                        │ ID               │\n"
            "├──────────────────┼───────────┼──────────────┼──────────┼──────────────────────────────┼──────────────────┤\n"
            "│ 02/01/2025 09:05 │ debit     │ -R$ 1.234,56 │ approved │ Pix enviado para João        │ tx-1             │\n"
            "├──────────────────┼───────────┼──────────────┼──────────┼──────────────────────────────┼──────────────────┤\n"
            "│ 01/01/2025 00:00 │ credit    │     +R$ 5,00 │ pending  │ Pix recebido de Conceição A… │ 0123456789abcde… │\n"
            "└──────────────────┴───────────┴──────────────┴──────────┴──────────────────────────────┴──────────────────┘");
}

// Control sequences, the carriage return and the bidi override are turned into visible escapes
// before measuring. Wide characters count two columns and combining marks none, so every line,
// borders included, matches the first. The frame plus rows and separators gives 2n + 3 lines.
TEST(RenderTable, EveryLineIsEquallyWideOnScreen) {
  std::vector<TransactionListItemOutput> rows = {
      row("1", "n/a", "R$ 0,00", "unspecified", "Pix de Jose\xcc\x81", "e\xcc\x81"),  // decomposed accents
      row("2", "debit", "-R$ 1,00", "approved", "Pix 日本語の送金", "東京"),             // two columns each
      row("3", "credit", "+R$ 2,00", "rejected", "Pix\x1b[2J\x1b[31m red", "id\r\n"),  // terminal controls
      row("4", "credit", "+R$ 3,00", "blocked", "Pix \xe2\x80\xae sdrawkcab", "\xff"),  // bidi override, bad UTF-8
  };
  std::string table = render_table(rows, false);
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_EQ(table.find('\r'), std::string::npos);
  EXPECT_EQ(table.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_NE(table.find("Pix\\x1b[2J\\x1b[31m red"), std::string::npos);
  EXPECT_NE(table.find("\\u{202e}"), std::string::npos);
  auto lines = lines_of(table);
  ASSERT_EQ(lines.size(), 2 * rows.size() + 3);
  for (const auto& line : lines) {
    EXPECT_EQ(terminal_text::display_width(line), terminal_text::display_width(lines[0])) << line;
  }
}

// Only the debit and credit amounts are wrapped in red or green. The reset sits inside the
// padding, so the escape bytes add no width. The header, the n/a row and an uncoloured render
// carry no escape at all.
TEST(RenderTable, ColoursOnlyTheSignedAmounts) {
  std::vector<TransactionListItemOutput> rows = {row("t", "debit", "-R$ 1,00", "approved", "Pix", "a"),
                                                 row("t", "credit", "+R$ 1,00", "approved", "Pix", "b"),
                                                 row("t", "n/a", "R$ 0,00", "approved", "Pix", "c")};
  auto lines = lines_of(render_table(rows, true));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1].find('\x1b'), std::string::npos);  // header
  EXPECT_NE(lines[3].find(" \x1b[31m-R$ 1,00\x1b[0m │"), std::string::npos) << lines[3];
  EXPECT_NE(lines[5].find(" \x1b[32m+R$ 1,00\x1b[0m │"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[7].find('\x1b'), std::string::npos);
  EXPECT_EQ(render_table(rows, false).find('\x1b'), std::string::npos);
}

// A border draws each width plus two dashes for the padding spaces, so widths 1 and 3 give 3 and
// 5. Rows pad by display columns, so "ção" fills width 3 exactly, and an empty colour list means
// no colour.
TEST(RenderTable, BorderAndRowPieces) {
  const std::size_t widths[] = {1, 3};
  EXPECT_EQ(render_table_border(widths, "└", "┴", "┘"), "└───┴─────┘");
  const std::string cells[] = {"a", "ção"};
  const bool right[] = {false, true};
  const std::optional<std::string_view> colours[] = {std::nullopt, "\x1b[32m"};
  EXPECT_EQ(render_table_row(cells, widths, right, {}), "│ a │ ção │");
  EXPECT_EQ(render_table_row(cells, widths, right, colours), "│ a │ \x1b[32mção\x1b[0m │");
  const std::string wide[] = {"abc", "x"};
  EXPECT_EQ(render_table_row(wide, widths, right, {}), "│ abc │   x │");  // never cut, only padded
  EXPECT_EQ(render_table_row(std::span(cells, 1), widths, right, {}), "│ a │");  // the shortest list decides
}

TEST(TerminalText, SafeAndWidth) {
  EXPECT_EQ(mirelon_pay_shared::text::escape_controls("João \x1b[31m\x7f\xc2\x9b\xe2\x81\xa6x\xd8\x9c"),
            "João \\x1b[31m\\x7f\\u{9b}\\u{2066}x\\u{61c}");
  EXPECT_EQ(mirelon_pay_shared::text::escape_controls("a\nb\xff"), "a\\x0ab\xef\xbf\xbd");
  const std::pair<std::string_view, std::size_t> widths[] = {
      {"", 0}, {"abc", 3}, {"ção", 3}, {"c\xcc\xa7\xc3\xa3o", 3}, {"日本", 4}, {"\xf0\x9f\x98\x80", 2},
      {"\xe2\x80\xa6", 1}, {"\xff", 1}, {"a\xe2\x80\x8b" "b", 2}};
  for (auto [text, width] : widths) EXPECT_EQ(terminal_text::display_width(text), width) << text;
}

}  // namespace
}  // namespace mirelon_pay::commands::history
