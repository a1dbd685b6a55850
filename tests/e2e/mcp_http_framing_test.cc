// `mcp serve --http` and heads whose body framing can be read two ways.
// Each row hides a payment in the bytes after a first request, where a
// reader that takes the other framing (a proxy in front, or the server
// itself) would see a request of its own. The server must answer the first
// request with a refusal, close the connection, and never run what it
// hid: the backend never sees the payment.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mcp_raw.h"
#include "tests/e2e/program.h"
#include "tests/e2e/raw_http.h"

namespace mirelon_pay::e2e {
namespace {

using raw_http::Clock;
using raw_http::Connection;
using std::chrono::seconds;

const std::string kToken = "framing.test.sig";

// `mcp serve --http` on a backend serving `scenario`, and a session opened
// once it runs.
struct Served : HttpServerWithBackend {
  std::optional<std::string> session;

  explicit Served(const std::string& scenario, std::vector<std::string> extra = {})
      : HttpServerWithBackend(scenario, std::move(extra)) {
    if (server.running()) session = mcp_raw::open_session(server.port(), kToken, "framing-test");
  }
};

// The head lines of a POST to /mcp in `session`, without its framing.
std::string head_lines(const std::string& session) {
  std::string text = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : mcp_raw::headers(kToken, session)) text += name + ": " + value + "\r\n";
  return text;
}

struct Attack {
  std::string name;
  // The first request's framing lines (each ending in CRLF), and what
  // follows its head, given the hidden request.
  std::string framing;
  std::string after_head;
  // Any of these is the right answer.
  std::vector<int> answers;
};

TEST(McpHttpFramingTest, AHeadFramedTwoWaysIsRefusedClosedAndHidesNoPayment) {
  Served s(mcp_raw::kPaymentSentAtSecondCheck, {"--mode", "write"});
  ASSERT_TRUE(s.session) << s.server.stderr_text();

  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  const std::string hidden = raw_http::request_text(
      "POST", "/mcp", mcp_raw::headers(kToken, *s.session),
      mcp_raw::tool_call_body(7, "mirelonpay_pay",
                              {{"key", "bruno@example.com"}, {"amount_cents", 500}, {"request_id", "hidden-1"}}));
  const std::string ping_size = std::to_string(ping.size());
  const std::string both_size = std::to_string(ping.size() + hidden.size());
  const std::string hidden_size = std::to_string(hidden.size());
  const std::string last_chunk = raw_http::chunk("");

  const std::vector<Attack> attacks = {
      {"two lengths", "Content-Length: " + ping_size + "\r\nContent-Length: " + both_size + "\r\n", ping + hidden,
       {400}},
      {"two lengths, the longer first", "Content-Length: " + both_size + "\r\nContent-Length: " + ping_size + "\r\n",
       ping + hidden, {400}},
      {"a list of lengths", "Content-Length: 0, " + hidden_size + "\r\n", hidden, {400}},
      {"a signed length", "Content-Length: +0\r\n", hidden, {400}},
      {"a length with a space inside", "Content-Length: 0 " + hidden_size + "\r\n", hidden, {400}},
      {"a length and chunked", "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(last_chunk.size()) +
                                   "\r\n",
       last_chunk + hidden, {400}},
      {"chunked then identity on two lines, with a length",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\nContent-Length: " +
           std::to_string(last_chunk.size()) + "\r\n",
       last_chunk + hidden, {400, 501}},
      {"chunked then identity on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
       last_chunk + hidden, {400, 501}},
      {"chunked on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", last_chunk + hidden,
       {400, 501}},
      {"chunked twice in one line", "Transfer-Encoding: chunked, chunked\r\n", last_chunk + hidden, {400, 501}},
      {"an unknown coding", "Transfer-Encoding: xchunked\r\n", last_chunk + hidden, {400, 501}},
      {"an unknown coding with a length", "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n", hidden,
       {400, 501}},
      {"identity", "Transfer-Encoding: identity\r\n", hidden, {400, 501}},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", last_chunk + hidden, {400, 501}},
      {"a space before the colon of a length", "Content-Length : " + hidden_size + "\r\n", hidden, {400}},
      {"a space before the colon of chunked", "Transfer-Encoding : chunked\r\n", hidden, {400}},
      {"a tab before the colon of a length", "Content-Length\t: " + hidden_size + "\r\n", hidden, {400}},
  };

  for (const Attack& attack : attacks) {
    const int consulted = s.backend.calls_of("ConsultStarkPixKey");
    Connection connection(s.server.port());
    const auto deadline = Clock::now() + seconds(20);
    ASSERT_TRUE(connection.send(head_lines(*s.session) + attack.framing + "\r\n" + attack.after_head, deadline))
        << attack.name;
    raw_http::Answer answer = connection.read_answer(deadline);
    EXPECT_TRUE(std::ranges::find(attack.answers, answer.status) != attack.answers.end())
        << attack.name << ": answered " << answer.status << (answer.closed ? " (closed)" : "")
        << (answer.timed_out ? " (timed out)" : "") << " " << answer.body;
    EXPECT_EQ(answer.header("connection").value_or(""), "close") << attack.name;
    // Nothing after it: the connection ends, with no second answer.
    raw_http::Answer next = connection.read_answer(deadline);
    EXPECT_TRUE(next.status == 0 && next.closed)
        << attack.name << ": after the refusal, answered " << next.status << " " << next.body.substr(0, 200);
    EXPECT_EQ(s.backend.calls_of("ConsultStarkPixKey"), consulted) << attack.name << ": the hidden payment was run";
  }
  // Give a payment run on its way the time to reach the backend.
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(s.backend.calls_of("RequestStarkPixOutflow"), 0) << "the hidden payment was ordered";

  // The same payment sent plainly is run: the rows hid a real one.
  Connection plain(s.server.port());
  ASSERT_TRUE(plain.send(hidden, Clock::now() + seconds(5)));
  raw_http::Answer paid = plain.read_answer(Clock::now() + seconds(30));
  EXPECT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(s.backend.calls_of("RequestStarkPixOutflow"), 1);
  EXPECT_TRUE(s.server.running());
}

// The framings that are one reading only are served as before, and the
// connection goes on: one length given twice alike, a chunked body.
TEST(McpHttpFramingTest, AHeadFramedOneWayIsServedAndTheConnectionGoesOn) {
  Served s("{}");
  ASSERT_TRUE(s.session) << s.server.stderr_text();
  const std::string list = R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})";
  const std::string size = std::to_string(list.size());
  struct Framed {
    std::string name;
    std::string framing;
    std::string body;
  };
  const std::vector<Framed> cases = {
      {"one length", "Content-Length: " + size + "\r\n", list},
      {"one length twice alike", "Content-Length: " + size + "\r\nContent-Length: " + size + "\r\n", list},
      {"chunked", "Transfer-Encoding: chunked\r\n", raw_http::chunk(list) + raw_http::chunk("")},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", raw_http::chunk(list) + raw_http::chunk("")},
  };
  Connection connection(s.server.port());
  for (const Framed& c : cases) {
    const auto deadline = Clock::now() + seconds(10);
    ASSERT_TRUE(connection.send(head_lines(*s.session) + c.framing + "\r\n" + c.body, deadline)) << c.name;
    raw_http::Answer answer = connection.read_answer(deadline);
    EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    auto reply = mcp_raw::reply_of(answer);
    EXPECT_TRUE(reply && (*reply)["id"] == 4) << c.name << ": " << answer.body;
  }
}

// A request that meets the stop is read to its end before its 503: one
// whose end is not known (a transfer coding not implemented) is answered at
// once instead. A payment under way holds the stop open meanwhile.
TEST(McpHttpFramingTest, AHeadFramedTwoWaysMeetingTheStopIsAnsweredAtOnce) {
  Served s(mcp_raw::kPaymentSentAtSecondCheck, {"--mode", "write"});
  ASSERT_TRUE(s.session) << s.server.stderr_text();
  // Kept alive with one request answered: the stop takes its next request.
  Connection idle(s.server.port());
  ASSERT_EQ(mcp_raw::exchange_on(idle, "POST", mcp_raw::headers(kToken, *s.session),
                                 R"({"jsonrpc":"2.0","id":2,"method":"ping"})")
                .status,
            200);
  Connection payer(s.server.port());
  ASSERT_TRUE(payer.send(raw_http::request_text("POST", "/mcp", mcp_raw::headers(kToken, *s.session),
                                                mcp_raw::tool_call_body(7, "mirelonpay_pay",
                                                                        {{"key", "bruno@example.com"},
                                                                         {"amount_cents", 500},
                                                                         {"request_id", "stop-1"}})),
                         Clock::now() + seconds(5)));
  ASSERT_TRUE(s.backend.wait_for_rpc("RequestStarkPixOutflow"));
  ::kill(s.server.pid(), SIGTERM);
  // The stop has begun once the listener refuses new connections.
  bool stopping = false;
  for (int i = 0; i < 500 && !stopping; ++i) {
    stopping = !Connection(s.server.port()).connected();
    if (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stopping) << "the listener still takes connections";
  const auto deadline = Clock::now() + seconds(20);
  ASSERT_TRUE(idle.send(head_lines(*s.session) + "Transfer-Encoding: xchunked\r\n\r\n" + raw_http::chunk("{}"),
                        deadline));
  raw_http::Answer answer = idle.read_answer(deadline);
  EXPECT_EQ(answer.status, 501) << (answer.closed ? "closed unanswered" : answer.body);
  EXPECT_EQ(payer.read_answer(deadline).status, 200);
  EXPECT_EQ(s.server.exit_status(), 0) << s.server.stderr_text();
}

}  // namespace
}  // namespace mirelon_pay::e2e
