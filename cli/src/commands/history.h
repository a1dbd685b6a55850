#pragma once

#include "cli/src/commands.h"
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

}  // namespace mirelon_pay::commands::history
