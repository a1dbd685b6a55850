/*
 * Builds the text lines of a boxed table. `border` draws one horizontal rule from a Rule's three
 * characters, and `row` pads and colours the cells of one line. `render` stacks rows between top,
 * separator and bottom rules, asking the caller's Measure how wide each text counts.
 */
#include "cli/src/box_table.h"

#include <algorithm>

#include "cli/src/display.h"

namespace mirelon_pay::box_table {

std::string border(std::span<const std::size_t> widths, const Rule& rule) {
  std::string line(rule.left);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i != 0) line += rule.junction;
    // The two extra `─` cover the blank that `row` puts on each side of a cell, so every junction
    // lines up with a `│` below it.
    for (std::size_t n = 0; n < widths[i] + 2; ++n) line += "\u2500";
  }
  line += rule.right;
  return line;
}

std::string row(std::span<const Cell> cells, std::span<const std::size_t> widths, Measure measure) {
  const std::size_t columns = std::min(cells.size(), widths.size());
  std::string line = "\u2502";
  for (std::size_t i = 0; i < columns; ++i) {
    const Cell& cell = cells[i];
    const std::size_t width = measure(cell.text);
    // Clamped so an over-wide cell gets no padding instead of wrapping the unsigned subtraction: a
    // text of width 7 in a column of 5 gives free 0.
    const std::size_t free = width < widths[i] ? widths[i] - width : 0;
    std::size_t before = 0;
    if (cell.align == Align::right) before = free;
    // With free 5, centring puts 2 blanks before the text and 3 after.
    if (cell.align == Align::centre) before = free / 2;
    std::string padded = std::string(before, ' ') + std::string(cell.text) + std::string(free - before, ' ');
    // The escape goes before the leading blanks and the reset after the trailing ones, so the
    // colour spans the full padded width.
    if (!cell.colour.empty()) padded = std::string(cell.colour) + padded + std::string(display::kReset);
    line += " " + padded + " \u2502";
  }
  return line;
}

std::string render(std::span<const std::size_t> widths, std::span<const Row> head, std::span<const Row> body,
                   Measure measure) {
  const std::string separator = border(widths, kSeparator);
  std::string out = border(widths, kTop);
  for (const Row& cells : head) out += "\n" + row(cells, widths, measure) + "\n" + separator;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i != 0) out += "\n" + separator;
    out += "\n" + row(body[i], widths, measure);
  }
  return out + "\n" + border(widths, kBottom);
}

}  // namespace mirelon_pay::box_table
