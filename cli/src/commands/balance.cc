/*
 * Runs pix balance: one balances query, converted by records::balance, then emitted as JSON or
 * shown as a single BALANCE status line with the available cents formatted as BRL.
 */
#include "cli/src/commands/balance.h"

#include "cli/src/display.h"
#include "cli/src/records.h"

namespace mirelon_pay::commands::balance {

mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet) {
  auto balances = client.balances();
  // A failed query returns its error unchanged and prints nothing.
  if (!balances) return std::unexpected(std::move(balances.error()));
  BalanceOutput record = records::balance(*balances);
  if (json) return display::emit(display::CommandName::Balance, record, true, quiet);
  if (!quiet) {
    display::emit_status("BALANCE", display::cents_to_brl(record.available_cents), display::StatusLevel::Success);
  }
  return {};
}

}  // namespace mirelon_pay::commands::balance
