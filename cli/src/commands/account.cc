/*
 * Runs the account command. It loads the user profile through the client, converts it with
 * records::account, and then hands the record to display::emit as JSON or prints a labelled text
 * block. Backend texts pass through shown, so their control characters are escaped before they
 * reach the terminal.
 */
#include "cli/src/commands/account.h"

#include <fmt/format.h>

#include "cli/src/display.h"
#include "cli/src/records.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::account {

namespace {

// Backend texts reach the terminal without the controls they may carry.
std::string shown(std::string_view value) { return mirelon_pay_shared::text::escape_controls(value); }

void print_text(const AccountOutput& record) {
  display::emit_status("ACCOUNT", shown(record.owner_name), display::StatusLevel::Info);
  // The agent line comes from display's current agent name, not from the backend record, and is
  // left out when there is none.
  if (auto agent = display::current_agent_name()) display::emit_line(fmt::format("  {:<10}{}", "agent", shown(*agent)));
  display::emit_line(fmt::format("  {:<10}{}", "document", shown(record.document)));
  display::emit_line(fmt::format("  {:<10}{} ({})", "pix acct", shown(record.stark_pix_account_number),
                                 shown(record.stark_pix_account_branch)));
  display::emit_line(fmt::format("  {:<10}{} ({})", "psp", shown(record.kelu_name), shown(record.kelu_ispb)));
  std::string keys;
  for (const AccountKeyOutput& key : record.stark_pix_keys) {
    if (!keys.empty()) keys += ", ";
    // Keys are joined as type:key pairs separated by commas. An account without keys prints
    // "none".
    keys += fmt::format("{}:{}", shown(key.key_type), shown(key.key));
  }
  display::emit_line(fmt::format("  {:<10}{}", "keys", keys.empty() ? "none" : keys));
}

}  // namespace

mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet) {
  auto profile = client.load_user_cli();
  if (!profile) return std::unexpected(std::move(profile.error()));
  AccountOutput record = records::account(*profile);
  // In JSON mode, quiet is passed on for emit to handle. In text mode it suppresses the printout,
  // but the profile is still loaded.
  if (json) return display::emit(display::CommandName::Account, record, true, quiet);
  if (!quiet) print_text(record);
  return {};
}

}  // namespace mirelon_pay::commands::account
