#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/src/auth.h"
#include "shared/src/client.h"
#include "shared/src/config.h"
#include "shared/src/error.h"

// The session check that runs before every backend call made on the user's
// behalf: it puts the stored JWT into the client and renews the session when
// it expires within a minute.
namespace mirelon_pay::session {

using mirelon_pay_shared::Result;
using mirelon_pay_shared::auth::CredentialsStore;
using mirelon_pay_shared::client::KeluClient;
using mirelon_pay_shared::config::ClientConfig;

/// A session expiring within this many seconds is renewed first.
inline constexpr std::int64_t kExpiryMarginSeconds = 60;
/// The lifetime assumed when the token endpoint sends no `expires_in`.
inline constexpr std::int64_t kDefaultLifetimeSeconds = 3600;

/// The JSON body of a successful refresh-token grant.
struct OAuthTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};

/// Decodes an object (or an array of the three members in order); duplicate
/// members, a missing `access_token` and a negative or fractional
/// `expires_in` are errors.
Result<OAuthTokenResponse> parse_oauth_token_response(std::string_view body);

/// True when the stored expiry is missing or unreadable, or `now` + 60 is at
/// or past it.
bool token_expired(const CredentialsStore& store, std::int64_t now);

/// The stored refresh token when it and the OAuth client id are both there:
/// the session came from a browser sign-in and renews at the token endpoint.
std::optional<std::string> oauth_refresh_token(const CredentialsStore& store);

/// Fails with "No active session. Run `mirelon-pay login` first." when no
/// session is stored. Otherwise leaves the client carrying the current JWT,
/// renewing and saving the session first when it is expiring. A renewal
/// refused by the server clears the stored session; one that fails for a
/// transient reason (no answer, a 5xx, an unavailable backend) keeps it, so
/// a network blip never costs the user their sign-in.
Result<void> ensure_session(const ClientConfig& config, KeluClient& client, CredentialsStore& store);

/// The same at a given clock reading, in Unix seconds (for tests).
Result<void> ensure_session_at(const ClientConfig& config, KeluClient& client, CredentialsStore& store,
                               std::uint64_t now);

}  // namespace mirelon_pay::session
