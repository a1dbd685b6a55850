#include "cli/src/commands/logout.h"

#include "cli/src/display.h"

namespace mirelon_pay::commands::logout {

mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client,
                                     mirelon_pay_shared::auth::CredentialsStore& store, bool json, bool quiet) {
  // The local session ends whatever the backend says: an unreachable or
  // refusing server must not keep the user signed in here.
  (void)client.logout();
  store.clear_session();
  if (auto saved = store.save(); !saved) return saved;
  if (json) return display::emit(display::CommandName::Logout, LogoutOutput{.session_cleared = true}, true, quiet);
  if (!quiet) display::emit_status("OK", "Session cleared.", display::StatusLevel::Success);
  return {};
}

}  // namespace mirelon_pay::commands::logout
