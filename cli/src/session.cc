#include "cli/src/session.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/strict_json.h"
#include "shared/src/http.h"
#include "shared/src/text.h"

namespace mirelon_pay::session {

using mirelon_pay_shared::Error;
using mirelon_pay_shared::fail;
namespace http = mirelon_pay_shared::http;
namespace text = mirelon_pay_shared::text;
using json = nlohmann::json;

namespace {

constexpr std::string_view kNoSession = "No active session. Run `mirelon-pay login` first.";

// How a failed renewal leaves the stored session.
enum class Refusal { definite, transient };

// An error body shown to the user: never a terminal control, never a page.
std::string shown_body(const std::string& body) {
  return text::escape_controls(text::cut_bytes(body, 1024));
}

Result<void> fail_renewal(CredentialsStore& store, Refusal refusal, std::string message) {
  if (refusal == Refusal::definite) {
    store.clear_session();
    if (auto saved = store.save(); !saved) return saved;
  }
  return fail(std::move(message));
}

// Only the backend's word about this session clears it; every other failure
// (no answer, a slow or overloaded backend, an unreadable answer) may pass.
bool refused_session(const Error& error) {
  using namespace mirelon_pay_shared::status_code;
  return error.has_status(kUnauthenticated) || error.has_status(kPermissionDenied);
}

Result<void> oauth_refresh(const ClientConfig& config, KeluClient& client, CredentialsStore& store,
                           const std::string& refresh_token, std::uint64_t now) {
  auto response = http::post_form(fmt::format("{}/oauth/token", config.oauth_endpoint),
                                   {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  if (!response) {
    return fail_renewal(store, Refusal::transient, "session expired and oauth refresh failed: POST /oauth/token");
  }
  if (response->status < 200 || response->status > 299) {
    std::string status = http::status_text(response->status);
    // A 4xx is the server's answer about this token; anything else (a 5xx,
    // a redirect) says nothing about it.
    Refusal refusal = response->status >= 400 && response->status <= 499 ? Refusal::definite : Refusal::transient;
    return fail_renewal(store, refusal,
                        fmt::format("session expired and oauth refresh failed: oauth token refresh failed ({}): {}",
                                    status, shown_body(response->body)));
  }
  auto token = parse_oauth_token_response(response->body);
  if (!token) {
    return fail_renewal(store, Refusal::transient,
                        "session expired and oauth refresh failed: parse oauth token refresh response");
  }
  if (text::is_blank(token->access_token)) {
    return fail_renewal(store, Refusal::definite, "oauth refresh returned an empty access token");
  }
  // A server may keep the refresh token without sending it again.
  std::optional<std::string> next_refresh = token->refresh_token;
  if (!next_refresh || text::is_blank(*next_refresh)) next_refresh = refresh_token;
  auto lifetime = static_cast<std::int64_t>(token->expires_in.value_or(kDefaultLifetimeSeconds));
  store.set_session_at(token->access_token, std::move(next_refresh), lifetime, now);
  client.set_jwt(token->access_token);
  return store.save();
}

Result<void> backend_refresh(KeluClient& client, CredentialsStore& store, std::uint64_t now) {
  using mirelon_pay_shared::client::RefreshOutcome;
  auto result = client.refresh_auth();
  if (!result) {
    Refusal refusal = refused_session(result.error()) ? Refusal::definite : Refusal::transient;
    return fail_renewal(store, refusal,
                        fmt::format("session expired and refresh failed: {}", result.error().message()));
  }
  switch (result->outcome) {
    case RefreshOutcome::none:
      return fail_renewal(store, Refusal::transient, "refresh returned an empty response");
    case RefreshOutcome::denied:
      return fail_renewal(store, Refusal::definite, "session expired and refresh was denied by the server");
    case RefreshOutcome::refreshed:
      break;
  }
  if (text::is_blank(result->token)) {
    return fail_renewal(store, Refusal::definite, "refresh returned an empty token");
  }
  store.set_session_at(result->token, store.credentials().refresh_token,
                       static_cast<std::int64_t>(result->refresh_in), now);
  client.set_jwt(result->token);
  return store.save();
}

}  // namespace

Result<OAuthTokenResponse> parse_oauth_token_response(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json& doc = *parsed;

  json access_token, refresh_token, expires_in;
  if (doc.is_object()) {
    if (!doc.contains("access_token")) return fail("missing field `access_token`");
    access_token = doc["access_token"];
    if (doc.contains("refresh_token")) refresh_token = doc["refresh_token"];
    if (doc.contains("expires_in")) expires_in = doc["expires_in"];
  } else if (doc.is_array() && doc.size() == 3) {
    access_token = doc[0];
    refresh_token = doc[1];
    expires_in = doc[2];
  } else {
    return fail("expected an object with `access_token`");
  }

  OAuthTokenResponse out;
  if (!access_token.is_string()) return fail("`access_token` must be a string");
  out.access_token = access_token.get<std::string>();
  if (refresh_token.is_string()) {
    out.refresh_token = refresh_token.get<std::string>();
  } else if (!refresh_token.is_null()) {
    return fail("`refresh_token` must be a string or null");
  }
  if (expires_in.is_number_unsigned()) {
    out.expires_in = expires_in.get<std::uint64_t>();
  } else if (expires_in.is_number_integer() && expires_in.get<std::int64_t>() >= 0) {
    out.expires_in = static_cast<std::uint64_t>(expires_in.get<std::int64_t>());
  } else if (!expires_in.is_null()) {
    return fail("`expires_in` must be a non-negative integer or null");
  }
  return out;
}

bool token_expired(const CredentialsStore& store, std::int64_t now) {
  auto expires_at = store.jwt_expires_at();
  if (!expires_at) return true;
  std::int64_t horizon = now > std::numeric_limits<std::int64_t>::max() - kExpiryMarginSeconds
                             ? std::numeric_limits<std::int64_t>::max()
                             : now + kExpiryMarginSeconds;
  return horizon >= *expires_at;
}

std::optional<std::string> oauth_refresh_token(const CredentialsStore& store) {
  const auto& refresh = store.credentials().refresh_token;
  if (!refresh || text::is_blank(*refresh) || !store.oauth_client_id()) return std::nullopt;
  return refresh;
}

Result<void> ensure_session_at(const ClientConfig& config, KeluClient& client, CredentialsStore& store,
                               std::uint64_t now) {
  if (!store.has_jwt()) return fail(std::string(kNoSession));
  client.set_jwt(store.credentials().jwt);
  auto signed_now = static_cast<std::int64_t>(std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max()));
  if (!token_expired(store, signed_now)) return {};
  if (auto refresh = oauth_refresh_token(store)) return oauth_refresh(config, client, store, *refresh, now);
  return backend_refresh(client, store, now);
}

Result<void> ensure_session(const ClientConfig& config, KeluClient& client, CredentialsStore& store) {
  return ensure_session_at(config, client, store, mirelon_pay_shared::auth::unix_timestamp_seconds());
}

}  // namespace mirelon_pay::session
