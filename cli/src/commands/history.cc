/*
 * Runs the history command in one of two ways: with an id it fetches one transaction in detail and
 * refuses it when its title is not a Pix one; without, it fetches one page of compact transactions
 * and keeps the rows records::pix_transaction_rows builds from it. Both paths first build an
 * output record. They then emit it as the JSON envelope or print text, and print no text when
 * quiet.
 */
#include "cli/src/commands/history.h"

#include <fmt/format.h>

#include "cli/src/commands/history_format.h"
#include "cli/src/display.h"
#include "cli/src/records.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::history {

using mirelon_pay_shared::Result;
using mirelon_pay_shared::client::KeluClient;
namespace text = mirelon_pay_shared::text;

namespace {

Result<void> run_detail(const std::string& typed_id, KeluClient& client, bool json, bool quiet) {
  auto detail = client.get_detailed_transaction(typed_id);
  if (!detail) return std::unexpected(std::move(detail.error()));
  // The check is on the title the backend returns, so an existing transaction of another kind
  // fails here instead of being shown.
  if (!is_pix_title(detail->title)) {
    return mirelon_pay_shared::fail(fmt::format("transaction {} is not a Pix transaction", typed_id));
  }
  TransactionDetailOutput record = records::transaction_detail(*detail);
  if (json) return display::emit(display::CommandName::History, record, true, quiet);
  if (!quiet) {
    display::emit_status("HISTORY",
                         fmt::format("{} {} {} ({})", text::escape_controls(record.transaction_id),
                                     record.amount_formatted, record.status, record.direction),
                         display::StatusLevel::Info);
  }
  return {};
}

}  // namespace

Result<void> run(HistoryArgs args, KeluClient& client, bool json, bool quiet) {
  // An id takes precedence: limit and offset are not used whenever an id is given.
  if (args.id) return run_detail(*args.id, client, json, quiet);
  auto items = client.list_compact_transactions(args.limit, args.offset);
  if (!items) return std::unexpected(std::move(items.error()));
  TransactionListOutput record{records::pix_transaction_rows(*items)};
  if (json) return display::emit(display::CommandName::History, record, true, quiet);
  if (!quiet) render_text_list(record.transactions);
  return {};
}

}  // namespace mirelon_pay::commands::history
