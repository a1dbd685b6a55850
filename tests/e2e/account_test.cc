// The account queries against the scripted backend, as whole program runs:
// what is printed, what is saved, and what went over the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;

// A session that stays valid for years: no renewal during the test.
const std::string kSession =
    R"({"jwt":"header.payload.sig","jwt_expires_at":"4102444800","installation_id":"0193a1b2-0000-7000-8000-000000000001","agent_name":"claude code"})";

// Each RPC gets a list of scripted answers, handed out in order across the runs of one fixture.
// "repeat" lets one answer serve several calls, so Balances answers all three balance runs below.
// The later answers (often empty) are what later runs in the same test get.
const std::string kScenario = R"({
  "Balances": [{"response": {"cents": 1500, "available_cents": 0}, "repeat": 3}],
  "GetPixLimits": [{"response": {"daily_limit_cents": 100000, "nightly_limit_cents": 20000,
                                 "max_available_in_up_to_hours": 24, "daily_limit_available_in_up_to_hours": 4294967295}},
                   {"response": {}}],
  "LoadUserCli": [{"response": {"user_id": -7, "owner_name": "Ana \u001b[31mSouza", "document": "***.456.789-**",
                                "status": "active", "stark_pix_account_branch": "0001",
                                "stark_pix_account_number": "123456-7",
                                "stark_pix_keys": [{"key_type": "A", "key": "1"}, {"key_type": "B", "key": "2"}]}},
                  {"response": {"owner_name": "Bia"}}],
  "ListStarkPixKeys": [{"response": {"phone": {"owned": {"value": "+5511"}}, "cnpj": {"claimed": {"value": "12"}},
                                     "cpf": {}, "evp": {"value": "v1"}, "email": {"claimed": {"value": "e@x"}}}},
                       {"response": {}}]
})";

// Every test that builds one gets a fresh temporary home holding kSession and a backend process
// following kScenario, so answers used up in one test never carry over to another.
struct Fixture : ProgramWithBackend {
  Fixture() : ProgramWithBackend(kSession, kScenario) {}
};

TEST(AccountCommandsTest, BalanceInTextAndJson) {
  Fixture f;
  RunResult text = f.run({"pix", "balance"});
  EXPECT_EQ(text.status, 0) << text.err;
  // The scripted answer has cents 1500 and available_cents 0, and the printed amount follows
  // cents: 1500 cents prints as R$ 15.00.
  EXPECT_EQ(text.out, "> [BALANCE] R$ 15.00\n");
  EXPECT_EQ(text.err, "");
  // "saldo" runs the same command, as the "command" field shows. The JSON reports those same 1500
  // cents under available_cents.
  RunResult json_out = f.run({"pix", "saldo", "-f", "json"});
  EXPECT_EQ(json_out.out, "{\n  \"command\": \"balance\",\n  \"data\": {\n    \"available_cents\": 1500\n  }\n}\n");
  // -q suppresses all output, even in JSON format, and the status is still 0.
  RunResult quiet = f.run({"pix", "balance", "-q", "-f", "json"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  // Three runs make three Balances requests, which uses up the answer's repeat of 3 exactly.
  EXPECT_EQ(f.backend.recorded().size(), 3u);  // quiet still asks
  EXPECT_EQ(*f.home.read_credentials(), kSession);  // an unexpired session is not rewritten
}

// No fixture here. The environment shortens each call's timeout to 1 second, so the answer that
// never comes ends the run quickly.
TEST(AccountCommandsTest, StalledBackendEndsInDeadlineExceeded) {
  TempHome home;
  home.write_credentials(kSession);
  BackendProcess backend(R"({"Balances": [{"never_answer": true}]})");
  RunResult r = run_program({"pix", "balance"}, home.path(),
                            {{"MIRELON_PAY_ENDPOINT", backend.endpoint()}, {"MIRELON_PAY_TEST_CALL_TIMEOUT_SECONDS", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: status: DeadlineExceeded, message: ")) << r.err;
  // Only one request is recorded, so the call that timed out is not retried.
  EXPECT_EQ(backend.recorded().size(), 1u);
}

TEST(AccountCommandsTest, EveryRequestCarriesTheMetadata) {
  Fixture f;
  f.run({"pix", "balance"});
  auto recorded = f.backend.recorded();
  ASSERT_EQ(recorded.size(), 1u);
  json request = json::parse(recorded[0]);
  EXPECT_EQ(request["rpc"], "Balances");
  const json& m = request["metadata"];
  EXPECT_EQ(m["auth-user"], "header.payload.sig");
  // The stored agent name "claude code" appears with its space removed, both in the user agent and
  // in x-agent-name.
  EXPECT_TRUE(m["user-agent"].get<std::string>().starts_with("MirelonPay/cli/0.1.0/claudecode ")) << m;
  EXPECT_EQ(m["x-mobile-platform"], "cli");
  EXPECT_EQ(m["x-mobile-version"], "0.1.0/1");
  EXPECT_EQ(m["x-client-mode"], "cli");
  EXPECT_EQ(m["x-agent-name"], "claudecode");
  // The request id has the layout of a version 7 UUID: the third group starts with 7 and the
  // fourth with 8, 9, a or b.
  EXPECT_THAT(m["x-client-request-id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST(AccountCommandsTest, Limits) {
  Fixture f;
  // The text run gets the first GetPixLimits answer: 100000 cents prints as R$ 1000.00 and 20000
  // as R$ 200.00. The hour fields are not shown.
  EXPECT_EQ(f.run({"pix", "limits"}).out, "> [LIMITS] daily R$ 1000.00 | nightly R$ 200.00\n");
  // The JSON run gets the empty second answer. Every field is 0, including fields the script never
  // names, and the keys come out in alphabetical order.
  EXPECT_EQ(f.run({"pix", "limits", "-f", "json"}).out,
            "{\n  \"command\": \"limits\",\n  \"data\": {\n    \"daily_limit_available_in_up_to_hours\": 0,\n"
            "    \"daily_limit_cents\": 0,\n    \"max_available_in_up_to_hours\": 0,\n"
            "    \"min_available_in_up_to_hours\": 0,\n    \"nightly_limit_available_in_up_to_hours\": 0,\n"
            "    \"nightly_limit_cents\": 0\n  }\n}\n");
}

TEST(AccountCommandsTest, AccountShowsTheProfileWithoutTerminalControls) {
  Fixture f;
  RunResult text = f.run({"pix", "account"});
  EXPECT_EQ(text.status, 0) << text.err;
  // The ESC byte in the owner name prints as the four characters \x1b, so no color sequence
  // reaches the terminal. The agent shows with a hyphen, and keys print as type:key pairs joined
  // by ", ".
  EXPECT_EQ(text.out,
            "> [ACCOUNT] Ana \\x1b[31mSouza\n"
            ">   agent     claude-code\n"
            ">   document  ***.456.789-**\n"
            ">   pix acct  123456-7 (0001)\n"
            ">   psp       " MIRELON_PAY_KELU_NAME " (" MIRELON_PAY_KELU_ISPB ")\n"
            ">   keys      A:1, B:2\n");
  // --output=json works like -f json. This run gets the second LoadUserCli answer, which has only
  // owner_name: the absent user_id comes back as the string "0" and the keys as an empty array.
  RunResult json_out = f.run({"pix", "conta", "--output=json"});
  json data = json::parse(json_out.out)["data"];
  EXPECT_EQ(data["user_id"], "0");
  EXPECT_EQ(data["owner_name"], "Bia");
  EXPECT_EQ(data["stark_pix_keys"], json::array());
  EXPECT_EQ(data["kelu_ispb"], MIRELON_PAY_KELU_ISPB);
}

TEST(AccountCommandsTest, ARightToLeftOverrideInTheProfileIsShownEscaped) {
  // A terminal shows the rest of a line after U+202E right to left, so the
  // name would read as text the backend never sent: every line of the
  // profile shows such controls as escapes.
  ProgramWithBackend f(kSession, R"({"LoadUserCli": [{"response": {
      "owner_name": "Ana \u202eazuoS", "document": "\u2066123\u2069", "stark_pix_account_number": "1\u200f",
      "stark_pix_keys": [{"key_type": "evp\u061c", "key": "k\u202d"}]}}]})");
  RunResult text = f.run({"pix", "account"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "> [ACCOUNT] Ana \\u{202e}azuoS\n"
            ">   agent     claude-code\n"
            ">   document  \\u{2066}123\\u{2069}\n"
            ">   pix acct  1\\u{200f} ()\n"
            ">   psp       " MIRELON_PAY_KELU_NAME " (" MIRELON_PAY_KELU_ISPB ")\n"
            ">   keys      evp\\u{61c}:k\\u{202d}\n");
}

TEST(AccountCommandsTest, KeysAndDepositListTheSlotsInOrder) {
  Fixture f;
  // Slots print in the order evp, email, phone, cnpj, whatever their order in the answer. A nested
  // owned or claimed value gets that word as a suffix, evp's direct value gets none, and the empty
  // cpf slot is left out.
  EXPECT_EQ(f.run({"pix", "keys"}).out, "> [KEYS] evp:v1, email_claimed:e@x, phone_owned:+5511, cnpj_claimed:12\n");
  EXPECT_EQ(f.run({"pix", "depositar"}).out, "> [DEPOSIT] none\n");
}

TEST(AccountCommandsTest, ConnectionComesBeforeTheSessionCheck) {
  TempHome home;  // no session stored
  // Port 1 on loopback refuses the connection. With no session stored, the error is still the
  // transport one, so the connection comes before the session is read.
  RunResult unreachable = run_program({"pix", "balance"}, home.path(), {{"MIRELON_PAY_ENDPOINT", "http://127.0.0.1:1"}});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(unreachable.err.starts_with("Error: transport error while connecting to http://127.0.0.1:1"))
      << unreachable.err;

  BackendProcess backend("{}");
  RunResult no_session = run_program({"pix", "balance"}, home.path(), {{"MIRELON_PAY_ENDPOINT", backend.endpoint()}});
  EXPECT_EQ(no_session.status, 1);
  EXPECT_EQ(no_session.out, "");
  EXPECT_EQ(no_session.err, "Error: No active session. Run `mirelon-pay login` first.\n");
  // The missing session is reported before any request, so nothing reaches the backend.
  EXPECT_TRUE(backend.recorded().empty());

  // A URL with an unclosed IPv6 bracket fails to parse and is reported under the variable's name.
  RunResult bad_url = run_program({"pix", "keys"}, home.path(), {{"MIRELON_PAY_ENDPOINT", "http://[::1"}});
  EXPECT_EQ(bad_url.status, 1);
  EXPECT_TRUE(bad_url.err.starts_with("Error: MIRELON_PAY_ENDPOINT: invalid endpoint url")) << bad_url.err;
}

TEST(AccountCommandsTest, BackendFailuresAreReportedAndChangeNothing) {
  TempHome home;
  home.write_credentials(kSession);
  // Three Balances answers, one per run: a status with code 7, raw bytes, and no message at all.
  BackendProcess backend(R"({"Balances": [{"status": {"code": 7, "message": "denied\u001b[2J"}}, {"raw_hex": "08"},
                                          {"no_message": true}]})");
  std::map<std::string, std::string> env{{"MIRELON_PAY_ENDPOINT", backend.endpoint()}};
  RunResult denied = run_program({"pix", "balance"}, home.path(), env);
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.out, "");
  // Code 7 is reported by its gRPC name, PermissionDenied. The message is quoted, and its ESC byte
  // must not reach stderr.
  EXPECT_TRUE(denied.err.starts_with("Error: status: PermissionDenied, message: \"denied")) << denied.err;
  EXPECT_EQ(denied.err.find('\x1b'), std::string::npos);
  // Each of the two remaining scripted answers fails the run with exit 1 and an "Error: " line.
  for (int i = 0; i < 2; ++i) {
    RunResult r = run_program({"pix", "balance"}, home.path(), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
  // None of the three failures changes the stored session.
  EXPECT_EQ(*home.read_credentials(), kSession);
}

TEST(AccountCommandsTest, AnExpiringSessionIsRenewedBeforeTheQuery) {
  // An expiry of "1" is long past, so the session must be renewed before the query.
  const std::string expiring =
      R"({"jwt":"old.jwt","refresh_token":"rt","jwt_expires_at":"1","installation_id":"i","agent_name":"bot"})";
  ProgramWithBackend f(expiring, R"({
    "RefreshAuth": [{"response": {"refreshed": {"token": "new.jwt", "refresh_in": 600}}}],
    "Balances": [{"response": {"available_cents": 700}}]
  })");
  RunResult r = f.run({"pix", "balance"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The query's 700 cents print as R$ 7.00.
  EXPECT_EQ(r.out, "> [BALANCE] R$ 7.00\n");

  auto recorded = f.backend.recorded();
  // Exactly two requests are recorded, with the renewal first.
  ASSERT_EQ(recorded.size(), 2u);
  json refresh = json::parse(recorded[0]);
  json balances = json::parse(recorded[1]);
  EXPECT_EQ(refresh["rpc"], "RefreshAuth");
  EXPECT_EQ(refresh["metadata"]["auth-user"], "old.jwt");
  EXPECT_EQ(balances["metadata"]["auth-user"], "new.jwt");  // the query uses the renewed session

  json file = json::parse(*f.home.read_credentials());
  EXPECT_EQ(file["jwt"], "new.jwt");
  // The renewal replaces only the token and its expiry; refresh_token and agent_name stay as
  // stored.
  EXPECT_EQ(file["refresh_token"], "rt");
  EXPECT_EQ(file["agent_name"], "bot");
  std::int64_t expires_at = std::stoll(file["jwt_expires_at"].get<std::string>());
  // refresh_in 600 puts the expiry about 600 seconds past the run. The 500-second bound leaves
  // room for how long the run itself takes.
  EXPECT_GT(expires_at, unix_seconds_now() + 500);
}

TEST(AccountCommandsTest, ARefusedRenewalSignsOutAndSendsNoQuery) {
  // There is no refresh_token stored, yet the renewal is still attempted.
  const std::string expiring = R"({"jwt":"old.jwt","jwt_expires_at":"1","installation_id":"i"})";
  ProgramWithBackend f(expiring, R"({"RefreshAuth": [{"response": {"denied": {}}}]})");
  RunResult r = f.run({"pix", "balance"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: session expired and refresh was denied by the server\n");
  // The single recorded request is the RefreshAuth, so the balance query is never sent.
  EXPECT_EQ(f.backend.recorded().size(), 1u);
  json file = json::parse(*f.home.read_credentials());
  // A refused renewal clears the jwt but keeps installation_id, which is why the next run reports
  // no active session.
  EXPECT_TRUE(file["jwt"].is_null());
  EXPECT_EQ(file["installation_id"], "i");
  EXPECT_EQ(f.run({"pix", "balance"}).err, "Error: No active session. Run `mirelon-pay login` first.\n");
}

}  // namespace
}  // namespace mirelon_pay::e2e
