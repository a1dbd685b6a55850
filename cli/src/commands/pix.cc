#include "cli/src/commands/pix.h"

namespace mirelon_pay::commands::pix {

std::optional<std::pair<std::string, std::string>> extract_key_value(
    const mirelon_pay_shared::client::PixKey& key) {
  using mirelon_pay_shared::client::KeyKind;
  switch (key.kind) {
    case KeyKind::owned: return std::pair{key.value, std::string("owned")};
    case KeyKind::claimed: return std::pair{key.value, std::string("claimed")};
    case KeyKind::none: break;
  }
  return std::nullopt;
}

}  // namespace mirelon_pay::commands::pix
