// Which backend the program talks to, and how: the endpoint variables as a
// user writes them, checked against what a plaintext scripted backend
// received. A refused value must stop every command that uses the endpoint
// before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>

#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {
namespace {

using ::testing::StartsWith;

// A session that stays valid for years: no renewal during the test.
const std::string kSession =
    R"({"jwt":"header.payload.sig","jwt_expires_at":"4102444800","installation_id":"0193a1b2-0000-7000-8000-000000000001"})";

const std::string kScenario = R"({"Balances": [{"response": {"cents": 1500, "available_cents": 1500}, "repeat": 10}]})";

const std::string kAdvice = "; use https:// (TLS) or http:// (a local backend without TLS)";

const std::string kStdioBalance =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"pipe","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mirelonpay_balance"}})"
    "\n";

// Runs each command that uses the endpoint with `env` and expects each to
// stop at once with `error` alone. The HTTP server, were it to start, would
// be stopped after a few seconds: the check then fails on its status.
void expect_refused(const TempHome& home, const std::map<std::string, std::string>& env, const std::string& error,
                    const std::string& scenario) {
  RunResult cli = run_program({"pix", "balance"}, home.path(), env);
  EXPECT_EQ(cli.status, 1) << scenario;
  EXPECT_EQ(cli.out, "") << scenario;
  EXPECT_EQ(cli.err, "Error: " + error + "\n") << scenario;

  RunResult stdio = run_program({"mcp", "serve"}, home.path(), env, kStdioBalance);
  EXPECT_EQ(stdio.status, 1) << scenario;
  EXPECT_EQ(stdio.out, "") << scenario;
  EXPECT_EQ(stdio.err, "Error: " + error + "\n") << scenario;

  const auto started = std::chrono::steady_clock::now();
  SignalWhen stop{.signal = SIGTERM,
                  .ready = [started] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(3); }};
  RunResult http = run_program({"mcp", "serve", "--http", "--port", std::to_string(free_port())}, home.path(), env,
                               "", stop);
  EXPECT_EQ(http.status, 1) << scenario;
  EXPECT_EQ(http.err, "Error: " + error + "\n") << scenario;
}

// Only http and https, in any letter case, for either variable: any other
// scheme, or none, would have sent the session in the clear to a user who
// may have asked for TLS.
TEST(EndpointTest, SchemesOtherThanHttpAndHttpsAreRefusedBeforeAnythingIsSent) {
  ProgramWithBackend p(kSession, kScenario);
  const std::string address = p.backend.endpoint().substr(std::string("http://").size());  // "127.0.0.1:P"
  struct Case {
    std::string url;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"grpcs://" + address, "unsupported scheme 'grpcs'" + kAdvice},
      {"GRPCS://" + address, "unsupported scheme 'GRPCS'" + kAdvice},
      {"tls://" + address, "unsupported scheme 'tls'" + kAdvice},
      {"foo://" + address, "unsupported scheme 'foo'" + kAdvice},
      {address, "missing scheme" + kAdvice},
      {"https:" + address, "missing scheme" + kAdvice},
  };
  for (const auto& c : cases) {
    expect_refused(p.home, {{"MIRELON_PAY_ENDPOINT", c.url}}, "MIRELON_PAY_ENDPOINT: " + c.refusal, c.url);
    expect_refused(p.home, {{"MIRELON_PAY_ENDPOINT", p.backend.endpoint()}, {"MIRELON_PAY_OAUTH_ENDPOINT", c.url}},
                   "MIRELON_PAY_OAUTH_ENDPOINT: " + c.refusal, "oauth " + c.url);
  }
  EXPECT_TRUE(p.backend.recorded().empty());
}

TEST(EndpointTest, HttpInAnyCaseIsPlaintextAndHttpsInAnyCaseIsTls) {
  ProgramWithBackend p(kSession, kScenario);
  const std::string address = p.backend.endpoint().substr(std::string("http://").size());
  for (const std::string& url : {"http://" + address, "HTTP://" + address, "Http://" + address + "/"}) {
    RunResult r = run_program({"pix", "balance"}, p.home.path(), {{"MIRELON_PAY_ENDPOINT", url}});
    EXPECT_EQ(r.status, 0) << url << ": " << r.err;
    EXPECT_EQ(r.out, "> [BALANCE] R$ 15.00\n") << url;
  }
  EXPECT_EQ(p.backend.recorded().size(), 3u);
  // TLS to a backend that speaks none: the handshake fails and no call is
  // made, with the scheme written either way.
  for (const std::string& url : {"https://" + address, "HTTPS://" + address}) {
    RunResult r = run_program({"pix", "balance"}, p.home.path(), {{"MIRELON_PAY_ENDPOINT", url}});
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_THAT(r.err, StartsWith("Error: transport error while connecting to https://" + address + "\n")) << url;
  }
  EXPECT_EQ(p.backend.recorded().size(), 3u);
}

// A value that is not UTF-8 is refused, never replaced by the built-in
// default, which may be another backend than the one the user chose.
TEST(EndpointTest, AValueThatIsNotUtf8IsRefusedNotReplacedByTheDefault) {
  ProgramWithBackend p(kSession, kScenario);
  const std::string not_utf8 = p.backend.endpoint() + "/\xE9";
  const std::string refusal = ": the value is not valid UTF-8; set it to an https:// or http:// URL";
  expect_refused(p.home, {{"MIRELON_PAY_ENDPOINT", not_utf8}}, "MIRELON_PAY_ENDPOINT" + refusal, "endpoint");
  expect_refused(p.home, {{"MIRELON_PAY_ENDPOINT", p.backend.endpoint()}, {"MIRELON_PAY_OAUTH_ENDPOINT", not_utf8}},
                 "MIRELON_PAY_OAUTH_ENDPOINT" + refusal, "oauth endpoint");
  EXPECT_TRUE(p.backend.recorded().empty());
}

// A bracketed IPv6 address with TLS is a usable endpoint: the program goes
// as far as connecting (nobody listens there), where the server name "["
// cut from it once stopped it at the TLS settings. The TLS call itself is
// tested against a backend on [::1] in the client's tests.
TEST(EndpointTest, ABracketedIpv6EndpointWithTlsIsUsable) {
  TempHome home;
  home.write_credentials(kSession);
  const std::string endpoint = "https://[::1]:" + std::to_string(free_port());
  RunResult r = run_program({"pix", "balance"}, home.path(), {{"MIRELON_PAY_ENDPOINT", endpoint}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: transport error while connecting to " + endpoint + "\n")) << r.err;
}

// An endpoint that cannot be parsed says which variable to mend.
TEST(EndpointTest, AnInvalidEndpointUrlNamesItsVariable) {
  TempHome home;
  home.write_credentials(kSession);
  for (std::string url : {"http://[::1", "https://host:99999", "http://kelu .example"}) {
    RunResult cli = run_program({"pix", "balance"}, home.path(), {{"MIRELON_PAY_ENDPOINT", url}});
    EXPECT_EQ(cli.status, 1) << url;
    EXPECT_THAT(cli.err, StartsWith("Error: MIRELON_PAY_ENDPOINT: invalid endpoint url\n\nCaused by:")) << url;
  }
}

}  // namespace
}  // namespace mirelon_pay::e2e
