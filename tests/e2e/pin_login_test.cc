// The PIN sign-in, verify, logout and signup as whole program runs against
// the scripted backend: what is printed, what is stored and what was sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;

// Installation id placed in each fixture's starting credentials; the tests check that verify and
// logout leave it in place while the session fields change around it.
constexpr const char* kInstallation = "0193a1b2-0000-7000-8000-000000000001";

// A program home paired with a scripted backend; each run of the program shares both, so stored
// credentials and recorded requests build up across the runs of one test.
struct Fixture : ProgramWithBackend {
  explicit Fixture(const std::string& scenario, const std::string& stored = "")
      : ProgramWithBackend(stored.empty() ? json{{"installation_id", kInstallation}}.dump() : stored, scenario) {}
  // Parses the credentials file as it stands after the last run, so each check sees what the
  // program itself stored.
  json credentials() const { return json::parse(*home.read_credentials()); }
  // Each recorded line is one JSON object whose "rpc", "request" and "metadata" keys are read
  // below; they stay in arrival order, so index i is the i-th backend call across all runs of this
  // fixture.
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const std::string& line : backend.recorded()) out.push_back(json::parse(line));
    return out;
  }
};

// Login stores only a pending token, verify swaps it for a session, and logout clears it; whoami
// and a second logout must reach the backend not at all, which the final count of three requests
// proves.
TEST(PinLoginTest, LoginVerifyWhoamiLogout) {
  Fixture f(R"({
    "AttemptAuth": [{"response": {"success": {"auth_token": "pending-1", "seconds_to_allow_resend": 60}}}],
    "ValidateAuth": [{"response": {"valid": {"token": "pin.session.jwt", "user_id": 7, "refresh_in": 900}}}],
    "Logout": [{"response": {}}]
  })");

  // The email is given with a leading space; a flag value is sent untrimmed, unlike the answer
  // typed at the prompt in the next test.
  RunResult login = f.run({"login", "--pin", "--email", " ana@example.com"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "> [OK] PIN sent via email. Run 'mirelon-pay verify <PIN>' (expires in 60s).\n");
  EXPECT_EQ(f.credentials()["pending_auth_token"], "pending-1");
  EXPECT_TRUE(f.credentials()["jwt"].is_null());

  // Bracketing verify gives the expiry a window: it must be now plus refresh_in (900), so with
  // before 1000 and after 1001 the stored value is 1900 or 1901.
  auto before = unix_seconds_now();
  RunResult verify = f.run({"verify", "123456"});
  auto after = unix_seconds_now();
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out, "> [OK] Identity verified. Session active.\n");
  json stored = f.credentials();
  EXPECT_EQ(stored["jwt"], "pin.session.jwt");
  // A PIN session carries no refresh token, so this field stays null.
  EXPECT_TRUE(stored["refresh_token"].is_null());
  EXPECT_FALSE(stored.contains("pending_auth_token"));
  long long expires = std::stoll(stored["jwt_expires_at"].get<std::string>());
  EXPECT_GE(expires, before + 900);
  EXPECT_LE(expires, after + 900);
  EXPECT_EQ(stored["installation_id"], kInstallation);

  EXPECT_EQ(f.run({"whoami"}).out, "> [INFO] session active\n");

  RunResult logout = f.run({"logout"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "> [OK] Session cleared.\n");
  stored = f.credentials();
  // Logout nulls all three session fields but keeps the installation id.
  EXPECT_TRUE(stored["jwt"].is_null() && stored["refresh_token"].is_null() && stored["jwt_expires_at"].is_null());
  EXPECT_EQ(stored["installation_id"], kInstallation);

  // With no session stored, logout fails with exit 1 and sends no Logout call, as the request
  // count below shows.
  RunResult again = f.run({"logout"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: No active session. Run `mirelon-pay login` first.\n");

  std::vector<json> requests = f.requests();
  // Three calls: AttemptAuth, ValidateAuth and the first Logout; whoami and the refused second
  // logout add none.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["rpc"], "AttemptAuth");
  EXPECT_EQ(requests[0]["request"]["email"], " ana@example.com");  // as typed on the command line
  EXPECT_EQ(requests[1]["rpc"], "ValidateAuth");
  EXPECT_EQ(requests[1]["request"]["pin"], "123456");
  EXPECT_EQ(requests[1]["request"]["pending_auth_token"], "pending-1");
  EXPECT_EQ(requests[2]["rpc"], "Logout");
  EXPECT_EQ(requests[2]["metadata"]["auth-user"], "pin.session.jwt");
}

TEST(PinLoginTest, AskedAtTheTerminal) {
  // The one AttemptAuth answer is repeated for both runs; its negative resend time is printed as
  // given, "-3s".
  Fixture f(
      R"({"AttemptAuth": [{"response": {"success": {"auth_token": "p", "seconds_to_allow_resend": -3}}, "repeat": 2}]})");
  // Stdin answers "2" to the menu, then a phone number padded with spaces at both ends; the
  // program trims the typed answer before sending it.
  RunResult phone = f.run({"login", "--pin"}, "2\n +55 11 98765-4321 \n");
  ASSERT_EQ(phone.status, 0) << phone.err;
  EXPECT_EQ(phone.out,
            "> Select login method:\n  1) Email\n  2) Phone\nSelect [1/2]: Phone: "
            "> [OK] PIN sent via phone. Run 'mirelon-pay verify <PIN>' (expires in -3s).\n");
  EXPECT_EQ(f.requests()[0]["request"]["phone"], "+55 11 98765-4321");  // as typed, trimmed

  // The menu shows in JSON mode too; the envelope follows the answers.
  RunResult json_mode = f.run({"login", "--pin", "-f", "json"}, "1\n  ana@example.com  \n");
  ASSERT_EQ(json_mode.status, 0) << json_mode.err;
  // Prompts still go to standard output ahead of the envelope, so this output is not pure JSON.
  EXPECT_EQ(json_mode.out,
            "> Select login method:\n  1) Email\n  2) Phone\nSelect [1/2]: Email: "
            "{\n  \"command\": \"login\",\n  \"data\": \"PIN sent via email. Run 'mirelon-pay verify <PIN>' "
            "(expires in -3s).\"\n}\n");
  // Index 1 is the JSON-mode run's call; its padded email answer was trimmed too.
  EXPECT_EQ(f.requests()[1]["request"]["email"], "ana@example.com");
}

// Every case must exit 1 with its message before any backend call and leave the credentials file
// byte-for-byte unchanged.
TEST(PinLoginTest, BadInputSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string error;
  };
  // The cases cover no stdin at the menu, an empty identifier after choosing email, a selection
  // outside 1 and 2, both identifier flags at once, and verify with no pending login.
  const std::vector<Case> cases{
      {{"login", "--pin"}, "", "Error: input cannot be empty\n"},
      {{"login", "--pin"}, "1\n\n", "Error: input cannot be empty\n"},
      {{"login", "--pin"}, "3\n", "Error: invalid selection\n"},
      {{"login", "--pin", "-e", "a@b.c", "-p", "11987654321"},
       "",
       "Error: pass only one login identifier: --email or --phone\n"},
      {{"verify", "123"}, "", "Error: no pending login. Run `mirelon-pay login --pin` first to request a PIN.\n"},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case, so recorded requests and the stored file each start from the same
    // state.
    Fixture f("{}");
    std::string stored = *f.home.read_credentials();
    RunResult run = f.run(c.args, c.stdin_text);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(run.err, c.error);
    EXPECT_TRUE(f.backend.recorded().empty()) << c.error;
    EXPECT_EQ(*f.home.read_credentials(), stored) << c.error;
  }

  // The agent name is stored before the identifiers are looked at.
  Fixture f("{}");
  // This run fails on the two identifiers, yet the agent name is already written.
  f.run({"login", "--pin", "-e", "a@b.c", "-p", "11987654321", "-a", "ops-bot"});
  EXPECT_EQ(f.credentials()["agent_name"], "ops-bot");

  // A blank pending token is no pending login.
  Fixture blank("{}", json{{"installation_id", kInstallation}, {"pending_auth_token", "  "}}.dump());
  // A pending token of spaces is treated like a missing one.
  EXPECT_EQ(blank.run({"verify", "1"}).err,
            "Error: no pending login. Run `mirelon-pay login --pin` first to request a PIN.\n");
}

TEST(PinLoginTest, RefusedPinRequestKeepsTheEarlierPendingToken) {
  // Two AttemptAuth answers are used by the two runs in turn: a backoff answer, then a failed call
  // whose code 14 the program reports as Unavailable.
  Fixture f(R"({"AttemptAuth": [{"response": {"backoff": {}}}, {"status": {"code": 14, "message": "down"}}]})",
            json{{"installation_id", kInstallation}, {"pending_auth_token", "earlier"}}.dump());
  RunResult backoff = f.run({"login", "--pin", "-e", "a@b.c"});
  EXPECT_EQ(backoff.status, 1);
  EXPECT_EQ(backoff.err, "Error: attempt auth\n\nCaused by:\n    attempt auth returned a backoff response\n");
  RunResult down = f.run({"login", "--pin", "-e", "a@b.c"});
  EXPECT_EQ(down.status, 1);
  // Only the start is fixed; the rest of the status text is not compared.
  EXPECT_TRUE(down.err.starts_with("Error: attempt auth\n\nCaused by:\n    status: Unavailable")) << down.err;
  // Neither failure replaced the token stored before the test.
  EXPECT_EQ(f.credentials()["pending_auth_token"], "earlier");
}

TEST(PinLoginTest, RefusedPinsKeepThePendingToken) {
  // Seven scripted answers are consumed in order by the seven verify runs: six refusals, then a
  // failed call.
  Fixture f(R"({"ValidateAuth": [
      {"response": {"invalid_pin": {}}},
      {"response": {"deactivated_by_commercial_disagreement": {"token": "z"}}},
      {"response": {"deactivated": {"token": "z"}}},
      {"response": {"face_challenge": {"caf_token": "c"}}},
      {"response": {"attempts_exhausted": {}}},
      {"response": {}},
      {"status": {"code": "UNAUTHENTICATED", "message": "bad token"}}]})",
            json{{"installation_id", kInstallation}, {"pending_auth_token", "pending-1"}}.dump());
  // Causes in the same order as the scripted answers; the empty response `{}` gives the last one.
  const std::vector<std::string> causes{
      "invalid pin",
      "account deactivated by commercial disagreement",
      "account deactivated",
      "face challenge required",
      "authentication attempts exhausted",
      "validate auth returned an empty response",
  };
  for (const std::string& cause : causes) {
    RunResult run = f.run({"verify", "000000"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: validate auth\n\nCaused by:\n    " + cause + "\n");
  }
  RunResult failed_call = f.run({"verify", "000000"});
  // The failed call's status text is checked by prefix only.
  EXPECT_TRUE(failed_call.err.starts_with("Error: validate auth\n\nCaused by:\n    status: Unauthenticated"))
      << failed_call.err;
  // After all seven refusals the pending token is still stored and no session exists.
  EXPECT_EQ(f.credentials()["pending_auth_token"], "pending-1");
  EXPECT_TRUE(f.credentials()["jwt"].is_null());
  // Every attempt sent the same pending token with its PIN.
  for (const json& request : f.requests()) EXPECT_EQ(request["request"]["pending_auth_token"], "pending-1");
}

// An accepted PIN whose token is only whitespace fails verify and removes the pending token, but
// the earlier session stays.
TEST(PinLoginTest, AnAcceptedPinWithABlankTokenSpendsThePendingLoginOnly) {
  const std::string earlier = json{
      {"installation_id", kInstallation},
      {"jwt", "earlier.jwt"},
      {"jwt_expires_at", "4102444800"},
      {"pending_auth_token",
       "pending-1"}}.dump();
  Fixture f(R"({"ValidateAuth": [{"response": {"valid": {"token": "  ", "refresh_in": 60}}}]})", earlier);
  RunResult run = f.run({"verify", "123456"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: server returned an empty session token\n");
  json stored = f.credentials();
  EXPECT_FALSE(stored.contains("pending_auth_token"));
  EXPECT_EQ(stored["jwt"], "earlier.jwt");
  // The pending login is spent, so a second verify reports that none is pending.
  EXPECT_EQ(f.run({"verify", "123456"}).err,
            "Error: no pending login. Run `mirelon-pay login --pin` first to request a PIN.\n");
}

// Logout clears the local session even when the backend refuses, keeping the pending token, OAuth
// client id and agent name.
TEST(LogoutTest, ClearsTheSessionWhateverTheBackendSays) {
  const std::string session = json{
      {"installation_id", kInstallation},
      {"jwt", "header.payload.sig"},
      {"refresh_token", "r"},
      {"jwt_expires_at", "4102444800"},
      {"pending_auth_token", "p"},
      {"oauth_client_id", "client-1"},
      {"agent_name", "bot"}}.dump();
  // Three Logout answers for the three runs: a failed status first, then two successes.
  Fixture f(R"({"Logout": [{"status": {"code": 16, "message": "expired"}}, {"response": {}}, {"response": {}}]})",
            session);
  RunResult refused = f.run({"logout"});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out, "> [OK] Session cleared.\n");
  json stored = f.credentials();
  EXPECT_TRUE(stored["jwt"].is_null() && stored["refresh_token"].is_null() && stored["jwt_expires_at"].is_null());
  EXPECT_EQ(stored["pending_auth_token"], "p");
  EXPECT_EQ(stored["oauth_client_id"], "client-1");
  EXPECT_EQ(stored["agent_name"], "bot");

  // The previous logout cleared the session, so it is written again before each further run.
  f.home.write_credentials(session);
  RunResult json_run = f.run({"logout", "-f", "json"});
  EXPECT_EQ(json_run.out, "{\n  \"command\": \"logout\",\n  \"data\": {\n    \"session_cleared\": true\n  }\n}\n");
  f.home.write_credentials(session);
  // Quiet mode prints nothing yet still clears the session.
  RunResult quiet = f.run({"logout", "-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(f.credentials()["jwt"].is_null());
}

// Signup makes no backend call and stores nothing; text, JSON and quiet runs differ only in what
// they print.
TEST(SignupTest, PrintsTheNoticeAndStoresNothing) {
  Fixture f("{}");
  std::string stored = *f.home.read_credentials();
  // The signup flags, including a CPF with mixed separators, are accepted without an error.
  RunResult text = f.run({"signup", "--email", "a@b.c", "--cpf", "123.456.789 09", "--agent-name", "bot"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "> [OK] Signup unavailable. Use 'mirelon-pay login' with an existing Kelu account.\n");
  EXPECT_EQ(f.run({"signup", "-f", "json"}).out,
            "{\n  \"command\": \"signup\",\n  \"data\": \"Signup unavailable. Use 'mirelon-pay login' with an "
            "existing Kelu account.\"\n}\n");
  RunResult quiet = f.run({"signup", "-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(*f.home.read_credentials(), stored);
  EXPECT_TRUE(f.backend.recorded().empty());
}

}  // namespace
}  // namespace mirelon_pay::e2e
