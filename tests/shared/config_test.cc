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
constexpr const char* kHostAdvice =
    "write https://host[:port] (TLS) or http://host[:port] (a local backend without TLS)";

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
  const std::string missing_host = std::string("missing host; ") + kHostAdvice;
  const std::string user_info = "user info (name:password@) is not supported in the endpoint URL";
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
      {"one slash after the colon", "https:/kelu.example", std::nullopt, false, missing},
      // A scheme with nothing after it lacks its host, not its scheme.
      {"https alone", "https://", std::nullopt, false, missing_host},
      {"http alone", "http://", std::nullopt, false, missing_host},
      {"https only with a trailing slash", "https:///", std::nullopt, false, missing_host},
      {"a port without a host", "https://:443", std::nullopt, false, missing_host},
      {"empty brackets", "http://[]:80", std::nullopt, false, missing_host},
      {"a path without a host", "http:///api", std::nullopt, false, missing_host},
      // User info is refused, never dropped nor echoed.
      {"name and password", "http://user:s3cr3t@127.0.0.1:1", std::nullopt, false, user_info},
      {"name alone", "https://name@kelu.example", std::nullopt, false, user_info},
      {"before an IPv6 host", "https://name:x@[::1]:8443", std::nullopt, false, user_info},
      {"empty user info", "http://@kelu.example", std::nullopt, false, user_info},
      {"an @ in the password", "http://a:b@c@kelu.example/", std::nullopt, false, user_info},
      // An "@" after the authority belongs to the path, query or fragment.
      {"@ in the path", "https://kelu.example/a@b", "https://kelu.example/a@b", true},
      {"@ in the query", "http://127.0.0.1:1?to=a@b", "http://127.0.0.1:1?to=a@b", false},
      {"@ in the fragment", "http://127.0.0.1:1#a@b", "http://127.0.0.1:1#a@b", false},
      // What cannot be parsed is refused when loaded, for either variable.
      {"a blank inside", "http://kelu .example", std::nullopt, false, "invalid endpoint url"},
      {"a control character inside", "http://kelu\x1b.example", std::nullopt, false, "invalid endpoint url"},
      {"a blank in the path", "https://kelu.example/a b", std::nullopt, false, "invalid endpoint url"},
      {"non-ASCII host", "https://k\u00e9lu.example", std::nullopt, false, "invalid endpoint url"},
      {"unclosed bracket", "http://[::1", std::nullopt, false, "invalid endpoint url"},
      {"text after the brackets", "HTTP://[::1]x", std::nullopt, false, "invalid endpoint url"},
      {"IPv6 without brackets", "http://::1:8080", std::nullopt, false, "invalid endpoint url"},
      {"a stray bracket", "http://kelu]:80", std::nullopt, false, "invalid endpoint url"},
      {"port too large", "https://kelu.example:99999", std::nullopt, false, "invalid endpoint url"},
      {"port 65536", "https://kelu.example:65536", std::nullopt, false, "invalid endpoint url"},
      {"port 0", "http://127.0.0.1:0", std::nullopt, false, "invalid endpoint url"},
      {"port with a letter", "http://kelu.example:12x", std::nullopt, false, "invalid endpoint url"},
      {"signed port", "http://kelu.example:+80", std::nullopt, false, "invalid endpoint url"},
      {"six-digit port", "http://kelu.example:000080", std::nullopt, false, "invalid endpoint url"},
      {"the highest port", "http://kelu.example:65535", "http://kelu.example:65535", false},
      {"the lowest port", "http://kelu.example:1", "http://kelu.example:1", false},
      {"an empty port is the scheme's", "http://kelu.example:", "http://kelu.example:", false},
  };
  // Loads with `variable` set to the case's value and the other one unset;
  // checks a refusal, and returns the configuration when there is none.
  auto load = [](const Case& c, std::string_view variable) -> std::optional<ClientConfig> {
    ScopedEnv endpoint("MIRELON_PAY_ENDPOINT", variable == "MIRELON_PAY_ENDPOINT" ? c.value : nullptr);
    ScopedEnv oauth("MIRELON_PAY_OAUTH_ENDPOINT", variable == "MIRELON_PAY_OAUTH_ENDPOINT" ? c.value : nullptr);
    auto config = ClientConfig::load();
    if (c.refusal) {
      EXPECT_FALSE(config) << c.scenario;
      if (!config) {
        EXPECT_EQ(config.error().message(), std::string(variable) + ": " + *c.refusal) << c.scenario;
        EXPECT_EQ(config.error().report().find("s3cr3t"), std::string::npos) << c.scenario;
      }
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

// What a connection takes from an accepted URL: gRPC's "host:port" and
// the name the TLS certificate must hold.
TEST(ParseEndpointTest, HostPortAndServerName) {
  struct Case {
    std::string url;
    Scheme scheme;
    std::string host;
    std::string port;
    std::string server_name;
  };
  const std::vector<Case> cases{
      {"https://grpc.example.com:8443/api", Scheme::https, "grpc.example.com", "8443", "grpc.example.com"},
      {"http://host/path:with/colon", Scheme::http, "host", "80", "host"},
      {"https://host/a:b", Scheme::https, "host", "443", "host"},
      {"https://[::1]:443", Scheme::https, "[::1]", "443", "::1"},
      {"https://[2001:db8::1]/api", Scheme::https, "[2001:db8::1]", "443", "2001:db8::1"},
      {"HTTPS://[::1]", Scheme::https, "[::1]", "443", "::1"},
      {"HTTPS://Grpc.Example.com:443", Scheme::https, "Grpc.Example.com", "443", "Grpc.Example.com"},
      {"https://10.0.0.1:443", Scheme::https, "10.0.0.1", "443", "10.0.0.1"},
      {"http://127.0.0.1:1?x=a@b#c", Scheme::http, "127.0.0.1", "1", "127.0.0.1"},
      {"http://h:", Scheme::http, "h", "80", "h"},
      // The host is whatever comes after "://": a second scheme is a name.
      {"http://https://host", Scheme::http, "https", "80", "https"},
  };
  for (const Case& c : cases) {
    auto address = parse_endpoint("SRC", c.url);
    ASSERT_TRUE(address) << c.url << ": " << address.error().report();
    EXPECT_EQ(address->scheme, c.scheme) << c.url;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->server_name(), c.server_name) << c.url;
  }
  // User info never becomes the server name.
  auto with_user = parse_endpoint("SRC", "https://name:x@[::1]:8443");
  ASSERT_FALSE(with_user);
  EXPECT_EQ(with_user.error().message(), "SRC: user info (name:password@) is not supported in the endpoint URL");
  // The cause says what is wrong, without the URL.
  auto bad_port = parse_endpoint("SRC", "http://kelu.example:99999");
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().report(),
            "Error: SRC: invalid endpoint url\n\nCaused by:\n    the port is not a number from 1 to 65535\n");
}

// Errors show a URL without its user info and cut: it may be any length,
// and standard error ends up in log files.
TEST(ShownUrlTest, Table) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::string long_path(100 * 1024, 'a');
  const std::vector<Case> cases{
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"https://[::1]:8443/api", "https://[::1]:8443/api"},
      {"http://user:s3cr3t@127.0.0.1:1", "http://127.0.0.1:1"},
      {"https://name:x@[::1]:8443/p", "https://[::1]:8443/p"},
      {"http://a:b@c@host/x", "http://host/x"},
      {"http://host/a@b", "http://host/a@b"},
      {"http://host?q=a@b", "http://host?q=a@b"},
      {"kelu.example:443", "kelu.example:443"},
      {"http://h/\x1b[2J", "http://h/\\x1b[2J"},
      {"http://h/" + long_path, "http://h/" + std::string(kMaxUrlShown - 9, 'a') + "\u2026"},
      {long_path + ":1", std::string(kMaxUrlShown, 'a') + "\u2026"},
      {"http://u:" + long_path + "@h:1", "http://h:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_url(c.url), c.shown) << c.url.substr(0, 40);
}

}  // namespace
}  // namespace mirelon_pay_shared::config
