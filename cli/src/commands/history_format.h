#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/history_values.h"
#include "cli/src/output.h"
#include "shared/src/client.h"

namespace mirelon_pay::commands::history {

// The boxed table of the transaction history. Pure functions, except
// `render_text_list`, which prints.

/// A border line: `left`, each column as width + 2 `─` with `junction`
/// between columns, `right`. No line feed.
std::string render_table_border(std::span<const std::size_t> widths, std::string_view left,
                                std::string_view junction, std::string_view right);

/// A row: `│`, then for each column " cell │" with the cell padded to the
/// column's width in terminal columns (on the left when right-aligned) and
/// wrapped in its colour and a reset when it has one. Stops at the shortest
/// of the four lists. `colours` may be empty: no colour at all.
std::string render_table_row(std::span<const std::string> cells, std::span<const std::size_t> widths,
                             std::span<const bool> right_aligned,
                             std::span<const std::optional<std::string_view>> colours);

/// The boxed table of the rows (six columns: Date, Direction, Amount,
/// Status, Title, ID), lines joined by line feeds, no final one. Texts from
/// the backend are made terminal-safe and cut (title 28 characters, id 16);
/// widths are terminal columns. With `colour`, amounts are green ("+") or
/// red ("-").
std::string render_table(const std::vector<TransactionListItemOutput>& rows, bool colour);

/// Prints the "HISTORY" status line and, when there are rows, the table
/// (coloured only on a terminal).
void render_text_list(const std::vector<TransactionListItemOutput>& rows);

}  // namespace mirelon_pay::commands::history
