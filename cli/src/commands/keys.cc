/*
 * Fetches the account's Pix keys in one call and converts them to a KeysOutput record. The record
 * is shown either as the JSON envelope or as one comma-joined status line, under a command and tag
 * chosen by the caller. run is the keys command's own use of this listing.
 */
#include "cli/src/commands/keys.h"

#include <fmt/format.h>

#include "cli/src/records.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::keys {

mirelon_pay_shared::Result<void> list(mirelon_pay_shared::client::KeluClient& client, display::CommandName command,
                                      std::string_view tag, bool json, bool quiet) {
  auto keys = client.list_stark_pix_keys();
  if (!keys) return std::unexpected(std::move(keys.error()));
  KeysOutput record = records::key_list(*keys);
  if (json) return display::emit(command, record, true, quiet);
  // Quiet text output still makes the backend call and returns its failure, but prints nothing.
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
  return list(client, display::CommandName::PixList, "KEYS", json, quiet);
}

}  // namespace mirelon_pay::commands::keys
