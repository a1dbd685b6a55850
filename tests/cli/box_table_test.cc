// The box renderer both text tables draw with: borders, alignment, colour,
// and the unit the caller measures padding in.
#include "cli/src/box_table.h"

#include <gtest/gtest.h>

#include "shared/src/text.h"

namespace mirelon_pay::box_table {
namespace {

std::size_t bytes(std::string_view s) { return s.size(); }

TEST(BoxTableTest, BordersAndAlignment) {
  const std::size_t widths[] = {5, 4};
  EXPECT_EQ(border(widths, kTop), "┌───────┬──────┐");
  EXPECT_EQ(border(widths, kSeparator), "├───────┼──────┤");
  EXPECT_EQ(border(widths, kBottom), "└───────┴──────┘");
  struct Case {
    Row cells;
    std::string line;
  };
  const Case cases[] = {
      {{{"ab"}, {"c", Align::right}}, "│ ab    │    c │"},
      {{{"ab", Align::centre}, {"c", Align::centre}}, "│  ab   │  c   │"},  // the odd blank goes after
      {{{"abcdefg"}, {"c", Align::left, "\x1b[32m"}}, "│ abcdefg │ \x1b[32mc   \x1b[0m │"},  // never cut
      {{{"ab"}}, "│ ab    │"},  // the shorter list decides
  };
  for (const Case& c : cases) EXPECT_EQ(row(c.cells, widths, bytes), c.line) << c.line;
}

TEST(BoxTableTest, PaddingCountsInTheCallersUnit) {
  const std::size_t widths[] = {4};
  const Row cell = {{"ção"}};  // three characters, five bytes
  EXPECT_EQ(row(cell, widths, mirelon_pay_shared::text::char_count), "│ ção  │");
  EXPECT_EQ(row(cell, widths, bytes), "│ ção │");
}

TEST(BoxTableTest, WholeTable) {
  const std::size_t widths[] = {1, 1};
  const Row head[] = {{{"H"}, {"I"}}};
  const Row body[] = {{{"a"}, {"b"}}, {{"c"}, {"d"}}};
  EXPECT_EQ(render(widths, head, body, bytes),
            "┌───┬───┐\n│ H │ I │\n├───┼───┤\n│ a │ b │\n├───┼───┤\n│ c │ d │\n└───┴───┘");
  EXPECT_EQ(render(widths, head, {}, bytes), "┌───┬───┐\n│ H │ I │\n├───┼───┤\n└───┴───┘");
}

}  // namespace
}  // namespace mirelon_pay::box_table
