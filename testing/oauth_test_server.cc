#include "testing/oauth_test_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace mirelon_pay_testing {

using mirelon_pay_shared::Result;
using json = nlohmann::json;

namespace {

// Keeps the RFC 3986 unreserved characters and writes every other byte as %XX in capitals, so "a
// b" becomes "a%20b".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Base64url without padding. Bits are collected in `buffer` and taken out six at a time. A 32-byte
// SHA-256 digest is 256 bits, which gives 42 full sextets plus 4 bits, so 43 characters.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t bits = 0;
  unsigned buffer = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      out += kAlphabet[(buffer >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // Leftover bits are shifted left and filled with zeros to make the last sextet.
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// RFC 7636 section 4.1: 43 to 128 characters of [A-Z a-z 0-9 - . _ ~].
bool valid_verifier(const std::string& verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (unsigned char c : verifier) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

// The PKCE S256 transform: base64url of the SHA-256 digest of the verifier, compared with the
// challenge stored with the code.
std::string s256(const std::string& verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest.data(), digest.size());
}

// A missing parameter and an empty one both read as "".
std::string param(const httplib::Request& request, const char* name) {
  return request.has_param(name) ? request.get_param_value(name) : std::string();
}

HttpAnswer json_answer(int status, const json& body) {
  return HttpAnswer{.status = status, .body = body.dump(), .content_type = "application/json"};
}

HttpAnswer invalid_grant(std::string description) {
  return json_answer(400, {{"error", "invalid_grant"}, {"error_description", std::move(description)}});
}

}  // namespace

struct OAuthTestServer::Impl {
  // Holds what an authorization code was issued for; the token exchange must repeat the client and
  // redirect URI and prove the challenge.
  struct Grant {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
  };

  // `mutable` so the const getters can lock it.
  mutable std::mutex mutex;
  // Each path has a FIFO queue of answers. `std::less<>` lets `script` look up a `string_view`
  // without building a string.
  std::map<std::string, std::deque<HttpAnswer>, std::less<>> scripts;
  std::vector<RecordedHttpRequest> recorded;
  std::function<void(const RecordedHttpRequest&)> observer;
  std::map<std::string, std::set<std::string>> clients;  // client id -> redirect URIs
  // Each code is erased on its first exchange, so a code can never be reused.
  std::map<std::string, Grant> codes;                    // unused codes
  std::set<std::string> live_refresh_tokens;             // issued, not yet spent
  std::set<std::string> spent_refresh_tokens;
  std::chrono::milliseconds refresh_delay{0};
  // Counts every POST to /oauth/token with grant_type=refresh_token, including those answered by a
  // script or rejected.
  int refresh_grants = 0;
  // Counters of what was handed out, each numbered from 1.
  int clients_issued = 0;
  int codes_issued = 0;
  int tokens_issued = 0;
  httplib::Server server;
  std::thread listener;
  int port = 0;

  // ---- the authorization server's own behaviour (under `mutex`) ----

  HttpAnswer register_client(const httplib::Request& request) {
    // Parsing without exceptions: invalid JSON comes back discarded instead of throwing.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("redirect_uris") ||
        !body["redirect_uris"].is_array() || body["redirect_uris"].empty()) {
      return json_answer(400, {{"error", "invalid_client_metadata"}});
    }
    std::set<std::string> uris;
    for (const json& uri : body["redirect_uris"]) {
      if (!uri.is_string()) return json_answer(400, {{"error", "invalid_redirect_uri"}});
      uris.insert(uri.get<std::string>());
    }
    // Ids run client-1, client-2 and so on. The answer echoes `redirect_uris` as sent, while
    // `clients` keeps them as a set.
    std::string client_id = fmt::format("client-{}", ++clients_issued);
    clients[client_id] = uris;
    json answer = {{"client_id", client_id}, {"redirect_uris", body["redirect_uris"]}};
    if (body.contains("client_name")) answer["client_name"] = body["client_name"];
    return json_answer(201, answer);
  }

  // The browser is sent back to the client only through a redirect URI that
  // the client registered (RFC 6749 section 4.1.2.1).
  HttpAnswer authorize(const httplib::Request& request, std::optional<std::map<std::string, std::string>> redirect) {
    std::string client_id = param(request, "client_id");
    std::string redirect_uri = param(request, "redirect_uri");
    auto client = clients.find(client_id);
    if (client == clients.end() || !client->second.contains(redirect_uri)) {
      return HttpAnswer{.status = 400, .body = "invalid client or redirect_uri", .content_type = "text/plain"};
    }
    std::map<std::string, std::string> back;
    if (redirect) {
      back = *redirect;
    } else if (param(request, "response_type") != "code" || param(request, "code_challenge_method") != "S256" ||
               param(request, "code_challenge").empty()) {
      back = {{"error", "invalid_request"}};
    } else {
      std::string code = fmt::format("code-{}", ++codes_issued);
      codes[code] = Grant{client_id, redirect_uri, param(request, "code_challenge")};
      back = {{"code", code}};
    }
    // The request's `state` is echoed unless the scripted parameters already set one.
    if (!back.contains("state") && request.has_param("state")) back["state"] = param(request, "state");
    std::string query;
    // The map iterates by name, so the query is sorted: {code=code-1, state=x} becomes
    // "?code=code-1&state=x".
    for (const auto& [name, value] : back) {
      query += query.empty() ? "?" : "&";
      query += percent_encode(name) + "=" + percent_encode(value);
    }
    return HttpAnswer{.status = 302, .body = "", .content_type = "text/plain", .location = redirect_uri + query};
  }

  HttpAnswer issue_tokens() {
    // The access and refresh tokens share one number, n.
    int n = ++tokens_issued;
    std::string refresh_token = fmt::format("refresh-token-{}", n);
    live_refresh_tokens.insert(refresh_token);
    return json_answer(200, {{"access_token", fmt::format("access-token-{}", n)},
                             {"refresh_token", refresh_token},
                             {"expires_in", 3600},
                             {"token_type", "Bearer"}});
  }

  // Refresh tokens rotate (RFC 9700 section 4.14.2): each is good once. A
  // token never issued here is not this server's business: not scripted.
  std::optional<HttpAnswer> refresh(const httplib::Request& request) {
    // Returning nothing sends the request on to `exchange`, which gives 404 `not_scripted` because
    // the grant type is not authorization_code.
    const std::string token = param(request, "refresh_token");
    HttpAnswer answer;
    if (live_refresh_tokens.erase(token) != 0) {
      spent_refresh_tokens.insert(token);
      answer = issue_tokens();
    } else if (spent_refresh_tokens.contains(token)) {
      answer = invalid_grant("refresh token already used");
    } else {
      return std::nullopt;
    }
    // The delay applies to both the new tokens and the reuse error, but not to scripted answers.
    answer.delay = refresh_delay;
    return answer;
  }

  HttpAnswer exchange(const httplib::Request& request) {
    if (param(request, "grant_type") == "refresh_token") {
      if (auto answer = refresh(request)) return std::move(*answer);
    }
    if (param(request, "grant_type") != "authorization_code") {
      return HttpAnswer{.status = 404, .body = R"({"error":"not_scripted"})", .content_type = "application/json"};
    }
    auto grant = codes.find(param(request, "code"));
    if (grant == codes.end()) return invalid_grant("unknown or used code");
    // A code is spent by its first use, right or wrong.
    Grant g = grant->second;
    codes.erase(grant);
    if (param(request, "client_id") != g.client_id) return invalid_grant("client_id mismatch");
    if (param(request, "redirect_uri") != g.redirect_uri) return invalid_grant("redirect_uri mismatch");
    std::string verifier = param(request, "code_verifier");
    if (!valid_verifier(verifier) || s256(verifier) != g.challenge) return invalid_grant("PKCE verification failed");
    return issue_tokens();
  }

  // Header names are lower-cased. When a name or parameter repeats, the last value wins in the
  // record.
  void handle(const httplib::Request& request, httplib::Response& response) {
    RecordedHttpRequest record{
        .method = request.method, .path = request.path, .form = {}, .body = request.body, .headers = {}};
    for (const auto& [key, value] : request.params) record.form[key] = value;
    for (const auto& [key, value] : request.headers) {
      std::string name = key;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      record.headers[name] = value;
    }
    HttpAnswer answer{.status = 404, .body = R"({"error":"not_scripted"})", .content_type = "application/json"};
    std::function<void(const RecordedHttpRequest&)> notify;
    {
      // Recording, script lookup and the built-in behaviour all happen under the lock. The
      // observer is copied out here so that it is called after the lock is released.
      std::lock_guard lock(mutex);
      recorded.push_back(record);
      notify = observer;
      if (request.path == "/oauth/token" && param(request, "grant_type") == "refresh_token") ++refresh_grants;
      std::optional<HttpAnswer> scripted;
      auto found = scripts.find(request.path);
      if (found != scripts.end() && !found->second.empty()) {
        scripted = std::move(found->second.front());
        found->second.pop_front();
      }
      // A scripted authorize answer with `redirect` still goes through the client and redirect URI
      // checks. A scripted answer without `redirect` is returned as it is.
      if (request.path == "/oauth/authorize" && request.method == "GET" && (!scripted || scripted->redirect)) {
        answer = authorize(request, scripted ? scripted->redirect : std::nullopt);
      } else if (scripted) {
        answer = std::move(*scripted);
      } else if (request.path == "/oauth/register" && request.method == "POST") {
        answer = register_client(request);
      } else if (request.path == "/oauth/token" && request.method == "POST") {
        answer = exchange(request);
      }
    }
    if (notify) notify(record);
    // Sleeps outside the lock, so a slow refresh does not hold up other requests.
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    response.status = answer.status;
    if (!answer.location.empty()) response.set_header("Location", answer.location);
    response.set_content(answer.body, answer.content_type.c_str());
  }
};

OAuthTestServer::OAuthTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OAuthTestServer::~OAuthTestServer() { shutdown(); }

Result<std::unique_ptr<OAuthTestServer>> OAuthTestServer::start() {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  // The handler captures a raw pointer. It stays valid because `shutdown`, run by the destructor,
  // joins the listener before `Impl` is destroyed.
  auto handler = [raw](const httplib::Request& request, httplib::Response& response) {
    raw->handle(request, response);
  };
  impl->server.Post(R"(/.*)", handler);
  impl->server.Get(R"(/.*)", handler);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  // httplib's `bind_to_any_port` returns the chosen port, or a value of 0 or less when binding
  // fails.
  if (impl->port <= 0) return mirelon_pay_shared::fail("start the OAuth test server", "cannot bind 127.0.0.1");
  impl->listener = std::thread([raw] { raw->server.listen_after_bind(); });
  // stop() before the listener runs is lost and the listener never ends:
  // return only once it serves.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<OAuthTestServer>(new OAuthTestServer(std::move(impl)));
}

int OAuthTestServer::port() const { return impl_->port; }

std::string OAuthTestServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

// Answers for one path are used in the order they were queued, one per request.
void OAuthTestServer::script(std::string_view path, HttpAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->scripts.find(path);
  if (found == impl_->scripts.end()) found = impl_->scripts.emplace(std::string(path), std::deque<HttpAnswer>{}).first;
  found->second.push_back(std::move(answer));
}

void OAuthTestServer::script_token(int status, std::string json_body) {
  script("/oauth/token", HttpAnswer{.status = status, .body = std::move(json_body)});
}

// Queues an answer that carries only redirect parameters; `handle` passes them to `authorize`,
// which sends them in place of a code.
void OAuthTestServer::script_authorize_redirect(std::map<std::string, std::string> params) {
  HttpAnswer answer;
  answer.redirect = std::move(params);
  script("/oauth/authorize", std::move(answer));
}

// Seeds a refresh token as live, so its first refresh succeeds and any later one gets
// `invalid_grant`.
void OAuthTestServer::issue_refresh_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->live_refresh_tokens.insert(std::move(token));
}

void OAuthTestServer::set_refresh_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh_delay = delay;
}

int OAuthTestServer::refresh_grants() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refresh_grants;
}

std::vector<RecordedHttpRequest> OAuthTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

void OAuthTestServer::on_request(std::function<void(const RecordedHttpRequest&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

void OAuthTestServer::shutdown() {
  // Returns at once after a previous join or a move, so calling it again is harmless.
  if (!impl_ || !impl_->listener.joinable()) return;
  impl_->server.stop();
  impl_->listener.join();
}

}  // namespace mirelon_pay_testing
