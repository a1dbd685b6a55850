// The writer of standard error: whole texts in order, a descriptor nobody
// reads holding up only the caller that waits for its own text, for as long
// as it chose, and a bounded queue.
#include "cli/src/line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace mirelon_pay {
namespace {

using namespace std::chrono_literals;

// A pipe of two pages, so that a few KiB fill it. (With one page, a pipe
// that holds a few bytes already counts as full.)
class LineWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 8192);
  }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Everything the pipe holds or receives until `expected` bytes came or
  // 10 s passed.
  std::string read_all(std::size_t expected) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (text.size() < expected && std::chrono::steady_clock::now() < deadline) {
      pollfd p{.fd = fds_[0], .events = POLLIN};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[65536];
      ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  int fds_[2] = {-1, -1};
};

std::string line_of(char c, std::size_t size) { return std::string(size - 1, c) + "\n"; }

TEST_F(LineWriterTest, TextsFromManyThreadsComeOutWholeAndInTheirOrder) {
  LineWriter writer(fds_[1]);
  constexpr int kThreads = 4;
  constexpr int kLines = 20;
  // Longer than PIPE_BUF: written in pieces, never mixed.
  constexpr std::size_t kSize = 10000;
  auto reading = std::async(std::launch::async, [&] { return read_all(kThreads * kLines * kSize); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = std::to_string(t) + ":" + std::to_string(i) + ":";
        line += line_of(static_cast<char>('a' + t), kSize - line.size());
        EXPECT_TRUE(writer.write(std::move(line), 10s));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = reading.get();
  ASSERT_EQ(text.size(), kThreads * kLines * kSize);
  std::vector<int> next(kThreads, 0);
  for (std::size_t at = 0; at < text.size(); at += kSize) {
    const std::string line = text.substr(at, kSize);
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
    const std::string head = std::to_string(t) + ":" + std::to_string(next[t]++) + ":";
    EXPECT_EQ(line, head + line_of(static_cast<char>('a' + t), kSize - head.size()));
  }
}

// Nobody reads: a caller waits for its own text as long as it chose, no
// more, and one that does not wait returns at once; the texts stay queued
// and go out, whole and in order, once the pipe is read.
TEST_F(LineWriterTest, ADescriptorNobodyReadsHoldsUpOnlyTheCallerThatWaits) {
  LineWriter writer(fds_[1]);
  const std::string big = line_of('x', 20000);  // fills the pipe and more
  auto waited = std::async(std::launch::async, [&] { return writer.write(big, 300ms); });
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready) << "the wait had no bound";
  EXPECT_FALSE(waited.get());
  auto others = std::async(std::launch::async, [&] {
    bool any = false;
    for (int i = 0; i < 10; ++i) any = writer.write("other " + std::to_string(i) + "\n", 0ms) || any;
    return any;
  });
  ASSERT_EQ(others.wait_for(20s), std::future_status::ready) << "a caller that does not wait waited";
  EXPECT_FALSE(others.get());
  EXPECT_FALSE(writer.flush(100ms));

  std::string expected = big;
  for (int i = 0; i < 10; ++i) expected += "other " + std::to_string(i) + "\n";
  EXPECT_EQ(read_all(expected.size()), expected);
  EXPECT_TRUE(writer.flush(10s));
}

// Past its bound the queue drops new texts, and says how many once there
// is room again.
TEST_F(LineWriterTest, AFullQueueDropsTextsAndSaysSo) {
  LineWriter writer(fds_[1], 10000);
  const std::string big = line_of('x', 9000);  // fills the pipe, then waits
  EXPECT_FALSE(writer.write(big, 100ms));
  EXPECT_FALSE(writer.write(line_of('y', 2000), 0ms));  // no room
  EXPECT_FALSE(writer.write(line_of('z', 2000), 0ms));  // no room
  const std::string note = "mirelon-pay: 2 lines for standard error were dropped: it was not being read\n";
  EXPECT_EQ(read_all(big.size()), big);
  auto rest = std::async(std::launch::async, [&] { return read_all(note.size() + 6); });
  EXPECT_TRUE(writer.write("after\n", 10s));
  EXPECT_EQ(rest.get(), note + "after\n");
}

// Going away gives up what waits, even a write the pipe does not take.
TEST_F(LineWriterTest, AWriterStuckOnAFullPipeEndsAtOnce) {
  auto ended = std::async(std::launch::async, [&] {
    LineWriter writer(fds_[1]);
    writer.write(line_of('x', 20000), 0ms);
    writer.write("after\n", 0ms);
  });
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace mirelon_pay
