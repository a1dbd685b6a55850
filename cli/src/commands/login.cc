/*
 * Drives the login command. Any agent name given is stored first, and then either the browser
 * OAuth flow or the PIN flow runs. The PIN flow picks an e-mail or phone identifier and asks the
 * backend to send a PIN. It then saves the pending auth token so that a later verify command can
 * finish the sign-in.
 */
#include "cli/src/commands/login.h"

#include <fmt/format.h>

#include <charconv>

#include "cli/src/commands/oauth_login.h"
#include "cli/src/display.h"
#include "shared/src/config.h"

namespace mirelon_pay::commands::login {

using mirelon_pay_shared::fail;

namespace {

// A test seam, not an option: whole-program tests shorten the wait for the
// browser. It can only shorten it.
std::chrono::seconds authorization_wait() {
  // A value that is unset, non-numeric, partly numeric or out of range falls back to the full
  // wait. For example, "30" gives 30s, while "0", "30s" or anything above kAuthorizationWait gives
  // the default.
  auto text = mirelon_pay_shared::config::env_var("MIRELON_PAY_TEST_LOGIN_WAIT_SECONDS");
  if (!text) return kAuthorizationWait;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  if (ec != std::errc() || end != text->data() + text->size() || seconds < 1 || seconds > kAuthorizationWait.count()) {
    return kAuthorizationWait;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

Result<void> run(LoginArgs args, const ClientConfig& config, KeluClient& client, CredentialsStore& store, bool json,
                 bool quiet) {
  if (args.agent_name) {
    // The name is saved at once, before either flow runs, so it is kept even when the sign-in
    // later fails.
    store.set_agent_name(std::move(args.agent_name));
    if (auto saved = store.save(); !saved) return saved;
  }
  // The browser flow talks to the OAuth endpoint itself, not through the client.
  if (!args.pin) return oauth_login(config, store, json, quiet, {.wait = authorization_wait()});
  return pin_login(std::move(args), client, store, json, quiet);
}

Result<void> pin_login(LoginArgs args, KeluClient& client, CredentialsStore& store, bool json, bool quiet,
                       PromptIo& io) {
  if (args.email && args.phone) return fail("pass only one login identifier: --email or --phone");
  LoginIdentifier identifier;
  if (args.email) {
    identifier = {.kind = LoginIdentifier::Kind::Email, .value = std::move(*args.email)};
  } else if (args.phone) {
    identifier = {.kind = LoginIdentifier::Kind::Phone, .value = std::move(*args.phone)};
  } else {
    auto asked = prompt_login_identifier(io);
    if (!asked) return std::unexpected(std::move(asked.error()));
    identifier = std::move(*asked);
  }

  auto sent = identifier.kind == LoginIdentifier::Kind::Email ? client.attempt_auth_email(identifier.value)
                                                              : client.attempt_auth_phone(identifier.value);
  // Backend failures are wrapped with "attempt auth" context so the error names the step that
  // failed.
  if (!sent) return std::unexpected(std::move(sent.error()).context("attempt auth"));

  // The token is stored and saved before the message is shown, so a failed save reports an error
  // instead of telling the user to run verify.
  store.set_pending_auth_token(std::move(sent->auth_token));
  if (auto saved = store.save(); !saved) return saved;
  return display::emit_message(display::CommandName::Login,
                               fmt::format("PIN sent via {}. Run 'mirelon-pay verify <PIN>' (expires in {}s).",
                                           identifier.word(), sent->seconds_to_allow_resend),
                               json, quiet);
}

}  // namespace mirelon_pay::commands::login
