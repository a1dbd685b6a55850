// `mcp serve --http` and its session table under real use: agent hosts
// keep a client per agent connected for hours, each holding its event
// stream, and the official SDK client never opens a new session on 404.
// Such sessions must not be ended for room, neither by a crowd of them nor
// by a flood of sessions opened with a made-up token.
#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mcp_raw.h"
#include "tests/e2e/mcp_sdk_client.h"
#include "tests/e2e/program.h"
#include "tests/e2e/raw_http.h"

namespace mirelon_pay::e2e {
namespace {

using nlohmann::json;
using raw_http::Clock;
using raw_http::Connection;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The server's session table size.
constexpr int kSessionCap = 1024;

// This process holds a connection per stream: more than the usual soft
// limit on open files at the cap.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    ++count;
  }
  return count;
}

// What the server holds now.
struct Footprint {
  std::size_t rss_kib = 0;
  std::size_t threads = 0;
  std::size_t descriptors = 0;
};

Footprint footprint(pid_t pid) {
  return {process_memory(pid).value_or(ProcessMemory{}).rss_kib, thread_count(pid), open_descriptors(pid)};
}

// What `sessions` more sessions, each holding its stream, cost the server.
void report_cost(const Footprint& before, const Footprint& after, std::size_t sessions) {
  const auto grown = [](std::size_t a, std::size_t b) { return b > a ? b - a : 0; };
  std::cout << sessions << " sessions holding their streams: RSS +" << grown(before.rss_kib, after.rss_kib) / 1024
            << " MiB (" << grown(before.rss_kib, after.rss_kib) / sessions << " KiB each), threads "
            << before.threads << " -> " << after.threads << ", descriptors " << before.descriptors << " -> "
            << after.descriptors << "\n";
}

// A client as the SDK is one once connected: its session, and its event
// stream held open on a connection of its own.
struct Client {
  std::string token;
  std::string session;
  Connection stream;
  raw_http::Answer head;
};

std::optional<Client> connect_client(int port, std::string token) {
  auto session = mcp_raw::open_session(port, token, "sessions-test");
  if (!session) return std::nullopt;
  Client client{.token = std::move(token), .session = *session, .stream = Connection(port), .head = {}};
  client.head = mcp_raw::open_stream(client.stream, client.token, client.session);
  if (client.head.status != 200) return std::nullopt;
  return client;
}

// The text of a call's tool result; empty when it was not one.
std::string result_text(const raw_http::Answer& answer) {
  const json reply = mcp_raw::reply_of(answer).value_or(nullptr);
  if (answer.status != 200 || !reply.is_object()) return "";
  return reply.value(json::json_pointer("/result/content/0/text"), std::string());
}

// True while the client's stream is open: nothing but keep-alives have come.
bool stream_open(Client& client) {
  raw_http::Answer more = client.stream.read_body(client.head, Clock::now() + milliseconds(20));
  return more.timed_out;
}

// More SDK clients than the old table held (128), connected at once, each
// holding its stream: every one is still served on its second call.
TEST(McpHttpSessionsTest, HundredsOfClientsHoldingTheirStreamsAreAllServedOnTheirSecondCall) {
  constexpr int kClients = 140;
  raise_open_file_limit();
  TempHome home;
  BackendProcess backend(R"({"Balances": [{"response": {"cents": 900, "available_cents": 1500}, "repeat": 400}]})");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  // The first session builds what every later one shares.
  ASSERT_TRUE(connect_client(server.port(), "warm.up.sig"));
  const Footprint before = footprint(server.pid());

  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) {
    auto client = connect_client(server.port(), "sdk.client." + std::to_string(i));
    ASSERT_TRUE(client) << "client " << i << " not connected";
    raw_http::Answer first = mcp_raw::exchange(server.port(), "POST", mcp_raw::headers(client->token, client->session),
                                               mcp_raw::tool_call_body(2, "mirelonpay_balance"));
    ASSERT_NE(result_text(first).find("\"available_cents\":1500"), std::string::npos)
        << "client " << i << " first call: " << first.status << " " << first.body;
    clients.push_back(std::move(*client));
  }
  report_cost(before, footprint(server.pid()), kClients);

  int served = 0;
  for (int i = 0; i < kClients; ++i) {
    Client& client = clients[static_cast<std::size_t>(i)];
    raw_http::Answer second = mcp_raw::exchange(server.port(), "POST", mcp_raw::headers(client.token, client.session),
                                                mcp_raw::tool_call_body(3, "mirelonpay_balance"));
    if (result_text(second).find("\"available_cents\":1500") != std::string::npos && stream_open(client)) {
      ++served;
    } else if (i - served < 3) {  // the first few only
      ADD_FAILURE() << "client " << i << " second call: " << second.status << " " << second.body.substr(0, 200);
    }
  }
  EXPECT_EQ(served, kClients);
}

// The same with the official SDK client itself (tests/mcp_sdk/crowd.mjs),
// which holds its stream once connected and never recovers from a 404.
TEST(McpHttpSessionsTest, HundredsOfOfficialSdkClientsConnectedAtOnceAreAllServed) {
  constexpr int kClients = 140;
  TempHome home;
  BackendProcess backend(R"({"Balances": [{"response": {"cents": 900, "available_cents": 1500}, "repeat": 400}]})");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  const std::string crowd = (std::filesystem::path(MCP_SDK_DRIVER).parent_path() / "crowd.mjs").string();
  RunResult run = run_executable({NODE_EXECUTABLE, crowd, server.url(), std::to_string(kClients), "mirelonpay_balance"},
                                 home.path(), {{"NO_PROXY", "127.0.0.1,localhost,::1"}});
  ASSERT_EQ(run.status, 0) << run.err;
  const json seen = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << run.out;
  EXPECT_EQ(seen["connected"], kClients) << seen.dump();
  EXPECT_EQ(seen["served"], kClients) << seen.dump();
}

// A local process opens sessions with a made-up token (only its shape is
// checked here; the backend is the judge) and holds their streams, more
// than the table holds. Only its own sessions are ended for room, the
// oldest first: never a client whose calls the backend answered, however
// long ago it last called. A call refused Unauthenticated proves nothing.
TEST(McpHttpSessionsTest, AFloodOfSessionsWithAMadeUpTokenEndsOnlyItsOwn) {
  constexpr int kFlood = kSessionCap + 16;  // with the live client: 17 past the cap
  constexpr int kRefusedCalls = 32;
  raise_open_file_limit();
  TempHome home;
  BackendProcess backend(R"({"Balances": [{"response": {"cents": 900, "available_cents": 1500}, "repeat": 4}],
                             "GetPixLimits": [{"status": {"code": "UNAUTHENTICATED", "message": "invalid token"},
                                               "repeat": 64}]})");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();

  auto live = connect_client(server.port(), "live.client.sig");
  ASSERT_TRUE(live);
  const auto balance = [&](int id) {
    return mcp_raw::exchange(server.port(), "POST", mcp_raw::headers(live->token, live->session),
                             mcp_raw::tool_call_body(id, "mirelonpay_balance"));
  };
  ASSERT_NE(result_text(balance(2)).find("\"available_cents\":1500"), std::string::npos);
  const Footprint before = footprint(server.pid());

  std::vector<Client> flood;
  for (int i = 0; i < kFlood; ++i) {
    auto client = connect_client(server.port(), "made.up.token");
    ASSERT_TRUE(client) << "flood session " << i << " not opened";
    if (i < kRefusedCalls) {
      raw_http::Answer refused = mcp_raw::exchange(server.port(), "POST",
                                                   mcp_raw::headers(client->token, client->session),
                                                   mcp_raw::tool_call_body(2, "mirelonpay_limits"));
      ASSERT_NE(refused.body.find("Unauthenticated"), std::string::npos) << refused.status << " " << refused.body;
    }
    flood.push_back(std::move(*client));
  }
  report_cost(before, footprint(server.pid()), kSessionCap - 1);

  raw_http::Answer after = balance(3);
  EXPECT_NE(result_text(after).find("\"available_cents\":1500"), std::string::npos)
      << after.status << " " << after.body;
  EXPECT_TRUE(stream_open(*live)) << "the live client's stream has ended";
  // The flood's oldest made room, those with a refused call among them.
  const auto list_in = [&](int i) {
    const Client& client = flood[static_cast<std::size_t>(i)];
    return mcp_raw::exchange(server.port(), "POST", mcp_raw::headers(client.token, client.session),
                             R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})")
        .status;
  };
  const int ended = kFlood + 1 - kSessionCap;
  EXPECT_EQ(list_in(0), 404);
  EXPECT_EQ(list_in(ended - 1), 404);
  EXPECT_EQ(list_in(ended), 200) << "more sessions were ended than needed";
  EXPECT_EQ(list_in(kFlood - 1), 200);
  EXPECT_TRUE(server.running());
}

// An agent host restarts (the SDK opens a new session at every start) while
// a local process floods the table with sessions of a made-up token: its
// new session counts as the backend's from its start, since the token made
// a call in the earlier one, and is served on its first call however many
// flood sessions come after it. The same for the official SDK client
// (tests/mcp_sdk/drive.mjs), connected before the flood and idle through it.
TEST(McpHttpSessionsTest, ARestartedClientWhoseTokenTheBackendTookOutlastsAFlood) {
  constexpr int kFloodBefore = 8;
  constexpr int kFlood = kSessionCap + 16;
  raise_open_file_limit();
  TempHome home;
  BackendProcess backend(R"({"Balances": [{"response": {"cents": 900, "available_cents": 1500}, "repeat": 4}]})");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  const auto balance = [&](const Client& client, int id) {
    return mcp_raw::exchange(server.port(), "POST", mcp_raw::headers(client.token, client.session),
                             mcp_raw::tool_call_body(id, "mirelonpay_balance"));
  };
  {
    // Served once, then gone without a DELETE, its stream closed.
    auto earlier = connect_client(server.port(), "known.client.sig");
    ASSERT_TRUE(earlier);
    ASSERT_NE(result_text(balance(*earlier, 2)).find("\"available_cents\":1500"), std::string::npos);
  }
  // The SDK client connects, leaves a file in `flood_passed` and waits
  // until the test leaves the second one there.
  const std::filesystem::path flood_passed = home.path() / "flood-passed";
  const json steps = json::array({{{"op", "barrier"}, {"dir", flood_passed.string()}, {"count", 2}, {"timeoutMs", 120000}},
                                  {{"op", "list"}},
                                  {{"op", "call"}, {"name", "mirelonpay_balance"}}});
  auto sdk = std::async(std::launch::async, [&] {
    return run_sdk_http_session(home.path(), server.url(), {{"Authorization", "Bearer known.client.sig"}}, steps);
  });
  const auto let_sdk_go = [&] { std::ofstream(flood_passed / "test"); };
  // Whatever fails below, the SDK client is not left waiting.
  std::shared_ptr<void> at_end(nullptr, [&](void*) { let_sdk_go(); });
  const auto connected_by = Clock::now() + seconds(30);
  const auto waiting = [&] {
    std::error_code error;
    auto entries = std::filesystem::directory_iterator(flood_passed, error);
    return !error && entries != std::filesystem::directory_iterator();
  };
  while (!waiting() && Clock::now() < connected_by) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(waiting()) << "the SDK client did not connect";

  std::vector<Client> flood;
  std::optional<Client> restarted;
  for (int i = 0; i < kFlood; ++i) {
    if (i == kFloodBefore) {
      auto client = connect_client(server.port(), "known.client.sig");
      ASSERT_TRUE(client) << "the restarted client not connected";
      restarted.emplace(std::move(*client));
    }
    auto client = connect_client(server.port(), "made.up.token");
    ASSERT_TRUE(client) << "flood session " << i << " not opened";
    flood.push_back(std::move(*client));
  }

  let_sdk_go();
  SdkSession s = sdk.get();
  EXPECT_TRUE(s.step("list").contains("result")) << s.driver.out << s.driver.err;
  EXPECT_NE(s.step("call").value(json::json_pointer("/result/content/0/text"), std::string())
                .find("\"available_cents\":1500"),
            std::string::npos)
      << s.driver.out << s.driver.err;

  raw_http::Answer first = balance(*restarted, 3);
  EXPECT_NE(result_text(first).find("\"available_cents\":1500"), std::string::npos)
      << first.status << " " << first.body;
  EXPECT_TRUE(stream_open(*restarted)) << "the restarted client's stream has ended";
  // Room was made by the flood's own oldest sessions.
  const Client& oldest = flood.front();
  EXPECT_EQ(mcp_raw::exchange(server.port(), "POST", mcp_raw::headers(oldest.token, oldest.session),
                              R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})")
                .status,
            404);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace mirelon_pay::e2e
