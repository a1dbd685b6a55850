// The MCP server over stdio as agent applications meet it: the official MCP
// SDK client spawns `mirelon-pay mcp serve` against the scripted backend.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/mcp_raw.h"
#include "tests/e2e/mcp_sdk_client.h"
#include "tests/e2e/oauth_server.h"
#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;

// Valid for years: no renewal unless a test wants one.
const std::string kSession =
    R"({"jwt":"header.payload.sig","jwt_expires_at":"4102444800","installation_id":"0193a1b2-0000-7000-8000-000000000001","agent_name":"claude code"})";

const std::string kFound =
    R"("ConsultStarkPixKey": [{"response": {"found": {"stark_pix_key_consultation_id": 31, "document_masked": "***",
                                                       "name": "Bruno Lima", "bank_name": "Banco Azul"}}, "repeat": 3}])";

struct Server {
  TempHome home;
  BackendProcess backend;
  explicit Server(const std::string& scenario, const std::string& credentials = kSession) : backend(scenario) {
    home.write_credentials(credentials);
  }
  SdkSession session(const json& steps, std::vector<std::string> args = {"mcp", "serve"},
                     std::map<std::string, std::string> env = {}) const {
    env["MIRELON_PAY_ENDPOINT"] = backend.endpoint();
    return run_sdk_session(home.path(), args, env, steps);
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& line : backend.recorded()) out.push_back(json::parse(line));
    return out;
  }
  std::size_t count(const std::string& rpc) const {
    auto all = requests();
    return std::count_if(all.begin(), all.end(), [&](const json& r) { return r["rpc"] == rpc; });
  }
};

json call(const std::string& name, json arguments = json::object()) {
  return {{"op", "call"}, {"name", name}, {"arguments", std::move(arguments)}};
}

void expect_clean_end(const SdkSession& s) {
  const json& end = s.lines.back();
  EXPECT_EQ(end["step"], "end") << s.driver.out << s.driver.err;
  EXPECT_EQ(end["exit"]["code"], 0) << end;
  EXPECT_EQ(end["stderr"], "") << end;
}

// The request ids of the payment outcome lines in `err`, sorted; "?" for
// any other line.
std::multiset<std::string> outcome_ids(const std::string& err) {
  const std::string prefix = "mirelon-pay: payment outcome: request_id=";
  std::multiset<std::string> ids;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) {
      ids.insert("?");
      continue;
    }
    const std::size_t end = line.find(' ', prefix.size());
    ids.insert(json::parse(line.substr(prefix.size(), end - prefix.size())).get<std::string>());
  }
  return ids;
}

TEST(McpStdioTest, ASessionListsTheToolsAndAnswersThem) {
  Server server("{" + kFound + R"(,
    "Balances": [{"response": {"cents": 900, "available_cents": 1500}}],
    "GetRegisterStatus": [{"status": {"code": 14, "message": "down"}}],
    "GetRegisterStatusForRegistration": [{"response": {"rejected": {"reason": "documento ilegível"}}}],
    "ListCompactTransactions": [{"response": {"items": [
        {"id": "t1", "timestamp": "0", "status": 2, "title": "Boleto pago", "debit": {"amount_1": "2590"}}]}}]})");
  json steps = json::array({{{"op", "list"}}, call("mirelonpay_balance", {{"ignored", 1}}), call("mirelonpay_status"),
                            call("mirelonpay_pix_lookup", {{"key", "bruno@example.com"}}), call("mirelonpay_history"),
                            call("mirelonpay_whoami")});
  steps.push_back(json{{"op", "call"}, {"name", "mirelonpay_pay"}, {"tag", "readonly pay"},
                       {"arguments", {{"key", "k"}, {"amount_cents", 100}, {"request_id", "r"}}}});
  steps.push_back(json{{"op", "call"}, {"name", "mirelonpay_pix_lookup"}, {"tag", "no key"}});
  steps.push_back(json{{"op", "call"}, {"name", "mirelonpay_nothing"}, {"tag", "unknown"}});
  SdkSession s = server.session(steps);
  ASSERT_EQ(s.lines.size(), steps.size() + 2) << s.driver.out << s.driver.err;

  EXPECT_EQ(s.step("connect")["server"], (json{{"name", "mirelon-pay"}, {"version", "0.1.0"}}));
  std::vector<std::string> names;
  for (const json& tool : s.step("list")["result"]["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"mirelonpay_account", "mirelonpay_balance", "mirelonpay_deposit",
                                             "mirelonpay_history", "mirelonpay_limits", "mirelonpay_pay",
                                             "mirelonpay_pix_lookup", "mirelonpay_pix_send", "mirelonpay_status",
                                             "mirelonpay_whoami"}));

  EXPECT_EQ(s.lines[2]["result"]["content"][0]["text"], R"({"command":"balance","data":{"available_cents":1500}})");
  EXPECT_EQ(SdkSession::envelope(s.lines[3]),
            json::parse(R"({"command":"status","data":{"detail":"documento ilegível","status":"rejected"}})"));
  EXPECT_EQ(SdkSession::envelope(s.lines[4])["data"],
            json::parse(R"({"bank":"Banco Azul","key":"bruno@example.com","key_type":"pix","owner_name":"Bruno Lima"})"));
  // Every item of the page, Pix or not.
  EXPECT_EQ(SdkSession::envelope(s.lines[5])["data"],
            json::parse(R"({"transactions":[{"amount_cents":2590,"direction":"debit","status":"approved",
                            "timestamp":"31/12/1969 21:00","transaction_id":"t1"}]})"));
  EXPECT_EQ(s.lines[6]["result"]["content"][0]["text"], R"({"command":"whoami","data":{"has_session":true}})");

  const json& readonly = s.step("readonly pay")["result"];
  EXPECT_EQ(readonly["isError"], true);
  EXPECT_EQ(readonly["content"][0]["text"], "pay is disabled in readonly mode");
  EXPECT_EQ(s.step("no key")["error"]["code"], -32602);
  EXPECT_NE(s.step("no key")["error"]["message"].get<std::string>().find(
                "failed to deserialize parameters: missing field `key`"),
            std::string::npos);
  EXPECT_EQ(s.step("unknown")["error"]["code"], -32602);
  expect_clean_end(s);
  EXPECT_EQ(s.driver.out.find("header.payload.sig"), std::string::npos) << "the session token never reaches the agent";

  // The calls went out as the MCP server's, with the stored session, and no
  // payment was ordered.
  EXPECT_EQ(server.count("RequestStarkPixOutflow"), 0u);
  for (const json& request : server.requests()) {
    const json& m = request["metadata"];
    EXPECT_EQ(m["auth-user"], "header.payload.sig");
    EXPECT_EQ(m["x-client-mode"], "mcp");
    EXPECT_EQ(m["x-agent-name"], "claudecode");
    EXPECT_EQ(m["user-agent"].get<std::string>().rfind("MirelonPay/mcp/0.1.0/claudecode ", 0), 0u) << m;
  }
}

TEST(McpStdioTest, APaymentInWriteModeIsFollowedToSent) {
  Server server("{" + kFound + R"(,
    "RequestStarkPixOutflow": [{"response": {"started": 9001}}],
    "GetStarkPixOutflowRequestStatus": [{"response": {"started": {}}},
                                        {"response": {"sent": {}, "amount_cents": 1, "recipient_name": "B. Lima"}}]})");
  SdkSession s = server.session(
      json::array({call("mirelonpay_pix_send", {{"key", "bruno@example.com"}, {"amount_cents", 2590},
                                                {"note", "almoço"}, {"request_id", " req-1 "}})}),
      {"mcp", "serve", "--mode", "write"});
  ASSERT_EQ(s.lines.size(), 3u) << s.driver.out << s.driver.err;
  EXPECT_EQ(s.lines[1]["result"]["content"][0]["text"],
            R"({"command":"pix-send","data":{"amount_brl":"R$ 25.90","amount_cents":2590,"key":"bruno@example.com",)"
            R"("key_type":"pix","note":"almoço","owner_name":"B. Lima","request_id":" req-1 ","status":"sent"}})");
  const json& end = s.lines.back();
  EXPECT_EQ(end["exit"]["code"], 0) << end;
  // Its outcome line, and nothing else.
  const std::string err = end["stderr"];
  EXPECT_TRUE(err.starts_with(R"(mirelon-pay: payment outcome: request_id=" req-1 " jsonrpc_id=1 amount_cents=2590 )"
                              R"(outflow_request_id=9001 answer={"id":1,"jsonrpc":"2.0","result":)"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Without an idempotency key of its own, the request id is the key: a
  // repeated call repeats the same order.
  EXPECT_EQ(requests[1]["request"]["idempotency_key"], " req-1 ");
  EXPECT_EQ(requests[1]["request"]["note"], "almoço");
}

TEST(McpStdioTest, AQueuedPaymentCancelledBeforeItsTurnIsNeverOrdered) {
  // The first payment holds the backend through its polls; the second waits
  // behind it until the client gives up on it and cancels it.
  Server server("{" + kFound + R"(,
    "RequestStarkPixOutflow": [{"response": {"started": 9001}}, {"response": {"started": 9002}}],
    "GetStarkPixOutflowRequestStatus": [{"response": {"started": {}}}, {"response": {"started": {}}},
                                        {"response": {"sent": {}, "recipient_name": "Bruno Lima"}}]})");
  auto pay = [](const char* request_id) {
    return json{{"key", "bruno@example.com"}, {"amount_cents", 100}, {"request_id", request_id}};
  };
  json steps = json::array();
  steps.push_back(json{{"op", "call"}, {"name", "mirelonpay_pay"}, {"tag", "first"}, {"async", true},
                       {"arguments", pay("a")}});
  steps.push_back(json{{"op", "sleep"}, {"ms", 500}});
  steps.push_back(json{{"op", "call"}, {"name", "mirelonpay_pay"}, {"tag", "second"}, {"async", true},
                       {"timeoutMs", 1500}, {"arguments", pay("b")}});
  steps.push_back(json{{"op", "wait"}});
  SdkSession s = server.session(steps, {"mcp", "serve", "--mode", "write"});
  EXPECT_EQ(SdkSession::envelope(s.step("first"))["data"]["status"], "sent") << s.driver.out;
  EXPECT_EQ(s.step("second")["error"]["code"], -32001) << s.driver.out;  // the client's own time-out
  // The client cancelled it as it timed out: its outcome, never written to
  // it, reaches the log at once; the first payment's follows when it ends.
  const json& end = s.lines.back();
  EXPECT_EQ(end["exit"]["code"], 0) << end;
  const std::string err = end["stderr"];
  const std::string second =
      R"(mirelon-pay: payment outcome: request_id="b" jsonrpc_id=2 amount_cents=100 answer=)"
      R"({"error":{"code":-32603,"message":"payment cancelled before the transfer was requested; nothing was sent"},"id":2,"jsonrpc":"2.0"})"
      "\n";
  ASSERT_TRUE(err.starts_with(second)) << err;
  const std::string first = err.substr(second.size());
  EXPECT_TRUE(first.starts_with(
      R"(mirelon-pay: payment outcome: request_id="a" jsonrpc_id=1 amount_cents=100 outflow_request_id=9001 answer={"id":1,"jsonrpc":"2.0","result":)"))
      << err;
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << err;
  EXPECT_EQ(server.count("ConsultStarkPixKey"), 1u);
  EXPECT_EQ(server.count("RequestStarkPixOutflow"), 1u);
}

std::string raw_request(int id, const std::string& method, const json& params = nullptr) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message.dump() + "\n";
}

// Calls written at once, and the input closed at once, as a plain pipe does:
// every call reaches the backend in the order written, and every answer,
// already computed or not, comes out before the program ends.
TEST(McpStdioTest, CallsWrittenAtOnceRunInOrderAndAreAllAnswered) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"mirelonpay_limits", "GetPixLimits"}, {"mirelonpay_status", "GetRegisterStatus"},
      {"mirelonpay_deposit", "ListStarkPixKeys"}, {"mirelonpay_balance", "Balances"},
      {"mirelonpay_account", "LoadUserCli"}, {"mirelonpay_history", "ListCompactTransactions"},
  };
  std::string input = mcp_raw::kStdioHandshake + raw_request(1, "tools/list");
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    input += raw_request(static_cast<int>(i) + 2, "tools/call", {{"name", calls[i].first}});
    expected.push_back(calls[i].second);
  }
  for (int round = 0; round < 5; ++round) {
    Server server(R"({"GetRegisterStatus": [{"response": {"approved": {}}}]})");
    RunResult run = run_program({"mcp", "serve"}, server.home.path(),
                                {{"MIRELON_PAY_ENDPOINT", server.backend.endpoint()}}, input);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> seen;
    for (const json& request : server.requests()) seen.push_back(request["rpc"]);
    EXPECT_EQ(seen, expected) << "round " << round;
    std::set<int> answered;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) answered.insert(json::parse(line)["id"].get<int>());
    EXPECT_EQ(answered, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7})) << run.out;
  }
}

json pay_arguments(const char* request_id, int cents) {
  return {{"key", "bruno@example.com"}, {"amount_cents", cents}, {"request_id", request_id}};
}

// The answers written, by id.
std::map<int, json> answers_by_id(const std::string& out) {
  std::map<int, json> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    json answer = json::parse(line);
    answers[answer["id"].get<int>()] = answer;
  }
  return answers;
}

// The end of the input stops the server: a payment still looking its
// recipient up is never ordered, and says so; the call behind it is run.
TEST(McpStdioTest, APaymentNotOrderedWhenTheInputEndsIsNeverOrdered) {
  Server server(R"({"ConsultStarkPixKey": [{"response": {"found": {"stark_pix_key_consultation_id": 31, "name": "B"}},
                                            "delay_ms": 1500}],
                    "RequestStarkPixOutflow": [{"response": {"started": 9001}}],
                    "Balances": [{"response": {"available_cents": 1500}}]})");
  std::string input = mcp_raw::kStdioHandshake +
                      raw_request(1, "tools/call", {{"name", "mirelonpay_pay"}, {"arguments", pay_arguments("a", 100)}}) +
                      raw_request(2, "tools/call", {{"name", "mirelonpay_balance"}});
  RunResult run = run_program({"mcp", "serve", "--mode", "write"}, server.home.path(),
                              {{"MIRELON_PAY_ENDPOINT", server.backend.endpoint()}}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  auto answers = answers_by_id(run.out);
  EXPECT_EQ(answers[1]["error"]["message"], "payment cancelled before the transfer was requested; nothing was sent")
      << run.out;
  EXPECT_EQ(answers[2]["result"]["content"][0]["text"], R"({"command":"balance","data":{"available_cents":1500}})");
  EXPECT_EQ(server.count("RequestStarkPixOutflow"), 0u);
}

// SIGTERM stops the server as the end of its input does: the payment being
// followed stops following and says it may have gone out, the one queued
// behind it is never ordered, the balance queued behind both is answered.
TEST(McpStdioTest, SigtermAnswersEveryCallAndStopsPayments) {
  Server server("{" + kFound + R"(,
    "RequestStarkPixOutflow": [{"response": {"started": 9001}}, {"response": {"started": 9002}}],
    "GetStarkPixOutflowRequestStatus": [{"response": {"started": {}}, "repeat": 90}],
    "Balances": [{"response": {"available_cents": 1500}}]})");
  std::string input = mcp_raw::kStdioHandshake +
                      raw_request(1, "tools/call", {{"name", "mirelonpay_pay"}, {"arguments", pay_arguments("a", 100)}}) +
                      raw_request(2, "tools/call", {{"name", "mirelonpay_pay"}, {"arguments", pay_arguments("b", 200)}}) +
                      raw_request(3, "tools/call", {{"name", "mirelonpay_balance"}});
  // The signal lands in the 2 s pause after the first status answer: sent
  // as soon as the status call arrives, it could cut that call short, and
  // the cause would then be the call's, not the follow-up's.
  std::optional<std::chrono::steady_clock::time_point> first_status;
  SignalWhen term{.signal = SIGTERM,
                  .ready =
                      [&] {
                        if (!first_status && server.count("GetStarkPixOutflowRequestStatus") >= 1) {
                          first_status = std::chrono::steady_clock::now();
                        }
                        return first_status &&
                               std::chrono::steady_clock::now() - *first_status >= std::chrono::milliseconds(300);
                      },
                  .input_open_until_signal = true};
  RunResult run = run_program({"mcp", "serve", "--mode", "write"}, server.home.path(),
                              {{"MIRELON_PAY_ENDPOINT", server.backend.endpoint()}}, input, term);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(outcome_ids(run.err), (std::multiset<std::string>{"a", "b"})) << run.err;
  auto answers = answers_by_id(run.out);
  ASSERT_EQ(answers.size(), 4u) << run.out;
  EXPECT_EQ(answers[1]["error"]["message"],
            "the payment may have been sent (outflow request 9001); check `mirelonpay_history` before paying again; "
            "cause: payment follow-up was cancelled");
  EXPECT_EQ(answers[2]["error"]["message"], "payment cancelled before the transfer was requested; nothing was sent");
  EXPECT_EQ(answers[3]["result"]["content"][0]["text"], R"({"command":"balance","data":{"available_cents":1500}})");
  EXPECT_EQ(server.count("RequestStarkPixOutflow"), 1u);
}

// `initialized` before `initialize` completes no handshake: the call after
// it is refused and reaches no backend, and the end of the input is the
// failure of a handshake never made.
TEST(McpStdioTest, InitializedBeforeInitializeReachesNoBackend) {
  Server server(R"({"Balances": [{"response": {"available_cents": 1500}}]})");
  std::string input = std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") + "\n" +
                      raw_request(1, "tools/call", {{"name", "mirelonpay_balance"}});
  RunResult run = run_program({"mcp", "serve"}, server.home.path(),
                              {{"MIRELON_PAY_ENDPOINT", server.backend.endpoint()}}, input);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            R"({"error":{"code":-32600,"message":"Invalid Request: expected an initialize request first"},"id":1,"jsonrpc":"2.0"})"
            "\n");
  EXPECT_EQ(run.err, "Error: failed to initialize MCP server: input closed before the initialize request\n");
  EXPECT_TRUE(server.requests().empty());
}

// A client that writes thousands of requests and reads nothing: the server
// stops taking them in once 64 wait for their answers to be written, so it
// holds a bounded number of threads; once the client reads, every request
// is answered, each once.
TEST(McpStdioTest, AClientThatStopsReadingCostsNoThreadPerRequest) {
  constexpr int kLists = 3000;
  constexpr int kCalls = 40;
  Server server(R"({"Balances": [{"response": {"available_cents": 1500}, "repeat": 40}]})");
  PipedProgram program({"mcp", "serve"}, server.home.path(), {{"MIRELON_PAY_ENDPOINT", server.backend.endpoint()}});
  ASSERT_TRUE(program.write(mcp_raw::kStdioHandshake));
  ASSERT_TRUE(program.read_line());  // the initialize answer
  std::string requests;
  for (int id = 1; id <= kLists + kCalls; ++id) {
    requests += id % (kLists / kCalls + 1) == 0 ? raw_request(id, "tools/call", {{"name", "mirelonpay_balance"}})
                                                : raw_request(id, "tools/list");
  }
  // Blocks once the server stops reading; goes on as it reads again.
  std::thread writer([&] { program.write(requests); });

  std::size_t most_threads = 0;
  for (int i = 0; i < 100; ++i) {
    most_threads = std::max(most_threads, program.thread_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(most_threads, 100u);

  std::map<int, int> answered;
  int balances = 0;
  while (answered.size() < static_cast<std::size_t>(kLists + kCalls)) {
    auto line = program.read_line();
    if (!line) break;
    json answer = json::parse(*line);
    ++answered[answer["id"].get<int>()];
    if (answer.contains("result") && answer["result"].contains("content")) ++balances;
  }
  // Answers that stopped short leave the writer blocked on a server that
  // reads no more: ending the server frees it, and the checks below fail.
  if (answered.size() < static_cast<std::size_t>(kLists + kCalls)) ::kill(program.pid(), SIGKILL);
  writer.join();
  program.close_input();
  EXPECT_EQ(program.wait(), 0) << program.stderr_text();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kLists + kCalls));
  EXPECT_TRUE(std::all_of(answered.begin(), answered.end(), [](const auto& entry) { return entry.second == 1; }));
  EXPECT_EQ(balances, kCalls);
  EXPECT_EQ(program.read_line(), std::nullopt) << "nothing more once all were answered";
}

// The SDK closes a server by ending its input, then SIGTERM 2 s later: the
// end of the input stops the payment being followed, and the signal, the
// second stop, cuts short the wait for the call behind it. Both are
// answered and the program ends well at once, not after the backend's 30 s.
TEST(McpStdioTest, ASignalAfterTheEndOfInputCutsTheStopShort) {
  Server server("{" + kFound + R"(,
    "RequestStarkPixOutflow": [{"response": {"started": 9001}}],
    "GetStarkPixOutflowRequestStatus": [{"response": {"started": {}}, "repeat": 90}],
    "Balances": [{"never_answer": true}]})");
  PipedProgram program({"mcp", "serve", "--mode", "write"}, server.home.path(),
                       {{"MIRELON_PAY_ENDPOINT", server.backend.endpoint()}});
  ASSERT_TRUE(program.write(mcp_raw::kStdioHandshake +
                            raw_request(1, "tools/call", {{"name", "mirelonpay_pay"}, {"arguments", pay_arguments("a", 100)}}) +
                            raw_request(2, "tools/call", {{"name", "mirelonpay_balance"}})));
  ASSERT_TRUE(server.backend.wait_for_rpc("GetStarkPixOutflowRequestStatus"));
  // In the pause after the first status answer, as the stop by SIGTERM test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  program.close_input();
  ASSERT_TRUE(server.backend.wait_for_rpc("Balances"));

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(std::chrono::seconds(40)), 0) << program.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
  // The payment's outcome line, and nothing else.
  EXPECT_EQ(outcome_ids(program.stderr_text()), std::multiset<std::string>{"a"}) << program.stderr_text();

  std::string out;
  while (auto line = program.read_line()) out += *line + "\n";
  auto answers = answers_by_id(out);
  ASSERT_EQ(answers.size(), 3u) << out;
  EXPECT_EQ(answers[1]["error"]["message"],
            "the payment may have been sent (outflow request 9001); check `mirelonpay_history` before paying again; "
            "cause: payment follow-up was cancelled");
  EXPECT_EQ(answers[2]["error"]["message"], "request cancelled: the server is stopping");
  EXPECT_EQ(server.count("RequestStarkPixOutflow"), 1u);
}

// A client that stops the server twice, the second time just as the stop
// ends (once the server has let go of the signal), still sees the
// program's own status: the second signal is not what ends it.
TEST(McpStdioTest, ASecondSignalAsTheStopEndsLeavesTheStatusZero) {
  Server server("{}");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PipedProgram program({"mcp", "serve"}, server.home.path(), {{"MIRELON_PAY_ENDPOINT", server.backend.endpoint()}});
    ASSERT_TRUE(program.write(mcp_raw::kStdioHandshake));
    ASSERT_TRUE(program.read_line());  // the initialize answer: the server is serving
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(wait_until_not_caught(program.pid(), SIGTERM, std::chrono::seconds(30)));
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0) << program.stderr_text();
    EXPECT_EQ(program.stderr_text(), "");
  }
}

// A payment ordered and then followed for three minutes: it is still
// running whatever the test does meanwhile.
const std::string kPaymentFollowedForLong = "{" + kFound + R"(,
  "RequestStarkPixOutflow": [{"response": {"started": 9001}}],
  "GetStarkPixOutflowRequestStatus": [{"response": {"started": {}}, "repeat": 90}]})";

// Makes the handshake and calls the pay tool (id 1), until the payment is
// ordered and being followed.
void pay_until_followed(Server& server, PipedProgram& program) {
  ASSERT_TRUE(program.write(mcp_raw::kStdioHandshake +
                            raw_request(1, "tools/call",
                                        {{"name", "mirelonpay_pay"}, {"arguments", pay_arguments("a", 100)}})));
  auto initialized = program.read_line();
  ASSERT_TRUE(initialized && json::parse(*initialized)["id"] == 0);  // the initialize answer
  ASSERT_TRUE(server.backend.wait_for_rpc("GetStarkPixOutflowRequestStatus"));
}

// A client that stops reading while a payment is followed, then ends: the
// answers it never read are given up and counted, and the payment's
// outcome, which tells that money may have left, is on standard error for
// the host's log, as every payment's is. The end is the input's then a SIGTERM (the SDK's close),
// or two SIGTERMs.
TEST(McpStdioTest, APaymentsAnswerTheClientNeverReadGoesToStandardError) {
  struct Case {
    bool input_ends_first;
    const char* what;
  };
  for (const Case& c : {Case{true, "end of input, then SIGTERM"}, Case{false, "SIGTERM, then SIGTERM"}}) {
    SCOPED_TRACE(c.what);
    Server server(kPaymentFollowedForLong);
    PipedProgram program({"mcp", "serve", "--mode", "write"}, server.home.path(),
                         {{"MIRELON_PAY_ENDPOINT", server.backend.endpoint()}});
    pay_until_followed(server, program);
    if (HasFatalFailure()) return;

    // Pings, unread, until the server takes no more and writes no more: its
    // input full, its output stuck for 2 s.
    int stuck_in_a_row = 0;
    std::size_t unread = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int id = 2; stuck_in_a_row < 40 && std::chrono::steady_clock::now() < deadline;) {
      if (program.write_if_room(raw_request(id, "ping"))) {
        ++id;
        stuck_in_a_row = 0;
      } else {
        const std::size_t now_unread = program.output_unread();
        stuck_in_a_row = now_unread == unread ? stuck_in_a_row + 1 : 0;
        unread = now_unread;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_EQ(stuck_in_a_row, 40) << c.what << ": the server kept reading";

    if (c.input_ends_first) {
      program.close_input();
    } else {
      ::kill(program.pid(), SIGTERM);
      // Apart, so that the two are not taken for one.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::kill(program.pid(), SIGTERM);
    // A second signal lost would only let the stop run its 35 s.
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << c.what << ": " << program.stderr_text();

    std::istringstream err(program.stderr_text());
    std::vector<std::string> lines;
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << c.what << ": " << program.stderr_text();
    // The payment's line is written as it is given up, before the end's.
    EXPECT_TRUE(lines[1].starts_with("mirelon-pay: MCP transport ended: write standard output: ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" answers not written: the client stopped reading")) << lines[1];
    const std::string prefix =
        R"(mirelon-pay: payment outcome: request_id="a" jsonrpc_id=1 amount_cents=100 outflow_request_id=9001 answer=)";
    ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    json answer = json::parse(lines[0].substr(prefix.size()));
    EXPECT_EQ(answer["id"], 1) << lines[0];
    EXPECT_EQ(answer["error"]["message"],
              "the payment may have been sent (outflow request 9001); check `mirelonpay_history` before paying again; "
              "cause: payment follow-up was cancelled")
        << lines[0];

    // Given up means not written: standard output holds only pings' answers.
    while (auto line = program.read_line(std::chrono::seconds(1))) {
      ASSERT_EQ(json::parse(*line)["result"], json::object()) << c.what << ": " << *line;
    }
    EXPECT_EQ(server.count("RequestStarkPixOutflow"), 1u);
  }
}

// A client that cancels a payment being followed gets no answer for it, as
// it asked; the order stands, and its outcome line reaches standard error
// at once, whole, while the server goes on serving.
TEST(McpStdioTest, APaymentItsClientCancelsAfterItsOrderIsLogged) {
  Server server(kPaymentFollowedForLong);
  PipedProgram program({"mcp", "serve", "--mode", "write"}, server.home.path(),
                       {{"MIRELON_PAY_ENDPOINT", server.backend.endpoint()}});
  pay_until_followed(server, program);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(program.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n"));

  const std::string prefix =
      R"(mirelon-pay: payment outcome: request_id="a" jsonrpc_id=1 amount_cents=100 outflow_request_id=9001 answer=)";
  for (int i = 0; i < 600 && program.stderr_text().find(prefix) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string err = program.stderr_text();
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  ASSERT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  json answer = json::parse(err.substr(prefix.size()));
  EXPECT_EQ(answer["id"], 1) << err;
  EXPECT_EQ(answer["error"]["message"],
            "the payment may have been sent (outflow request 9001); check `mirelonpay_history` before paying again; "
            "cause: payment follow-up was cancelled")
      << err;

  // Still serving; nothing about the payment on standard output.
  ASSERT_TRUE(program.write(raw_request(2, "ping")));
  auto pong = program.read_line();
  ASSERT_TRUE(pong);
  EXPECT_EQ(json::parse(*pong), (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
  program.close_input();
  EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.stderr_text();
  EXPECT_FALSE(program.read_line(std::chrono::seconds(1)));
  EXPECT_EQ(program.stderr_text(), err);
  EXPECT_EQ(server.count("RequestStarkPixOutflow"), 1u);
}

// The official SDK's close with a call still waiting on the backend: the
// SIGTERM it sends 2 s after ending the input cuts the stop short, and the
// server exits on its own before the SIGKILL 2 s later.
TEST(McpStdioTest, TheSdkClosingWithACallPendingEndsWithTheServersOwnExit) {
  Server server(R"({"Balances": [{"never_answer": true}]})");
  SdkSession s = server.session(json::array({{{"op", "call"}, {"name", "mirelonpay_balance"}, {"async", true}},
                                             {{"op", "sleep"}, {"ms", 500}},
                                             {{"op", "close"}}}));
  ASSERT_FALSE(s.lines.empty()) << s.driver.out << s.driver.err;
  EXPECT_EQ(server.count("Balances"), 1u);
  const json& end = s.lines.back();
  EXPECT_EQ(end["step"], "end") << s.driver.out << s.driver.err;
  EXPECT_EQ(end["exit"], (json{{"code", 0}, {"signal", nullptr}})) << end;
  EXPECT_EQ(end["stderr"], "") << end;
}

TEST(McpStdioTest, EndOfInputBeforeTheHandshakeFailsAndAfterItEndsWell) {
  Server server(R"({})");
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})"
      "\n";
  const std::map<std::string, std::string> env{{"MIRELON_PAY_ENDPOINT", server.backend.endpoint()}};

  RunResult early = run_program({"mcp", "serve"}, server.home.path(), env, initialize);
  EXPECT_EQ(early.status, 1);
  // Whether the initialize answer got out before the input closed is a race;
  // either way the handshake never completed.
  EXPECT_EQ(early.err.rfind("Error: failed to initialize MCP server: input closed before the initialize", 0), 0u)
      << early.err;

  RunResult done = run_program({"mcp-serve"}, server.home.path(), env,
                               initialize + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");

  // A signal before the handshake ends it as the end of the input would,
  // and the error says it was the signal.
  struct Stop {
    std::string input;
    const char* answered;
    const char* err;
  };
  for (const Stop& c : {Stop{R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n", R"("id":9)",
                             "Error: failed to initialize MCP server: stopped by a signal before the initialize request\n"},
                        Stop{initialize, R"("id":0)",
                             "Error: failed to initialize MCP server: stopped by a signal before the initialized "
                             "notification\n"}}) {
    SignalWhen term{.signal = SIGTERM, .after_output = c.answered, .input_open_until_signal = true};
    RunResult stopped = run_program({"mcp", "serve"}, server.home.path(), env, c.input, term);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, c.err);
  }

  TempHome signed_out;
  RunResult none = run_program({"mcp", "serve"}, signed_out.path(), env, initialize);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: No active session. Run `mirelon-pay login` first or set MIRELON_PAY_JWT for MCP auth.\n");
  EXPECT_EQ(none.out, "") << "nothing is served without a session";
}

TEST(McpStdioTest, ATokenFromTheEnvironmentLeavesTheStoredSessionAlone) {
  const std::string expired = R"({"jwt":"stored.jwt","jwt_expires_at":"1","installation_id":"i"})";
  Server server(R"({"Balances": [{"response": {"available_cents": 5}}]})", expired);
  SdkSession s = server.session(json::array({call("mirelonpay_balance")}), {"mcp", "serve"},
                                {{"MIRELON_PAY_JWT", " env.jwt "}});
  ASSERT_EQ(s.lines.size(), 3u) << s.driver.out << s.driver.err;
  EXPECT_EQ(s.lines[1]["result"]["content"][0]["text"], R"({"command":"balance","data":{"available_cents":5}})");
  expect_clean_end(s);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0]["metadata"]["auth-user"], " env.jwt ");
  EXPECT_EQ(*server.home.read_credentials(), expired);
}

TEST(McpStdioTest, TheServerAndTheCommandLineRenewOneSessionOnce) {
  // The token endpoint rotates refresh tokens: a renewal spent twice would
  // sign the user out.
  ExpiringOAuthSession session;
  const auto& home = session.home;
  const auto env = session.env();
  SdkSession s;
  std::thread server([&] { s = run_sdk_session(home.path(), {"mcp", "serve"}, env, json::array({call("mirelonpay_balance")})); });
  RunResult cli = run_program({"pix", "balance"}, home.path(), env);
  server.join();

  EXPECT_EQ(cli.status, 0) << cli.err;
  EXPECT_EQ(cli.out, "> [BALANCE] R$ 7.00\n");
  ASSERT_EQ(s.lines.size(), 3u) << s.driver.out << s.driver.err;
  EXPECT_EQ(s.lines[1]["result"]["content"][0]["text"], R"({"command":"balance","data":{"available_cents":700}})");
  expect_clean_end(s);
  EXPECT_EQ(session.refresh_grants(), 1);
  json file = json::parse(*home.read_credentials());
  EXPECT_EQ(file["jwt"], "access-token-1");
  EXPECT_EQ(file["refresh_token"], "refresh-token-1");
}

}  // namespace
}  // namespace mirelon_pay::e2e
