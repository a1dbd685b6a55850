// The browser sign-in as whole program runs: the program, the OAuth test
// server and a stand-in browser that follows the redirect back to the
// program's callback. Each run checks what was printed, what was stored
// (or that nothing was) and what the OAuth server saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/e2e/oauth_server.h"
#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;
using ::testing::MatchesRegex;

// A stored record that every failed sign-in must leave byte for byte.
const std::string kStored =
    R"({"jwt":"old.session.jwt","jwt_expires_at":"4102444800","installation_id":"0193a1b2-0000-7000-8000-000000000001","pending_auth_token":"pending","oauth_client_id":"old-client","agent_name":"ops-bot"})";

// The text just before the callback port in a status line. The port is chosen at run time, so
// tests read it from the output.
constexpr std::string_view kListening = "Callback server listening on localhost:";

// The port in the first "listening on localhost:<port>" of `out` (empty
// when there is none), and `out` with each such port written "PORT".
std::string printed_port(const std::string& out) {
  const std::size_t at = out.find(kListening);
  if (at == std::string::npos) return "";
  const std::size_t digits = at + kListening.size();
  // The port is the run of digits after the marker, so "...localhost:8123\n" gives "8123". If the
  // digits reach the end, find_first_not_of returns npos and substr takes the rest.
  return out.substr(digits, out.find_first_not_of("0123456789", digits) - digits);
}
std::string without_ports(std::string out) {
  // After a replacement, the first marker is followed by "PORT", so printed_port reads no digits
  // there and the loop ends.
  for (std::string port = printed_port(out); !port.empty(); port = printed_port(out)) {
    out.replace(out.find(kListening) + kListening.size(), port.size(), "PORT");
  }
  return out;
}

struct SignIn {
  TempHome home;
  // Members are built in declaration order, so home, backend and oauth all exist before the
  // constructor body reads their paths and URLs.
  BackendProcess backend{"{}"};
  OAuthServerProcess oauth;
  std::map<std::string, std::string> env;

  // wait_seconds becomes MIRELON_PAY_TEST_LOGIN_WAIT_SECONDS, the time the program waits for the
  // callback. The default of 30 is what the "timeout: 30s" line shows.
  explicit SignIn(const std::string& oauth_scenario = "{}", const std::string& wait_seconds = "30")
      : oauth(oauth_scenario) {
    // Written before any run, so every failure case can compare the record with kStored
    // afterwards.
    home.write_credentials(kStored);
    // The browser writes the page it receives to page(). browser_log() exists only if the browser
    // ran, which RegistrationFailures relies on.
    env = {{"MIRELON_PAY_ENDPOINT", backend.endpoint()},
           {"MIRELON_PAY_OAUTH_ENDPOINT", oauth.base_url()},
           {"BROWSER", FAKE_BROWSER},
           {"FAKE_BROWSER_PAGE", page().string()},
           {"FAKE_BROWSER_LOG", browser_log().string()},
           {"MIRELON_PAY_TEST_LOGIN_WAIT_SECONDS", wait_seconds}};
  }

  RunResult run(const std::vector<std::string>& args = {"login"}) { return run_program(args, home.path(), env); }

  std::filesystem::path page() const { return home.path() / "page.html"; }
  std::filesystem::path browser_log() const { return home.path() / "browser.log"; }
  json credentials() const { return json::parse(*home.read_credentials()); }

  // Each request the OAuth server saw, as "METHOD /path" in arrival order, so a whole flow
  // compares as one vector.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const json& request : oauth.requests())
      out.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
    return out;
  }
};

// Scripts /oauth/authorize to redirect back to the callback with params as its query, instead of
// granting a code.
std::string redirect_scenario(const json& params) {
  return json{{"/oauth/authorize", json::array({{{"redirect", params}}})}}.dump();
}

TEST(BrowserLoginTest, SignsInEndToEnd) {
  SignIn s;
  auto before = unix_seconds_now();
  RunResult run = s.run();
  // before and after bracket the run, so the stored expiry of now plus 3600 seconds can be checked
  // without knowing the exact moment.
  auto after = unix_seconds_now();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string port = printed_port(run.out);
  ASSERT_THAT(port, MatchesRegex("[0-9]+")) << run.out;
  EXPECT_EQ(run.out, "> [OK] Callback server listening on localhost:" + port + "\n" +
                         "> [OK] Registered OAuth client: client-1\n"
                         "> [AUTH] Opening browser for authorization...\n"
                         "> [WAIT] Waiting for authorization (timeout: 30s)...\n"
                         "> [AUTH] Exchanging code for tokens...\n"
                         "> [OK] Authenticated via OAuth! token_type=Bearer expires_in=3600s\n");

  // Stored: the new session and client id; the rest as it was.
  json stored = s.credentials();
  EXPECT_TRUE(stored["jwt"].get<std::string>().starts_with("access-token-"));
  EXPECT_TRUE(stored["refresh_token"].get<std::string>().starts_with("refresh-token-"));
  long long expires = std::stoll(stored["jwt_expires_at"].get<std::string>());
  EXPECT_GE(expires, before + 3600);
  EXPECT_LE(expires, after + 3600);
  EXPECT_EQ(stored["oauth_client_id"], "client-1");
  EXPECT_EQ(stored["pending_auth_token"], "pending");
  EXPECT_EQ(stored["agent_name"], "ops-bot");
  struct stat info {};
  ASSERT_EQ(::stat(s.home.credentials().c_str(), &info), 0);
  // The credentials file can be read and written only by its owner.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_NE(read_file(s.page()).find("<h1>Signed in to Mirelon Pay</h1>"), std::string::npos);

  // What the OAuth server saw: a fresh registration (the stored client id is
  // not reused), the browser's authorization, the code exchange.
  std::vector<json> requests = s.oauth.requests();
  // The stored oauth_client_id "old-client" is not reused: a new registration comes first and
  // yields client-1.
  ASSERT_EQ(s.paths(), (std::vector<std::string>{"POST /oauth/register", "GET /oauth/authorize", "POST /oauth/token"}));
  const std::string redirect_uri = "http://localhost:" + port + "/callback";
  // client_name embeds the stored agent name, and the redirect URI is built from the port the
  // program printed.
  EXPECT_EQ(requests[0]["body"],
            R"j({"client_name":"MirelonPay (ops-bot)","redirect_uris":[")j" + redirect_uri + R"j("]})j");
  const json& authorize = requests[1]["form"];
  EXPECT_EQ(authorize["response_type"], "code");
  EXPECT_EQ(authorize["client_id"], "client-1");
  EXPECT_EQ(authorize["redirect_uri"], redirect_uri);
  EXPECT_EQ(authorize["code_challenge_method"], "S256");
  EXPECT_EQ(authorize["scope"], "agent");
  // state has the layout of a version 4 UUID.
  EXPECT_THAT(authorize["state"].get<std::string>(),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const json& token = requests[2]["form"];
  EXPECT_EQ(token["grant_type"], "authorization_code");
  EXPECT_EQ(token["client_id"], "client-1");
  EXPECT_EQ(token["redirect_uri"], redirect_uri);
  // The verifier is 43 characters of the URL-safe base64 alphabet.
  EXPECT_THAT(token["code_verifier"].get<std::string>(), MatchesRegex("[A-Za-z0-9_-]{43}"));
  // With S256 the challenge is a hash of the verifier, so the two must differ.
  EXPECT_NE(token["code_verifier"], authorize["code_challenge"]);
  // The test server answered 200 only after checking the verifier against
  // the S256 challenge; the secrets never reach the terminal.
  EXPECT_EQ(run.out.find(token["code_verifier"].get<std::string>()), std::string::npos);
  EXPECT_EQ(run.out.find(stored["jwt"].get<std::string>()), std::string::npos);

  RunResult whoami = s.run({"whoami"});
  // whoami reads the new session and the agent name that was kept.
  EXPECT_EQ(whoami.out, "> [INFO] session active (agent: ops-bot)\n");
}

// A browser sends every cookie it holds for `localhost` with the redirect
// to the callback, whatever the port: a developer's jar easily passes 8 KiB.
TEST(BrowserLoginTest, SignsInWithAFullCookieJar) {
  // A 5-second wait means a callback the program fails to read ends the test in seconds rather
  // than 30.
  SignIn s("{}", "5");
  std::string jar = "Cookie: ";
  // Cookies of about 310 bytes each are added until the header passes 32 KiB, four times the 8 KiB
  // in the comment above.
  for (int i = 0; jar.size() < 32 * 1024; ++i) jar += "dev_app_" + std::to_string(i) + "=" + std::string(300, 'v') + "; ";
  jar += "last=1\n";
  const std::filesystem::path headers = s.home.path() / "cookies.txt";
  std::ofstream(headers) << jar;
  s.env["FAKE_BROWSER_CALLBACK_HEADERS"] = headers.string();
  RunResult run = s.run();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("> [OK] Authenticated via OAuth! token_type=Bearer expires_in=3600s\n")) << run.out;
  EXPECT_NE(read_file(s.page()).find("<h1>Signed in to Mirelon Pay</h1>"), std::string::npos);
  EXPECT_TRUE(s.credentials()["jwt"].get<std::string>().starts_with("access-token-"));
}

TEST(BrowserLoginTest, JsonAndQuietKeepTheStatusLines) {
  SignIn s;
  RunResult json_run = s.run({"login", "-f", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  std::string out = without_ports(json_run.out);
  // In JSON format only the [OK] lines become JSON objects; the [AUTH] and [WAIT] lines stay plain
  // text.
  EXPECT_EQ(
      out,
      "{\n  \"command\": \"login\",\n  \"data\": \"Callback server listening on localhost:PORT\"\n}\n"
      "{\n  \"command\": \"login\",\n  \"data\": \"Registered OAuth client: client-1\"\n}\n"
      "> [AUTH] Opening browser for authorization...\n"
      "> [WAIT] Waiting for authorization (timeout: 30s)...\n"
      "> [AUTH] Exchanging code for tokens...\n"
      "{\n  \"command\": \"login\",\n  \"data\": \"Authenticated via OAuth! token_type=Bearer expires_in=3600s\"\n}\n");

  // -q drops the [OK] lines and keeps the other three. -a sets the agent name.
  RunResult quiet = s.run({"login", "-q", "-a", "claude code"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out,
            "> [AUTH] Opening browser for authorization...\n"
            "> [WAIT] Waiting for authorization (timeout: 30s)...\n"
            "> [AUTH] Exchanging code for tokens...\n");
  // The agent name given with the command is stored first and names the client.
  EXPECT_EQ(s.credentials()["agent_name"], "claude code");
  // The second run registers again and gets client-2. Request 3 is that registration, after the
  // three requests of the first run, and its client_name keeps the space.
  EXPECT_EQ(s.credentials()["oauth_client_id"], "client-2");
  EXPECT_TRUE(
      s.oauth.requests()[3]["body"].get<std::string>().starts_with(R"j({"client_name":"MirelonPay (claude code)")j"));
}

TEST(BrowserLoginTest, RefusalsAtTheBrowserLeaveTheStoreAlone) {
  struct Case {
    const char* scenario;
    json redirect;
    std::string error;
  };
  const std::vector<Case> cases{
      {"denied without a description",
       {{"error", "access_denied"}},
       "Error: authorization denied: access_denied \u2013 unknown error\n"},
      {"denied with a hostile description",
       {{"error", "access_denied"}, {"error_description", "no\u001b[2J\nway"}},
       "Error: authorization denied: access_denied \u2013 no\\x1b[2J\\x0away\n"},
      {"neither code nor error", json::object(), "Error: no authorization code in callback\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh home, backend and OAuth server.
    SignIn s(redirect_scenario(c.redirect));
    RunResult run = s.run();
    EXPECT_EQ(run.status, 1) << c.scenario;
    EXPECT_EQ(run.err, c.error) << c.scenario;
    EXPECT_EQ(*s.home.read_credentials(), kStored) << c.scenario;
    EXPECT_NE(read_file(s.page()).find("<h1>Authorization not completed</h1>"), std::string::npos) << c.scenario;
    // There is no POST /oauth/token: a refusal ends the flow before any exchange.
    EXPECT_EQ(s.paths(), (std::vector<std::string>{"POST /oauth/register", "GET /oauth/authorize"})) << c.scenario;
  }
}

TEST(BrowserLoginTest, ACallbackWithAnotherStateIsIgnoredUntilTheWaitEnds) {
  // The forged callback must arrive within the wait: the browser is a process
  // of its own, slow to start on a loaded machine.
  SignIn s(redirect_scenario({{"code", "stolen"}, {"state", "forged\u001b[31m"}}), "5");
  RunResult run = s.run();
  EXPECT_EQ(run.status, 1);
  // The callback with the wrong state is not acted on, and the run waits out the full 5 seconds.
  // The cause lists the ignored request with the expected 36-character state and the escaped
  // forged one.
  EXPECT_THAT(run.err, MatchesRegex("Error: authorization timed out after 5s\n\nCaused by:\n    ignored callback requests: "
                                    "state mismatch \\(possible CSRF\\): expected [0-9a-f-]{36}, got "
                                    "forged\\\\x1b\\[31m\n"));
  EXPECT_NE(run.out.find("> [WAIT] Waiting for authorization (timeout: 5s)...\n"), std::string::npos);
  EXPECT_EQ(*s.home.read_credentials(), kStored);
  EXPECT_NE(read_file(s.page()).find("Authorization not completed"), std::string::npos);
  // The stolen code is not exchanged.
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"POST /oauth/register", "GET /oauth/authorize"}));
}

TEST(BrowserLoginTest, NoAnswerWithinTheWait) {
  SignIn s("{}", "1");
  s.env["BROWSER"] = "/bin/true";  // opens, and never comes back
  RunResult run = s.run();
  EXPECT_EQ(run.status, 1);
  // stderr holds only the timeout line, because there are no ignored callbacks to report.
  EXPECT_EQ(run.err, "Error: authorization timed out after 1s\n");
  EXPECT_EQ(*s.home.read_credentials(), kStored);
}

TEST(BrowserLoginTest, ABrowserThatCannotStartShowsTheUrlAndTheWaitGoesOn) {
  SignIn s("{}", "1");
  s.env["BROWSER"] = "/nonexistent/browser";
  RunResult run = s.run();
  EXPECT_EQ(run.status, 1);
  // A browser that cannot start is only a warning on stdout, and the wait still begins.
  EXPECT_NE(run.out.find("> [AUTH] Opening browser for authorization...\n"
                         "> [WARN] Could not open browser: cannot run /nonexistent/browser: No such file or directory\n"
                         "> [WAIT] Waiting for authorization (timeout: 1s)...\n"),
            std::string::npos)
      << run.out;
  // The URL goes to stderr ahead of the error, with its query parameters in a fixed order.
  EXPECT_THAT(run.err,
              MatchesRegex("Open this URL manually:\n  " + s.oauth.base_url() +
                           "/oauth/authorize\\?response_type=code&client_id=client-1&redirect_uri=http://"
                           "localhost:[0-9]+/callback&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256&"
                           "scope=agent&state=[0-9a-f-]{36}\n"
                           "Error: authorization timed out after 1s\n"));
}

TEST(BrowserLoginTest, RegistrationFailures) {
  struct Case {
    json answer;
    std::string error_start;
  };
  const std::vector<Case> cases{
      {{{"status", 400}, {"body", "bad \u001b[2Jrequest"}},
       "Error: client registration failed (400 Bad Request): bad \\x1b[2Jrequest\n"},
      {{{"status", 302}, {"location", "http://127.0.0.1:1/elsewhere"}},
       "Error: client registration failed (302 Found): \n"},
      {{{"status", 201}, {"body", {{"client_id", "a&redirect_uri=http://evil"}}}},
       "Error: parse registration response\n\nCaused by:\n    invalid `client_id`: must be 1 to 255 URL-unreserved "
       "characters (A-Z a-z 0-9 . _ ~ -)\n"},
      {{{"status", 200}, {"body", {{"client_id", nullptr}}}},
       "Error: parse registration response\n\nCaused by:\n    missing field `client_id`\n"},
      {{{"status", 200}, {"body", "<html>"}}, "Error: parse registration response\n\nCaused by:\n    [json.exception"},
  };
  for (const Case& c : cases) {
    SignIn s(json{{"/oauth/register", json::array({c.answer})}}.dump());
    RunResult run = s.run();
    EXPECT_EQ(run.status, 1) << c.answer;
    EXPECT_TRUE(run.err.starts_with(c.error_start)) << run.err;
    EXPECT_EQ(*s.home.read_credentials(), kStored);
    // A failed registration stops before the browser opens, so its log must not exist.
    EXPECT_FALSE(std::filesystem::exists(s.browser_log())) << "the browser was opened";
  }

  SignIn unreachable;
  unreachable.env["MIRELON_PAY_OAUTH_ENDPOINT"] = "http://127.0.0.1:1";
  RunResult run = unreachable.run();
  EXPECT_EQ(run.status, 1);
  // A transport failure is reported under the request that failed.
  EXPECT_TRUE(run.err.starts_with("Error: POST /oauth/register\n\nCaused by:\n    ")) << run.err;
  EXPECT_EQ(*unreachable.home.read_credentials(), kStored);
}

TEST(BrowserLoginTest, TokenExchangeFailures) {
  struct Case {
    json answer;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"status", 400}, {"body", {{"error", "invalid_grant"}}}},
       "Error: token exchange failed (400 Bad Request): {\"error\":\"invalid_grant\"}\n"},
      {{{"status", 500}, {"body", ""}}, "Error: token exchange failed (500 Internal Server Error): \n"},
      {{{"status", 200}, {"body", {{"access_token", "   "}, {"refresh_token", "r"}}}},
       "Error: token exchange returned an empty access token\n"},
      {{{"status", 200}, {"body", {{"access_token", "a"}, {"expires_in", -5}}}},
       "Error: parse token response\n\nCaused by:\n    `expires_in` must be a non-negative integer or null\n"},
      {{{"status", 200}, {"body", {{"token_type", "Bearer"}}}},
       "Error: parse token response\n\nCaused by:\n    missing field `access_token`\n"},
  };
  for (const Case& c : cases) {
    SignIn s(json{{"/oauth/token", json::array({c.answer})}}.dump());
    RunResult run = s.run();
    EXPECT_EQ(run.status, 1) << c.answer;
    EXPECT_EQ(run.err, c.error) << c.answer;
    EXPECT_EQ(*s.home.read_credentials(), kStored);
    // The browser got its page before the exchange; the page says what the
    // redirect brought, the terminal says how the exchange ended.
    EXPECT_NE(read_file(s.page()).find("Signed in to Mirelon Pay"), std::string::npos);
  }
}

TEST(BrowserLoginTest, AnAnswerWithOnlyAnAccessTokenGetsTheDefaults) {
  SignIn s(R"({"/oauth/token": [{"status": 200, "body": {"access_token": "at"}}]})");
  auto before = unix_seconds_now();
  RunResult run = s.run();
  ASSERT_EQ(run.status, 0) << run.err;
  // Absent token_type and expires_in default to Bearer and 3600 seconds.
  EXPECT_TRUE(run.out.ends_with("> [OK] Authenticated via OAuth! token_type=Bearer expires_in=3600s\n"));
  json stored = s.credentials();
  EXPECT_EQ(stored["jwt"], "at");
  // An absent refresh_token is stored as null.
  EXPECT_TRUE(stored["refresh_token"].is_null());
  EXPECT_GE(std::stoll(stored["jwt_expires_at"].get<std::string>()), before + 3600);
}

TEST(BrowserLoginTest, AnUnreachableBackendEndsTheLoginBeforeAnyOAuthRequest) {
  SignIn s;
  s.env["MIRELON_PAY_ENDPOINT"] = "http://127.0.0.1:1";
  RunResult run = s.run({"login", "-a", "new-name"});
  EXPECT_EQ(run.status, 1);
  // The backend is checked first: no OAuth request is made and the -a name is not written, so the
  // record stays kStored.
  EXPECT_TRUE(run.err.starts_with("Error: transport error while connecting to")) << run.err;
  EXPECT_TRUE(s.oauth.requests().empty());
  EXPECT_EQ(*s.home.read_credentials(), kStored);
}

}  // namespace
}  // namespace mirelon_pay::e2e
