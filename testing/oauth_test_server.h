#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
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
/// scripted answers, in order; a request with none left gets 404 and the
/// JSON body {"error": "not_scripted"}. Every request is recorded.
/// Thread-safe.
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

  std::vector<RecordedHttpRequest> requests() const;
  void on_request(std::function<void(const RecordedHttpRequest&)> observer);

  void shutdown();

  struct Impl;

 private:
  explicit OAuthTestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelon_pay_testing
