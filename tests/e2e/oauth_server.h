#pragma once

// The scripted OAuth server (`oauth-test-server`) as its own process for the
// whole-program sign-in tests.
#include <nlohmann/json.hpp>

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

}  // namespace mirelon_pay::e2e
