// Where the program looks for its two services: the rules that turn
// MIRELON_PAY_ENDPOINT and MIRELON_PAY_OAUTH_ENDPOINT into base URLs.
#include "shared/src/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/scoped_env.h"

namespace mirelon_pay_shared::config {
namespace {

using mirelon_pay_testing::ScopedEnv;

// Both variables follow one rule; each case is run through each of them,
// the other one unset. `url` absent means the built-in default.
TEST(ClientConfigTest, EndpointVariablesTable) {
  struct Case {
    const char* scenario;
    const char* value;  // null: unset
    std::optional<std::string> url;
    bool tls = false;
  };
  const std::vector<Case> cases{
      {"unset", nullptr, std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \t\n", std::nullopt},
      {"Unicode blanks", "\u00a0\u3000", std::nullopt},
      {"slashes only", "///", std::nullopt},
      {"slashes and blanks", " / ", std::nullopt},
      {"not UTF-8", "https://kelu\xff.example", std::nullopt},
      {"plain http", "http://127.0.0.1:50051", "http://127.0.0.1:50051", false},
      {"https", "https://kelu.example:8443", "https://kelu.example:8443", true},
      {"trailing slash", "https://kelu.example/", "https://kelu.example", true},
      {"trailing slashes and blanks", " \thttps://kelu.example//\n", "https://kelu.example", true},
      {"Unicode blanks around", "\u00a0http://[::1]:8080\u2003", "http://[::1]:8080", false},
      {"a path is kept", "https://kelu.example/api/v1/", "https://kelu.example/api/v1", true},
      {"a blank inside is kept", "http://kelu .example", "http://kelu .example", false},
      // Schemes are case-insensitive: this one asks for TLS as much as
      // "https://" does.
      {"upper-case scheme", "HTTPS://Kelu.Example:8443", "https://Kelu.Example:8443", true},
      {"mixed-case http", "Http://127.0.0.1:1", "http://127.0.0.1:1", false},
      {"https only with a trailing slash", "https:///", "https:", false},
      // Only "https" means TLS; the client refuses what it cannot connect to.
      {"no scheme", "kelu.example:443", "kelu.example:443", false},
      {"another scheme", "grpcs://kelu.example:443", "grpcs://kelu.example:443", false},
  };
  for (const Case& c : cases) {
    {
      ScopedEnv endpoint("MIRELON_PAY_ENDPOINT", c.value);
      ScopedEnv oauth("MIRELON_PAY_OAUTH_ENDPOINT", nullptr);
      ClientConfig config = ClientConfig::load();
      EXPECT_EQ(config.endpoint, c.url.value_or(default_endpoint())) << c.scenario;
      EXPECT_EQ(config.is_tls(), c.url ? c.tls : default_endpoint().starts_with("https://")) << c.scenario;
      EXPECT_EQ(config.oauth_endpoint, default_oauth_endpoint()) << c.scenario;
    }
    {
      ScopedEnv endpoint("MIRELON_PAY_ENDPOINT", nullptr);
      ScopedEnv oauth("MIRELON_PAY_OAUTH_ENDPOINT", c.value);
      ClientConfig config = ClientConfig::load();
      EXPECT_EQ(config.oauth_endpoint, c.url.value_or(default_oauth_endpoint())) << c.scenario;
      EXPECT_EQ(config.endpoint, default_endpoint()) << c.scenario;
    }
  }
}

}  // namespace
}  // namespace mirelon_pay_shared::config
