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

/// True when the stored expiry is missing or unreadable, or `now` + 60 is at
/// or past it.
bool token_expired(const CredentialsStore& store, std::int64_t now);

/// The stored refresh token when it and the OAuth client id are both there:
/// the session came from a browser sign-in and renews at the token endpoint.
std::optional<std::string> oauth_refresh_token(const CredentialsStore& store);

/// The session check before a backend call on the user's behalf. Safe to
/// run in several processes at once (command runs, MCP servers) and, with a
/// store of its own each, in several threads.
///
/// It first reads the credentials file again into `store` (so a long-running
/// caller sees sign-ins, sign-outs and renewals made by other processes); a
/// file that cannot be read fails with the store's "read {path}" or "parse
/// credentials json" error. Without a stored session it fails with "No
/// active session. Run `mirelon-pay login` first.". Otherwise the client
/// gets the stored JWT, and when that expires within 60 seconds the session
/// is renewed under the credentials lock: the file is read again under it,
/// and a session that another process renewed meanwhile is taken as it is,
/// without spending the refresh token again. The outcome is applied to the
/// file as it is after the renewal request, never to an older copy.
///
/// Only a definite refusal (an OAuth 400 or 401 answer, RefreshAuth's
/// denial, an Unauthenticated or PermissionDenied status) clears the stored
/// session, and only when the file still holds the refused one; such errors
/// have kind `refused`. Every other failure (no answer, any other HTTP
/// status, an unreadable answer, a blank token, any other call status)
/// keeps the session and keeps its kind, so a passing fault never signs the
/// user out.
///
/// On return, failed or not, the store holds what the file holds and the
/// client carries the stored JWT; when the file cannot be read or saved,
/// that error is returned and the store keeps the record it had. Needs
/// exclusive use of `client` and `store` for its duration.
Result<void> ensure_session(const ClientConfig& config, KeluClient& client, CredentialsStore& store);

/// The same at a given clock reading, in Unix seconds (for tests).
Result<void> ensure_session_at(const ClientConfig& config, KeluClient& client, CredentialsStore& store,
                               std::uint64_t now);

}  // namespace mirelon_pay::session
