// The transport served over loopback by the HTTP-server plugin: parked
// connections resumed for their keep-alives and answers, and the stop that
// drains what is open, then closes the rest.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "cli/src/mcp/http.h"
#include "tests/mcp/fake_backend.h"

namespace mirelon_pay::mcp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kBalance =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mirelonpay_balance","arguments":{}}})";

class HttpServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HttpServer::start(transport_, "127.0.0.1", 0, MIRELON_PAY_MCP_HTTP_PLUGIN);
    ASSERT_TRUE(server) << server.error().report();
    server_ = std::move(*server);
    httplib::Client client = this->client();
    auto opened = client.Post("/mcp", headers(), kInitialize, "application/json");
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 200) << opened->body;
    session_ = opened->get_header_value("Mcp-Session-Id");
  }

  httplib::Client client() const {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(10s);
    client.set_connection_timeout(2s);
    return client;
  }

  httplib::Headers headers(const char* accept = "application/json, text/event-stream") const {
    httplib::Headers h{{"Authorization", "Bearer aaa.bbb.ccc"}, {"Accept", accept}};
    if (!session_.empty()) h.emplace("Mcp-Session-Id", session_);
    return h;
  }

  // Stops with `drain` on a thread of its own, and waits for the server.
  std::future<void> stop(std::chrono::milliseconds drain) {
    return std::async(std::launch::async, [this, drain] {
      std::thread waiter([this] { server_->wait(); });
      server_->stop(drain);
      waiter.join();
    });
  }

  std::shared_ptr<fake::FakeState> state_ = std::make_shared<fake::FakeState>();
  HttpTransport transport_{
      [this](const std::string&) -> mirelon_pay_shared::Result<std::unique_ptr<MirelonPayServer>> {
        return std::make_unique<MirelonPayServer>(std::make_unique<fake::FakeBackend>(state_), true);
      },
      {.stream_keepalive = 50ms, .call_keepalive = 50ms, .answer_wait = 20ms}};
  std::unique_ptr<HttpServer> server_;
  std::string session_;
};

// A session's event stream holds no thread between its keep-alives; one
// still open when the drain ends is closed by the server.
TEST_F(HttpServeTest, AnOpenStreamGetsItsKeepAlivesUntilTheDrainEnds) {
  std::atomic<int> keepalives = 0;
  std::atomic<bool> ended = false;
  std::thread reader([&] {
    httplib::Client c = client();
    c.Get("/mcp", headers("text/event-stream"), [&](const char* data, std::size_t size) {
      if (std::string_view(data, size).find(": keep-alive") != std::string_view::npos) ++keepalives;
      return true;
    });
    ended = true;
  });
  for (int i = 0; i < 500 && keepalives < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(keepalives, 3);

  auto stopped = stop(100ms);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  reader.join();
  EXPECT_TRUE(ended);
  // No new connection is taken any more.
  EXPECT_FALSE(client().Get("/mcp", headers("text/event-stream")));
}

// A call still running when the stop comes is served to its end.
TEST_F(HttpServeTest, AStopWaitsForTheAnswersInProgress) {
  state_->blocking.insert("balance");
  const std::size_t before = state_->call_log().size();
  auto call = std::async(std::launch::async,
                         [&] { return client().Post("/mcp", headers(), kBalance, "application/json"); });
  ASSERT_TRUE(state_->wait_for_calls(before + 1));
  auto stopped = stop(10s);
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  state_->release("balance");
  auto answered = call.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_NE(answered->body.find(R"("id":2)"), std::string::npos) << answered->body;
  // Nothing is left open: the stop ends well before its drain time.
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace mirelon_pay::mcp
