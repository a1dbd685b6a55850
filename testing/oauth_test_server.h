#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/error.h"

namespace mirelon_pay_testing {

/// One scripted HTTP answer.
struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  /// A Location header to send, when not empty.
  std::string location;
  /// For the authorization endpoint: send the browser back to the request's
  /// (registered) redirect URI with these parameters instead of answering
  /// with `body`; `state` is copied from the request unless given here.
  std::optional<std::map<std::string, std::string>> redirect;
};

/// One request as it arrived.
struct RecordedHttpRequest {
  std::string method;
  std::string path;
  /// Form fields of an application/x-www-form-urlencoded body (and query
  /// parameters), decoded.
  std::map<std::string, std::string> form;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

/// A local stand-in for the OAuth endpoints (cpp-httplib on 127.0.0.1 at an
/// ephemeral port). Each path answers POST and GET from its own queue of
/// scripted answers, in order. With no scripted answer left it behaves as an
/// authorization server would:
///   POST /oauth/register   registers a client (RFC 7591): 201 with a new
///                          `client_id` ("client-1", ...) and its redirect URIs
///   GET /oauth/authorize   approves at once: 302 to the registered
///                          redirect_uri with `code` and the request's `state`
///                          (400 without redirect for an unknown client or
///                          redirect URI)
///   POST /oauth/token      the authorization-code grant: checks the code,
///                          client id, redirect URI and the PKCE verifier
///                          against the S256 challenge; 200 with
///                          "access-token-N"/"refresh-token-N", or 400
///                          invalid_grant
///                          the refresh-token grant, rotating: a live refresh
///                          token (one issued here, or given to
///                          `issue_refresh_token`) is spent by its first use
///                          and answered with a new pair as above; a spent
///                          one gets 400 invalid_grant
/// Anything else gets 404 and the JSON body {"error": "not_scripted"}.
/// Every request is recorded. Thread-safe.
class OAuthTestServer {
 public:
  static mirelon_pay_shared::Result<std::unique_ptr<OAuthTestServer>> start();
  ~OAuthTestServer();

  int port() const;
  /// "http://127.0.0.1:{port}", the OAuth base URL to configure.
  std::string base_url() const;

  /// Appends an answer for `path` ("/oauth/token").
  void script(std::string_view path, HttpAnswer answer);
  /// Shorthand for a JSON answer to the token endpoint.
  void script_token(int status, std::string json_body);
  /// Shorthand for an authorization that returns to the client with these
  /// parameters (say {"error": "access_denied"}).
  void script_authorize_redirect(std::map<std::string, std::string> params);

  /// Makes `token` a live refresh token, as if issued here earlier.
  void issue_refresh_token(std::string token);
  /// Holds every unscripted refresh-grant answer this long (so that
  /// concurrent renewals overlap).
  void set_refresh_delay(std::chrono::milliseconds delay);
  /// How many refresh-token grants arrived, scripted or not.
  int refresh_grants() const;

  std::vector<RecordedHttpRequest> requests() const;
  void on_request(std::function<void(const RecordedHttpRequest&)> observer);

  void shutdown();

  struct Impl;

 private:
  explicit OAuthTestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelon_pay_testing
