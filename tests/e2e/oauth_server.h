#pragma once

// The scripted OAuth server (`oauth-test-server`) as its own process for the
// whole-program sign-in tests.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {

class OAuthServerProcess : public ServerProcess {
 public:
  /// Serves `scenario_json` (see oauth_test_server_main.cc) until destroyed.
  explicit OAuthServerProcess(const std::string& scenario_json = "{}")
      : ServerProcess(OAUTH_TEST_SERVER, scenario_json) {}

  /// For MIRELON_PAY_OAUTH_ENDPOINT.
  std::string base_url() const { return url(); }

  /// The requests received so far ({"method", "path", "form", "body"}).
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : recorded()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

/// A HOME whose browser sign-in session has expired, a backend that answers
/// `Balances` twice with R$ 7.00, and a token endpoint that rotates refresh
/// tokens (a spent one is refused) and holds its answers 300 ms, so that
/// renewals started together overlap.
struct ExpiringOAuthSession {
  TempHome home;
  BackendProcess backend{R"({"Balances": [{"response": {"available_cents": 700}, "repeat": 2}]})"};
  OAuthServerProcess oauth{R"({"refresh_tokens": ["rt-0"], "refresh_delay_ms": 300})"};

  ExpiringOAuthSession() {
    home.write_credentials(
        R"({"jwt":"old.jwt","refresh_token":"rt-0","jwt_expires_at":"1","installation_id":"i","oauth_client_id":"cid"})");
  }
  std::map<std::string, std::string> env() const {
    return {{"MIRELON_PAY_ENDPOINT", backend.endpoint()}, {"MIRELON_PAY_OAUTH_ENDPOINT", oauth.base_url()}};
  }
  int refresh_grants() const {
    int grants = 0;
    for (const nlohmann::json& request : oauth.requests()) grants += request["form"]["grant_type"] == "refresh_token";
    return grants;
  }
};

}  // namespace mirelon_pay::e2e
