#pragma once

// Text for one descriptor (standard error) written whole and in order by a
// thread of its own, so that a descriptor nobody reads holds up only the
// callers that wait for their own text, and each of those only as long as
// it chose.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace mirelon_pay {

class LineWriter {
 public:
  /// Text waiting to be written, at most, in bytes: past it new text is
  /// dropped (but a text always fits when nothing waits).
  static constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

  /// Writes to `fd`, which stays open and owned by the caller.
  explicit LineWriter(int fd, std::size_t max_queued_bytes = kMaxQueuedBytes);
  /// Gives up at once what is still waiting, even in the middle of a write
  /// the descriptor does not take.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Queues `text` (whole lines, never mixed with another caller's) and
  /// waits until it is written or `wait` has passed. True when it left the
  /// queue (written, or given up because the descriptor failed); false when
  /// the wait ended first, and the text then stays queued to go out when the
  /// descriptor takes it, or when there was no room for it: it is dropped,
  /// and a line "mirelon-pay: {n} lines for standard error were dropped: it
  /// was not being read" goes before the next text that fits.
  bool write(std::string text, std::chrono::milliseconds wait);

  /// Waits until everything queued so far has left the queue, `wait` at
  /// most; true when it has.
  bool flush(std::chrono::milliseconds wait);

 private:
  // Under `mutex_`: queues `text`; its number, or 0 when dropped.
  std::uint64_t queue(std::string text);
  bool wait_for(std::uint64_t number, std::chrono::milliseconds wait);
  void write_loop();

  const int fd_;
  const std::size_t max_queued_bytes_;
  int wake_[2] = {-1, -1};  // a pipe, readable once the writer must stop
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t last_queued_ = 0;  // texts numbered from 1 as they are queued
  std::uint64_t last_done_ = 0;    // the number of the last text to leave the queue
  std::uint64_t dropped_ = 0;      // not reported yet
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mirelon_pay
