// What `--host` takes, and the words for what it does not.
#include "cli/src/mcp/http_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelon_pay::mcp {
namespace {

// The host as shown and as bound, or the error's text.
std::string parsed(std::string_view typed) {
  auto host = parse_http_host(typed);
  if (!host) return "error: " + host.error().message();
  return host->shown + " " + host->bind;
}

constexpr const char* kAdvice =
    "write a host name or an IP address, an IPv6 one with or without brackets (localhost, 127.0.0.1, ::1, [::1])";

// A value of --host, and what `parsed` gives for it.
struct Case {
  const char* typed;
  std::string expected;
};

void expect_parsed(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(parsed(c.typed), c.expected) << c.typed;
}

TEST(HttpHost, TakesNamesAndAddressesAnIPv6OneWithOrWithoutBrackets) {
  expect_parsed({
      {"127.0.0.1", "127.0.0.1 127.0.0.1"},
      {"localhost", "localhost localhost"},
      {"mcp.internal", "mcp.internal mcp.internal"},
      {"::1", "[::1] ::1"},
      {"[::1]", "[::1] ::1"},
      {"2001:db8::1", "[2001:db8::1] 2001:db8::1"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1] ::ffff:127.0.0.1"},
      {"fe80::1%lo", "[fe80::1%lo] fe80::1%lo"},
  });
}

// Each error quotes the value as typed, never with brackets it did not have.
TEST(HttpHost, RefusesWithTheValueAsTyped) {
  std::vector<Case> cases = {
      {"127.0.0.1:8080",
       "error: --host 127.0.0.1:8080: a port does not go in --host; write --host 127.0.0.1 --port 8080"},
      {"localhost:9000",
       "error: --host localhost:9000: a port does not go in --host; write --host localhost --port 9000"},
      {"[::1]:8080", "error: --host [::1]:8080: a port does not go in --host; write --host [::1] --port 8080"},
      {"[127.0.0.1]", "error: --host [127.0.0.1]: brackets are only for an IPv6 address; write --host 127.0.0.1"},
      // A control character is shown escaped, never sent to the terminal.
      {"a\tb", std::string("error: --host a\\x09b: not a host name or address; ") + kAdvice},
  };
  for (const char* typed : {"", "[]", "[::1", "::1]", "[localhost]", "local host", "a:b:c", "host:", "host:port",
                            "[::1]:"}) {
    cases.push_back({typed, std::string("error: --host ") + typed + ": not a host name or address; " + kAdvice});
  }
  expect_parsed(cases);
}

TEST(HttpHost, ANameThatDoesNotResolveSaysWhatToWrite) {
  auto host = parse_http_host("no-such-host.invalid");
  ASSERT_TRUE(host);
  EXPECT_EQ(unresolved_http_host(*host).message(),
            std::string("--host no-such-host.invalid: could not resolve to any address; ") + kAdvice);
}

}  // namespace
}  // namespace mirelon_pay::mcp
