#include "cli/src/commands/balance.h"

#include <nlohmann/json.hpp>

#include "cli/src/display.h"
#include "cli/src/output.h"

namespace mirelon_pay::commands::balance {

mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet) {
  auto balances = client.balances();
  if (!balances) return std::unexpected(std::move(balances.error()));
  // The backend leaves the available amount at 0 for accounts where it
  // equals the ledger amount.
  BalanceOutput record{balances->available_cents != 0 ? balances->available_cents : balances->cents};
  if (json) return display::emit(display::CommandName::Balance, record, true, quiet);
  if (!quiet) {
    display::emit_status("BALANCE", display::cents_to_brl(record.available_cents), display::StatusLevel::Success);
  }
  return {};
}

}  // namespace mirelon_pay::commands::balance
