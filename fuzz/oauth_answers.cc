// The OAuth server's answers: the client registration and the token grant
// (sign-in and renewal read the same). What decodes keeps its promises: a
// registered client id is one the program may use, and the lifetime stored
// follows `expires_in`.
#include <cstdint>
#include <limits>

#include "cli/src/commands/oauth_login.h"
#include "cli/src/oauth_token.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oauth = mirelon_pay::oauth;
  namespace login = mirelon_pay::commands::login;
  const std::string_view body = mirelon_pay::fuzz::as_text(data, size);

  if (auto registered = login::parse_register_response(body)) {
    FUZZ_CHECK(login::valid_client_id(registered->client_id));
  }

  if (auto token = oauth::parse_token_response(body)) {
    // The answer is the whole body: nothing may follow the value.
    FUZZ_CHECK(body.find('\0') == std::string_view::npos);
    const std::int64_t lifetime = oauth::lifetime_seconds(*token);
    if (!token->expires_in) {
      FUZZ_CHECK(lifetime == oauth::kDefaultLifetimeSeconds);
    } else if (*token->expires_in <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      FUZZ_CHECK(lifetime == static_cast<std::int64_t>(*token->expires_in));
    } else {
      FUZZ_CHECK(lifetime < 0);
    }
  } else {
    FUZZ_CHECK(!token.error().message().empty());
  }
  return 0;
}
