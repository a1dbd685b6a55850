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

  // Only a server that wrongly started is stopped: a refusal comes long
  // before, even from a sanitized build on a loaded machine.
  const auto started = std::chrono::steady_clock::now();
  SignalWhen stop{.signal = SIGTERM,
                  .ready = [started] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(20); }};
  RunResult http = run_program({"mcp", "serve", "--http", "--port", std::to_string(free_port())}, home.path(), env,
                               "", stop);
  EXPECT_EQ(http.status, 1) << scenario;
  EXPECT_EQ(http.err, "Error: " + error + "\n") << scenario;
}

// A URL and the refusal it gets, in either variable.
struct Refused {
  std::string url;
  std::string refusal;
};

// `url` is refused in the backend's variable, and in the OAuth one beside a
// usable backend, each time with the variable named.
void expect_refused_in_both(const ProgramWithBackend& p, const std::string& url, const std::string& refusal) {
  expect_refused(p.home, {{"MIRELON_PAY_ENDPOINT", url}}, "MIRELON_PAY_ENDPOINT: " + refusal, url);
  expect_refused(p.home, {{"MIRELON_PAY_ENDPOINT", p.backend.endpoint()}, {"MIRELON_PAY_OAUTH_ENDPOINT", url}},
                 "MIRELON_PAY_OAUTH_ENDPOINT: " + refusal, "oauth " + url);
}

// Only http and https, in any letter case, for either variable: any other
// scheme, or none, would have sent the session in the clear to a user who
// may have asked for TLS.
TEST(EndpointTest, SchemesOtherThanHttpAndHttpsAreRefusedBeforeAnythingIsSent) {
  ProgramWithBackend p(kSession, kScenario);
  const std::string address = p.backend.endpoint().substr(std::string("http://").size());  // "127.0.0.1:P"
  const std::vector<Refused> cases{
      {"grpcs://" + address, "unsupported scheme 'grpcs'" + kAdvice},
      {"GRPCS://" + address, "unsupported scheme 'GRPCS'" + kAdvice},
      {"tls://" + address, "unsupported scheme 'tls'" + kAdvice},
      {"foo://" + address, "unsupported scheme 'foo'" + kAdvice},
      {address, "missing scheme" + kAdvice},
      {"https:" + address, "missing scheme" + kAdvice},
  };
  for (const auto& c : cases) expect_refused_in_both(p, c.url, c.refusal);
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

// What cannot be used as an endpoint is refused for either variable when
// any command starts, with the variable named and the URL not quoted: a
// scheme without a host, user info (whose password would otherwise reach
// standard error, which MCP clients keep in log files), a URL that cannot be
// parsed.
TEST(EndpointTest, UnusableUrlsAreRefusedBeforeAnythingIsSent) {
  ProgramWithBackend p(kSession, kScenario);
  const std::string port = p.backend.endpoint().substr(p.backend.endpoint().rfind(':') + 1);
  const std::string missing_host =
      "missing host; write https://host[:port] (TLS) or http://host[:port] (a local backend without TLS)";
  const std::string user_info = "user info (name:password@) is not supported in the endpoint URL";
  const std::string invalid = "invalid endpoint url\n\nCaused by:\n    ";
  const std::vector<Refused> cases{
      {"https://", missing_host},
      {"http://", missing_host},
      {"https://:443", missing_host},
      {"http://user:s3cr3t@127.0.0.1:" + port, user_info},
      {"https://name:s3cr3t@[::1]:" + port, user_info},
      {"http://:s3cr3t@127.0.0.1:" + port + "/api", user_info},
      {"http://[::1", invalid + "an unclosed '[' around the host"},
      {"http://127.0.0.1:99999", invalid + "the port is not a number from 1 to 65535"},
      {"http://127.0.0.1:" + port + "/a b", invalid + "a blank, control or non-ASCII character in the URL"},
  };
  for (const auto& c : cases) expect_refused_in_both(p, c.url, c.refusal);
  EXPECT_TRUE(p.backend.recorded().empty());
}

// The password of a URL with user info is printed nowhere, and the
// backend it names is not called without it.
TEST(EndpointTest, ThePasswordOfUserInfoIsNeverPrinted) {
  ProgramWithBackend p(kSession, kScenario);
  const std::string with_user = "http://user:s3cr3t@" + p.backend.endpoint().substr(std::string("http://").size());
  for (const char* variable : {"MIRELON_PAY_ENDPOINT", "MIRELON_PAY_OAUTH_ENDPOINT"}) {
    std::map<std::string, std::string> env{{"MIRELON_PAY_ENDPOINT", p.backend.endpoint()}};
    env[variable] = with_user;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"pix", "balance"}, {"whoami"}, {"mcp", "serve"}, {"login", "--pin", "--email", "ana@example.com"}}) {
      RunResult r = run_program(args, p.home.path(), env, args[0] == "mcp" ? kStdioBalance : "");
      EXPECT_EQ(r.status, 1) << variable << " " << args[0];
      EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << variable << " " << args[0] << ": " << r.out;
      EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << variable << " " << args[0] << ": " << r.err;
    }
  }
  EXPECT_TRUE(p.backend.recorded().empty());
}

// An error about a URL quotes a bounded part of it, however long it is.
TEST(EndpointTest, ALongUrlIsShownCut) {
  TempHome home;
  home.write_credentials(kSession);
  const std::string head = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
  const std::string path(100 * 1024, 'a');
  RunResult unreachable = run_program({"pix", "balance"}, home.path(), {{"MIRELON_PAY_ENDPOINT", head + path}});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_THAT(unreachable.err, StartsWith("Error: transport error while connecting to " + head +
                                          path.substr(0, 100 - head.size()) + "\u2026\n"));
  EXPECT_LT(unreachable.err.size(), 1000u);
  // Refused ones are not quoted at all.
  for (const std::string& url : {head + "a b" + path, "http://" + path + ":99999", "http://u:" + path + "@h"}) {
    RunResult refused = run_program({"pix", "balance"}, home.path(), {{"MIRELON_PAY_OAUTH_ENDPOINT", url}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, StartsWith("Error: MIRELON_PAY_OAUTH_ENDPOINT: ")) << refused.err.substr(0, 200);
    EXPECT_LT(refused.err.size(), 1000u);
  }
}

// An OAuth URL that cannot be parsed says which variable to mend, as the
// backend's does, for the two commands that would use it: the browser
// sign-in and the renewal of a browser session. Nothing is sent and the
// stored session is left as it was.
TEST(EndpointTest, AnUnparsableOauthUrlNamesItsVariable) {
  const std::string expiring =
      R"({"jwt":"old.jwt","refresh_token":"rt","oauth_client_id":"c","jwt_expires_at":"1","installation_id":"i"})";
  ProgramWithBackend p(expiring, kScenario);
  struct Case {
    std::string url;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"http://[::1", "an unclosed '[' around the host"},
      {"http://127.0.0.1:99999", "the port is not a number from 1 to 65535"},
      {"http://kelu .example", "a blank, control or non-ASCII character in the URL"},
  };
  for (const Case& c : cases) {
    const std::map<std::string, std::string> env{{"MIRELON_PAY_ENDPOINT", p.backend.endpoint()},
                                                 {"MIRELON_PAY_OAUTH_ENDPOINT", c.url},
                                                 {"BROWSER", "false"},
                                                 {"MIRELON_PAY_TEST_LOGIN_WAIT_SECONDS", "5"}};
    const std::string error =
        "Error: MIRELON_PAY_OAUTH_ENDPOINT: invalid endpoint url\n\nCaused by:\n    " + c.cause + "\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"login"}, {"pix", "balance"}}) {
      RunResult r = run_program(args, p.home.path(), env);
      EXPECT_EQ(r.status, 1) << c.url << " " << args[0];
      EXPECT_EQ(r.out, "") << c.url << " " << args[0];
      EXPECT_EQ(r.err, error) << c.url << " " << args[0];
    }
  }
  EXPECT_EQ(*p.home.read_credentials(), expiring);
  EXPECT_TRUE(p.backend.recorded().empty());
}

}  // namespace
}  // namespace mirelon_pay::e2e
