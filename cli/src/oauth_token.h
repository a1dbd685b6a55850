#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/src/error.h"

// The token endpoint's answer, shared by its two grants: the browser
// sign-in's authorization code and the session renewal's refresh token.
namespace mirelon_pay::oauth {

/// The lifetime assumed, in seconds, when an answer carries no `expires_in`.
inline constexpr std::int64_t kDefaultLifetimeSeconds = 3600;

/// The JSON body of a successful token request.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> token_type;
};

/// Decodes a token answer: an object with a string `access_token`, and
/// `refresh_token` and `token_type` strings or null and `expires_in` a
/// non-negative integer or null when present (other members are skipped);
/// or an array of exactly three values, `access_token`, `refresh_token` and
/// `expires_in` in that order. A member given twice, anything after the value
/// and a missing `access_token` are errors. A blank access token decodes:
/// the caller decides what it means.
mirelon_pay_shared::Result<TokenResponse> parse_token_response(std::string_view body);

/// The lifetime to store: `expires_in`, or the default when absent. Values
/// of 2^63 s or more turn negative here, so the session is stored as expired
/// and renewed at once rather than trusted for ever.
std::int64_t lifetime_seconds(const TokenResponse& response);

/// True for the answers by which the token endpoint refuses the grant for
/// good (RFC 6749 section 5.2 sends `invalid_grant` as 400, a rejected
/// client as 401). Every other status says nothing about the token: a
/// redirect, a proxy's 403 or 404, 408, 429 and every 5xx may pass.
bool refuses_grant(long http_status);

}  // namespace mirelon_pay::oauth
