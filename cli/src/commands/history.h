#pragma once

#include <optional>
#include <vector>

#include "cli/src/commands.h"
#include "cli/src/output.h"
#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::history {

/// `pix history`: with an id, that transaction in detail
/// (`GetDetailedTransaction`); without, one page of the list
/// (`ListCompactTransactions`) with its Pix transactions as a table. One RPC
/// either way; nothing is printed on failure. Errors: the call's, and
/// "transaction {id} is not a Pix transaction" with the id as typed.
mirelon_pay_shared::Result<void> run(HistoryArgs args, mirelon_pay_shared::client::KeluClient& client, bool json,
                                     bool quiet);

/// The row of a Pix transaction of the list, of any status; nothing for
/// any other transaction.
std::optional<TransactionListItemOutput> compact_item_to_row(const mirelon_pay_shared::client::TransactionItem& item);

/// The rows of the Pix transactions among `items`, in their order.
std::vector<TransactionListItemOutput> build_transaction_list(
    const std::vector<mirelon_pay_shared::client::TransactionItem>& items);

/// The detail record: note from `message`, else `warning` (the first that
/// is present and not empty); `updated_at` is always empty.
TransactionDetailOutput detail_record(const mirelon_pay_shared::client::TransactionDetail& detail);

}  // namespace mirelon_pay::commands::history
