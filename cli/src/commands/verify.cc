#include "cli/src/commands/verify.h"

#include "cli/src/display.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::verify {

using mirelon_pay_shared::fail;
using mirelon_pay_shared::Result;

Result<void> run(VerifyArgs args, mirelon_pay_shared::client::KeluClient& client,
                 mirelon_pay_shared::auth::CredentialsStore& store, bool json, bool quiet) {
  auto pending = store.pending_auth_token();
  if (!pending) return fail("no pending login. Run `mirelon-pay login --pin` first to request a PIN.");

  auto valid = client.validate_auth(args.pin, *pending);
  // A refused PIN leaves the pending token for another attempt.
  if (!valid) return std::unexpected(std::move(valid.error()).context("validate auth"));

  // The pending token is spent either way once the backend accepted the PIN.
  store.clear_pending_auth_token();
  if (mirelon_pay_shared::text::is_blank(valid->token)) {
    if (auto saved = store.save(); !saved) return saved;
    return fail("server returned an empty session token");
  }
  // A PIN session has no refresh token: it renews through the backend.
  store.set_session(std::move(valid->token), std::nullopt, static_cast<std::int64_t>(valid->refresh_in));
  if (auto saved = store.save(); !saved) return saved;
  return display::emit_message(display::CommandName::Verify, "Identity verified. Session active.", json, quiet);
}

}  // namespace mirelon_pay::commands::verify
