// The streamable HTTP transport driven in process: the answers per request,
// the bearer rules, and what reaches the backend of each session.
#include "cli/src/mcp/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/mcp/fake_backend.h"

namespace mirelon_pay::mcp {
namespace {

using fake::FakeBackend;
using fake::FakeState;
using fake::OutcomeLog;

constexpr const char* kToken = "aaa.bbb.ccc";
constexpr const char* kAccept = "application/json, text/event-stream";
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

std::string call(int id, const std::string& tool, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

const std::string kPay = R"({"key":"k","amount_cents":5,"request_id":"r1"})";

// Holds the first thread that runs its hook there until `release`.
class HoldOnce {
 public:
  std::function<void()> hook() {
    return [this] {
      if (!armed_.exchange(false)) return;
      reached_.set_value();
      go_.wait();
    };
  }
  // Until a thread is held.
  void wait_until_held() { reached_.get_future().wait(); }
  void release() { go_on_.set_value(); }

 private:
  std::promise<void> reached_;
  std::promise<void> go_on_;
  std::shared_future<void> go_ = go_on_.get_future().share();
  std::atomic<bool> armed_ = true;
};

class HttpTransportTest : public ::testing::Test {
 protected:
  explicit HttpTransportTest(HttpLimits limits = {.call_keepalive = std::chrono::milliseconds(20),
                                                 .answer_wait = std::chrono::milliseconds(20)})
      : transport_(
            [this](const std::string& token) -> mirelon_pay_shared::Result<std::unique_ptr<MirelonPayServer>> {
              if (fail_factory_) return mirelon_pay_shared::fail("no backend today");
              tokens_.push_back(token);
              return std::make_unique<MirelonPayServer>(std::make_unique<FakeBackend>(state_, token), true,
                                                        OutcomeLog::sink(outcomes_));
            },
            limits,
            [this] {
              if (on_clock_) on_clock_();
              return now_;
            },
            [this] {
              if (on_post_found_) on_post_found_();
            }) {}

  HttpResponse send(const std::string& method, const std::string& body, Headers headers) {
    return transport_.answer({.method = method, .path = "/mcp", .headers = std::move(headers), .body = body});
  }

  // A POST as the SDK sends it, with the token and, when given, the session.
  HttpResponse post(const std::string& body, const std::string& session = "", const std::string& token = kToken) {
    Headers headers{{"Authorization", "Bearer " + token}, {"Accept", kAccept}, {"Content-Type", "application/json"}};
    if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
    return send("POST", body, std::move(headers));
  }

  // Opens a session with `token` and completes the handshake.
  std::string open(const std::string& token = kToken) {
    HttpResponse opened = post(kInitialize, "", token);
    EXPECT_EQ(opened.status, 200) << opened.body;
    auto id = find_header(opened.headers, "Mcp-Session-Id");
    if (!id) return "";
    std::string session(*id);
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session, token).status, 202);
    return session;
  }

  // Posts a balance (id 2) that the backend holds until released, from a
  // thread of its own: with the backend free it runs on the posting thread.
  // Returns once the backend has it.
  std::future<HttpResponse> held_balance(const std::string& session) {
    state_->blocking.insert("balance");
    const std::size_t before = state_->call_log().size();
    auto balance = std::async(std::launch::async, [this, session] { return post(call(2, "mirelonpay_balance"), session); });
    EXPECT_TRUE(state_->wait_for_calls(before + 1));
    return balance;
  }

  // A POST as `post` sends it, begun as the event-driven server begins it:
  // a call that runs apart comes back as a deferred answer.
  HttpResponse begin_post(const std::string& body, const std::string& session) {
    return transport_.begin({.method = "POST",
                             .path = "/mcp",
                             .headers = {{"Authorization", std::string("Bearer ") + kToken},
                                         {"Accept", kAccept},
                                         {"Content-Type", "application/json"},
                                         {"Mcp-Session-Id", session}},
                             .body = body});
  }

  // Polls a deferred answer until it is decided (for at most 10 s).
  static void settle(HttpResponse& response) {
    for (int poll = 0; poll < 2000 && response.deferred; ++poll) {
      Clock::time_point poll_by{};
      if (auto decided = response.deferred->poll(Clock::now(), [] {}, poll_by)) {
        response = std::move(*decided);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  // The session's GET event stream, opened.
  HttpResponse stream_of(const std::string& session) {
    return send("GET", "", {{"Authorization", std::string("Bearer ") + kToken},
                            {"Accept", "text/event-stream"},
                            {"Mcp-Session-Id", session}});
  }

  HttpResponse list_tools(const std::string& session) {
    return post(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})", session);
  }

  // The text a streamed answer carries until its end.
  static std::string drain(const HttpResponse& response) {
    if (!response.stream) return response.body;
    std::string text;
    while (auto piece = response.stream->next()) text += *piece;
    return text;
  }

  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  // The payment answers the sessions' servers reported as never delivered.
  std::shared_ptr<OutcomeLog> outcomes_ = std::make_shared<OutcomeLog>();
  std::vector<std::string> tokens_;
  bool fail_factory_ = false;
  // The transport's clock for session idle times; turned by hand.
  Clock::time_point now_ = Clock::now();
  // Runs at each reading of that clock: a POST reads it as it looks up its
  // session, after the stop's gate and before its call is handed out.
  std::function<void()> on_clock_;
  // Runs when a POST has found its session, before it hands it its message.
  std::function<void()> on_post_found_;
  HttpTransport transport_;
};

TEST(BearerToken, FormsOfTheAuthorizationHeader) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"Bearer a.b.c", "a.b.c"},
      {"bearer a.b.c", "a.b.c"},
      {"BeArEr a.b.c", "a.b.c"},
      {"Bearer    a.b.c   ", "a.b.c"},
      {"Bearer ..", ".."},
      {"Bearer\ta.b.c", std::nullopt},
      {"Basic a.b.c", std::nullopt},
      {"Bearer a.b", std::nullopt},
      {"Bearer a.b.c.d", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer a.b.\xc3\xa9", std::nullopt},
      {"Bearer a.b.\x7f", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bearer_token({{"Authorization", c.value}}), c.token) << c.value;
  }
  EXPECT_EQ(bearer_token({}), std::nullopt);
  // Only the first header counts.
  EXPECT_EQ(bearer_token({{"authorization", "Basic x"}, {"Authorization", "Bearer a.b.c"}}), std::nullopt);
  EXPECT_EQ(bearer_token({{"AUTHORIZATION", "Bearer a.b.c"}, {"Authorization", "Basic x"}}), "a.b.c");
}

TEST_F(HttpTransportTest, AnswersToBadRequests) {
  const std::string session = open();
  const Headers auth{{"Authorization", "Bearer x.y.z"}};
  auto with = [&](Headers extra) {
    Headers all = auth;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const Headers json_post = with({{"Accept", kAccept}, {"Content-Type", "application/json"}});
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    Headers headers;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string tools_list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  const std::vector<Case> cases = {
      {"no token", "POST", "/mcp", {{"Accept", kAccept}}, kInitialize, 401, ""},
      {"no token, other path", "GET", "/other", {}, "", 401, ""},
      {"no token, other method", "PUT", "/mcp", {}, "", 401, ""},
      {"other path", "GET", "/other", auth, "", 404, ""},
      {"other method", "PUT", "/mcp", auth, "", 405, "Method Not Allowed"},
      {"accept json only", "POST", "/mcp", with({{"Accept", "application/json"}, {"Content-Type", "application/json"}}),
       kInitialize, 406, "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"form body", "POST", "/mcp", with({{"Accept", kAccept}, {"Content-Type", "text/plain"}}), kInitialize, 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"not json", "POST", "/mcp", json_post, "{", 415, "fail to deserialize request body Parse error"},
      {"json array", "POST", "/mcp", json_post, "[" + std::string(kInitialize) + "]", 415,
       "fail to deserialize request body "},
      {"no session, not initialize", "POST", "/mcp", json_post, tools_list, 422,
       "Unexpected message, expect initialize request"},
      {"unknown session", "POST", "/mcp", with({{"Accept", kAccept}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", "nope"}}),
       tools_list, 404, "Not Found: Session not found"},
      {"get, no event stream", "GET", "/mcp", with({{"Accept", "application/json"}}), "", 406,
       "Not Acceptable: Client must accept text/event-stream"},
      {"get, no session", "GET", "/mcp", with({{"Accept", "text/event-stream"}}), "", 400,
       "Bad Request: Session ID is required"},
      {"delete, no session", "DELETE", "/mcp", auth, "", 400, "Bad Request: Session ID is required"},
      {"delete, unknown session", "DELETE", "/mcp", with({{"Mcp-Session-Id", "nope"}}), "", 404,
       "Not Found: Session not found"},
  };
  for (const Case& c : cases) {
    HttpResponse r = transport_.answer({.method = c.method, .path = c.path, .headers = c.headers, .body = c.body});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.body.starts_with(c.answer)) << c.name << ": " << r.body;
    if (c.answer.empty()) {
      EXPECT_EQ(r.body, "") << c.name;
    }
    if (c.status == 405) {
      EXPECT_EQ(find_header(r.headers, "Allow"), "GET, POST, DELETE");
    }
  }

  // The session's own token, with protocol versions.
  auto versioned = [&](const std::string& version) {
    return send("POST", tools_list,
                {{"Authorization", std::string("Bearer ") + kToken}, {"Accept", kAccept},
                 {"Content-Type", "application/json"}, {"Mcp-Session-Id", session},
                 {"MCP-Protocol-Version", version}});
  };
  EXPECT_EQ(versioned("2025-06-18").status, 200);
  EXPECT_EQ(versioned("2024-11-05").status, 200);
  HttpResponse unsupported = versioned("2099-01-01");
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_EQ(unsupported.body, "Bad Request: Unsupported MCP-Protocol-Version: 2099-01-01");
  HttpResponse undecodable = versioned("\xff\xfe");
  EXPECT_EQ(undecodable.status, 400);
  EXPECT_EQ(undecodable.body, "Bad Request: Invalid MCP-Protocol-Version header encoding");

  // Nothing of that reached a backend or opened a session.
  EXPECT_EQ(transport_.session_count(), 1u);
  EXPECT_EQ(state_->call_log(), std::vector<std::string>{"client_name:t"});
}

TEST_F(HttpTransportTest, ASessionActsOnlyWithTheTokenThatOpenedIt) {
  const std::string first = open("one.one.one");
  const std::string second = open("two.two.two");
  EXPECT_EQ(tokens_, (std::vector<std::string>{"one.one.one", "two.two.two"}));

  // Another valid-looking token, even one that opened another session.
  EXPECT_EQ(post(call(2, "mirelonpay_balance"), first, "two.two.two").status, 401);
  EXPECT_EQ(post(call(2, "mirelonpay_balance"), first, "x.y.z").status, 401);
  EXPECT_EQ(send("DELETE", "", {{"Authorization", "Bearer two.two.two"}, {"Mcp-Session-Id", first}}).status, 401);
  EXPECT_EQ(send("GET", "", {{"Authorization", "Bearer x.y.z"}, {"Accept", "text/event-stream"},
                             {"Mcp-Session-Id", first}})
                .status,
            401);
  EXPECT_EQ(state_->call_log(), (std::vector<std::string>{"client_name:t", "client_name:t"}));
  EXPECT_EQ(transport_.session_count(), 2u);

  // The same token in another spelling of the header reaches the session.
  HttpResponse own = send("POST", call(3, "mirelonpay_balance"),
                          {{"authorization", "BEARER   one.one.one "}, {"Accept", kAccept},
                           {"Content-Type", "application/json"}, {"Mcp-Session-Id", first}});
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(drain(own).find(R"("id":3)"), std::string::npos);
  EXPECT_EQ(state_->call_log().back(), "balance");
}

TEST_F(HttpTransportTest, DeletedSessionIsGoneAndItsQueuedPaymentNeverRuns) {
  const std::string session = open();
  auto balance = held_balance(session);
  HttpResponse pay = post(call(3, "mirelonpay_pay", kPay), session);
  ASSERT_TRUE(pay.stream);

  HttpResponse deleted = send("DELETE", "", {{"Authorization", std::string("Bearer ") + kToken},
                                             {"Mcp-Session-Id", session}});
  EXPECT_EQ(deleted.status, 200);
  // The payment left the queue, and its client, still there, learns it was
  // never ordered.
  EXPECT_EQ(drain(pay),
            "event: message\ndata: "
            R"({"error":{"code":-32603,"message":"payment cancelled before the transfer was requested; nothing was sent"},"id":3,"jsonrpc":"2.0"})"
            "\n\n");
  // Its outcome is logged all the same.
  EXPECT_EQ(outcomes_->answers(),
            (std::vector<std::string>{
                R"({"error":{"code":-32603,"message":"payment cancelled before the transfer was requested; nothing was sent"},"id":3,"jsonrpc":"2.0"})"}));
  state_->release("balance");
  // The balance ended cancelled: no answer either.
  HttpResponse cancelled = balance.get();
  EXPECT_EQ(cancelled.status, 202);
  EXPECT_EQ(cancelled.body, "");
  EXPECT_TRUE(state_->pays.empty());

  HttpResponse after = post(call(4, "mirelonpay_balance"), session);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, "Not Found: Session not found");
  EXPECT_EQ(transport_.session_count(), 0u);
}

TEST_F(HttpTransportTest, APaymentWhoseClientWentAwayLeavesTheQueue) {
  const std::string session = open();
  auto balance = held_balance(session);
  HttpResponse pay = post(call(3, "mirelonpay_pay", kPay), session);
  ASSERT_TRUE(pay.stream);
  EXPECT_EQ(pay.stream->next(), ": keep-alive\n\n");  // still queued
  pay.stream->close(true);

  state_->release("balance");
  HttpResponse answered = balance.get();
  EXPECT_EQ(answered.content_type, "application/json");
  EXPECT_TRUE(answered.body.starts_with(R"({"id":2)")) << answered.body;
  // The next call runs right after the balance: the payment is not ahead.
  std::string later = drain(post(call(4, "mirelonpay_limits"), session));
  EXPECT_NE(later.find(R"("id":4)"), std::string::npos);
  EXPECT_TRUE(state_->pays.empty());
  EXPECT_EQ(state_->call_log().back(), "limits");
}

// A call that waits for nothing but its backend answer is answered as JSON
// however long the backend takes; one that must wait for its turn (another
// call of its session holds the backend) runs apart and is answered as an
// event stream, which can notice its client leave.
TEST_F(HttpTransportTest, OnlyACallThatMustWaitForItsTurnIsStreamed) {
  const std::string session = open();
  auto first = held_balance(session);
  // Well past the time a call may take to be answered as JSON.
  std::this_thread::sleep_for(transport_.limits().answer_wait * 3);
  HttpResponse second = post(call(3, "mirelonpay_limits"), session);
  ASSERT_TRUE(second.stream);
  EXPECT_EQ(second.content_type, "text/event-stream");
  // A request that needs no backend is answered at once all the same.
  HttpResponse listed = post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", session);
  EXPECT_EQ(listed.content_type, "application/json");

  state_->release("balance");
  HttpResponse answered = first.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.content_type, "application/json");
  EXPECT_TRUE(answered.body.starts_with(R"({"id":2)")) << answered.body;
  EXPECT_NE(drain(second).find("event: message\ndata: {\"id\":3"), std::string::npos);
  EXPECT_EQ(state_->call_log(), (std::vector<std::string>{"client_name:t", "balance", "limits"}));
}

TEST_F(HttpTransportTest, ANewEventStreamReplacesTheOld) {
  const std::string session = open();
  Headers get{{"Authorization", std::string("Bearer ") + kToken},
              {"Accept", "text/event-stream"},
              {"Mcp-Session-Id", session}};
  HttpResponse first = send("GET", "", get);
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(first.stream);
  EXPECT_TRUE(first.stream->next());  // opened
  HttpResponse second = send("GET", "", get);
  ASSERT_TRUE(second.stream);
  EXPECT_EQ(first.stream->next(), std::nullopt);
  EXPECT_TRUE(second.stream->next());

  EXPECT_EQ(send("DELETE", "", get).status, 200);
  EXPECT_EQ(second.stream->next(), std::nullopt);
}

TEST_F(HttpTransportTest, AFailingFactoryOpensNoSession) {
  fail_factory_ = true;
  HttpResponse r = post(kInitialize);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Encounter an error when get service: no backend today");
  EXPECT_EQ(transport_.session_count(), 0u);
}

class HttpSessionCapTest : public HttpTransportTest {
 protected:
  explicit HttpSessionCapTest(std::size_t max_sessions = 2)
      : HttpTransportTest({.max_sessions = max_sessions,
                           .call_keepalive = std::chrono::milliseconds(20),
                           .answer_wait = std::chrono::milliseconds(20),
                           .idle_session_expiry = std::chrono::minutes(30)}) {}
};

// Clients that go away without DELETE must not fill the table for good.
TEST_F(HttpSessionCapTest, ANewSessionEndsTheLeastRecentlyUsedIdleOne) {
  const std::string first = open();
  now_ += std::chrono::seconds(1);
  const std::string second = open();
  now_ += std::chrono::seconds(1);
  // The first is used again: the second is now the one unused longest.
  EXPECT_EQ(list_tools(first).status, 200);
  now_ += std::chrono::seconds(1);
  const std::string third = open();
  ASSERT_FALSE(third.empty());
  HttpResponse ended = list_tools(second);
  EXPECT_EQ(ended.status, 404);
  EXPECT_EQ(ended.body, "Not Found: Session not found");
  EXPECT_EQ(list_tools(first).status, 200);
  EXPECT_EQ(list_tools(third).status, 200);
  EXPECT_EQ(transport_.session_count(), 2u);
}

// A session with a call in progress is never ended for room, and only a
// table where every session has one refuses. A session that only holds its
// event stream (its client frozen, reading nothing) makes room when no
// session is idle: its stream ends and its id answers 404, as after DELETE.
TEST_F(HttpSessionCapTest, OnlySessionsWithCallsInProgressRefuseANewOne) {
  const std::string streaming = open();
  HttpResponse stream = stream_of(streaming);
  ASSERT_TRUE(stream.stream);
  EXPECT_TRUE(stream.stream->next());  // opened, and never read again
  const std::string calling = open();
  auto balance = held_balance(calling);
  // Whatever fails below, the held call ends before its future is waited for.
  std::shared_ptr<void> release_at_end(nullptr, [this](void*) { state_->release("balance"); });
  now_ += std::chrono::hours(1);  // long past the idle expiry, yet busy

  const std::string third = open();
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(stream.stream->next(), std::nullopt);  // its stream has ended
  EXPECT_EQ(list_tools(streaming).status, 404);

  // Now every session has a call in progress.
  auto other_balance = held_balance(third);
  HttpResponse refused = post(kInitialize);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            "Service Unavailable: too many open MCP sessions (2); end one with DELETE or try again later");
  EXPECT_EQ(transport_.session_count(), 2u);

  // Neither call was cut. Their calls over, both are idle; the one an hour
  // unused has ended.
  state_->release("balance");
  EXPECT_EQ(balance.get().status, 200);
  EXPECT_EQ(other_balance.get().status, 200);
  EXPECT_EQ(list_tools(calling).status, 404);
  // A DELETE makes room as well.
  EXPECT_EQ(post(kInitialize).status, 200);
  EXPECT_EQ(send("DELETE", "", {{"Authorization", std::string("Bearer ") + kToken}, {"Mcp-Session-Id", third}}).status,
            200);
  EXPECT_EQ(transport_.session_count(), 1u);
}

// An idle session makes room before one holding its stream, however much
// more recently used.
TEST_F(HttpSessionCapTest, AnIdleSessionGoesBeforeOneHoldingItsStream) {
  const std::string streaming = open();
  HttpResponse stream = stream_of(streaming);
  ASSERT_TRUE(stream.stream);
  now_ += std::chrono::seconds(1);
  const std::string idle = open();
  now_ += std::chrono::seconds(1);
  const std::string third = open();
  EXPECT_EQ(list_tools(idle).status, 404);
  EXPECT_EQ(list_tools(streaming).status, 200);
  EXPECT_EQ(list_tools(third).status, 200);
}

TEST_F(HttpSessionCapTest, IdleSessionsEndAfterTheExpiry) {
  const std::string idle = open();
  const std::string streaming = open();
  HttpResponse stream = stream_of(streaming);
  ASSERT_TRUE(stream.stream);
  now_ += std::chrono::minutes(29);
  EXPECT_EQ(list_tools(idle).status, 200);  // used: its idle time starts again
  now_ += std::chrono::minutes(29);
  EXPECT_EQ(list_tools(idle).status, 200);
  now_ += std::chrono::minutes(30);
  EXPECT_EQ(list_tools(idle).status, 404);
  // Its stream keeps the other one alive however long it stays open.
  EXPECT_EQ(list_tools(streaming).status, 200);
  EXPECT_EQ(transport_.session_count(), 1u);
}

// Anyone on the machine can open sessions with a made-up token (only its
// shape is checked here): a flood of them, holding their streams, pushes
// out only each other, never a session whose token the backend has taken,
// however long unused. Among those, too, an idle one goes first.
TEST_F(HttpSessionCapTest, SessionsWithAMadeUpTokenNeverEndOnesTheBackendTook) {
  // Cap 2: a live session and one place for the flood.
  const std::string live = open("live.live.live");
  EXPECT_EQ(post(call(2, "mirelonpay_balance"), live, "live.live.live").status, 200);
  state_->refused_tokens.insert("made.up.token");
  std::vector<HttpResponse> streams;
  std::string previous;
  for (int i = 0; i < 10; ++i) {
    now_ += std::chrono::seconds(1);
    const std::string flood = open("made.up.token");
    ASSERT_FALSE(flood.empty()) << i;
    // Its calls reach the backend and are refused: that proves nothing.
    HttpResponse refused = post(call(3, "mirelonpay_balance"), flood, "made.up.token");
    EXPECT_NE(refused.body.find("Unauthenticated"), std::string::npos) << refused.body;
    streams.push_back(send("GET", "", {{"Authorization", "Bearer made.up.token"},
                                       {"Accept", "text/event-stream"},
                                       {"Mcp-Session-Id", flood}}));
    ASSERT_TRUE(streams.back().stream) << i;
    if (!previous.empty()) {
      EXPECT_EQ(post(call(4, "mirelonpay_limits"), previous, "made.up.token").status, 404) << i;
    }
    previous = flood;
  }
  EXPECT_EQ(post(call(5, "mirelonpay_balance"), live, "live.live.live").status, 200);

  // Among sessions the backend took, the idle one goes before one holding
  // its stream, however more recently used.
  now_ += std::chrono::seconds(1);
  const std::string streaming = open("live.live.live");  // ends the flood's last
  EXPECT_EQ(post(call(6, "mirelonpay_balance"), streaming, "live.live.live").status, 200);
  HttpResponse stream = send("GET", "", {{"Authorization", "Bearer live.live.live"},
                                         {"Accept", "text/event-stream"},
                                         {"Mcp-Session-Id", streaming}});
  ASSERT_TRUE(stream.stream);
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(post(call(7, "mirelonpay_balance"), live, "live.live.live").status, 200);
  EXPECT_FALSE(open("live.live.live").empty());
  EXPECT_EQ(post(call(8, "mirelonpay_balance"), live, "live.live.live").status, 404);
  EXPECT_EQ(post(call(9, "mirelonpay_balance"), streaming, "live.live.live").status, 200);
}

// A table of four, for the tests of tokens the backend has taken.
class HttpTakenTokenTest : public HttpSessionCapTest {
 protected:
  HttpTakenTokenTest() : HttpSessionCapTest(4) {}

  static constexpr const char* kLive = "live.live.live";
  static constexpr const char* kMadeUp = "made.up.token";

  HttpResponse post_as(const std::string& token, const std::string& session, const std::string& body) {
    return post(body, session, token);
  }

  // Opens a session with the made-up token that holds its event stream, its
  // one call refused by the backend.
  std::string open_flood_session(std::vector<HttpResponse>& streams) {
    const std::string flood = open(kMadeUp);
    HttpResponse refused = post_as(kMadeUp, flood, call(3, "mirelonpay_balance"));
    EXPECT_NE(refused.body.find("Unauthenticated"), std::string::npos) << refused.body;
    streams.push_back(send("GET", "", {{"Authorization", std::string("Bearer ") + kMadeUp},
                                       {"Accept", "text/event-stream"},
                                       {"Mcp-Session-Id", flood}}));
    EXPECT_TRUE(streams.back().stream);
    return flood;
  }
};

// An agent host that restarts opens a new session (the official SDK client
// does at every start) with a token the backend took in an earlier one:
// it counts as taken from its start, before any call of its own, and a
// flood of sessions with a made-up token does not end it, whether the
// earlier session has ended (true) or is still open (false).
class HttpTakenTokenFloodTest : public HttpTakenTokenTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HttpTakenTokenFloodTest, ANewSessionOfATokenTheBackendTookOutlastsAFlood) {
  const bool earlier_ended = GetParam();
  state_->refused_tokens.insert(kMadeUp);
  const std::string earlier = open(kLive);
  EXPECT_EQ(post_as(kLive, earlier, call(2, "mirelonpay_balance")).status, 200);
  if (earlier_ended) {
    EXPECT_EQ(
        send("DELETE", "", {{"Authorization", std::string("Bearer ") + kLive}, {"Mcp-Session-Id", earlier}}).status,
        200);
  }
  now_ += std::chrono::seconds(1);
  const std::string restarted = open(kLive);
  ASSERT_FALSE(restarted.empty());

  // The flood fills the table and churns through the places left.
  std::vector<HttpResponse> streams;
  for (int i = 0; i < 12; ++i) {
    now_ += std::chrono::seconds(1);
    ASSERT_FALSE(open_flood_session(streams).empty()) << i;
  }
  EXPECT_EQ(transport_.session_count(), 4u);
  HttpResponse listed = post_as(kLive, restarted, R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})");
  EXPECT_EQ(listed.status, 200) << listed.body;
  HttpResponse first = post_as(kLive, restarted, call(4, "mirelonpay_balance"));
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_NE(drain(first).find("1500"), std::string::npos) << drain(first);
  if (!earlier_ended) {
    EXPECT_EQ(post_as(kLive, earlier, call(5, "mirelonpay_balance")).status, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(EarlierSessionEnded, HttpTakenTokenFloodTest, ::testing::Bool());

// A table full of sessions with a made-up token whose calls are in progress
// (a backend slow to refuse) and of sessions the backend took, idle: a
// newcomer with a made-up token never ends one the backend took, and is
// answered 503; a newcomer whose token the backend took ends an idle
// session, one with a made-up token first, as before.
TEST_F(HttpTakenTokenTest, OnlyANewcomerWithATakenTokenEndsASessionOfOne) {
  state_->refused_tokens.insert(kMadeUp);
  const std::string live = open(kLive);
  EXPECT_EQ(post_as(kLive, live, call(2, "mirelonpay_balance")).status, 200);
  now_ += std::chrono::seconds(1);
  const std::string idle_made_up = open(kMadeUp);

  // Two sessions with the made-up token, each with a call the backend holds.
  state_->blocking.insert("limits");
  std::shared_ptr<void> release_at_end(nullptr, [this](void*) { state_->release("limits"); });
  std::vector<std::future<HttpResponse>> held;
  for (int i = 0; i < 2; ++i) {
    now_ += std::chrono::seconds(1);
    const std::string busy = open(kMadeUp);
    const std::size_t before = state_->call_log().size();
    held.push_back(std::async(std::launch::async,
                              [this, busy] { return post_as(kMadeUp, busy, call(3, "mirelonpay_limits")); }));
    ASSERT_TRUE(state_->wait_for_calls(before + 1));
  }
  ASSERT_EQ(transport_.session_count(), 4u);

  // A newcomer the backend knows ends the idle made-up session, not `live`.
  now_ += std::chrono::seconds(1);
  const std::string second_live = open(kLive);
  ASSERT_FALSE(second_live.empty());
  EXPECT_EQ(post_as(kMadeUp, idle_made_up, R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})").status, 404);

  // Left: two busy sessions and two of the taken token, idle.
  for (int i = 0; i < 3; ++i) {
    HttpResponse refused = post(kInitialize, "", kMadeUp);
    EXPECT_EQ(refused.status, 503) << i;
    EXPECT_EQ(refused.body,
              "Service Unavailable: too many open MCP sessions (4); end one with DELETE or try again later");
  }
  EXPECT_EQ(post_as(kLive, live, call(4, "mirelonpay_balance")).status, 200);
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(post_as(kLive, second_live, call(5, "mirelonpay_balance")).status, 200);

  // The token's own newcomer ends the one of them used least recently.
  now_ += std::chrono::seconds(1);
  EXPECT_FALSE(open(kLive).empty());
  EXPECT_EQ(post_as(kLive, live, call(6, "mirelonpay_balance")).status, 404);
  EXPECT_EQ(post_as(kLive, second_live, call(7, "mirelonpay_balance")).status, 200);

  // The held calls were never cut: the backend's refusal reaches them.
  state_->release("limits");
  for (auto& answer : held) {
    HttpResponse refused = answer.get();
    EXPECT_EQ(refused.status, 200);
    EXPECT_NE(drain(refused).find("Unauthenticated"), std::string::npos) << drain(refused);
  }
}

// A POST that has found its session but not yet handed it its call must
// not see that session ended for room by another thread's initialize: its
// call would be silenced, and the client answered 202 with nothing, waiting
// for ever.
TEST_F(HttpSessionCapTest, APostOnItsWayKeepsItsSessionFromBeingEndedForRoom) {
  const std::string on_its_way = open();
  now_ += std::chrono::seconds(1);
  const std::string other = open();
  HoldOnce found;
  on_post_found_ = found.hook();
  auto balance = std::async(std::launch::async, [&] { return post(call(2, "mirelonpay_balance"), on_its_way); });
  found.wait_until_held();
  // The other session is used later: the one on its way is now the least
  // recently used, and idle as far as its calls go.
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(list_tools(other).status, 200);
  now_ += std::chrono::seconds(1);
  const std::string third = open();
  found.release();
  HttpResponse answered = balance.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_NE(drain(answered).find(R"("id":2)"), std::string::npos) << answered.status << " " << drain(answered);
  EXPECT_FALSE(third.empty());
  EXPECT_EQ(list_tools(other).status, 404);
  EXPECT_EQ(list_tools(on_its_way).status, 200);
}

TEST(AllowedOrigin, LoopbackPagesAndTheServedHostOnly) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"https://LOCALHOST:443", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"https://[::1]", true},
      {"http://mcp.internal:8080", true},  // the --host given
      {"HTTP://MCP.INTERNAL", true},
      {"http://evil.example", false},
      {"https://evil.example:8080", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.2", false},
      {"http://[::2]:8080", false},
      {"null", false},
      {"", false},
      {"file://", false},
      {"ws://localhost", false},
      {"localhost", false},
      {"http://", false},
      {"http://localhost:", false},
      {"http://localhost:80x", false},
      {"http://localhost/path", false},
      {"http://user@localhost", false},
      {"http://[::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_origin(c.origin, "mcp.internal"), c.allowed) << c.origin;
  }
}

TEST_F(HttpTransportTest, ForeignOriginsAndCompressedBodiesAreRefusedBeforeAnythingElse) {
  const std::string session = open();
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body;
  };
  const std::string bearer = std::string("Bearer ") + kToken;
  const std::string forbidden = "Forbidden: requests from other web origins are not allowed";
  const std::string compressed =
      "Unsupported Media Type: Content-Encoding must be identity (compressed bodies are not accepted)";
  const std::vector<Case> cases{
      {"foreign origin, no token", {{"Origin", "http://evil.example"}}, 403, forbidden},
      {"foreign origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403, forbidden},
      {"null origin", {{"Authorization", bearer}, {"Origin", "null"}}, 403, forbidden},
      {"gzip", {{"Authorization", bearer}, {"Content-Encoding", "gzip"}}, 415, compressed},
      {"identity then gzip", {{"Authorization", bearer}, {"Content-Encoding", "identity, gzip"}}, 415, compressed},
      {"second header", {{"Authorization", bearer}, {"Content-Encoding", "identity"}, {"content-encoding", "br"}}, 415,
       compressed},
      {"compressed, no token", {{"Content-Encoding", "gzip"}}, 401, ""},
      {"identity", {{"Authorization", bearer}, {"Content-Encoding", "Identity"}}, 200, ""},
      {"loopback origin", {{"Authorization", bearer}, {"Origin", "http://localhost:6274"}}, 200, ""},
      {"no origin", {{"Authorization", bearer}}, 200, ""},
  };
  for (const Case& c : cases) {
    Headers headers = c.headers;
    headers.emplace_back("Accept", kAccept);
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Mcp-Session-Id", session);
    HttpResponse r = send("POST", R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
  EXPECT_EQ(state_->call_log(), std::vector<std::string>{"client_name:t"});
}

// A connection waiting for a call's answer holds no thread: the answer is
// polled, and the poller is woken when it comes.
TEST_F(HttpTransportTest, AWaitingAnswerWakesItsPollerWhenTheCallEnds) {
  const std::string session = open();
  auto first = held_balance(session);
  HttpResponse queued = begin_post(call(3, "mirelonpay_limits"), session);
  ASSERT_TRUE(queued.deferred);
  std::atomic<int> wakes = 0;
  Clock::time_point poll_by{};
  const Clock::time_point now = Clock::now();
  EXPECT_FALSE(queued.deferred->poll(now, [&] { ++wakes; }, poll_by));
  EXPECT_GT(poll_by, now);
  EXPECT_LE(poll_by, now + transport_.limits().answer_wait);
  // Past the wait for a plain answer it becomes an event stream, which
  // waits for a keep-alive's time or a wake.
  auto streamed = queued.deferred->poll(poll_by, [&] { ++wakes; }, poll_by);
  ASSERT_TRUE(streamed);
  ASSERT_TRUE(streamed->stream);
  EXPECT_EQ(streamed->content_type, "text/event-stream");
  StreamPiece waiting = streamed->stream->poll(poll_by, [&] { ++wakes; });
  EXPECT_EQ(waiting.kind, StreamPiece::Kind::wait);
  EXPECT_EQ(waiting.poll_by, poll_by + transport_.limits().call_keepalive);
  EXPECT_EQ(streamed->stream->poll(waiting.poll_by, [&] { ++wakes; }).data, ": keep-alive\n\n");
  EXPECT_EQ(streamed->stream->poll(waiting.poll_by, [&] { ++wakes; }).kind, StreamPiece::Kind::wait);
  EXPECT_EQ(wakes, 0);

  state_->release("balance");
  EXPECT_EQ(first.get().status, 200);
  for (int i = 0; i < 1000 && wakes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(wakes, 1);
  StreamPiece answer = streamed->stream->poll(waiting.poll_by, [&] { ++wakes; });
  EXPECT_EQ(answer.kind, StreamPiece::Kind::data);
  EXPECT_TRUE(answer.data.starts_with("event: message\ndata: {\"id\":3")) << answer.data;
  EXPECT_EQ(streamed->stream->poll(waiting.poll_by, [&] { ++wakes; }).kind, StreamPiece::Kind::end);
}

// A POST let in just before a stop begins is answered: the stop waits for
// its call to be handed out before it ends the sessions, which would leave
// a call it could not see without an answer (202, nothing on the wire).
TEST_F(HttpTransportTest, APostLetInAsTheStopBeginsIsAnswered) {
  const std::string session = open();
  HoldOnce looking_up;
  on_clock_ = looking_up.hook();
  auto listed = std::async(std::launch::async,
                           [&] { return begin_post(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})", session); });
  looking_up.wait_until_held();
  auto stopped = std::async(std::launch::async, [&] { transport_.stop(std::chrono::seconds(5)); });
  // Time for a stop that does not wait to end the session meanwhile.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  looking_up.release();
  HttpResponse response = listed.get();
  settle(response);
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(drain(response).find(R"("tools":[)"), std::string::npos) << drain(response);
  stopped.get();
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Calls queued behind their session's call in progress hold no thread
// while they wait: the process's threads do not grow with them. Once the
// backend is free they run in arrival order, each answered.
TEST_F(HttpTransportTest, CallsWaitingForTheirTurnHoldNoThread) {
  const std::string session = open();
  auto first = held_balance(session);
  const std::size_t threads_before = threads_of_this_process();
  constexpr int kQueued = 40;
  std::vector<HttpResponse> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(begin_post(call(10 + i, "mirelonpay_limits"), session));
    ASSERT_TRUE(queued.back().deferred);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // for any thread started to show
  EXPECT_LT(threads_of_this_process(), threads_before + 5);

  state_->release("balance");
  EXPECT_EQ(first.get().status, 200);
  for (int i = 0; i < kQueued; ++i) {
    HttpResponse& response = queued[static_cast<std::size_t>(i)];
    settle(response);
    EXPECT_NE(drain(response).find(R"("id":)" + std::to_string(10 + i)), std::string::npos) << i;
  }
  std::vector<std::string> expected{"client_name:t", "balance"};
  expected.insert(expected.end(), kQueued, "limits");
  EXPECT_EQ(state_->call_log(), expected);
}

// A call that never reaches the backend (its arguments refused before the
// lock) does not wait for its turn behind its session's call in progress.
TEST_F(HttpTransportTest, ACallRefusedBeforeTheBackendDoesNotWaitForItsTurn) {
  const std::string session = open();
  auto first = held_balance(session);
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases{
      {call(3, "mirelonpay_nope"), "tool not found"},
      {call(4, "mirelonpay_pix_lookup"), "failed to deserialize parameters: missing field `key`"},
      {call(5, "mirelonpay_pay", R"({"key":"k","amount_cents":0,"request_id":"r"})"),
       "amount_cents must be greater than zero"},
  };
  for (const Case& c : cases) {
    HttpResponse response = begin_post(c.body, session);
    settle(response);  // the balance ahead stays held: a call waiting for its turn never settles
    ASSERT_FALSE(response.deferred) << c.body;
    std::string answer = response.stream ? response.stream->next().value_or("") : response.body;
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
  }
  state_->release("balance");
  EXPECT_EQ(first.get().status, 200);
}

// A payment's outcome reaches the log once, whatever its client does:
// leaves before the answer came or after, its event handed out (it may not
// have arrived) or never handed out at all, or reads its answer.
TEST_F(HttpTransportTest, APaymentsOutcomeIsLoggedOnceWhateverItsClientDoes) {
  enum class Leaves { while_deferred, closing_its_stream, after_its_event, before_it_was_handed_out, having_read_it };
  struct Case {
    const char* name;
    Leaves how;
  };
  const Case cases[] = {
      {"while its answer is deferred", Leaves::while_deferred},
      {"closing its stream before the answer", Leaves::closing_its_stream},
      {"closing its stream after its event", Leaves::after_its_event},
      {"with its answer decided, not handed out", Leaves::before_it_was_handed_out},
      {"having read its answer", Leaves::having_read_it},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string session = open();
    const std::size_t logged_before = outcomes_->answers().size();
    state_->blocking.insert("pay");
    const std::size_t calls_before = state_->call_log().size();
    {
      HttpResponse pay = begin_post(call(id, "mirelonpay_pay", kPay), session);
      ASSERT_TRUE(pay.deferred);
      ASSERT_TRUE(state_->wait_for_calls(calls_before + 1));
      // Polled as the plugin polls it: before its time for plain JSON (which
      // keeps it deferred), or past it (which makes it a stream).
      Clock::time_point poll_by{};
      auto woken = std::make_shared<std::promise<void>>();
      auto streamed = [&] {
        auto stream = pay.deferred->poll(Clock::now() + std::chrono::hours(1), [] {}, poll_by);
        EXPECT_TRUE(stream && stream->stream);
        return stream ? stream->stream : nullptr;
      };
      switch (c.how) {
        case Leaves::while_deferred:
          pay.deferred->abandon();
          break;
        case Leaves::closing_its_stream:
          streamed()->close(true);
          break;
        case Leaves::after_its_event:
        case Leaves::having_read_it: {
          auto stream = streamed();
          ASSERT_TRUE(stream);
          state_->release("pay");
          std::optional<std::string> piece;
          while ((piece = stream->next()) && piece->starts_with(":")) {
          }
          ASSERT_TRUE(piece && piece->starts_with("event: message")) << piece.value_or("<end>");
          if (c.how == Leaves::having_read_it) {
            EXPECT_FALSE(stream->next());
            stream->close(false);
          } else {
            stream->close(true);
          }
          break;
        }
        case Leaves::before_it_was_handed_out:
          EXPECT_FALSE(pay.deferred->poll(Clock::time_point{}, [woken] { woken->set_value(); }, poll_by));
          state_->release("pay");
          ASSERT_EQ(woken->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
          pay.deferred->abandon();
          break;
      }
      ASSERT_TRUE(outcomes_->wait_for(logged_before + 1));
    }
    state_->release("pay");
    // Once: neither the call's end nor its last reference logs it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto logged = outcomes_->answers();
    ASSERT_EQ(logged.size(), logged_before + 1);
    EXPECT_TRUE(logged.back().starts_with(R"({"error":{"code":-32603,"message":"cancelled"},"id":)" +
                                          std::to_string(id)) ||
                logged.back().starts_with(R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)"))
        << logged.back();
  }
}

// A payment still running when the stop's bound passes is cancelled, and
// answers all the same however late its backend call returns: on its event
// stream, since its client still reads, and to the log.
TEST_F(HttpTransportTest, APaymentThatOutlastsTheStopStillAnswersItsClient) {
  const std::string session = open();
  state_->blocking = {"pay"};
  state_->late_after_cancel = std::chrono::seconds(1);
  const std::size_t calls_before = state_->call_log().size();
  auto pay = std::async(std::launch::async, [&] { return post(call(3, "mirelonpay_pay", kPay), session); });
  ASSERT_TRUE(state_->wait_for_calls(calls_before + 1));
  HttpResponse streamed = pay.get();
  ASSERT_TRUE(streamed.stream);
  transport_.stop(std::chrono::milliseconds(100));
  const std::string text = drain(streamed);  // keep-alives, then the answer
  EXPECT_NE(text.find("event: message\ndata: "
                      R"({"error":{"code":-32603,"message":"cancelled"},"id":3,"jsonrpc":"2.0"})"
                      "\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(outcomes_->answers(),
            (std::vector<std::string>{R"({"error":{"code":-32603,"message":"cancelled"},"id":3,"jsonrpc":"2.0"})"}));
}

TEST(LoopbackHost, Names) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "10.0.0.1", "::", "[::]", "example.com", "128.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace mirelon_pay::mcp
