// `mcp serve --http` and the life of its connections, seen from raw sockets:
// clients that leave without a word or only stop sending, requests that
// take too long to arrive or come pipelined, and requests that meet a stop.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/program.h"
#include "tests/e2e/mcp_raw.h"
#include "tests/e2e/raw_http.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;
using raw_http::Clock;
using raw_http::Connection;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kToken = "conn.test.sig";

raw_http::Headers mcp_headers(const std::string& session = "") { return mcp_raw::headers(kToken, session); }

const std::string kInitialize = mcp_raw::initialize_body("connections-test");
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

raw_http::Answer post(Connection& connection, const std::string& body, const std::string& session = "") {
  return mcp_raw::exchange_on(connection, "POST", mcp_headers(session), body);
}

// The sockets a process holds open.
int open_sockets(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable).string().starts_with("socket:")) ++count;
  }
  return count;
}

// What agent hosts do when they start an SDK client per task: initialize,
// open the session's event stream, then close everything without DELETE.
// Each departed client's session must become idle (so evictable) at once,
// not when a keep-alive write fails 15 s later: more such clients in a row
// than the session table holds are all served, and their sockets closed.
TEST(McpHttpConnectionsTest, ClientsThatLeaveWithoutDeleteDoNotFillTheSessionTable) {
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  constexpr int kClients = 1030;  // the table holds 1024
  for (int i = 0; i < kClients; ++i) {
    Connection connection(server.port());
    raw_http::Answer opened = post(connection, kInitialize);
    ASSERT_EQ(opened.status, 200) << "client " << i + 1 << ": " << opened.body;
    const std::string session = opened.header("mcp-session-id").value_or("");
    ASSERT_EQ(post(connection, kInitialized, session).status, 202) << "client " << i + 1;
    Connection stream(server.port());
    ASSERT_EQ(mcp_raw::open_stream(stream, kToken, session).status, 200) << "client " << i + 1;
  }
  // Their connections are closed on the server's side too (none left in
  // CLOSE-WAIT): the listener, the backend channel and little else remain.
  int sockets = open_sockets(server.pid());
  for (int i = 0; i < 30 && sockets > 16; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    sockets = open_sockets(server.pid());
  }
  EXPECT_LE(sockets, 16);
}

// A request sent slowly on a connection of its own.
struct SlowRequest {
  std::string name;
  // An earlier request, answered before the slow one begins, and the quiet
  // that follows it.
  std::string before;
  milliseconds quiet{0};
  // Sent at once: the request's first byte.
  std::string at_once;
  // Then a byte a second.
  std::string trickle;
};

// The time from the request's first byte until the server closed the
// connection; nothing when it was still open after 20 s.
std::optional<milliseconds> time_to_close(int port, const SlowRequest& slow) {
  Connection connection(port);
  if (!slow.before.empty()) {
    const auto deadline = Clock::now() + seconds(5);
    if (!connection.send(slow.before, deadline) || connection.read_answer(deadline).status == 0) return milliseconds(0);
    std::this_thread::sleep_for(slow.quiet);
  }
  const auto first_byte = Clock::now();
  connection.send(slow.at_once, first_byte + seconds(1));
  for (std::size_t i = 0; Clock::now() - first_byte < seconds(20); ++i) {
    // Waits a second, and drops whatever comes (a 408).
    if (connection.closed_by_peer(Clock::now() + seconds(1))) {
      return std::chrono::duration_cast<milliseconds>(Clock::now() - first_byte);
    }
    if (i < slow.trickle.size()) connection.send(slow.trickle.substr(i, 1), Clock::now() + milliseconds(100));
  }
  return std::nullopt;
}

// A request must arrive whole within 10 s of its first byte, its request
// line and headers included, on a new connection as on a kept-alive one; a
// new connection whose first byte has not come within 10 s is closed too,
// while a kept-alive one between requests keeps the 30 s idle rule.
TEST(McpHttpConnectionsTest, ARequestThatDoesNotArriveWithinTenSecondsIsCut) {
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  const std::string line = "POST /mcp HTTP/1.1\r\n";
  const std::string head = raw_http::request_head("POST", "/mcp", mcp_headers(), kInitialize.size());
  const std::vector<SlowRequest> cases = {
      {.name = "the whole head a byte a second", .at_once = head.substr(0, 1), .trickle = head.substr(1)},
      {.name = "the headers a byte a second after the request line",
       .at_once = line,
       .trickle = head.substr(line.size())},
      {.name = "a head whose body never comes", .at_once = head},
      {.name = "a head a byte a second on a kept-alive connection",
       .before = raw_http::request_text("POST", "/mcp", mcp_headers(), kInitialize),
       .quiet = seconds(2),
       .at_once = head.substr(0, 1),
       .trickle = head.substr(1)},
  };
  std::vector<std::future<std::optional<milliseconds>>> runs;
  for (const SlowRequest& slow : cases) {
    runs.push_back(std::async(std::launch::async, [&server, &slow] { return time_to_close(server.port(), slow); }));
  }
  // Idle all along: a new connection, and a kept-alive one after a request.
  Connection idle(server.port());
  Connection kept(server.port());
  ASSERT_EQ(post(kept, kInitialize).status, 200);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::optional<milliseconds> took = runs[i].get();
    EXPECT_TRUE(took.has_value()) << cases[i].name << ": still open after 20 s";
    if (!took) continue;
    EXPECT_GE(*took, seconds(9)) << cases[i].name;
    EXPECT_LE(*took, seconds(14)) << cases[i].name;
    std::cout << cases[i].name << ": cut after " << took->count() << " ms\n";
  }
  EXPECT_TRUE(idle.closed_by_peer(Clock::now() + seconds(3))) << "a silent new connection was kept past 10 s";
  EXPECT_FALSE(kept.closed_by_peer(Clock::now())) << "an idle kept-alive connection was cut before its 30 s";
  EXPECT_TRUE(server.running());
}

// Connections that send nothing, or only the start of a request head,
// cannot lock clients out: with more of them open than the connection table
// holds (4096), a new connection makes room by closing the one idle longest
// or, when none is idle, the one whose head has been arriving longest (past
// a second), and its client is served at once rather than waiting in the
// accept queue until the others' time runs out.
TEST(McpHttpConnectionsTest, ConnectionsThatSendLittleOrNothingYieldToANewClient) {
  constexpr int kHeld = 4300;
  raw_http::OpenFiles files(kHeld + 256);
  if (!files.ok()) GTEST_SKIP() << "needs " << kHeld + 256 << " open files";
  struct Held {
    std::string name;
    std::string sent;  // by each held connection, once open
    // Heads yield once they have been arriving for a second, so the first
    // may have to age that long; their request time limit is 10 s.
    milliseconds served_within;
  };
  const Held cases[] = {{.name = "silent connections", .served_within = seconds(3)},
                        {.name = "one-byte heads", .sent = "P", .served_within = seconds(5)}};
  for (const Held& held : cases) {
    TempHome home;
    BackendProcess backend("{}");
    HttpServer server(home, backend.endpoint(), 0);
    ASSERT_TRUE(server.running()) << server.stderr_text();
    std::vector<Connection> connections;
    connections.reserve(kHeld);
    for (int i = 0; i < kHeld; ++i) {
      connections.emplace_back(server.port());
      ASSERT_TRUE(connections.back().connected()) << held.name << ": connection " << i + 1;
      if (!held.sent.empty()) connections.back().send(held.sent, Clock::now() + seconds(1));
    }
    Connection client(server.port());
    const auto start = Clock::now();
    raw_http::Answer opened = mcp_raw::exchange_on(client, "POST", mcp_headers(), kInitialize, seconds(15));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_EQ(opened.status, 200) << held.name << ": "
                                  << (opened.closed ? "closed" : opened.timed_out ? "timed out" : opened.body);
    EXPECT_LT(took, held.served_within) << held.name;
    std::cout << "a new client beside " << kHeld << " " << held.name << ": served in " << took.count() << " ms\n";
    EXPECT_TRUE(server.running());
  }
}

// The descriptors a process holds open.
int open_files(pid_t pid) {
  std::error_code error;
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return 0;
  return static_cast<int>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
}

// A new client's initialize, tried again while its connection is refused or
// cut (the accept queue is full in a storm) until `deadline`: true once
// answered 200.
bool initialize_by(int port, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    Connection client(port);
    if (!client.connected()) continue;
    const auto left = std::chrono::duration_cast<seconds>(deadline - Clock::now());
    if (mcp_raw::exchange_on(client, "POST", mcp_headers(), kInitialize, std::max(left, seconds(1))).status == 200) {
      return true;
    }
  }
  return false;
}

// A storm of connections from clients that connect, send a request and
// leave without reading its answer, against a low limit on open files: the
// server never holds more descriptors than the limit less most of its
// reserve (kept for the backend channel, files and logs), and a new client
// is served during the storm and after it.
TEST(McpHttpConnectionsTest, AStormOfConnectionsKeepsToTheCapAndANewClientIsServed) {
  constexpr long kOpenFiles = 1024;
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0, {}, MIRELON_PAY_BINARY, std::nullopt, kOpenFiles);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  const std::string request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
  // The storm lasts 6 s at least, and until the client sent in its midst
  // has had its answer or 15 s to get it.
  const auto start = Clock::now();
  std::atomic<bool> storming = true;
  std::atomic<long> sent = 0;
  std::vector<std::thread> storm;
  for (int i = 0; i < 8; ++i) {
    storm.emplace_back([&] {
      while (storming && Clock::now() < start + seconds(30)) {
        Connection connection(server.port());
        if (connection.connected() && connection.send(request, Clock::now() + milliseconds(100))) ++sent;
      }
    });
  }
  std::atomic<bool> watching = true;
  int peak = 0;
  std::thread watch([&] {
    while (watching) {
      peak = std::max(peak, open_files(server.pid()));
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  std::this_thread::sleep_for(seconds(2));
  const bool served_during = initialize_by(server.port(), Clock::now() + seconds(15));
  std::this_thread::sleep_until(start + seconds(6));
  storming = false;
  for (std::thread& thread : storm) thread.join();
  const bool served_after = initialize_by(server.port(), Clock::now() + seconds(15));
  watching = false;
  watch.join();
  std::cout << sent << " connections in the storm; at most " << peak << " of " << kOpenFiles
            << " descriptors open\n";
  EXPECT_GT(sent, 500);
  EXPECT_LE(peak, kOpenFiles - 128);
  EXPECT_TRUE(served_during) << "a new client was not served during the storm";
  EXPECT_TRUE(served_after) << "a new client was not served after the storm";
  EXPECT_TRUE(server.running());
}

// A client that shuts its sending side once its request is out (`nc -N`,
// `socat`) still reads: it gets its answer, a payment's too however long
// the payment takes to follow (seconds of status polls here), and its
// connection is closed after it.
TEST(McpHttpConnectionsTest, AClientThatShutsItsSendingSideIsAnswered) {
  TempHome home;
  BackendProcess backend(mcp_raw::kPaymentSentAtSecondCheck);
  HttpServer server(home, backend.endpoint(), 0, {"--mode", "write"});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  const std::optional<std::string> session = mcp_raw::open_session(server.port(), kToken, "half-close-test");
  ASSERT_TRUE(session);
  struct Case {
    std::string name;
    std::string body;
    // Answered as an event stream with keep-alives: a call that ran for a
    // while after the client shut its sending side.
    bool followed = false;
    std::function<void(const json& reply)> check;
  };
  const std::vector<Case> cases = {
      {.name = "a tool list, answered at once",
       .body = kList,
       .check = [](const json& reply) { EXPECT_EQ(reply["result"]["tools"].size(), 10u) << reply; }},
      {.name = "a payment",
       .body = mcp_raw::tool_call_body(
           7, "mirelonpay_pay", {{"key", "bruno@example.com"}, {"amount_cents", 500}, {"request_id", "r-1"}}),
       .followed = true,
       .check =
           [](const json& reply) {
             const json envelope = json::parse(reply["result"]["content"][0].value("text", "{}"), nullptr, false);
             EXPECT_EQ(envelope["data"]["status"], "sent") << reply;
           }},
  };
  for (const Case& c : cases) {
    Connection connection(server.port());
    const auto deadline = Clock::now() + seconds(30);
    ASSERT_TRUE(connection.send(raw_http::request_text("POST", "/mcp", mcp_headers(*session), c.body), deadline));
    connection.shutdown_sending();
    raw_http::Answer answer = connection.read_answer(deadline);
    ASSERT_EQ(answer.status, 200) << c.name << ": "
                                  << (answer.closed      ? "closed unanswered"
                                      : answer.timed_out ? "timed out"
                                                         : answer.body);
    if (c.followed) {
      EXPECT_TRUE(answer.header("content-type").value_or("").starts_with("text/event-stream")) << c.name;
      EXPECT_TRUE(std::ranges::any_of(answer.pieces, [](const raw_http::Piece& p) { return p.data.starts_with(":"); }))
          << c.name << ": no keep-alive before the answer";
    }
    std::optional<json> reply = mcp_raw::reply_of(answer);
    ASSERT_TRUE(reply) << c.name << ": " << answer.body;
    c.check(*reply);
    EXPECT_TRUE(connection.closed_by_peer(Clock::now() + seconds(5))) << c.name << ": connection left open";
  }
  EXPECT_EQ(backend.calls_of("RequestStarkPixOutflow"), 1);
}

// Requests pipelined in one write before the client shuts its sending side
// are each either answered or never run: a payment is never ordered without
// its answer written. Behind a first answer that keeps the connection open
// (one given at once), the payment is run and answered; behind a call that
// may turn into an event stream (which closes its connection), it may also
// be left unrun.
TEST(McpHttpConnectionsTest, PipelinedRequestsBeforeAHalfCloseAreAnsweredOrNotRun) {
  TempHome home;
  BackendProcess backend(R"({
    "Balances": [{"response": {"cents": 900, "available_cents": 1500}}],
    "ConsultStarkPixKey": [
      {"response": {"found": {"stark_pix_key_consultation_id": 31, "name": "Bruno Lima"}}, "repeat": 2}],
    "RequestStarkPixOutflow": [{"response": {"started": 9001}}, {"response": {"started": 9002}}],
    "GetStarkPixOutflowRequestStatus": [
      {"response": {"sent": {}, "amount_cents": 500, "recipient_name": "B. Lima"}, "repeat": 2}]})");
  HttpServer server(home, backend.endpoint(), 0, {"--mode", "write"});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  const std::optional<std::string> session = mcp_raw::open_session(server.port(), kToken, "pipelining-test");
  ASSERT_TRUE(session);
  auto orders = [&] { return backend.calls_of("RequestStarkPixOutflow"); };
  struct Case {
    std::string name;
    std::string first;  // its id is 3
    bool pay_answered = false;  // else answered or not run
  };
  const Case cases[] = {
      {.name = "a tool list, then a payment", .first = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
       .pay_answered = true},
      {.name = "a balance, then a payment", .first = mcp_raw::tool_call_body(3, "mirelonpay_balance")},
  };
  int request = 0;
  for (const Case& c : cases) {
    const std::string pay = mcp_raw::tool_call_body(
        4, "mirelonpay_pay",
        {{"key", "bruno@example.com"}, {"amount_cents", 500}, {"request_id", "r-" + std::to_string(++request)}});
    const int orders_before = orders();
    Connection connection(server.port());
    const auto deadline = Clock::now() + seconds(30);
    ASSERT_TRUE(connection.send(raw_http::request_text("POST", "/mcp", mcp_headers(*session), c.first) +
                                    raw_http::request_text("POST", "/mcp", mcp_headers(*session), pay),
                                deadline));
    connection.shutdown_sending();

    raw_http::Answer first = connection.read_answer(deadline);
    ASSERT_EQ(first.status, 200) << c.name << ": " << (first.closed ? "closed unanswered" : first.body);
    std::optional<json> first_reply = mcp_raw::reply_of(first);
    ASSERT_TRUE(first_reply) << c.name << ": " << first.body;
    EXPECT_EQ((*first_reply)["id"], 3) << c.name;

    raw_http::Answer second = connection.read_answer(deadline);
    const bool answered = second.status == 200;
    if (answered) {
      std::optional<json> pay_reply = mcp_raw::reply_of(second);
      ASSERT_TRUE(pay_reply) << c.name << ": " << second.body;
      EXPECT_EQ((*pay_reply)["id"], 4) << c.name;
      const json envelope = json::parse((*pay_reply)["result"]["content"][0].value("text", "{}"), nullptr, false);
      EXPECT_EQ(envelope["data"]["status"], "sent") << c.name << ": " << *pay_reply;
    } else {
      // A payment run would have been ordered by now.
      std::this_thread::sleep_for(seconds(2));
    }
    const int ordered = orders() - orders_before;
    EXPECT_EQ(ordered, answered ? 1 : 0) << c.name << ": " << (answered ? "answered" : "not answered") << ", ordered "
                                         << ordered << " time(s)";
    if (c.pay_answered) {
      EXPECT_TRUE(answered) << c.name << ": "
                            << (second.closed ? "closed unanswered" : second.timed_out ? "timed out" : second.body);
    }
    std::cout << c.name << ": the payment " << (answered ? "answered" : "not answered") << ", ordered " << ordered
              << " time(s)\n";
    EXPECT_TRUE(connection.closed_by_peer(Clock::now() + seconds(5))) << c.name << ": connection left open";
  }
}

// A second signal ends a stop within a second even while a request is still
// arriving: its header lines trickle in, and the drain would otherwise wait
// for it to its end.
TEST(McpHttpConnectionsTest, ASecondSignalEndsTheStopWhileAHeaderTrickles) {
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  Connection trickle(server.port());
  ASSERT_TRUE(trickle.send("POST /mcp HTTP/1.1\r\n", Clock::now() + seconds(1)));
  std::atomic<bool> done = false;
  std::thread sender([&] {
    for (int i = 0; !done && i < 100; ++i) {
      std::this_thread::sleep_for(milliseconds(200));
      trickle.send("X-Slow-" + std::to_string(i) + ": 1\r\n", Clock::now() + milliseconds(100));
    }
  });
  std::this_thread::sleep_for(milliseconds(500));
  ::kill(server.pid(), SIGTERM);
  // Past the grace the stop gives requests on their way.
  std::this_thread::sleep_for(milliseconds(700));
  ASSERT_TRUE(server.running()) << "the first signal alone did not wait for the request arriving";
  ::kill(server.pid(), SIGTERM);
  const auto second = Clock::now();
  const int status = server.exit_status();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - second);
  done = true;
  sender.join();
  EXPECT_EQ(status, 0) << server.stderr_text();
  EXPECT_LT(took, seconds(2));
  std::cout << "ended " << took.count() << " ms after the second signal\n";
}

// A stop answers what reaches it: requests sent on kept-alive connections
// just before SIGTERM and in the tens of milliseconds after it each get a
// status (503 "the server is stopping", or their answer), never a silent
// close; the program then ends well. Several tries, since the moment
// matters.
TEST(McpHttpConnectionsTest, RequestsMeetingAStopAreAnswered) {
  constexpr int kTries = 4;
  constexpr int kBefore = 2;
  constexpr int kConnections = 10;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    TempHome home;
    BackendProcess backend("{}");
    HttpServer server(home, backend.endpoint(), 0);
    ASSERT_TRUE(server.running()) << server.stderr_text();
    std::vector<Connection> connections;
    std::vector<std::string> sessions;
    for (int i = 0; i < kConnections; ++i) {
      connections.emplace_back(server.port());
      raw_http::Answer opened = post(connections.back(), kInitialize);
      ASSERT_EQ(opened.status, 200) << opened.body;
      sessions.push_back(opened.header("mcp-session-id").value_or(""));
    }
    auto send_list = [&](int i) {
      return connections[i].send(raw_http::request_text("POST", "/mcp", mcp_headers(sessions[i]), kList),
                                 Clock::now() + seconds(1));
    };
    // A few just before the signal, the others one every 10 ms after it.
    for (int i = 0; i < kBefore; ++i) send_list(i);
    ::kill(server.pid(), SIGTERM);
    for (int i = kBefore; i < kConnections; ++i) {
      send_list(i);
      std::this_thread::sleep_for(milliseconds(10));
    }
    for (int i = 0; i < kConnections; ++i) {
      raw_http::Answer answer = connections[i].read_answer(Clock::now() + seconds(5));
      EXPECT_TRUE(answer.status == 200 || answer.status == 503)
          << "try " << attempt << ", request " << i + 1 << (i < kBefore ? " (before" : " (after")
          << " the signal): " << (answer.closed ? "closed unanswered" : "status " + std::to_string(answer.status));
      if (answer.status == 503) {
        EXPECT_EQ(answer.body, "Service Unavailable: the server is stopping");
      }
    }
    EXPECT_EQ(server.exit_status(), 0) << server.stderr_text();
  }
}

}  // namespace
}  // namespace mirelon_pay::e2e
