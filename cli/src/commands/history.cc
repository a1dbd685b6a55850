#include "cli/src/commands/history.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/commands/history_format.h"
#include "cli/src/commands/terminal_text.h"
#include "cli/src/display.h"

namespace mirelon_pay::commands::history {

using mirelon_pay_shared::Result;
using mirelon_pay_shared::client::KeluClient;
using mirelon_pay_shared::client::TransactionDetail;
using mirelon_pay_shared::client::TransactionItem;

std::optional<TransactionListItemOutput> compact_item_to_row(const TransactionItem& item) {
  // Every status is listed, pending and rejected ones too: the history is
  // where a user checks whether a payment whose outcome was not seen went
  // out, and one still pending must show there.
  if (!is_pix_title(item.title)) return std::nullopt;
  auto [direction, cents] = direction_and_amount(item.credit, item.debit);
  return TransactionListItemOutput{
      .transaction_id = item.id,
      .direction = std::string(direction_name(direction)),
      .amount_cents = cents,
      .amount_formatted = format_amount(cents, direction),
      .status = std::string(compact_status_name(item.status)),
      .timestamp = format_timestamp_brt(item.timestamp),
      .title = item.title,
  };
}

std::vector<TransactionListItemOutput> build_transaction_list(const std::vector<TransactionItem>& items) {
  std::vector<TransactionListItemOutput> rows;
  for (const auto& item : items) {
    if (auto row = compact_item_to_row(item)) rows.push_back(std::move(*row));
  }
  return rows;
}

TransactionDetailOutput detail_record(const TransactionDetail& detail) {
  auto [direction, cents] = direction_and_amount(detail.credit, detail.debit);
  std::optional<std::string> note;
  if (detail.message && !detail.message->empty()) note = detail.message;
  else if (detail.warning && !detail.warning->empty()) note = detail.warning;
  return TransactionDetailOutput{
      .transaction_id = detail.id,
      .title = detail.title,
      .direction = std::string(direction_name(direction)),
      .amount_cents = cents,
      .amount_formatted = format_amount(cents, direction),
      .status = std::string(detail_status_name(detail.status)),
      .note = std::move(note),
      .created_at = format_timestamp_brt(detail.timestamp),
      .updated_at = "",
  };
}

namespace {

Result<void> run_detail(const std::string& typed_id, KeluClient& client, bool json, bool quiet) {
  auto detail = client.get_detailed_transaction(typed_id);
  if (!detail) return std::unexpected(std::move(detail.error()));
  if (!is_pix_title(detail->title)) {
    return mirelon_pay_shared::fail(fmt::format("transaction {} is not a Pix transaction", typed_id));
  }
  TransactionDetailOutput record = detail_record(*detail);
  if (json) return display::emit(display::CommandName::History, record, true, quiet);
  if (!quiet) {
    display::emit_status("HISTORY",
                         fmt::format("{} {} {} ({})", terminal_text::safe(record.transaction_id),
                                     record.amount_formatted, record.status, record.direction),
                         display::StatusLevel::Info);
  }
  return {};
}

}  // namespace

Result<void> run(HistoryArgs args, KeluClient& client, bool json, bool quiet) {
  if (args.id) return run_detail(*args.id, client, json, quiet);
  auto items = client.list_compact_transactions(args.limit, args.offset);
  if (!items) return std::unexpected(std::move(items.error()));
  TransactionListOutput record{build_transaction_list(*items)};
  if (json) return display::emit(display::CommandName::History, record, true, quiet);
  if (!quiet) render_text_list(record.transactions);
  return {};
}

}  // namespace mirelon_pay::commands::history
