// `pix pay` as whole program runs against the scripted backend: what the user
// sees for each final status, what the backend received (one lookup, exactly
// one transfer order, then the status calls), and what a failure says once
// the money may have moved. Each status call follows the program's own
// 2-second wait, so every scenario ends within one or two polls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <optional>

#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;

// A stored session with a JWT and expiry, written into each Payment's home.
const std::string kSession =
    R"({"jwt":"header.payload.sig","jwt_expires_at":"4102444800","installation_id":"0193a1b2-0000-7000-8000-000000000001"})";

// A found lookup whose consultation id 31 must be echoed in the transfer order, as expect_wire
// checks.
const std::string kFound =
    R"("ConsultStarkPixKey": [{"response": {"found": {"stark_pix_key_consultation_id": 31, "document_masked": "***.456.789-**", "name": "Ana Souza", "bank_name": "Banco Azul"}}}])";

// Each test gets its own home and backend so that run can add environment entries and a signal.
struct Payment {
  TempHome home;
  BackendProcess backend;
  explicit Payment(const std::string& scenario, const std::string& lookup = kFound)
      : backend("{" + lookup + "," + scenario + "}") {
    home.write_credentials(kSession);
  }
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                const std::optional<SignalWhen>& signal = std::nullopt) {
    // The endpoint always points at this backend, overriding any caller value; stdin is empty.
    env["MIRELON_PAY_ENDPOINT"] = backend.endpoint();
    return run_program(args, home.path(), env, "", signal);
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& line : backend.recorded()) out.push_back(json::parse(line));
    return out;
  }
  // Only the call names, for comparing the order of calls.
  std::vector<std::string> rpcs() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(request["rpc"]);
    return out;
  }
};

// One lookup of `key`, exactly one order with a fresh UUID v7 key, then
// `polls` status calls for `outflow_id`, in that order.
void expect_wire(const std::vector<json>& requests, const std::string& key, const std::string& amount_cents,
                 const json& note, std::size_t polls, int outflow_id) {
  // The exact size makes a repeated order or an extra status call fail here.
  ASSERT_EQ(requests.size(), 2 + polls);
  EXPECT_EQ(requests[0]["rpc"], "ConsultStarkPixKey");
  EXPECT_EQ(requests[0]["request"]["key"], key);
  EXPECT_EQ(requests[1]["rpc"], "RequestStarkPixOutflow");
  const json& order = requests[1]["request"];
  EXPECT_EQ(order["stark_pix_key_consultation_id"], 31);
  // Compared as the string "123450" because protobuf's JSON form writes int64 as a string.
  EXPECT_EQ(order["amount_cents"], amount_cents);  // int64 in protobuf's JSON form
  // An absent note is compared as a null JSON value.
  EXPECT_EQ(order.contains("note") ? order["note"] : json(), note);
  EXPECT_EQ(order["flag"], true);
  EXPECT_FALSE(order.contains("extra"));
  // The key must have version digit 7 and a variant digit of 8, 9, a or b.
  EXPECT_THAT(order["idempotency_key"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << order;
  for (std::size_t i = 0; i < polls; ++i) {
    EXPECT_EQ(requests[2 + i]["rpc"], "GetStarkPixOutflowRequestStatus");
    EXPECT_EQ(requests[2 + i]["request"]["outflow_request_id"], outflow_id);
  }
}

TEST(PayProgramTest, SentInText) {
  Payment p(R"("RequestStarkPixOutflow": [{"response": {"started": 501}}],
               "GetStarkPixOutflowRequestStatus": [{"response": {"sent": {}, "recipient_name": "Ana S.", "amount_cents": 1}}])");
  // The comma decimal "1234,5" becomes an order of 123450 cents.
  RunResult r = p.run({"pix", "pay", "--key", "ana@example.com", "--amount", "1234,5", "--note", "aluguel"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "> [PIX] looking up ana@example.com\n"
            "> [FOUND] Ana Souza (Banco Azul)\n"
            "> sending R$ 1234.50 to ana@example.com\n"
            "> [STARTED] payment in flight\n"
            "> [SENT] R$ 1234.50\n"
            "> to: Ana S. (ana@example.com)\n");
  EXPECT_EQ(r.err, "");
  expect_wire(p.requests(), "ana@example.com", "123450", "aluguel", 1, 501);
}

TEST(PayProgramTest, ManualReviewInJson) {
  Payment p(R"("RequestStarkPixOutflow": [{"response": {"waiting_approval": 7}}],
               "GetStarkPixOutflowRequestStatus": [{"response": {"manual_review": {}, "recipient_name": "Ana Souza"}}])");
  // With "pagar", -a 250 gives an order of 250 cents, shown as R$ 2.50; manual review still exits
  // 0.
  RunResult r = p.run({"pix", "pagar", "-k", "+5511987654321", "-a", "250", "--output", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"command\": \"pix-send\",\n  \"data\": {\n    \"amount\": \"R$ 2.50\",\n"
            "    \"recipient\": \"Ana Souza (+5511987654321)\",\n    \"status\": \"manual_review\"\n  }\n}\n");
  expect_wire(p.requests(), "+5511987654321", "250", json(), 1, 7);
}

TEST(PayProgramTest, DeniedByTheUser) {
  Payment p(R"("RequestStarkPixOutflow": [{"response": {"waiting_approval": 8}}],
               "GetStarkPixOutflowRequestStatus": [{"response": {"denied_by_user": {}}}])");
  // A denied_by_user status ends the run with exit 1 after one poll.
  RunResult r = p.run({"pix", "pay", "--key", "k1", "--amount-cents", "100"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: payment denied by user\n");  // a final answer: nothing was sent
  EXPECT_TRUE(r.out.ends_with("> [APPROVAL] waiting for user approval in app\n")) << r.out;
  expect_wire(p.requests(), "k1", "100", json(), 1, 8);
}

TEST(PayProgramTest, FailingMidPollNamesTheRequestAndTheHistory) {
  // The first poll says started, the second fails; the error then names outflow request 9001 and
  // standard output stays empty in JSON mode.
  Payment p(R"("RequestStarkPixOutflow": [{"response": {"started": 9001}}],
               "GetStarkPixOutflowRequestStatus": [{"response": {"started": {}}},
                                                   {"status": {"code": "UNAVAILABLE", "message": "backend restarting"}}])");
  RunResult r = p.run({"pix", "pay", "--key", "k1", "--amount-cents", "100", "-f", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: the payment may have been sent (outflow request 9001); check "
                                "`mirelon-pay pix history` before paying again\n\nCaused by:\n    status: Unavailable, "
                                "message: \"backend restarting\""))
      << r.err;
  expect_wire(p.requests(), "k1", "100", json(), 2, 9001);
}

TEST(PayProgramTest, LostOrderMayHaveBeenSent) {
  // The order itself fails, so no id exists to name; no poll follows and the order is not resent.
  Payment p(R"("RequestStarkPixOutflow": [{"status": {"code": "DEADLINE_EXCEEDED", "message": "timeout"}}])");
  RunResult r = p.run({"pix", "pay", "--key", "k1", "--amount-cents", "100"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: the payment may have been sent; check `mirelon-pay pix history` before "
                                "paying again\n\nCaused by:\n    status: DeadlineExceeded"))
      << r.err;
  expect_wire(p.requests(), "k1", "100", json(), 0, 0);  // never ordered twice
}

TEST(PayProgramTest, StalledTransferRequestMayHaveBeenSent) {
  Payment p(R"("RequestStarkPixOutflow": [{"never_answer": true}])");
  // The order is never answered; the test timeout of one second ends the call with
  // DeadlineExceeded.
  RunResult r = p.run({"pix", "pay", "--key", "k1", "--amount-cents", "100"},
                      {{"MIRELON_PAY_TEST_CALL_TIMEOUT_SECONDS", "1"}});
  EXPECT_EQ(r.status, 1);
  // Output stops after the sending line; no started or sent line appears.
  EXPECT_EQ(r.out,
            "> [PIX] looking up k1\n"
            "> [FOUND] Ana Souza (Banco Azul)\n"
            "> sending R$ 1.00 to k1\n");
  EXPECT_TRUE(r.err.starts_with("Error: the payment may have been sent; check `mirelon-pay pix history` before "
                                "paying again\n\nCaused by:\n    status: DeadlineExceeded, message: "))
      << r.err;
  expect_wire(p.requests(), "k1", "100", json(), 0, 0);  // the one order, not repeated
}

TEST(PayProgramTest, BadInputReachesNoTransfer) {
  // No order answers are scripted; every amount below must be refused first.
  Payment p(R"("RequestStarkPixOutflow": [])");
  // Zero and negative amounts in either flag exit 2 before any call, even the lookup.
  for (const auto& amount : std::vector<std::vector<std::string>>{
           {"--amount-cents", "0"}, {"--amount-cents", "-5"}, {"--amount", "0,00"}, {"--amount", "-1"}}) {
    std::vector<std::string> args{"pix", "pay", "--key", "k1"};
    args.insert(args.end(), amount.begin(), amount.end());
    RunResult r = p.run(args);
    EXPECT_EQ(r.status, 2) << amount[1] << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(p.requests().empty());

  TempHome home;
  home.write_credentials(kSession);
  // A separate backend whose lookup finds nothing: exit 1 and no order.
  BackendProcess backend(R"({"ConsultStarkPixKey": [{"response": {"not_found": {}}}]})");
  RunResult r = run_program({"pix", "pay", "--key", "nobody@example.com", "--amount-cents", "100"}, home.path(),
                            {{"MIRELON_PAY_ENDPOINT", backend.endpoint()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: pix key not found: nobody@example.com\n");
  EXPECT_EQ(r.out, "> [PIX] looking up nobody@example.com\n");
  ASSERT_EQ(backend.recorded().size(), 1u);  // the lookup alone
}

TEST(PayProgramTest, InterruptedPaymentSaysWhetherMoneyMayHaveMoved) {
  // The lookup answer is held 20000 ms, so the signal arrives while the lookup is still open.
  const std::string delayed_lookup =
      R"("ConsultStarkPixKey": [{"response": {"found": {"stark_pix_key_consultation_id": 31}}, "delay_ms": 20000}])";
  struct Case {
    std::string name;
    std::string lookup;
    std::string scenario;
    std::string signal_after;  // the request whose arrival the signal waits for
    int signal;
    std::string error;  // start of standard error
    std::vector<std::string> rpcs;
  };
  // Each case sends its signal after its named call is recorded; the message says nothing was sent
  // only when no order had been made.
  const std::vector<Case> cases = {
      {"Ctrl-C during the lookup", delayed_lookup, R"("RequestStarkPixOutflow": [{"response": {"started": 1}}])",
       "ConsultStarkPixKey", SIGINT,
       "Error: payment cancelled before the transfer was requested; nothing was sent\n",
       {"ConsultStarkPixKey"}},
      {"Ctrl-C with the order unanswered", kFound, R"("RequestStarkPixOutflow": [{"never_answer": true}])",
       "RequestStarkPixOutflow", SIGINT,
       "Error: the payment may have been sent; check `mirelon-pay pix history` before paying again\n\nCaused by:\n",
       {"ConsultStarkPixKey", "RequestStarkPixOutflow"}},
      {"SIGTERM during the follow-up", kFound,
       R"("RequestStarkPixOutflow": [{"response": {"started": 9001}}],
          "GetStarkPixOutflowRequestStatus": [{"response": {"started": {}}, "repeat": 5}])",
       "GetStarkPixOutflowRequestStatus", SIGTERM,
       "Error: the payment may have been sent (outflow request 9001); check `mirelon-pay pix history` before paying "
       "again\n\nCaused by:\n",
       {"ConsultStarkPixKey", "RequestStarkPixOutflow", "GetStarkPixOutflowRequestStatus"}},
  };
  for (const Case& c : cases) {
    Payment p(c.scenario, c.lookup);
    // The predicate is true once the named call appears among the recorded requests.
    SignalWhen signal{c.signal, [&] {
                        for (const auto& line : p.backend.recorded()) {
                          if (json::parse(line)["rpc"] == c.signal_after) return true;
                        }
                        return false;
                      }};
    RunResult r = p.run({"pix", "pay", "--key", "k1", "--amount-cents", "100"}, {}, signal);
    // The exit status is 128 plus the signal number.
    EXPECT_EQ(r.status, 128 + c.signal) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("> [PIX] looking up k1\n")) << c.name << ": " << r.out;
    // The exact call list proves nothing was sent after the signal.
    EXPECT_EQ(p.rpcs(), c.rpcs) << c.name;  // nothing more after the signal
  }
}

}  // namespace
}  // namespace mirelon_pay::e2e
