/*
 * Shows the account's Pix keys as deposit targets by reusing keys::list under the Deposit command
 * name and the "DEPOSIT" tag.
 */
#include "cli/src/commands/deposit.h"

#include "cli/src/commands/keys.h"

namespace mirelon_pay::commands::deposit {

mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet) {
  return keys::list(client, display::CommandName::Deposit, "DEPOSIT", json, quiet);
}

}  // namespace mirelon_pay::commands::deposit
