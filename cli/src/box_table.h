#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The boxed tables of the text output (the payment receipt, the history
// list): ┌─┬─┐ borders, │-separated cells with one blank inside each bar.
namespace mirelon_pay::box_table {

enum class Align : std::uint8_t { left, centre, right };

/// One cell: its text, where the padding goes (centred: half of it, rounded
/// down, before the text), and an escape sequence that colours the padded
/// cell (followed by a reset) when not empty.
struct Cell {
  std::string_view text;
  Align align = Align::left;
  std::string_view colour = {};
};

using Row = std::vector<Cell>;

/// How wide a text counts when it is padded to its column's width: in
/// characters, or in terminal columns. The callers choose the unit of the
/// widths they pass to match.
using Measure = std::size_t (*)(std::string_view);

/// The three characters of a horizontal line.
struct Rule {
  std::string_view left;
  std::string_view junction;
  std::string_view right;
};
inline constexpr Rule kTop{"\u250c", "\u252c", "\u2510"};
inline constexpr Rule kSeparator{"\u251c", "\u253c", "\u2524"};
inline constexpr Rule kBottom{"\u2514", "\u2534", "\u2518"};

/// `left`, each column as width + 2 `─` with `junction` between columns,
/// `right`. No line feed.
std::string border(std::span<const std::size_t> widths, const Rule& rule);

/// `│`, then for each column up to the shorter of `cells` and `widths`, a
/// blank, the cell padded with blanks to the column's width (a cell already
/// as wide or wider is kept whole: nothing is ever cut), a blank and `│`.
/// No line feed.
std::string row(std::span<const Cell> cells, std::span<const std::size_t> widths, Measure measure);

/// The whole table: the top border; each head row followed by a separator;
/// the body rows with a separator between two of them; the bottom border.
/// Lines joined by line feeds, none after the last.
std::string render(std::span<const std::size_t> widths, std::span<const Row> head, std::span<const Row> body,
                   Measure measure);

}  // namespace mirelon_pay::box_table
