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

constexpr const char* kAdvice = "use https:// (TLS) or http:// (a local backend without TLS)";

// Both variables follow one rule; each case is run through each of them,
// the other one unset. `url` absent means the built-in default; `refusal`
// set means the load fails with "{variable}: {refusal}".
TEST(ClientConfigTest, EndpointVariablesTable) {
  struct Case {
    const char* scenario;
    const char* value;  // null: unset
    std::optional<std::string> url;
    bool tls = false;
    std::optional<std::string> refusal;
  };
  const std::string missing = std::string("missing scheme; ") + kAdvice;
  const std::vector<Case> cases{
      {"unset", nullptr, std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \t\n", std::nullopt},
      {"Unicode blanks", "\u00a0\u3000", std::nullopt},
      {"slashes only", "///", std::nullopt},
      {"slashes and blanks", " / ", std::nullopt},
      {"plain http", "http://127.0.0.1:50051", "http://127.0.0.1:50051", false},
      {"https", "https://kelu.example:8443", "https://kelu.example:8443", true},
      {"trailing slash", "https://kelu.example/", "https://kelu.example", true},
      {"trailing slashes and blanks", " \thttps://kelu.example//\n", "https://kelu.example", true},
      {"Unicode blanks around", "\u00a0http://[::1]:8080\u2003", "http://[::1]:8080", false},
      {"IPv6 with TLS", "https://[::1]:8443", "https://[::1]:8443", true},
      {"a path is kept", "https://kelu.example/api/v1/", "https://kelu.example/api/v1", true},
      {"a blank inside is kept", "http://kelu .example", "http://kelu .example", false},
      // Schemes are case-insensitive: this one asks for TLS as much as
      // "https://" does.
      {"upper-case scheme", "HTTPS://Kelu.Example:8443", "https://Kelu.Example:8443", true},
      {"mixed-case http", "Http://127.0.0.1:1", "http://127.0.0.1:1", false},
      // Refused, never replaced by the default: that may be another backend.
      {"not UTF-8", "https://kelu\xff.example", std::nullopt, false,
       "the value is not valid UTF-8; set it to an https:// or http:// URL"},
      {"not UTF-8 after a local URL", "http://127.0.0.1:1/\xe9", std::nullopt, false,
       "the value is not valid UTF-8; set it to an https:// or http:// URL"},
      // Only http and https: any other scheme would have gone out in the
      // clear, whatever its name promised.
      {"grpcs", "grpcs://kelu.example:443", std::nullopt, false, std::string("unsupported scheme 'grpcs'; ") + kAdvice},
      {"upper-case grpcs", "GRPCS://kelu.example:443", std::nullopt, false,
       std::string("unsupported scheme 'GRPCS'; ") + kAdvice},
      {"tls", "tls://kelu.example:443", std::nullopt, false, std::string("unsupported scheme 'tls'; ") + kAdvice},
      {"foo", "foo://127.0.0.1:1", std::nullopt, false, std::string("unsupported scheme 'foo'; ") + kAdvice},
      {"no scheme", "kelu.example:443", std::nullopt, false, missing},
      {"https only with a trailing slash", "https:///", std::nullopt, false, missing},
      {"one slash after the colon", "https:/kelu.example", std::nullopt, false, missing},
  };
  // Loads with `variable` set to the case's value and the other one unset;
  // checks a refusal, and returns the configuration when there is none.
  auto load = [](const Case& c, std::string_view variable) -> std::optional<ClientConfig> {
    ScopedEnv endpoint("MIRELON_PAY_ENDPOINT", variable == "MIRELON_PAY_ENDPOINT" ? c.value : nullptr);
    ScopedEnv oauth("MIRELON_PAY_OAUTH_ENDPOINT", variable == "MIRELON_PAY_OAUTH_ENDPOINT" ? c.value : nullptr);
    auto config = ClientConfig::load();
    if (c.refusal) {
      EXPECT_FALSE(config) << c.scenario;
      if (!config) EXPECT_EQ(config.error().message(), std::string(variable) + ": " + *c.refusal) << c.scenario;
      return std::nullopt;
    }
    EXPECT_TRUE(config) << c.scenario << ": " << config.error().report();
    if (!config) return std::nullopt;
    return *config;
  };
  for (const Case& c : cases) {
    if (auto config = load(c, "MIRELON_PAY_ENDPOINT")) {
      EXPECT_EQ(config->endpoint, c.url.value_or(default_endpoint())) << c.scenario;
      EXPECT_EQ(config->is_tls(), c.url ? c.tls : default_endpoint().starts_with("https://")) << c.scenario;
      EXPECT_EQ(config->endpoint_source, c.url ? "MIRELON_PAY_ENDPOINT" : "MIRELON_PAY_DEFAULT_ENDPOINT (built in)")
          << c.scenario;
      EXPECT_EQ(config->oauth_endpoint, default_oauth_endpoint()) << c.scenario;
    }
    if (auto config = load(c, "MIRELON_PAY_OAUTH_ENDPOINT")) {
      EXPECT_EQ(config->oauth_endpoint, c.url.value_or(default_oauth_endpoint())) << c.scenario;
      EXPECT_EQ(config->endpoint, default_endpoint()) << c.scenario;
    }
  }
}

// The scheme rule on its own, as the backend client applies it again to
// whatever configuration it is given.
TEST(EndpointSchemeTest, Table) {
  struct Case {
    std::string url;
    std::optional<Scheme> scheme;  // absent: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases{
      {"https://h", Scheme::https},
      {"HTTPS://h", Scheme::https},
      {"hTtPs://h:1/p", Scheme::https},
      {"http://h", Scheme::http},
      {"HTTP://[::1]:1", Scheme::http},
      {"grpcs://h", std::nullopt, std::string("SRC: unsupported scheme 'grpcs'; ") + kAdvice},
      {"https+tls://h", std::nullopt, std::string("SRC: unsupported scheme 'https+tls'; ") + kAdvice},
      {"httpss://h", std::nullopt, std::string("SRC: unsupported scheme 'httpss'; ") + kAdvice},
      // Shown cut, not whole.
      {std::string(40, 'x') + "://h", std::nullopt,
       "SRC: unsupported scheme '" + std::string(32, 'x') + "\u2026'; " + kAdvice},
      {"h:443", std::nullopt, std::string("SRC: missing scheme; ") + kAdvice},
      {"", std::nullopt, std::string("SRC: missing scheme; ") + kAdvice},
      {"://h", std::nullopt, std::string("SRC: missing scheme; ") + kAdvice},
      {"1http://h", std::nullopt, std::string("SRC: missing scheme; ") + kAdvice},
      {"\x1b[2J://h", std::nullopt, std::string("SRC: missing scheme; ") + kAdvice},
  };
  for (const Case& c : cases) {
    auto scheme = endpoint_scheme("SRC", c.url);
    if (c.scheme) {
      ASSERT_TRUE(scheme) << c.url << ": " << scheme.error().message();
      EXPECT_EQ(*scheme, *c.scheme) << c.url;
    } else {
      ASSERT_FALSE(scheme) << c.url;
      EXPECT_EQ(scheme.error().message(), c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace mirelon_pay_shared::config
