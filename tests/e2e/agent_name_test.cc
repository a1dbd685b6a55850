// Agent names too long to send: refused when given, and a stored one is
// never sent and can be replaced. Whole program runs against the scripted
// backend.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;

// 100000 characters, far beyond the 64-character limit on agent names.
const std::string kHuge(100000, 'a');

TEST(AgentNameTest, AnOverlongNameIsRefusedAndNothingIsStored) {
  ProgramWithBackend f(R"({"installation_id":"i"})",
                       R"({"AttemptAuth": [{"response": {"success": {"auth_token": "p"}}}]})");
  const std::string stored = *f.home.read_credentials();
  const std::string reason = "agent name cannot be longer than 64 characters";

  RunResult given = f.run({"login", "--pin", "-e", "a@b.c", "--agent-name", kHuge});
  // A name given on the command line is refused with exit status 2, unlike the status 1 of a
  // failed command.
  EXPECT_EQ(given.status, 2);
  EXPECT_NE(given.err.find(reason), std::string::npos);
  EXPECT_EQ(given.out, "");

  // The same limit applies when the name comes from MIRELON_PAY_AGENT_NAME instead of the flag.
  RunResult from_env = run_program({"login", "--pin", "-e", "a@b.c"}, f.home.path(),
                                   {{"MIRELON_PAY_ENDPOINT", f.backend.endpoint()}, {"MIRELON_PAY_AGENT_NAME", kHuge}});
  EXPECT_EQ(from_env.status, 2);
  EXPECT_NE(from_env.err.find(reason), std::string::npos);

  // The record is unchanged byte for byte and the backend saw nothing, so the name is checked
  // before anything is written or sent.
  EXPECT_EQ(*f.home.read_credentials(), stored);
  EXPECT_TRUE(f.backend.recorded().empty());
}

TEST(AgentNameTest, AStoredOverlongNameIsNeverSentAndLoginReplacesIt) {
  const std::string session =
      json{{"installation_id", "i"}, {"jwt", "header.payload.sig"}, {"jwt_expires_at", "4102444800"},
           {"agent_name", kHuge}}.dump();
  // "repeat" makes AttemptAuth answer twice, once for each successful login below.
  ProgramWithBackend f(session, R"({
    "AttemptAuth": [{"response": {"success": {"auth_token": "p", "seconds_to_allow_resend": 30}}, "repeat": 2}],
    "Balances": [{"response": {"available_cents": 700}}]
  })");
  const std::string message =
      "Error: The stored agent name is longer than 64 characters. Run `mirelon-pay login --agent-name <NAME>` with "
      "a shorter name, or an empty one to clear it.\n";

  // Commands that call the backend stop before any call and say what to run.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"pix", "balance"}, {"login", "--pin", "-e", "a@b.c"}, {"verify", "123"}}) {
    // Each command stops with exit 1 and the same message, and sends no request.
    RunResult refused = f.run(args);
    EXPECT_EQ(refused.status, 1) << args[0];
    EXPECT_EQ(refused.err, message) << args[0];
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_TRUE(f.backend.recorded().empty());

  // The command the message names works, without sending the stored name.
  RunResult replaced = f.run({"login", "--pin", "-e", "a@b.c", "--agent-name", "ops bot"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  // The new name replaces the long one in the store.
  EXPECT_EQ(json::parse(*f.home.read_credentials())["agent_name"], "ops bot");

  RunResult again = f.run({"login", "--pin", "-e", "a@b.c"});
  ASSERT_EQ(again.status, 0) << again.err;
  RunResult balance = f.run({"pix", "balance"});
  ASSERT_EQ(balance.status, 0) << balance.err;
  EXPECT_EQ(balance.out, "> [BALANCE] R$ 7.00\n");

  std::vector<json> requests;
  for (const std::string& line : f.backend.recorded()) requests.push_back(json::parse(line));
  ASSERT_EQ(requests.size(), 3u);
  // The first request comes from the replacing login. It has no x-agent-name, and its user agent
  // holds none of the stored a's, so the long name did not reach the backend.
  EXPECT_FALSE(requests[0]["metadata"].contains("x-agent-name")) << requests[0]["metadata"];
  EXPECT_EQ(requests[0]["metadata"]["user-agent"].get<std::string>().find("aaaa"), std::string::npos);
  // "ops bot" is sent as "opsbot", with the space dropped in the header.
  EXPECT_EQ(requests[1]["metadata"]["x-agent-name"], "opsbot");
  EXPECT_EQ(requests[2]["metadata"]["x-agent-name"], "opsbot");
}

TEST(AgentNameTest, AnEmptyNameClearsAnOverlongStoredOne) {
  ProgramWithBackend f(json{{"installation_id", "i"}, {"agent_name", kHuge}}.dump(),
                       R"({"AttemptAuth": [{"response": {"success": {"auth_token": "p"}}}]})");
  // An empty --agent-name is accepted, not refused, and stores null in place of the long name.
  RunResult cleared = f.run({"login", "--pin", "-e", "a@b.c", "--agent-name", ""});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_TRUE(json::parse(*f.home.read_credentials())["agent_name"].is_null());
  // whoami succeeds once no overlong name is stored.
  EXPECT_EQ(f.run({"whoami"}).status, 0);
}

}  // namespace
}  // namespace mirelon_pay::e2e
