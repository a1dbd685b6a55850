// `mcp serve --http` under many calls at once on a slow backend: calls
// waiting for their turn behind their session's call in progress cost no
// thread, every call is answered, and the memory of the burst is given back.
#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mcp_raw.h"
#include "tests/e2e/program.h"
#include "tests/e2e/raw_http.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;
using raw_http::Clock;
using raw_http::Connection;
using std::chrono::milliseconds;
using std::chrono::seconds;

using mcp_raw::headers;

// 120 sessions, 5 balance calls each at once, on a backend that takes a
// second per answer: a session's calls run one at a time, so 480 calls wait
// their turns for up to four seconds.
TEST(McpHttpLoadTest, CallsWaitingOnASlowBackendHoldNoThreadAndTheMemoryGoesBack) {
  constexpr int kSessions = 120;
  constexpr int kCallsEach = 5;
  TempHome home;
  BackendProcess backend(R"({"Balances": [{"response": {"cents": 900, "available_cents": 1500},
                                             "delay_ms": 1000, "repeat": 700}]})");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();

  std::vector<std::string> tokens;
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    tokens.push_back("load.session." + std::to_string(i));
    auto session = mcp_raw::open_session(server.port(), tokens.back(), "load-test");
    ASSERT_TRUE(session) << "session " << i << " not opened";
    sessions.push_back(*session);
  }

  std::vector<Connection> calls;
  calls.reserve(kSessions * kCallsEach);
  const auto sent_at = Clock::now();
  for (int round = 0; round < kCallsEach; ++round) {
    for (int i = 0; i < kSessions; ++i) {
      const int id = 1000 + round * kSessions + i;
      const std::string body = mcp_raw::tool_call_body(id, "mirelonpay_balance");
      calls.emplace_back(server.port());
      ASSERT_TRUE(calls.back().send(raw_http::request_text("POST", "/mcp", headers(tokens[i], sessions[i]), body),
                                    Clock::now() + seconds(5)))
          << "call " << id << " not sent";
    }
  }

  // While they wait: the threads stay near the cores plus the calls at the
  // backend (one per session), not one per waiting call.
  std::size_t most_threads = 0;
  for (int i = 0; i < 10; ++i) {
    most_threads = std::max(most_threads, thread_count(server.pid()));
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_LT(most_threads, 200u);

  int answered = 0;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const int id = 1000 + static_cast<int>(c);
    raw_http::Answer answer = calls[c].read_answer(sent_at + seconds(45));
    const json reply = mcp_raw::reply_of(answer).value_or(nullptr);
    const std::string text =
        reply.is_object() ? reply.value(json::json_pointer("/result/content/0/text"), std::string()) : "";
    if (answer.status == 200 && reply.is_object() && reply.value("id", 0) == id &&
        text.find("\"available_cents\":1500") != std::string::npos) {
      ++answered;
    } else if (answered + 5 > static_cast<int>(c)) {  // report the first few only
      ADD_FAILURE() << "call " << id << " answered " << answer.status << (answer.timed_out ? " (timed out)" : "")
                    << ": " << answer.body.substr(0, 300);
    }
  }
  EXPECT_EQ(answered, kSessions * kCallsEach);
  const auto all_answered = Clock::now();
  calls.clear();

  // A few seconds after, the burst's threads and memory are given back.
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine: not measurable there.
  constexpr bool kMemoryMeasurable = false;
#else
  constexpr bool kMemoryMeasurable = true;
#endif
  constexpr std::size_t kSettledKib = 64 * 1024;
  std::optional<ProcessMemory> memory;
  std::size_t threads_after = 0;
  for (int i = 0; i < 40; ++i) {
    memory = process_memory(server.pid());
    threads_after = thread_count(server.pid());
    if (!memory || ((!kMemoryMeasurable || memory->rss_kib < kSettledKib) && threads_after < 64)) break;
    std::this_thread::sleep_for(milliseconds(250));
  }
  ASSERT_TRUE(memory) << "the server is gone";
  if (kMemoryMeasurable) {
    EXPECT_LT(memory->rss_kib, kSettledKib) << "peak " << memory->peak_kib / 1024 << " MiB";
  }
  EXPECT_LT(threads_after, 64u);
  std::cout << kSessions * kCallsEach << " calls answered in "
            << std::chrono::duration_cast<milliseconds>(all_answered - sent_at).count() << " ms; threads at most "
            << most_threads << "; RSS peak " << memory->peak_kib / 1024 << " MiB, after "
            << memory->rss_kib / 1024 << " MiB (" << threads_after << " threads)\n";
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace mirelon_pay::e2e
