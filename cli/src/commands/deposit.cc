#include "cli/src/commands/deposit.h"

#include "cli/src/commands/keys.h"

namespace mirelon_pay::commands::deposit {

std::optional<std::pair<std::string, std::string>> extract_key_value(mirelon_pay_shared::client::PixKey key) {
  using mirelon_pay_shared::client::KeyKind;
  switch (key.kind) {
    case KeyKind::owned: return std::pair{std::move(key.value), std::string("owned")};
    case KeyKind::claimed: return std::pair{std::move(key.value), std::string("claimed")};
    case KeyKind::none: break;
  }
  return std::nullopt;
}

mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet) {
  return keys::list(client, display::CommandName::Deposit, "DEPOSIT", extract_key_value, json, quiet);
}

}  // namespace mirelon_pay::commands::deposit
