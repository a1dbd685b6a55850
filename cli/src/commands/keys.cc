#include "cli/src/commands/keys.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/commands/pix.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::keys {

using mirelon_pay_shared::client::PixKey;
using mirelon_pay_shared::client::PixKeys;

KeysOutput key_list(PixKeys keys, const KeyExtractor& extract) {
  KeysOutput out;
  if (keys.evp) out.keys.push_back({std::move(*keys.evp), "evp"});
  std::pair<std::optional<PixKey>*, const char*> slots[] = {
      {&keys.cpf, "cpf"}, {&keys.email, "email"}, {&keys.phone, "phone"}, {&keys.cnpj, "cnpj"}};
  for (auto& [slot, name] : slots) {
    if (!*slot) continue;
    if (auto pair = extract(std::move(**slot))) {
      out.keys.push_back({std::move(pair->first), fmt::format("{}_{}", name, pair->second)});
    }
  }
  return out;
}

mirelon_pay_shared::Result<void> list(mirelon_pay_shared::client::KeluClient& client, display::CommandName command,
                                      std::string_view tag, const KeyExtractor& extract, bool json, bool quiet) {
  auto keys = client.list_stark_pix_keys();
  if (!keys) return std::unexpected(std::move(keys.error()));
  KeysOutput record = key_list(std::move(*keys), extract);
  if (json) return display::emit(command, record, true, quiet);
  if (quiet) return {};
  if (record.keys.empty()) {
    display::emit_status(tag, "none", display::StatusLevel::Warning);
    return {};
  }
  std::string message;
  for (const PixKeyOutput& key : record.keys) {
    if (!message.empty()) message += ", ";
    // Key values come from the backend: shown without terminal controls.
    message += fmt::format("{}:{}", key.key_type, mirelon_pay_shared::text::escape_controls(key.key));
  }
  display::emit_status(tag, message, display::StatusLevel::Info);
  return {};
}

mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet) {
  return list(client, display::CommandName::PixList, "KEYS",
              [](const PixKey& key) { return pix::extract_key_value(key); }, json, quiet);
}

}  // namespace mirelon_pay::commands::keys
