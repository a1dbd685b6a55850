/*
 * Reports whether a session token and an agent name are stored, as a JSON record or one status
 * line.
 */
#include "cli/src/commands/whoami.h"

#include <fmt/format.h>

#include "cli/src/display.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::whoami {

namespace display = mirelon_pay::display;
namespace text = mirelon_pay_shared::text;

mirelon_pay_shared::Result<void> run(const mirelon_pay_shared::auth::CredentialsStore& store, bool json,
                                     bool quiet) {
  WhoamiOutput record{.has_session = store.has_jwt(), .agent_name = store.agent_name()};
  // JSON mode emits the record even with no session; quiet then suppresses it inside emit.
  if (json) return display::emit(display::CommandName::Whoami, record, true, quiet);
  if (quiet) return {};
  // Text mode picks one of three lines: no session, a session without a name, or a session with
  // the escaped name.
  if (!record.has_session) {
    display::emit_status("WARN", "no active session", display::StatusLevel::Warning);
  } else if (!record.agent_name) {
    display::emit_status("INFO", "session active", display::StatusLevel::Info);
  } else {
    // The stored name is shown as stored, but never with terminal controls.
    display::emit_status("INFO", fmt::format("session active (agent: {})", text::escape_controls(*record.agent_name)),
                         display::StatusLevel::Info);
  }
  return {};
}

}  // namespace mirelon_pay::commands::whoami
