#include "cli/src/session.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "cli/src/oauth_token.h"
#include "shared/src/http.h"
#include "shared/src/text.h"

namespace mirelon_pay::session {

using mirelon_pay_shared::Error;
using mirelon_pay_shared::ErrorKind;
using mirelon_pay_shared::fail;
using mirelon_pay_shared::auth::CredentialsLock;
namespace http = mirelon_pay_shared::http;
namespace text = mirelon_pay_shared::text;

namespace {

constexpr std::string_view kNoSession = "No active session. Run `mirelon-pay login` first.";

using Clock = std::function<std::uint64_t()>;

std::int64_t signed_seconds(std::uint64_t seconds) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max()));
}

// What a renewal request brought back, before the store is touched.
struct Renewal {
  std::string jwt;
  std::optional<std::string> refresh_token;
  std::int64_t lifetime_seconds = 0;
};

// The session fields a renewal starts from: a refusal may clear the stored
// session only while the file still holds these.
struct SessionTokens {
  std::optional<std::string> jwt;
  std::optional<std::string> refresh_token;
  bool operator==(const SessionTokens&) const = default;
};

SessionTokens tokens_of(const CredentialsStore& store) {
  return {store.credentials().jwt, store.credentials().refresh_token};
}

// An error body shown to the user: never a terminal control, never a page.
std::string shown_body(const std::string& body) {
  return text::escape_controls(text::cut_bytes(body, 1024));
}

// `prefix` and the failure's own message as one message; the failure's
// causes stay below it and its kind stays with it.
Error folded(std::string_view prefix, const Error& failure) {
  return Error(fmt::format("{}{}", prefix, failure.message()), failure.causes())
      .with_kind(failure.kind(), failure.status_code());
}

Error refused(std::string message, std::optional<int> status = std::nullopt) {
  return Error(std::move(message)).with_kind(ErrorKind::refused, status);
}

// ---------------------------------------------------------------------------
// The two renewal requests. Each returns the new session or an error whose
// kind is `refused` exactly when the server turned this session down.

Result<Renewal> request_oauth_renewal(const ClientConfig& config, const std::string& refresh_token) {
  constexpr std::string_view kFailed = "session expired and oauth refresh failed: ";
  auto response = http::post_form(fmt::format("{}/oauth/token", config.oauth_endpoint),
                                  {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  if (!response) {
    return std::unexpected(
        folded(kFailed, std::move(response.error()).context("POST /oauth/token").with_kind(ErrorKind::transport)));
  }
  if (response->status < 200 || response->status > 299) {
    std::string message = fmt::format("{}oauth token refresh failed ({}): {}", kFailed,
                                      http::status_text(response->status), shown_body(response->body));
    if (oauth::refuses_grant(response->status)) return std::unexpected(refused(std::move(message)));
    return fail(std::move(message));
  }
  auto token = oauth::parse_token_response(response->body);
  if (!token) {
    return std::unexpected(folded(
        kFailed,
        std::move(token.error()).context("parse oauth token refresh response").with_kind(ErrorKind::decoding)));
  }
  if (text::is_blank(token->access_token)) {
    return std::unexpected(Error("oauth refresh returned an empty access token").with_kind(ErrorKind::decoding));
  }
  // A server may keep the refresh token without sending it again.
  std::optional<std::string> next_refresh = token->refresh_token;
  if (!next_refresh || text::is_blank(*next_refresh)) next_refresh = refresh_token;
  return Renewal{token->access_token, std::move(next_refresh), oauth::lifetime_seconds(*token)};
}

Result<Renewal> request_backend_renewal(KeluClient& client, const std::optional<std::string>& refresh_token) {
  using mirelon_pay_shared::client::RefreshOutcome;
  using namespace mirelon_pay_shared::status_code;
  constexpr std::string_view kFailed = "session expired and refresh failed: ";
  auto result = client.refresh_auth();
  if (!result) {
    const Error& error = result.error();
    // The backend's word about this session; any other status, and an
    // answer that could not be read, may pass.
    if (error.has_status(kUnauthenticated) || error.has_status(kPermissionDenied)) {
      return std::unexpected(folded(kFailed, error).with_kind(ErrorKind::refused, error.status_code()));
    }
    return std::unexpected(folded(kFailed, error));
  }
  switch (result->outcome) {
    case RefreshOutcome::none:
      return std::unexpected(Error("refresh returned an empty response").with_kind(ErrorKind::decoding));
    case RefreshOutcome::denied:
      return std::unexpected(refused("session expired and refresh was denied by the server"));
    case RefreshOutcome::refreshed:
      break;
  }
  if (text::is_blank(result->token)) {
    return std::unexpected(Error("refresh returned an empty token").with_kind(ErrorKind::decoding));
  }
  // This path issues no refresh token: the stored one is kept.
  return Renewal{result->token, refresh_token, static_cast<std::int64_t>(result->refresh_in)};
}

// ---------------------------------------------------------------------------
// Renewal under the credentials lock.

Result<void> renew(const ClientConfig& config, KeluClient& client, CredentialsStore& store, const Clock& clock) {
  auto held = store.lock();
  if (!held) return std::unexpected(std::move(held.error()));

  // While this process waited for the lock, another one may have renewed
  // the session (its refresh token is then spent) or ended it.
  if (auto reread = store.reload(); !reread) return reread;
  if (!store.has_jwt()) return fail(std::string(kNoSession));
  client.set_jwt(store.credentials().jwt);
  if (!token_expired(store, signed_seconds(clock()))) return {};

  const SessionTokens renewing = tokens_of(store);
  auto refresh = oauth_refresh_token(store);
  auto renewal = refresh ? request_oauth_renewal(config, *refresh)
                         : request_backend_renewal(client, store.credentials().refresh_token);

  // The outcome goes onto the file as it is now: whatever another writer put
  // there during the request stays. When it cannot be read, the copy read
  // above (under this lock) stands in for it.
  (void)store.reload();
  if (!renewal) {
    if (renewal.error().kind() == ErrorKind::refused && tokens_of(store) == renewing) {
      store.clear_session();
      if (auto saved = store.save(*held); !saved) return saved;
    }
    return std::unexpected(std::move(renewal.error()));
  }
  store.set_session_at(renewal->jwt, std::move(renewal->refresh_token), renewal->lifetime_seconds, clock());
  client.set_jwt(renewal->jwt);
  return store.save(*held);
}

Result<void> check_session(const ClientConfig& config, KeluClient& client, CredentialsStore& store,
                           const Clock& clock) {
  // Another process may have signed in, out or renewed since this store was
  // read; a long-running caller must not act on an old copy.
  if (auto reread = store.reload(); !reread) return reread;
  if (!store.has_jwt()) return fail(std::string(kNoSession));
  client.set_jwt(store.credentials().jwt);
  if (!token_expired(store, signed_seconds(clock()))) return {};
  return renew(config, client, store, clock);
}

}  // namespace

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
  return check_session(config, client, store, [now] { return now; });
}

Result<void> ensure_session(const ClientConfig& config, KeluClient& client, CredentialsStore& store) {
  // The clock is read again after waiting for the lock.
  return check_session(config, client, store, mirelon_pay_shared::auth::unix_timestamp_seconds);
}

}  // namespace mirelon_pay::session
