// `mcp serve --http` as remote agent applications meet it: the built
// program listens on a free loopback port, the official MCP SDK client
// (and plain requests) reach it, and the scripted backend records what the
// sessions sent.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/e2e/mcp_raw.h"
#include "tests/e2e/mcp_sdk_client.h"
#include "tests/e2e/program.h"
#include "tests/e2e/raw_http.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;

const std::string kTokenA = "aaa.session-a.sig";
const std::string kTokenB = "bbb.session-b.sig";

// The accept queue's size of the IPv4 TCP socket listening on `port`, as
// the kernel reports it; nothing when no such socket is found.
std::optional<unsigned> listen_backlog(int port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << 10;  // TCP_LISTEN
  std::optional<unsigned> found;
  if (::send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char buffer[65536];
    bool done = false;
    while (!done) {
      ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
      if (size <= 0) break;
      int left = static_cast<int>(size);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        auto* socket = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        // For a listening socket the kernel reports the queue's size here.
        if (ntohs(socket->id.idiag_sport) == port) found = socket->idiag_wqueue;
      }
    }
  }
  ::close(fd);
  return found;
}

json call(const std::string& name, json arguments = json::object()) {
  return {{"op", "call"}, {"name", name}, {"arguments", std::move(arguments)}};
}

std::map<std::string, std::string> bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

std::vector<json> recorded(const BackendProcess& backend) {
  std::vector<json> out;
  for (const auto& line : backend.recorded()) out.push_back(json::parse(line));
  return out;
}

TEST(McpHttpTest, ASessionEndToEndThenItsIdIsGone) {
  TempHome home;
  BackendProcess backend(R"({"Balances": [{"response": {"cents": 900, "available_cents": 1500}}]})");
  // Not read over HTTP: neither a stored session nor a broken file counts.
  home.write_credentials("{ not json");
  HttpServer server(home, backend.endpoint(), 0);
  EXPECT_EQ(server.stderr_text(), "MCP HTTP server listening on 127.0.0.1:" + std::to_string(server.port()) + "\n");

  json steps = json::array({{{"op", "list"}}, call("mirelonpay_balance"), call("mirelonpay_whoami"),
                            {{"op", "terminate"}},
                            {{"op", "fetch"}, {"tag", "after delete"}, {"session", true},
                             {"headers", {{"authorization", "Bearer " + kTokenA}, {"content-type", "application/json"},
                                          {"accept", "application/json, text/event-stream"}}},
                             {"body", R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})"}}});
  SdkSession s = run_sdk_http_session(home.path(), server.url(), bearer(kTokenA), steps);
  ASSERT_EQ(s.lines.size(), steps.size() + 2) << s.driver.out << s.driver.err;
  EXPECT_EQ(s.step("connect")["server"], (json{{"name", "mirelon-pay"}, {"version", "0.1.0"}}));
  EXPECT_EQ(s.step("connect")["session"], true);
  EXPECT_EQ(s.step("list")["result"]["tools"].size(), 10u);
  EXPECT_EQ(SdkSession::envelope(s.step("call"))["data"]["available_cents"], 1500) << s.step("call");
  EXPECT_EQ(s.step("terminate")["result"]["terminated"], true) << s.step("terminate");
  EXPECT_EQ(s.step("after delete")["result"]["status"], 404);
  EXPECT_EQ(s.step("after delete")["result"]["body"], "Not Found: Session not found");

  // The session's token, its own mode, and nothing of the environment's.
  auto requests = recorded(backend);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["rpc"], "Balances");
  EXPECT_EQ(requests[0]["metadata"]["auth-user"], kTokenA);
  EXPECT_EQ(requests[0]["metadata"]["x-client-mode"], "mcp-remote");
  EXPECT_FALSE(requests[0]["metadata"].contains("x-agent-name"));
  EXPECT_TRUE(server.running());
}

// Whether this machine has the IPv6 loopback address.
bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Port 0 leaves the port to the system: the start-up line names the one it
// bound, after the host as given (an IPv6 one in its brackets, written with
// them or not), and a client that reads the line is served there.
TEST(McpHttpTest, PortZeroNamesThePortBound) {
  struct Case {
    std::string given;
    std::string host;  // as shown and as a client writes it
  };
  for (const auto& [given, host] : {Case{"127.0.0.1", "127.0.0.1"}, Case{"[::1]", "[::1]"}, Case{"::1", "[::1]"}}) {
    if (host == "[::1]" && !has_ipv6_loopback()) {
      std::cout << "[  SKIPPED ] " << given << ": no IPv6 loopback on this machine\n";
      continue;
    }
    TempHome home;
    BackendProcess backend("{}");
    HttpServer server(home, backend.endpoint(), 0, {"--host", given});
    ASSERT_NE(server.port(), 0) << given << ": " << server.stderr_text();
    EXPECT_EQ(server.stderr_text(),
              "MCP HTTP server listening on " + host + ":" + std::to_string(server.port()) + "\n");
    SdkSession s = run_sdk_http_session(home.path(), "http://" + host + ":" + std::to_string(server.port()) + "/mcp",
                                        bearer(kTokenA), json::array({{{"op", "list"}}}));
    ASSERT_EQ(s.lines.size(), 3u) << host << ": " << s.driver.out << s.driver.err;
    EXPECT_EQ(s.step("list")["result"]["tools"].size(), 10u) << host;
  }
}

// A host that cannot be listened on is refused at start, quoting --host as
// typed and saying what it takes, or which address could not be listened on
// and why.
TEST(McpHttpTest, AnUnusableHostSaysWhatToWrite) {
  TempHome home;
  BackendProcess backend("{}");
  const std::string advice =
      "write a host name or an IP address, an IPv6 one with or without brackets (localhost, 127.0.0.1, ::1, [::1])";
  struct Case {
    std::string host;
    std::string error;
  };
  std::vector<Case> cases;
  for (const std::string host : {"[::1", "[]", "::1]", "local host"}) {
    cases.push_back({host, "--host " + host + ": not a host name or address; " + advice});
  }
  cases.push_back(
      {"127.0.0.1:8080", "--host 127.0.0.1:8080: a port does not go in --host; write --host 127.0.0.1 --port 8080"});
  cases.push_back({"[127.0.0.1]", "--host [127.0.0.1]: brackets are only for an IPv6 address; write --host 127.0.0.1"});
  // An address of the documentation's range, which no machine here has.
  cases.push_back({"192.0.2.1",
                   "--host 192.0.2.1 --port 0: cannot listen on 192.0.2.1 (any port): the address is not one of this "
                   "machine's (Cannot assign requested address)"});
  if (has_ipv6_loopback()) {
    cases.push_back({"2001:db8::1",
                     "--host 2001:db8::1 --port 0: cannot listen on [2001:db8::1] (any port): the address is not one "
                     "of this machine's (Cannot assign requested address)"});
  }
  // One that serves after all is killed after 30 s rather than waited for.
  const SignalWhen never{.signal = SIGKILL, .ready = [] { return false; }};
  for (const Case& c : cases) {
    RunResult r = run_program({"mcp", "serve", "--http", "--host", c.host, "--port", "0"}, home.path(),
                              {{"MIRELON_PAY_ENDPOINT", backend.endpoint()}}, "", never);
    EXPECT_EQ(r.status, 1) << c.host;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.host;
  }
}

TEST(McpHttpTest, TwoSessionsRunSideBySideEachWithItsOwnToken) {
  TempHome home;
  // The first balance is held until the second session's call has arrived:
  // both are answered only when B's call can run while A's is in flight.
  BackendProcess backend(R"({"Balances": [{"response": {"available_cents": 111}, "until_requests": 2},
                                          {"response": {"available_cents": 222}}]})");
  HttpServer server(home, backend.endpoint(), 0);
  auto slow = std::async(std::launch::async, [&] {
    return run_sdk_http_session(home.path(), server.url(), bearer(kTokenA), json::array({call("mirelonpay_balance")}),
                                "plan-a.json");
  });
  // Session B starts once A's call has reached the backend.
  for (int i = 0; i < 1000 && recorded(backend).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SdkSession fast = run_sdk_http_session(home.path(), server.url(), bearer(kTokenB),
                                         json::array({call("mirelonpay_balance")}), "plan-b.json");
  EXPECT_EQ(SdkSession::envelope(fast.step("call"))["data"]["available_cents"], 222) << fast.driver.out;
  SdkSession first = slow.get();
  EXPECT_EQ(SdkSession::envelope(first.step("call"))["data"]["available_cents"], 111) << first.driver.out;

  auto requests = recorded(backend);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["metadata"]["auth-user"], kTokenA);
  EXPECT_EQ(requests[1]["metadata"]["auth-user"], kTokenB);
}

TEST(McpHttpTest, BadRequestsGetTheirAnswersAndReachNoBackend) {
  TempHome home;
  BackendProcess backend(R"({"Balances": [{"response": {"available_cents": 1}}]})");
  HttpServer server(home, backend.endpoint(), 0);
  const json sdk_headers = {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}};
  auto with = [&](json extra) {
    json h = sdk_headers;
    h.update(extra);
    return h;
  };
  const std::string list = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";
  const std::string balance = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"mirelonpay_balance"}})";
  struct Case {
    std::string tag;
    json step;
    int status;
    std::string body;
  };
  auto fetch = [](json headers, std::string body, bool session, std::string method = "POST") {
    return json{{"op", "fetch"}, {"method", method}, {"headers", headers}, {"body", body}, {"session", session}};
  };
  const std::vector<Case> cases = {
      {"no token", fetch(sdk_headers, balance, true), 401, ""},
      {"malformed token", fetch(with({{"authorization", "Bearer nodots"}}), balance, true), 401, ""},
      {"foreign token", fetch(with({{"authorization", "Bearer " + kTokenB}}), balance, true), 401, ""},
      {"basic scheme", fetch(with({{"authorization", "Basic " + kTokenA}}), balance, true), 401, ""},
      {"unknown session", fetch(with({{"authorization", "Bearer " + kTokenA}, {"mcp-session-id", "nope"}}), balance,
                                false),
       404, "Not Found: Session not found"},
      {"put", fetch(with({{"authorization", "Bearer " + kTokenA}}), "", true, "PUT"), 405, "Method Not Allowed"},
      {"text body", fetch(with({{"authorization", "Bearer " + kTokenA}, {"content-type", "text/plain"}}), balance, true),
       415, "Unsupported Media Type: Content-Type must be application/json"},
      {"json only", fetch(with({{"authorization", "Bearer " + kTokenA}, {"accept", "application/json"}}), balance, true),
       406, "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"array body", fetch(with({{"authorization", "Bearer " + kTokenA}}), "[" + balance + "]", true), 415,
       "fail to deserialize request body Invalid Request"},
      {"bad version", fetch(with({{"authorization", "Bearer " + kTokenA}, {"mcp-protocol-version", "1999-01-01"}}),
                            balance, true),
       400, "Bad Request: Unsupported MCP-Protocol-Version: 1999-01-01"},
      {"huge body", fetch(with({{"authorization", "Bearer " + kTokenA}}), std::string(5 * 1024 * 1024, ' '), true), 413,
       "Payload Too Large: request body exceeds 4194304 bytes"},
      {"no session", fetch(with({{"authorization", "Bearer " + kTokenA}}), list, false), 422,
       "Unexpected message, expect initialize request"},
  };
  json steps = json::array();
  for (const Case& c : cases) {
    json step = c.step;
    step["tag"] = c.tag;
    steps.push_back(step);
  }
  steps.push_back(call("mirelonpay_balance"));  // still served
  SdkSession s = run_sdk_http_session(home.path(), server.url(), bearer(kTokenA), steps);
  ASSERT_EQ(s.lines.size(), steps.size() + 2) << s.driver.out << s.driver.err;
  for (const Case& c : cases) {
    const json& r = s.step(c.tag)["result"];
    EXPECT_EQ(r["status"], c.status) << c.tag << ": " << r;
    EXPECT_TRUE(r["body"].get<std::string>().starts_with(c.body)) << c.tag << ": " << r;
    if (c.body.empty()) {
      EXPECT_EQ(r["body"], "") << c.tag;
    }
  }
  EXPECT_EQ(SdkSession::envelope(s.step("call"))["data"]["available_cents"], 1);
  EXPECT_EQ(recorded(backend).size(), 1u);
}

TEST(McpHttpTest, APaymentWhoseClientDisconnectedNeverReachesTheTransfer) {
  TempHome home;
  BackendProcess backend(R"({
    "Balances": [{"response": {"available_cents": 7}, "delay_ms": 3000}],
    "ConsultStarkPixKey": [{"response": {"found": {"stark_pix_key_consultation_id": 31, "name": "Bruno Lima"}}}],
    "RequestStarkPixOutflow": [{"response": {"started": 9001}}]})");
  HttpServer server(home, backend.endpoint(), 0, {"--mode", "write"});
  const json headers = {{"content-type", "application/json"},
                        {"accept", "application/json, text/event-stream"},
                        {"authorization", "Bearer " + kTokenA},
                        {"mcp-protocol-version", "2025-06-18"}};
  const std::string pay =
      R"({"jsonrpc":"2.0","id":40,"method":"tools/call","params":{"name":"mirelonpay_pay","arguments":{"key":"bruno@example.com","amount_cents":500,"request_id":"r-1"}}})";
  json balance = call("mirelonpay_balance");
  balance["async"] = true;
  json steps = json::array({balance,
                            {{"op", "sleep"}, {"ms", 300}},
                            // Queued behind the balance; the client gives up.
                            {{"op", "fetch"}, {"tag", "pay"}, {"session", true}, {"headers", headers}, {"body", pay},
                             {"abortMs", 500}},
                            {{"op", "wait"}},
                            call("mirelonpay_whoami")});
  SdkSession s = run_sdk_http_session(home.path(), server.url(), bearer(kTokenA), steps);
  EXPECT_EQ(s.step("pay")["result"]["aborted"], true) << s.driver.out << s.driver.err;
  EXPECT_EQ(SdkSession::envelope(s.step("call"))["data"]["available_cents"], 7) << s.driver.out;

  auto requests = recorded(backend);
  ASSERT_EQ(requests.size(), 1u) << backend.recorded().size();
  EXPECT_EQ(requests[0]["rpc"], "Balances");
  // The SDK threw the call away; its outcome line says nothing was sent.
  const std::string line = R"(mirelon-pay: payment outcome: request_id="r-1" jsonrpc_id=40 amount_cents=500 answer=)"
                           R"({"error":{"code":-32603,"message":"payment cancelled before the transfer was requested; nothing was sent"},"id":40,"jsonrpc":"2.0"})"
                           "\n";
  for (int i = 0; i < 200 && server.stderr_text().find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
}

// The lines of `text` that begin with `prefix`, without it.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// A client that leaves once its payment was ordered, by closing its
// connection or by cancelling the call, gets no answer; the order stands,
// and its outcome reaches the server's standard error whole, on one line,
// naming the payment and its transfer, without the token.
TEST(McpHttpTest, APaymentWhoseClientLeftAfterItsOrderIsLogged) {
  const std::string prefix =
      R"(mirelon-pay: payment outcome: request_id="r-1" jsonrpc_id=40 amount_cents=500 outflow_request_id=9001 answer=)";
  for (const bool cancels : {false, true}) {
    SCOPED_TRACE(cancels ? "notifications/cancelled" : "connection closed");
    TempHome home;
    BackendProcess backend(R"({
      "ConsultStarkPixKey": [{"response": {"found": {"stark_pix_key_consultation_id": 31, "name": "Bruno Lima"}}}],
      "RequestStarkPixOutflow": [{"response": {"started": 9001}}],
      "GetStarkPixOutflowRequestStatus": [{"response": {"started": {}}, "repeat": 90}]})");
    HttpServer server(home, backend.endpoint(), 0, {"--mode", "write"});
    auto session = mcp_raw::open_session(server.port(), kTokenA, "left-test");
    ASSERT_TRUE(session);
    raw_http::Connection payer(server.port());
    const auto deadline = raw_http::Clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(payer.send(
        raw_http::request_text("POST", "/mcp", mcp_raw::headers(kTokenA, *session),
                               mcp_raw::tool_call_body(40, "mirelonpay_pay",
                                                       {{"key", "bruno@example.com"},
                                                        {"amount_cents", 500},
                                                        {"request_id", "r-1"}})),
        deadline));
    // Ordered, and being followed.
    ASSERT_TRUE(backend.wait_for_rpc("GetStarkPixOutflowRequestStatus"));
    if (cancels) {
      raw_http::Answer cancelled = mcp_raw::exchange(
          server.port(), "POST", mcp_raw::headers(kTokenA, *session),
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":40,"reason":"user"}})");
      EXPECT_EQ(cancelled.status, 202);
      // Its stream ends without an answer, as the client asked.
      raw_http::Answer streamed = payer.read_answer(deadline);
      EXPECT_EQ(streamed.body.find("data:"), std::string::npos) << streamed.body;
    } else {
      payer.close();
    }
    for (int i = 0; i < 600 && lines_after(server.stderr_text(), prefix).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string err = server.stderr_text();
    auto logged = lines_after(err, prefix);
    ASSERT_EQ(logged.size(), 1u) << err;
    json answer = json::parse(logged[0]);
    EXPECT_EQ(answer["id"], 40) << logged[0];
    EXPECT_EQ(answer["error"]["message"],
              "the payment may have been sent (outflow request 9001); check `mirelonpay_history` before paying again; "
              "cause: payment follow-up was cancelled")
        << logged[0];
    EXPECT_EQ(err.find(kTokenA), std::string::npos) << err;
    std::size_t orders = 0;
    for (const json& r : recorded(backend)) orders += r["rpc"] == "RequestStarkPixOutflow" ? 1 : 0;
    EXPECT_EQ(orders, 1u);
    EXPECT_TRUE(server.running());
  }
}

// SIGTERM stops the server after the calls it took in: the payment being
// followed answers that it may have been sent, the one queued behind it is
// never ordered, both answers reach the client on their event streams, and
// the program ends well. The payment's answer is the same whether the signal
// finds it between two polls or with a status call in flight.
TEST(McpHttpTest, SigtermAnswersTheCallsReceivedAndStopsPayments) {
  for (const char* status_answer : {R"({"response": {"started": {}}, "repeat": 90})",
                                    R"({"response": {"started": {}}, "delay_ms": 5000, "repeat": 90})"}) {
    SCOPED_TRACE(status_answer);
    TempHome home;
    BackendProcess backend(std::string(R"({
      "ConsultStarkPixKey": [{"response": {"found": {"stark_pix_key_consultation_id": 31, "name": "Bruno Lima"}}, "repeat": 2}],
      "RequestStarkPixOutflow": [{"response": {"started": 9001}}, {"response": {"started": 9002}}],
      "GetStarkPixOutflowRequestStatus": [)") + status_answer + "]}");
    HttpServer server(home, backend.endpoint(), 0, {"--mode", "write"});
    auto pay = [](const char* tag, const char* request_id) {
      return json{{"op", "call"}, {"name", "mirelonpay_pay"}, {"tag", tag}, {"async", true}, {"timeoutMs", 120000},
                  {"arguments", {{"key", "bruno@example.com"}, {"amount_cents", 500}, {"request_id", request_id}}}};
    };
    json steps = json::array({pay("first", "r-1"), {{"op", "sleep"}, {"ms", 300}}, pay("second", "r-2"), {{"op", "wait"}}});
    auto session = std::async(std::launch::async, [&] {
      return run_sdk_http_session(home.path(), server.url(), bearer(kTokenA), steps);
    });
    ASSERT_TRUE(backend.wait_for_rpc("GetStarkPixOutflowRequestStatus"));
    ::kill(server.pid(), SIGTERM);
    SdkSession s = session.get();
    EXPECT_EQ(s.step("first")["error"]["message"],
              "MCP error -32603: the payment may have been sent (outflow request 9001); check `mirelonpay_history` "
              "before paying again; cause: payment follow-up was cancelled")
        << s.driver.out << s.driver.err;
    EXPECT_EQ(s.step("second")["error"]["message"],
              "MCP error -32603: payment cancelled before the transfer was requested; nothing was sent")
        << s.driver.out;
    EXPECT_EQ(server.exit_status(), 0) << server.stderr_text();
    std::size_t orders = 0;
    for (const json& r : recorded(backend)) orders += r["rpc"] == "RequestStarkPixOutflow" ? 1 : 0;
    EXPECT_EQ(orders, 1u);
  }
}

// A second SIGTERM cuts the stop short: the first stopped the payment being
// followed, which says it may have been sent; the call behind it, waiting on
// a backend that never answers, is cancelled at the second and says so on
// its stream, and the program ends well at once, not after 35 s.
TEST(McpHttpTest, ASecondSignalCutsTheStopShort) {
  TempHome home;
  BackendProcess backend(R"({
    "ConsultStarkPixKey": [{"response": {"found": {"stark_pix_key_consultation_id": 31, "name": "Bruno Lima"}}}],
    "RequestStarkPixOutflow": [{"response": {"started": 9001}}],
    "GetStarkPixOutflowRequestStatus": [{"response": {"started": {}}, "repeat": 90}],
    "Balances": [{"never_answer": true}]})");
  HttpServer server(home, backend.endpoint(), 0, {"--mode", "write"});
  json steps = json::array(
      {{{"op", "call"}, {"name", "mirelonpay_pay"}, {"tag", "pay"}, {"async", true}, {"timeoutMs", 120000},
        {"arguments", {{"key", "bruno@example.com"}, {"amount_cents", 500}, {"request_id", "r-1"}}}},
       {{"op", "sleep"}, {"ms", 300}},
       {{"op", "call"}, {"name", "mirelonpay_balance"}, {"tag", "balance"}, {"async", true}, {"timeoutMs", 120000}},
       {{"op", "wait"}}});
  auto session = std::async(std::launch::async, [&] {
    return run_sdk_http_session(home.path(), server.url(), bearer(kTokenA), steps);
  });
  ASSERT_TRUE(backend.wait_for_rpc("GetStarkPixOutflowRequestStatus"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in the pause between two polls
  ::kill(server.pid(), SIGTERM);
  ASSERT_TRUE(backend.wait_for_rpc("Balances"));
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.exit_status(), 0) << server.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));

  SdkSession s = session.get();
  EXPECT_EQ(s.step("pay")["error"]["message"],
            "MCP error -32603: the payment may have been sent (outflow request 9001); check `mirelonpay_history` "
            "before paying again; cause: payment follow-up was cancelled")
      << s.driver.out << s.driver.err;
  EXPECT_EQ(s.step("balance")["error"]["message"], "MCP error -32603: request cancelled: the server is stopping")
      << s.driver.out;
}

// The same second signal, just as the stop ends (once the server has let
// go of the signal): the program's own status 0, not the signal's.
TEST(McpHttpTest, ASecondSignalAsTheStopEndsLeavesTheStatusZero) {
  TempHome home;
  BackendProcess backend("{}");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HttpServer server(home, backend.endpoint(), 0);
    ASSERT_TRUE(server.running());
    ::kill(server.pid(), SIGTERM);
    EXPECT_TRUE(wait_until_not_caught(server.pid(), SIGTERM, std::chrono::seconds(30)));
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.exit_status(), 0) << server.stderr_text();
  }
}

TEST(McpHttpTest, ManySessionsWithOpenEventStreamsAreAllServed) {
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0);
  // Each SDK client holds an event stream open (and a connection) for its
  // session, and keeps its session until every client has been answered:
  // more of them than a small worker pool has threads.
  constexpr int kClients = 12;
  const json steps = json::array(
      {call("mirelonpay_whoami"),
       {{"op", "barrier"}, {"dir", (home.path() / "answered").string()}, {"count", kClients}, {"timeoutMs", 30000}}});
  std::vector<std::future<SdkSession>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      return run_sdk_http_session(home.path(), server.url(), bearer(kTokenA), steps,
                                  "plan-" + std::to_string(i) + ".json");
    }));
  }
  for (auto& client : clients) {
    SdkSession s = client.get();
    EXPECT_EQ(SdkSession::envelope(s.step("call"))["data"]["has_session"], true) << s.driver.out << s.driver.err;
    EXPECT_EQ(s.step("barrier")["result"]["reached"], true) << s.driver.out;
  }
}

TEST(McpHttpTest, ASecondServerOnTheSamePortFailsToStart) {
  TempHome home;
  BackendProcess backend("{}");
  HttpServer first(home, backend.endpoint(), 0);
  ASSERT_TRUE(first.running());
  TempHome other_home;
  // Were the port shared, this one would serve (and be ended by the test).
  HttpServer second(other_home, backend.endpoint(), first.port());
  EXPECT_EQ(second.exit_status(), 1);
  const std::string port = std::to_string(first.port());
  EXPECT_EQ(second.stderr_text(), "Error: --host 127.0.0.1 --port " + port + ": cannot listen on 127.0.0.1:" + port +
                                      ": the port is in use (Address already in use)\n");
  EXPECT_TRUE(first.running());
}

// Agents connecting all at once must not overflow the accept queue: a lost
// handshake cost its client a retransmission, or its first request.
TEST(McpHttpTest, TheListenerQueuesManyConnectionsAtOnce) {
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running());
  auto backlog = listen_backlog(server.port());
  ASSERT_TRUE(backlog.has_value());
  EXPECT_GE(*backlog, 128u);
}

TEST(McpHttpTest, AnUnreachableBackendStartsAServerWhoseCallsFailToConnect) {
  TempHome home;
  HttpServer server(home, "http://127.0.0.1:" + std::to_string(free_port()), 0);
  EXPECT_EQ(server.stderr_text(), "MCP HTTP server listening on 127.0.0.1:" + std::to_string(server.port()) + "\n");
  SdkSession s = run_sdk_http_session(home.path(), server.url(), bearer(kTokenA),
                                      json::array({call("mirelonpay_balance"), call("mirelonpay_whoami")}));
  ASSERT_GE(s.lines.size(), 3u) << s.driver.out << s.driver.err;
  const json& failed = s.lines[1];
  EXPECT_EQ(failed["error"]["code"], -32603) << failed;
  EXPECT_NE(failed["error"]["message"].get<std::string>().find("Unavailable"), std::string::npos) << failed;
  EXPECT_NE(failed["error"]["message"].get<std::string>().find("Connection refused"), std::string::npos) << failed;
  EXPECT_EQ(SdkSession::envelope(s.lines[2])["data"]["has_session"], true) << s.lines[2];
}

TEST(McpHttpTest, ANonLoopbackHostIsWarnedAbout) {
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0, {"--host", "0.0.0.0"});
  auto lines = [&] {
    std::string text = server.stderr_text();
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 500 && lines() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.stderr_text(),
            "MCP HTTP server listening on 0.0.0.0:" + std::to_string(server.port()) +
                "\nwarning: 0.0.0.0 is not a loopback address: bearer tokens travel unencrypted over plain HTTP; put "
                "a TLS-terminating proxy in front\n");
}

}  // namespace
}  // namespace mirelon_pay::e2e
