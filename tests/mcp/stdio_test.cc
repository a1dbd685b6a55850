// The stdio transport end to end over pipes, with a fake backend: a whole
// session, answers while a payment runs, bad input, and how the end of the
// input ends serving before and after the handshake.
#include "cli/src/mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cli/src/mcp/jsonrpc.h"
#include "tests/mcp/fake_backend.h"

namespace mirelon_pay::mcp {
namespace {

using fake::FakeBackend;
using fake::FakeState;
using fake::OutcomeLog;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// A client on the other end of two pipes, and the server serving in a thread.
class StdioTest : public ::testing::Test {
 protected:
  void start(bool write_mode, Cancellation* stop = nullptr, Cancellation* cut_short = nullptr,
             std::chrono::milliseconds stop_wait = kStopWait) {
    ASSERT_EQ(::pipe(to_server_), 0);
    ASSERT_EQ(::pipe(from_server_), 0);
    server_ = std::make_unique<MirelonPayServer>(std::make_unique<FakeBackend>(state), write_mode,
                                                 OutcomeLog::sink(outcomes_));
    serving_ = std::thread([this, stop, cut_short, stop_wait] {
      StdioEnd end = serve_stdio(*server_, to_server_[0], from_server_[1], stop, cut_short, stop_wait);
      result_ = std::move(end.result);
    });
  }

  void TearDown() override { reset(); }

  // Ends serving and closes every pipe, for the next `start`.
  void reset() {
    close_input();
    if (serving_.joinable()) serving_.join();
    for (int* fds : {to_server_, from_server_}) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = -1;
      }
    }
    received_.clear();
  }

  void send(const std::string& text) {
    std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(to_server_[1], line.data() + done, line.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line the server wrote; "<none>" when it wrote nothing more
  // within 10 s or ended its output.
  std::string read_line() {
    for (;;) {
      if (auto feed = received_.find('\n'); feed != std::string::npos) {
        std::string line = received_.substr(0, feed);
        received_.erase(0, feed + 1);
        return line;
      }
      pollfd p{.fd = from_server_[0], .events = POLLIN};
      if (::poll(&p, 1, 10000) != 1) return "<none>";
      char buffer[4096];
      ssize_t n = ::read(from_server_[0], buffer, sizeof buffer);
      if (n <= 0) return "<none>";
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void close_input() {
    if (to_server_[1] >= 0) ::close(to_server_[1]);
    to_server_[1] = -1;
  }

  // Closes the input, waits for serving to end, and returns what it gave
  // and everything it wrote that was not read yet.
  std::pair<mirelon_pay_shared::Result<std::optional<std::string>>, std::string> finish() {
    close_input();
    if (serving_.joinable()) serving_.join();
    ::close(from_server_[1]);
    from_server_[1] = -1;
    std::string rest = received_;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(from_server_[0], buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(n));
    return {result_, rest};
  }

  void handshake() {
    send(kInitialize);
    ASSERT_NE(read_line().find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
    send(kInitialized);
  }

  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  int to_server_[2] = {-1, -1};
  int from_server_[2] = {-1, -1};
  std::unique_ptr<MirelonPayServer> server_;
  std::thread serving_;
  mirelon_pay_shared::Result<std::optional<std::string>> result_;
  // The payment answers the server reported as never written.
  std::shared_ptr<OutcomeLog> outcomes_ = std::make_shared<OutcomeLog>();
  std::string received_;
};

TEST_F(StdioTest, AWholeSession) {
  start(false);
  handshake();
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  Json list = Json::parse(read_line());
  EXPECT_EQ(list["id"], 1);
  EXPECT_EQ(list["result"]["tools"].size(), 10u);
  send(R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"mirelonpay_balance","arguments":{}}})");
  EXPECT_EQ(read_line(),
            R"({"id":"two","jsonrpc":"2.0","result":{"content":[{"text":"{\"command\":\"balance\",\"data\":{\"available_cents\":1500}}","type":"text"}],"isError":false}})");

  auto [result, rest] = finish();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, std::nullopt) << "a plain end of input is no transport failure";
  EXPECT_EQ(rest, "");
  EXPECT_EQ(state->call_log(), (std::vector<std::string>{"client_name:test", "balance"}));
}

TEST_F(StdioTest, APingIsAnsweredWhileAPaymentRuns) {
  start(true);
  handshake();
  state->blocking.insert("pay");
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mirelonpay_pay","arguments":{"key":"k","amount_cents":1,"request_id":"r"}}})");
  ASSERT_TRUE(state->wait_for_calls(2));
  send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(read_line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  state->release("pay");
  EXPECT_NE(read_line().find(R"("id":1,)"), std::string::npos);
  EXPECT_TRUE(finish().first);
}

TEST_F(StdioTest, BadInputIsAnsweredAndServingGoesOn) {
  start(false);
  handshake();
  send("{");
  send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  send("\"\xff\"");
  send("   \r");  // blank: skipped
  send(std::string(kMaxStdioMessageBytes + 1, ' '));
  // The id written last, as the official SDK writes it, is still found.
  send(R"({"jsonrpc":"2.0","method":"ping","params":{"pad":")" + std::string(10 * 1024 * 1024, 'x') + R"("},"id":"big"})");
  send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");

  EXPECT_EQ(read_line(), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(read_line(),
            R"({"error":{"code":-32600,"message":"Invalid Request: batches are not supported"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(read_line(), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(read_line(),
            R"({"error":{"code":-32600,"message":"Invalid Request: message longer than 4194304 bytes"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(read_line(),
            R"({"error":{"code":-32600,"message":"Invalid Request: message longer than 4194304 bytes"},"id":"big","jsonrpc":"2.0"})");
  EXPECT_EQ(read_line(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(finish().first);
}

// Serving that ends before the handshake is a failure that says what ended
// it (the end of the input, or a stop: a signal) and what was missing.
TEST_F(StdioTest, AnEndBeforeTheHandshakeCompletesIsAFailureThatNamesItsCause) {
  struct Case {
    bool initialize_sent;
    bool stopped;  // else the input ends
    const char* error;
  };
  for (const Case& c : {
           Case{false, false, "failed to initialize MCP server: input closed before the initialize request"},
           Case{true, false, "failed to initialize MCP server: input closed before the initialized notification"},
           Case{false, true, "failed to initialize MCP server: stopped by a signal before the initialize request"},
           Case{true, true, "failed to initialize MCP server: stopped by a signal before the initialized notification"},
       }) {
    auto stop = std::make_shared<Cancellation>();
    start(false, stop.get());
    if (c.initialize_sent) {
      send(kInitialize);
      ASSERT_NE(read_line(), "<none>") << c.error;
    }
    if (c.stopped) {
      stop->cancel();  // the input stays open: the stop alone ends serving
      serving_.join();
    }
    auto [result, rest] = finish();
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(rest, "") << c.error;
    reset();
  }
}

// Every line of `text`, sorted: answers written by several threads.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    lines.push_back(text.substr(start, feed - start));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(StdioTest, EndOfInputAnswersEveryCallAndStopsPayments) {
  start(true);
  handshake();
  state->blocking = {"pay"};
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mirelonpay_pay","arguments":{"key":"k","amount_cents":1,"request_id":"r"}}})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mirelonpay_balance"}})");
  send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"mirelonpay_pay","arguments":{"key":"k","amount_cents":2,"request_id":"s"}}})");
  ASSERT_TRUE(state->wait_for_calls(2));  // the client name, then the first payment

  auto [result, rest] = finish();
  EXPECT_TRUE(result);
  // The running payment was stopped and says so; the balance queued behind
  // it ran; the queued payment never reached the backend and says so.
  EXPECT_EQ(sorted_lines(rest),
            (std::vector<std::string>{
                R"({"error":{"code":-32603,"message":"cancelled"},"id":1,"jsonrpc":"2.0"})",
                R"({"error":{"code":-32603,"message":"payment cancelled before the transfer was requested; nothing was sent"},"id":3,"jsonrpc":"2.0"})",
                R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"command\":\"balance\",\"data\":{\"available_cents\":1500}}","type":"text"}],"isError":false}})",
            }));
  EXPECT_EQ(state->cancelled, (std::vector<std::string>{"pay"}));
  EXPECT_EQ(state->pays.size(), 1u);
}

TEST_F(StdioTest, APipedSessionClosedAtOnceGetsEveryAnswer) {
  start(false);
  send(kInitialize);
  send(kInitialized);
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mirelonpay_balance"}})");
  auto [result, rest] = finish();
  EXPECT_TRUE(result);
  auto lines = sorted_lines(rest);
  ASSERT_EQ(lines.size(), 3u) << rest;
  EXPECT_NE(lines[0].find(R"("id":0,)"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("id":1,)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"(available_cents)"), std::string::npos);
}

TEST_F(StdioTest, ARequestBeforeInitializeIsRefusedAndReachesNoBackend) {
  start(false);
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mirelonpay_balance"}})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(read_line(),
            R"({"error":{"code":-32600,"message":"Invalid Request: expected an initialize request first"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(read_line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  handshake();
  EXPECT_EQ(state->call_log(), (std::vector<std::string>{"client_name:test"}));
  EXPECT_TRUE(finish().first);
}

TEST_F(StdioTest, AStopEndsReadingAndAnswersWhatWasReceived) {
  auto stop = std::make_shared<Cancellation>();
  start(true, stop.get());
  handshake();
  state->blocking = {"pay"};
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mirelonpay_pay","arguments":{"key":"k","amount_cents":1,"request_id":"r"}}})");
  ASSERT_TRUE(state->wait_for_calls(2));
  stop->cancel();  // the input stays open: the stop alone ends serving
  serving_.join();
  EXPECT_TRUE(result_);
  EXPECT_EQ(read_line(), R"({"error":{"code":-32603,"message":"cancelled"},"id":1,"jsonrpc":"2.0"})");
}

// A stop cut short: the call still running is cancelled and answered at
// once. The second stop is a `cut_short` after a `stop`, or a `stop` after the
// end of the input, which was the first.
TEST_F(StdioTest, ASecondStopCutsTheFirstShort) {
  struct Case {
    bool input_ends_first;
    const char* what;
  };
  for (const Case& c : {Case{true, "end of input, then a stop"}, Case{false, "a stop, then a cut_short"}}) {
    auto stop = std::make_shared<Cancellation>();
    auto cut_short = std::make_shared<Cancellation>();
    state = std::make_shared<FakeState>();
    state->blocking = {"balance"};
    start(false, stop.get(), cut_short.get());
    handshake();
    send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mirelonpay_balance"}})");
    ASSERT_TRUE(state->wait_for_calls(2));
    if (c.input_ends_first) {
      close_input();
    } else {
      stop->cancel();
    }
    // The first stop waits for the call.
    pollfd p{.fd = from_server_[0], .events = POLLIN};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << c.what;
    (c.input_ends_first ? stop : cut_short)->cancel();
    EXPECT_EQ(read_line(), R"({"error":{"code":-32603,"message":"request cancelled: the server is stopping"},"id":1,"jsonrpc":"2.0"})")
        << c.what;
    serving_.join();
    EXPECT_TRUE(result_) << c.what;
    EXPECT_EQ(state->cancelled, (std::vector<std::string>{"balance"})) << c.what;
    reset();
  }
}

// A client that stops reading holds the server's reading, not its threads
// or its end: a stop gives up the answers it never read once the stop's
// bound has passed, and says so; the payment's among them goes whole to the
// log.
TEST_F(StdioTest, AStopGivesUpAnswersTheClientNeverRead) {
  auto stop = std::make_shared<Cancellation>();
  start(true, stop.get(), nullptr, std::chrono::milliseconds(200));
  handshake();
  state->blocking = {"pay"};
  send(R"({"jsonrpc":"2.0","id":"pay","method":"tools/call","params":{"name":"mirelonpay_pay","arguments":{"key":"k","amount_cents":1,"request_id":"r"}}})");
  ASSERT_TRUE(state->wait_for_calls(2));
  // Pings until the server stops taking them with its output full: answers
  // wait then. A full input alone is not enough: a slow server may still be
  // answering the pings it has read, with room left to write.
  ::fcntl(to_server_[1], F_SETFL, O_NONBLOCK);
  auto output_full = [&] {
    pollfd p{.fd = from_server_[1], .events = POLLOUT};
    return ::poll(&p, 1, 0) == 0;
  };
  int refused_in_a_row = 0;
  for (int sent = 0; sent < 100000 && refused_in_a_row < 10;) {
    const std::string ping = R"({"jsonrpc":"2.0","id":)" + std::to_string(sent + 1) + R"(,"method":"ping"})" "\n";
    if (::write(to_server_[1], ping.data(), ping.size()) == static_cast<ssize_t>(ping.size())) {
      ++sent;
      refused_in_a_row = 0;
    } else {
      refused_in_a_row = output_full() ? refused_in_a_row + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(refused_in_a_row, 10) << "the server kept reading";

  const auto stopped = std::chrono::steady_clock::now();
  stop->cancel();
  serving_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  ASSERT_TRUE(result_);
  ASSERT_TRUE(*result_);
  EXPECT_TRUE(result_->value().starts_with("write standard output: ")) << result_->value();
  EXPECT_TRUE(result_->value().ends_with(" answers not written: the client stopped reading")) << result_->value();
  // The stop cancelled the payment; its answer came after the pings'.
  EXPECT_EQ(outcomes_->answers(),
            (std::vector<std::string>{R"({"error":{"code":-32603,"message":"cancelled"},"id":"pay","jsonrpc":"2.0"})"}));
}

const std::string kPayCall =
    R"({"jsonrpc":"2.0","id":"pay","method":"tools/call","params":{"name":"mirelonpay_pay","arguments":{"key":"k","amount_cents":1,"request_id":"r"}}})";

// A client that cancels a payment gets no answer for it, as it asked; the
// outcome, which may tell that money moved, goes to the log at once, while
// serving goes on.
TEST_F(StdioTest, APaymentItsClientCancelsIsLoggedAtOnce) {
  start(true);
  handshake();
  state->blocking = {"pay"};
  send(kPayCall);
  ASSERT_TRUE(state->wait_for_calls(2));
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"pay"}})");
  ASSERT_TRUE(outcomes_->wait_for(1));
  EXPECT_EQ(outcomes_->answers(),
            (std::vector<std::string>{R"({"error":{"code":-32603,"message":"cancelled"},"id":"pay","jsonrpc":"2.0"})"}));
  send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  auto [result, rest] = finish();
  EXPECT_EQ(rest, "");
  EXPECT_EQ(outcomes_->answers().size(), 1u);
}

// A payment still running when the stop's bound passes is cancelled, and
// its outcome, however late its backend call returns, goes to the log,
// whether or not its answer could still be written.
TEST_F(StdioTest, APaymentThatOutlastsTheStopStillAnswers) {
  auto stop = std::make_shared<Cancellation>();
  start(true, stop.get(), nullptr, std::chrono::milliseconds(200));
  handshake();
  state->blocking = {"pay"};
  state->late_after_cancel = std::chrono::seconds(1);
  send(kPayCall);
  ASSERT_TRUE(state->wait_for_calls(2));
  stop->cancel();
  auto [result, rest] = finish();
  const std::string answer = R"({"error":{"code":-32603,"message":"cancelled"},"id":"pay","jsonrpc":"2.0"})";
  EXPECT_TRUE(rest.empty() || rest == answer + "\n") << rest;
  EXPECT_EQ(outcomes_->answers(), std::vector<std::string>{answer});
}

TEST_F(StdioTest, APeerThatStoppedReadingDoesNotEndTheProcess) {
  start(false);
  handshake();
  ::close(from_server_[0]);
  from_server_[0] = -1;
  send("not json");  // answered at once by the reading thread: the write fails
  send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mirelonpay_pay","arguments":{"key":"k","amount_cents":1,"request_id":"r"}}})");
  send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  close_input();
  serving_.join();
  ASSERT_TRUE(result_);
  ASSERT_TRUE(*result_) << "the broken output is reported as what ended the transport";
  EXPECT_EQ(result_->value().rfind("write standard output: ", 0), 0u) << result_->value();
  // The payment was refused (read-only): no outcome to log.
  EXPECT_TRUE(outcomes_->answers().empty());
}

}  // namespace
}  // namespace mirelon_pay::mcp
