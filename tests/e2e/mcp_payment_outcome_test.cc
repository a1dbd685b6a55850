// Every payment the MCP server runs leaves exactly one outcome line on its
// standard error, whatever its client does with the answer (closes at once,
// cancels after it came, reads it), over HTTP and stdio; and a standard
// error nobody reads holds up only the payment's own call.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mcp_raw.h"
#include "tests/e2e/program.h"
#include "tests/e2e/raw_http.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "aaa.outcome.sig";
const std::string kSession =
    R"({"jwt":"header.payload.sig","jwt_expires_at":"4102444800","installation_id":"0193a1b2-0000-7000-8000-000000000001"})";

// Each order refused at once: the answer ("may have been sent") is fast.
std::string refused_orders(int count) {
  return R"({
    "ConsultStarkPixKey": [{"response": {"found": {"stark_pix_key_consultation_id": 31, "name": "Bruno Lima"}}, "repeat": )" +
         std::to_string(count) + R"(}],
    "RequestStarkPixOutflow": [{"status": {"code": 14, "message": "down"}, "repeat": )" +
         std::to_string(count) + "}]}";
}

json pay_arguments(const std::string& request_id) {
  return {{"key", "bruno@example.com"}, {"amount_cents", 500}, {"request_id", request_id}};
}

std::string pay_body(int id, const std::string& request_id) {
  return mcp_raw::tool_call_body(id, "mirelonpay_pay", pay_arguments(request_id));
}

std::string cancel_body(int id) {
  return json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}.dump();
}

// The outcome lines of `text` that name `request_id`.
std::vector<std::string> outcome_lines(const std::string& text, const std::string& request_id) {
  const std::string prefix = "mirelon-pay: payment outcome: request_id=\"" + request_id + "\" ";
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// Waits (30 s at most) until `text()` holds an outcome line for each id.
void wait_for_lines(const std::function<std::string()>& text, const std::vector<std::string>& request_ids) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto all_there = [&] {
    const std::string now = text();
    for (const std::string& id : request_ids) {
      if (outcome_lines(now, id).empty()) return false;
    }
    return true;
  };
  while (!all_there() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
}

void expect_one_line(const std::string& text, const std::string& request_id, int jsonrpc_id) {
  auto lines = outcome_lines(text, request_id);
  ASSERT_EQ(lines.size(), 1u) << request_id << ":\n" << text;
  const std::string& line = lines[0];
  EXPECT_NE(line.find(" jsonrpc_id=" + std::to_string(jsonrpc_id) + " amount_cents=500 answer={"), std::string::npos)
      << line;
  const json answer = json::parse(line.substr(line.find(" answer=") + 8));
  EXPECT_EQ(answer["id"], jsonrpc_id) << line;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

enum class Client { closes_at_once, cancels_after_the_answer, reads_it };

struct Behaviour {
  Client client;
  const char* request_id;
  int jsonrpc_id;
};

constexpr Behaviour kBehaviours[] = {
    {Client::closes_at_once, "closes-at-once", 41},
    {Client::cancels_after_the_answer, "cancels-after", 42},
    {Client::reads_it, "reads-it", 43},
};

TEST(McpHttpTest, EveryPaymentLeavesOneOutcomeLineWhateverItsClientDoes) {
  TempHome home;
  BackendProcess backend(refused_orders(3));
  HttpServer server(home, backend.endpoint(), 0, {"--mode", "write"});
  auto session = mcp_raw::open_session(server.port(), kToken, "outcome-test");
  ASSERT_TRUE(session);
  const auto headers = mcp_raw::headers(kToken, *session);
  std::vector<std::string> ids;
  for (const Behaviour& b : kBehaviours) {
    SCOPED_TRACE(b.request_id);
    ids.push_back(b.request_id);
    const std::string body = pay_body(b.jsonrpc_id, b.request_id);
    switch (b.client) {
      case Client::closes_at_once: {
        raw_http::Connection payer(server.port());
        ASSERT_TRUE(payer.send(raw_http::request_text("POST", "/mcp", headers, body), raw_http::Clock::now() + 10s));
        payer.close();
        break;
      }
      case Client::cancels_after_the_answer: {
        raw_http::Answer answer = mcp_raw::exchange(server.port(), "POST", headers, body, 30s);
        ASSERT_TRUE(mcp_raw::reply_of(answer)) << answer.body;
        EXPECT_EQ(mcp_raw::exchange(server.port(), "POST", headers, cancel_body(b.jsonrpc_id)).status, 202);
        break;
      }
      case Client::reads_it: {
        raw_http::Answer answer = mcp_raw::exchange(server.port(), "POST", headers, body, 30s);
        auto reply = mcp_raw::reply_of(answer);
        ASSERT_TRUE(reply) << answer.body;
        EXPECT_NE((*reply)["error"]["message"].get<std::string>().find("may have been sent"), std::string::npos);
        break;
      }
    }
  }
  wait_for_lines([&] { return server.stderr_text(); }, ids);
  // A late second line would come now.
  std::this_thread::sleep_for(500ms);
  const std::string err = server.stderr_text();
  for (const Behaviour& b : kBehaviours) expect_one_line(err, b.request_id, b.jsonrpc_id);
  EXPECT_TRUE(server.running());
}

TEST(McpStdioTest, EveryPaymentLeavesOneOutcomeLineWhateverItsClientDoes) {
  for (const Behaviour& b : kBehaviours) {
    SCOPED_TRACE(b.request_id);
    TempHome home;
    home.write_credentials(kSession);
    BackendProcess backend(refused_orders(1));
    PipedProgram program({"mcp", "serve", "--mode", "write"}, home.path(), {{"MIRELON_PAY_ENDPOINT", backend.endpoint()}});
    const std::string pay = pay_body(b.jsonrpc_id, b.request_id) + "\n";
    if (b.client == Client::closes_at_once) {
      ASSERT_TRUE(program.write(mcp_raw::kStdioHandshake + pay));
      program.close_input();
    } else {
      ASSERT_TRUE(program.write(mcp_raw::kStdioHandshake));
      ASSERT_TRUE(program.read_line());  // the initialize answer
      ASSERT_TRUE(program.write(pay));
      auto answer = program.read_line(30s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(json::parse(*answer)["id"], b.jsonrpc_id);
      if (b.client == Client::cancels_after_the_answer) {
        ASSERT_TRUE(program.write(cancel_body(b.jsonrpc_id) + "\n"));
      }
      program.close_input();
    }
    EXPECT_EQ(program.wait(60s), 0) << program.stderr_text();
    expect_one_line(program.stderr_text(), b.request_id, b.jsonrpc_id);
  }
}

// A pipe of one page for standard error, filled by the test and never read
// after the start-up line.
struct FullStderr {
  int fds[2] = {-1, -1};
  FullStderr() {
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
  ~FullStderr() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Fills it to the last byte. The descriptor's flags are the program's
  // too: non-blocking only while filling.
  void fill() const {
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '.');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fds[1], ".", 1) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
  }
};

// A standard error nobody reads: a payment whose client left at once gets
// its line queued, its own call waits a bounded time for it, other clients
// are served meanwhile, and a stop still ends the program in time.
TEST(McpHttpTest, AStandardErrorNobodyReadsHoldsUpOnlyThePaymentsOwnCall) {
  TempHome home;
  BackendProcess backend(std::string(R"({
    "Balances": [{"response": {"available_cents": 7}, "repeat": 20}],)") +
                         refused_orders(4).substr(1));
  FullStderr err;
  HttpServer server(home, backend.endpoint(), 0, {"--mode", "write"}, MIRELON_PAY_BINARY,
                    StderrPipe{.read_fd = err.fds[0], .write_fd = err.fds[1]});
  ASSERT_NE(server.port(), 0);
  err.fill();

  auto session = mcp_raw::open_session(server.port(), kToken, "full-stderr");
  ASSERT_TRUE(session);
  const auto headers = mcp_raw::headers(kToken, *session);
  // Payments whose clients close at once: nothing can tell whether their
  // answers were read, and each line meets a full pipe.
  for (int i = 0; i < 4; ++i) {
    raw_http::Connection payer(server.port());
    ASSERT_TRUE(payer.send(raw_http::request_text("POST", "/mcp", headers, pay_body(50 + i, "left-" + std::to_string(i))),
                           raw_http::Clock::now() + 10s));
    payer.close();
  }
  // Given a moment to run (or to be cancelled, their clients gone): either
  // way each has its line to write.
  std::this_thread::sleep_for(1s);
  // Other clients, on new connections and on the session's, are served.
  for (int i = 0; i < 16; ++i) {
    auto other = mcp_raw::open_session(server.port(), kToken, "other");
    ASSERT_TRUE(other) << i;
    raw_http::Answer balance = mcp_raw::exchange(server.port(), "POST", mcp_raw::headers(kToken, *other),
                                                 mcp_raw::tool_call_body(2, "mirelonpay_balance"), 30s);
    auto reply = mcp_raw::reply_of(balance);
    ASSERT_TRUE(reply) << i << ": " << balance.status << " " << balance.body;
    EXPECT_EQ((*reply)["id"], 2);
  }
  // A payment read by its client is answered, after its own bounded wait.
  raw_http::Answer paid = mcp_raw::exchange(server.port(), "POST", headers, pay_body(60, "read"), 30s);
  ASSERT_TRUE(mcp_raw::reply_of(paid)) << paid.status << " " << paid.body;

  // The stop keeps its bounds: the program ends on its own.
  ::kill(server.pid(), SIGTERM);
  EXPECT_NE(server.exit_status(), -1) << "the stop hung on standard error";
}

// The same over stdio: a payment its client cancels at once meets a full
// standard error; the client's other calls are answered, and the end of its
// input ends the program in time.
TEST(McpStdioTest, AStandardErrorNobodyReadsHoldsUpOnlyThePaymentsOwnCall) {
  TempHome home;
  home.write_credentials(kSession);
  BackendProcess backend(std::string(R"({
    "Balances": [{"response": {"available_cents": 7}, "repeat": 5}],)") +
                         refused_orders(1).substr(1));
  FullStderr err;
  err.fill();
  PipedProgram program({"mcp", "serve", "--mode", "write"}, home.path(), {{"MIRELON_PAY_ENDPOINT", backend.endpoint()}},
                       err.fds[1]);
  ASSERT_TRUE(program.write(mcp_raw::kStdioHandshake));
  ASSERT_TRUE(program.read_line());
  ASSERT_TRUE(program.write(pay_body(1, "cancelled") + "\n" + cancel_body(1) + "\n"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(program.write(mcp_raw::tool_call_body(10 + i, "mirelonpay_balance") + "\n"));
    auto answer = program.read_line(30s);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(json::parse(*answer)["id"], 10 + i) << *answer;
  }
  program.close_input();
  EXPECT_NE(program.wait(60s), -1) << "the end hung on standard error";
}

}  // namespace
}  // namespace mirelon_pay::e2e
