#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/src/auth.h"
#include "shared/src/config.h"
#include "shared/src/error.h"

// The browser sign-in: OAuth 2.0 authorization code with PKCE (S256), a
// freshly registered public client (RFC 7591) and a local callback server.
namespace mirelon_pay::commands::login {

using mirelon_pay_shared::Result;

inline constexpr std::string_view kScope = "agent";
/// How long the sign-in waits for the browser to come back.
inline constexpr std::chrono::seconds kAuthorizationWait{300};
/// Client ids longer than this are refused.
inline constexpr std::size_t kMaxClientIdBytes = 255;

/// "{endpoint}/oauth/authorize?response_type=code&client_id=...&redirect_uri=
/// ...&code_challenge=...&code_challenge_method=S256&scope=...&state=...";
/// the values go in as given. Every value the sign-in passes is made of
/// characters allowed in a query as they are.
std::string build_authorize_url(std::string_view oauth_endpoint, std::string_view client_id,
                                std::string_view redirect_uri, std::string_view code_challenge, std::string_view scope,
                                std::string_view state);

/// "MirelonPay", or "MirelonPay (agent)" when an agent name is stored.
std::string client_name(const std::optional<std::string>& agent_name);

/// The compact JSON registration body: {"client_name":...,"redirect_uris":[...]}.
std::string registration_body(std::string_view client_name, std::string_view redirect_uri);

/// Non-blank, at most kMaxClientIdBytes, only URL-unreserved characters
/// (A-Z a-z 0-9 . _ ~ -): it goes into a URL, a process argument and the
/// credentials file as it is.
bool valid_client_id(std::string_view client_id);

struct RegisterResponse {
  std::string client_id;
};

/// A JSON object with a string `client_id` that passes `valid_client_id`;
/// other members are ignored.
Result<RegisterResponse> parse_register_response(std::string_view body);

struct OAuthLoginOptions {
  /// The wait for the browser; tests shorten it.
  std::chrono::seconds wait = kAuthorizationWait;
};

/// Runs the whole browser sign-in. On success the store holds, and has
/// saved, the new session and the client id; on any failure it is as it was.
Result<void> oauth_login(const mirelon_pay_shared::config::ClientConfig& config,
                         mirelon_pay_shared::auth::CredentialsStore& store, bool json, bool quiet,
                         const OAuthLoginOptions& options = {});

}  // namespace mirelon_pay::commands::login
