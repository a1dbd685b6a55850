// The transport served over loopback by the HTTP-server plugin: parked
// connections resumed for their keep-alives and answers, clients that hang
// up while parked, and the stop that drains what is open, then closes the
// rest.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli/src/mcp/http.h"
#include "tests/mcp/fake_backend.h"

namespace mirelon_pay::mcp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kBalance =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mirelonpay_balance","arguments":{}}})";
constexpr const char* kPay =
    R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"mirelonpay_pay","arguments":{"key":"k","amount_cents":5,"request_id":"r"}}})";

// A raw client: the test decides when its socket closes.
class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool send(std::string_view text) { return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) > 0; }
  // What arrived within `limit`, up to the end of an answer's head.
  std::string read_head(std::chrono::milliseconds limit) {
    return read(limit, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  }
  // What arrived within `limit`, up to `text`.
  std::string read_until(std::string_view text, std::chrono::milliseconds limit) {
    return read(limit, [text](const std::string& got) { return got.find(text) != std::string::npos; });
  }
  // Everything that arrives within `limit` or until the server closes.
  std::string read_to_close(std::chrono::milliseconds limit) {
    return read(limit, [](const std::string&) { return false; });
  }
  // Shuts only the sending side, as `socat` and `nc -N` do after a request.
  void shut_sending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // What arrived within `limit`, until `enough` or the close.
  template <typename Enough>
  std::string read(std::chrono::milliseconds limit, Enough enough) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0 && !enough(got) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fd_;
};

std::string raw_request(const char* method, const std::string& session, std::string_view body = "") {
  std::string text = std::string(method) +
                     " /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer aaa.bbb.ccc\r\n"
                     "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                     "Mcp-Session-Id: " +
                     session + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return text.append(body);
}

// The head of a POST whose client waits for a word before sending its body.
std::string head_expecting_continue(const std::string& session, std::size_t body_size) {
  std::string text = raw_request("POST", session);
  text.resize(text.size() - 2);  // before the blank line
  return text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body_size)) +
         "Expect: 100-continue\r\n\r\n";
}

class HttpServeTest : public ::testing::Test {
 protected:
  explicit HttpServeTest(HttpLimits limits = {.stream_keepalive = 50ms, .call_keepalive = 50ms, .answer_wait = 20ms},
                         const char* plugin = MIRELON_PAY_MCP_HTTP_PLUGIN)
      : plugin_(plugin),
        transport_(
            [this](const std::string&) -> mirelon_pay_shared::Result<std::unique_ptr<MirelonPayServer>> {
              return std::make_unique<MirelonPayServer>(std::make_unique<fake::FakeBackend>(state_), true,
                                                        fake::OutcomeLog::sink(outcomes_));
            },
            limits) {}

  void SetUp() override {
    auto server = HttpServer::start(transport_, *parse_http_host("127.0.0.1"), 0, plugin_);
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

  // A payment whose client hangs up once its order has reached the backend
  // is cancelled, and its outcome reaches the log once. `streamed`: the
  // client waits for the answer's event stream to begin before it leaves.
  // Sends the call `body` on `caller`, its backend operation held, and waits
  // until it has reached the backend.
  void send_held(Socket& caller, const char* operation, const char* body) {
    state_->blocking.insert(operation);
    const std::size_t before = state_->call_log().size();
    ASSERT_TRUE(caller.send(raw_request("POST", session_, body)));
    ASSERT_TRUE(state_->wait_for_calls(before + 1));
  }

  void hang_up_during_a_payment(bool streamed) {
    Socket caller(server_->port());
    send_held(caller, "pay", kPay);
    if (HasFatalFailure()) return;
    if (streamed) {
      const std::string head = caller.read_head(5s);
      ASSERT_NE(head.find("text/event-stream"), std::string::npos) << head;
    }
    caller.close();
    if (streamed) {
      // Its stream's next keep-alive meets a reset, and the call is cancelled.
      ASSERT_TRUE(outcomes_->wait_for(1));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(outcomes_->answers(),
                (std::vector<std::string>{R"({"error":{"code":-32603,"message":"cancelled"},"id":5,"jsonrpc":"2.0"})"}));
      return;
    }
    // Nothing is written while a plain answer waits, so a client that closed
    // looks like one that only shut its sending side: the payment goes on,
    // and its outcome is logged once it comes.
    std::this_thread::sleep_for(200ms);
    state_->release("pay");
    ASSERT_TRUE(outcomes_->wait_for(1));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(outcomes_->answers().size(), 1u);
    EXPECT_NE(outcomes_->answers()[0].find(R"("id":5)"), std::string::npos) << outcomes_->answers()[0];
    EXPECT_EQ(outcomes_->answers()[0].find("cancelled"), std::string::npos) << outcomes_->answers()[0];
  }

  const char* plugin_;
  std::shared_ptr<fake::FakeState> state_ = std::make_shared<fake::FakeState>();
  std::shared_ptr<fake::OutcomeLog> outcomes_ = std::make_shared<fake::OutcomeLog>();
  HttpTransport transport_;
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

// A stop cut short ends its drain soon, also when the drain is under way:
// an event stream still open no longer holds it to its end.
TEST_F(HttpServeTest, ACutShortEndsADrainUnderWay) {
  Socket stream(server_->port());
  ASSERT_TRUE(stream.send(raw_request("GET", session_)));
  ASSERT_TRUE(stream.read_head(5s).starts_with("HTTP/1.1 200"));
  auto stopped = stop(60s);
  EXPECT_EQ(stopped.wait_for(500ms), std::future_status::timeout) << "the open stream did not hold the drain";
  server_->cut_short(100ms);
  EXPECT_EQ(stopped.wait_for(3s), std::future_status::ready);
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

// A request begun after the stop began is answered 503 on its open
// connection, and no new connection is taken, while the calls received
// still run to their answers.
TEST_F(HttpServeTest, AfterTheQuiesceNewRequestsAre503AndCallsReceivedAnswered) {
  state_->blocking.insert("balance");
  const std::size_t before = state_->call_log().size();
  auto call = std::async(std::launch::async,
                         [&] { return client().Post("/mcp", headers(), kBalance, "application/json"); });
  ASSERT_TRUE(state_->wait_for_calls(before + 1));
  Socket open(server_->port());
  ASSERT_TRUE(open.send(raw_request("DELETE", "none")));
  ASSERT_NE(open.read_head(5s).find("HTTP/1.1 404"), std::string::npos);

  server_->quiesce();
  EXPECT_FALSE(Socket(server_->port()).send("GET"));
  ASSERT_TRUE(open.send(raw_request("POST", session_, kBalance)));
  const std::string refused = open.read_head(5s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;

  state_->release("balance");
  auto answered = call.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  auto stopped = stop(5s);
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

// A client that waits with "Expect: 100-continue" is not told to send a
// body whose answer is known from the head: to an unknown session, and to a
// server that is stopping.
TEST_F(HttpServeTest, ExpectContinueGetsARefusalKnownFromTheHead) {
  Socket unknown(server_->port());
  ASSERT_TRUE(unknown.send(head_expecting_continue("no-such-session", std::strlen(kBalance))));
  const std::string not_found = unknown.read_head(5s);
  EXPECT_TRUE(not_found.starts_with("HTTP/1.1 404")) << not_found;

  Socket known(server_->port());
  ASSERT_TRUE(known.send(head_expecting_continue(session_, std::strlen(kBalance))));
  const std::string go_on = known.read_head(5s);
  EXPECT_TRUE(go_on.starts_with("HTTP/1.1 100")) << go_on;

  Socket open(server_->port());
  ASSERT_TRUE(open.send(raw_request("DELETE", "none")));
  ASSERT_NE(open.read_head(5s).find("HTTP/1.1 404"), std::string::npos);
  server_->quiesce();
  ASSERT_TRUE(open.send(head_expecting_continue(session_, std::strlen(kBalance))));
  const std::string stopping = open.read_head(5s);
  EXPECT_TRUE(stopping.starts_with("HTTP/1.1 503")) << stopping;
}

// Every entry stays harmless once the stop has finished: a second signal
// may come at the last moment, after the wait has returned.
TEST_F(HttpServeTest, CallsAfterTheStopDoNothing) {
  auto stopped = stop(0ms);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  server_->cut_short(0ms);
  server_->quiesce();
  server_->stop(0ms);
  server_->wait();
  EXPECT_FALSE(Socket(server_->port()).send("GET"));
}

// Stops called from two threads at once: both return once it is done.
TEST_F(HttpServeTest, TwoStopsAtOnceBothReturn) {
  auto first = stop(100ms);
  auto second = stop(100ms);
  EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
}

// Timers long enough that no write of the server tells a departed client.
class HttpServeLongWaitsTest : public HttpServeTest {
 protected:
  HttpServeLongWaitsTest()
      : HttpServeTest({.max_sessions = 2, .stream_keepalive = 60s, .call_keepalive = 60s, .answer_wait = 60s}) {}
};

// A client that closes its event stream without DELETE leaves its session
// idle at once, not at the stream's next keep-alive: a new session then
// ends that one, not the least recently used session whose client still
// holds its stream.
TEST_F(HttpServeLongWaitsTest, AStreamWhoseClientHungUpEndsAtOnce) {
  const std::string kept = session_;
  session_.clear();
  auto opened = client().Post("/mcp", headers(), kInitialize, "application/json");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200);
  const std::string left = opened->get_header_value("Mcp-Session-Id");

  Socket kept_stream(server_->port());
  ASSERT_TRUE(kept_stream.send(raw_request("GET", kept)));
  ASSERT_NE(kept_stream.read_head(5s).find("HTTP/1.1 200"), std::string::npos);
  // Opened last, so the most recently used of the two.
  Socket left_stream(server_->port());
  ASSERT_TRUE(left_stream.send(raw_request("GET", left)));
  ASSERT_NE(left_stream.read_head(5s).find("HTTP/1.1 200"), std::string::npos);
  left_stream.close();
  std::this_thread::sleep_for(1s);

  auto third = client().Post("/mcp", headers(), kInitialize, "application/json");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  auto status_of = [&](const std::string& id) {
    session_ = id;
    auto answer = client().Post("/mcp", headers(), R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
                                "application/json");
    return answer ? answer->status : 0;
  };
  EXPECT_EQ(status_of(left), 404) << "the session whose client left was kept";
  EXPECT_EQ(status_of(kept), 200) << "a session whose client holds its stream was ended instead";
}

// A client that shuts its sending side right after its request still gets
// an answer that is ready: a ping, the tool list, a call that ends soon.
TEST_F(HttpServeLongWaitsTest, AHalfClosedClientGetsAReadyAnswer) {
  struct Case {
    const char* name;
    std::string body;
    const char* id;
  };
  const Case cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"("id":7)"},
      {"tools/list", R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})", R"("id":8)"},
      {"a call", kBalance, R"("id":2)"},
  };
  for (const Case& c : cases) {
    int answered = 0;
    constexpr int kTries = 20;
    for (int i = 0; i < kTries; ++i) {
      Socket client(server_->port());
      ASSERT_TRUE(client.send(raw_request("POST", session_, c.body)));
      client.shut_sending();
      const std::string got = client.read_to_close(5s);
      if (got.starts_with("HTTP/1.1 200") && got.find(c.id) != std::string::npos) ++answered;
    }
    EXPECT_EQ(answered, kTries) << c.name;
  }
}

// A call whose client shut only its sending side (it still reads) is not
// cancelled, however long it runs: its answer is written.
TEST_F(HttpServeLongWaitsTest, ACallOfAHalfClosedClientIsAnswered) {
  Socket caller(server_->port());
  send_held(caller, "balance", kBalance);
  if (HasFatalFailure()) return;
  caller.shut_sending();
  std::this_thread::sleep_for(1s);
  state_->release("balance");
  const std::string got = caller.read_to_close(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find(R"("id":2)"), std::string::npos) << got;
  std::lock_guard lock(state_->mutex);
  EXPECT_TRUE(state_->cancelled.empty());
}

// A call waiting for its answer whose client hangs up is cancelled at once:
// the keep-alive its event stream writes meets the closed connection's reset.
TEST_F(HttpServeTest, ACallWhoseClientHungUpIsCancelledAtOnce) {
  Socket caller(server_->port());
  send_held(caller, "balance", kBalance);
  if (HasFatalFailure()) return;
  caller.close();
  auto cancelled = [&] {
    std::lock_guard lock(state_->mutex);
    return std::find(state_->cancelled.begin(), state_->cancelled.end(), "balance") != state_->cancelled.end();
  };
  for (int i = 0; i < 200 && !cancelled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled());
}

TEST_F(HttpServeLongWaitsTest, APaymentWhoseClientHungUpWhileItsAnswerWaitedIsLogged) {
  hang_up_during_a_payment(false);
}

TEST_F(HttpServeTest, APaymentWhoseClientHungUpOnItsStreamIsLogged) { hang_up_during_a_payment(true); }

// The plugin with its test hooks: the test holds a race open.
class HttpServeHookedTest : public HttpServeTest {
 protected:
  HttpServeHookedTest()
      : HttpServeTest({.stream_keepalive = 50ms, .call_keepalive = 50ms, .answer_wait = 20ms},
                      MIRELON_PAY_MCP_HTTP_HOOKED_PLUGIN) {}

  using Hook = void (*)();
  using SetHook = void (*)(Hook);
  // Sets a hook of the plugin's (`mirelon_http_test_set_<name>`); null
  // when the plugin has none.
  SetHook hook_setter(const char* name) {
    void* plugin = ::dlopen(plugin_, RTLD_NOW | RTLD_NOLOAD);
    if (plugin == nullptr) return nullptr;
    auto set = reinterpret_cast<SetHook>(::dlsym(plugin, (std::string("mirelon_http_test_set_") + name).c_str()));
    ::dlclose(plugin);
    return set;
  }
  // The hook the plugin runs between a parked exchange's timer entry and
  // its suspension.
  SetHook parking_hook() { return hook_setter("parking"); }
  // The hook the plugin runs on its accepter before it takes connections.
  SetHook accepting_hook() { return hook_setter("accepting"); }
  // The hook the plugin runs on its accepter each time its poll returns.
  SetHook accepter_woke_hook() { return hook_setter("accepter_woke"); }
  void TearDown() override {
    if (auto set = parking_hook()) set(nullptr);
    if (auto set = accepting_hook()) set(nullptr);
    if (auto set = accepter_woke_hook()) set(nullptr);
  }
};

// The listening socket of this process at `port`, or -1.
int listener_at(int port) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// A listener that fails for good (shut down behind the server's back: no
// longer listening, it reports a hang-up to every poll) does not make the
// accepter spin: it looks again every few milliseconds.
TEST_F(HttpServeHookedTest, AFailedListenerDoesNotMakeTheAccepterSpin) {
  auto hook = accepter_woke_hook();
  ASSERT_NE(hook, nullptr);
  static std::atomic<long> rounds = 0;
  hook([] { ++rounds; });
  const int listener = listener_at(server_->port());
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  std::this_thread::sleep_for(100ms);
  rounds = 0;
  std::this_thread::sleep_for(1s);
  // A spin makes hundreds of thousands of rounds a second; a look every
  // 10 ms, about a hundred.
  EXPECT_LT(rounds.load(), 1000);
}

// Clients still in the accept queue when the stop begins are reset at once,
// and new ones refused, rather than left to their own time-outs.
TEST_F(HttpServeHookedTest, TheQuiesceResetsTheAcceptQueue) {
  auto hook = accepting_hook();
  ASSERT_NE(hook, nullptr);
  static std::atomic<bool> entered = false;
  static std::atomic<bool> released = false;
  entered = false;
  released = false;
  // Holds the accepter (5 s at most) while clients queue.
  hook([] {
    entered = true;
    for (int i = 0; i < 5000 && !released; ++i) std::this_thread::sleep_for(1ms);
  });
  Socket first(server_->port());
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  Socket second(server_->port());
  ASSERT_TRUE(first.send(raw_request("DELETE", "none")));
  ASSERT_TRUE(second.send(raw_request("DELETE", "none")));

  const auto quiesced = std::chrono::steady_clock::now();
  server_->quiesce();
  EXPECT_EQ(first.read_to_close(5s), "");
  EXPECT_EQ(second.read_to_close(5s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - quiesced, 3s) << "the queued clients were not told at once";
  released = true;
  EXPECT_FALSE(Socket(server_->port()).send("GET"));
}

// A timer that comes due while its exchange is on its way to being parked
// still resumes it: a call that is still running switches to its event
// stream at its time, and its stream writes its keep-alives, rather than its
// connection staying parked for ever. The parking held is the first: that of
// the call's answer when the request parks within its 20 ms, else (a slow
// machine) that of the stream's first keep-alive; either timer comes due
// while it is held, and either connection must go on to a keep-alive.
TEST_F(HttpServeHookedTest, ATimerDueWhileParkingStillResumes) {
  auto hook = parking_hook();
  ASSERT_NE(hook, nullptr);
  // Well past both timers (20 ms, 50 ms).
  static std::atomic<bool> held = false;
  held = false;
  hook([] {
    if (!held.exchange(true)) std::this_thread::sleep_for(300ms);
  });
  state_->blocking.insert("balance");
  std::shared_ptr<void> release_at_end(nullptr, [this](void*) { state_->release("balance"); });
  Socket caller(server_->port());
  ASSERT_TRUE(caller.send(raw_request("POST", session_, kBalance)));
  const std::string got = caller.read_until(": keep-alive", 10s);
  EXPECT_TRUE(held);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find(": keep-alive"), std::string::npos) << got;
}

}  // namespace
}  // namespace mirelon_pay::mcp
