/*
 * Draws the transaction history as a boxed text table on top of box_table, measuring every width
 * in terminal columns through terminal_text::display_width. render_table turns output rows into
 * six cut, control-escaped cells, sizes each column to its widest cell or header, and colours
 * signed amounts. render_text_list prints a count status line and then that table to standard
 * output. The border and row helpers build single lines through the same box_table calls.
 */
#include "cli/src/commands/history_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "cli/src/box_table.h"
#include "cli/src/commands/terminal_text.h"
#include "cli/src/display.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::history {

namespace text = mirelon_pay_shared::text;

std::string render_table_border(std::span<const std::size_t> widths, std::string_view left,
                                std::string_view junction, std::string_view right) {
  return box_table::border(widths, {left, junction, right});
}

std::string render_table_row(std::span<const std::string> cells, std::span<const std::size_t> widths,
                             std::span<const bool> right_aligned,
                             std::span<const std::optional<std::string_view>> colours) {
  // Example: 6 cells, 6 widths and 5 alignments give 5 columns; the cap of 6 keeps a longer list
  // from going past the table's six columns.
  std::size_t columns = std::min({cells.size(), widths.size(), right_aligned.size(), std::size_t{6}});
  // An empty colours span means no colour, not zero columns, so it limits the count only when it
  // is non-empty.
  if (!colours.empty()) columns = std::min(columns, colours.size());
  box_table::Row row;
  for (std::size_t i = 0; i < columns; ++i) {
    row.push_back({cells[i], right_aligned[i] ? box_table::Align::right : box_table::Align::left,
                   !colours.empty() && colours[i] ? *colours[i] : std::string_view{}});
  }
  return box_table::row(row, widths.first(columns), terminal_text::display_width);
}

std::string render_table(const std::vector<TransactionListItemOutput>& rows, bool colour) {
  using box_table::Align;
  constexpr std::size_t kColumns = 6;
  using Cells = std::array<std::string, kColumns>;
  const Cells headers = {"Date", "Direction", "Amount", "Status", "Title", "ID"};

  std::vector<Cells> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows) {
    cells.push_back({display::truncate_chars(row.timestamp, 20), row.direction, row.amount_formatted, row.status,
                     display::truncate_chars(text::escape_controls(row.title), 28),
                     display::truncate_chars(text::escape_controls(row.transaction_id), 16)});
  }
  // Widths and padding in terminal columns, so wide and combining
  // characters keep the bars aligned on screen.
  std::array<std::size_t, kColumns> widths{};
  // Headers seed the widths, so a column is never narrower than its header, even when there are no
  // rows.
  for (std::size_t i = 0; i < kColumns; ++i) widths[i] = terminal_text::display_width(headers[i]);
  for (const auto& row : cells) {
    for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], terminal_text::display_width(row[i]));
  }

  box_table::Row head;
  for (const std::string& header : headers) head.push_back({header});
  std::vector<box_table::Row> body;
  body.reserve(cells.size());
  for (const Cells& row : cells) {
    box_table::Row line;
    for (const std::string& cell : row) line.push_back({cell});
    // The amount is right-aligned under its left-aligned header.
    line[2].align = Align::right;
    // The colour is picked from the amount text's first character: "-" is red, "+" is green, and
    // anything else stays uncoloured.
    if (colour && row[2].starts_with('-')) line[2].colour = "\x1b[31m";
    if (colour && row[2].starts_with('+')) line[2].colour = "\x1b[32m";
    body.push_back(std::move(line));
  }
  // The single header row is passed as a span of one; body rows follow in input order.
  return box_table::render(widths, std::span(&head, 1), body, terminal_text::display_width);
}

void render_text_list(const std::vector<TransactionListItemOutput>& rows) {
  // With no rows only a warning is printed, never an empty table.
  if (rows.empty()) {
    display::emit_status("HISTORY", "no Pix transactions", display::StatusLevel::Warning);
    return;
  }
  display::emit_status("HISTORY", fmt::format("{} transactions", rows.size()), display::StatusLevel::Info);
  // Colour is turned on only when standard output is a terminal, so piped output carries no escape
  // sequences.
  display::write_stdout(render_table(rows, display::stdout_is_terminal()) + "\n");
}

}  // namespace mirelon_pay::commands::history
