#pragma once

// The executor that runs the MCP server's requests apart from the
// transport's reader, for both transports. Every request gets a thread at
// once (a payment may run for minutes and must not hold up a balance), but
// threads are kept a while after their work and reused: starting one per
// request would cost more than the request itself. It knows every request
// still running, and a transport that stops waits here for them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace mirelon_pay::mcp {

class Workers {
 public:
  /// An idle thread ends after `linger` without work.
  explicit Workers(std::chrono::milliseconds linger = std::chrono::seconds(30));
  /// Waits for the work started, then ends the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  /// Runs `work` on an idle thread, or on a new one when none is idle.
  /// False, with `work` not taken, when no thread could be started.
  bool start(std::function<void()> work);
  /// Waits until every work started has ended, then ends the threads.
  void join_all();
  /// Waits until no work is queued or running, or until `deadline`. True
  /// when none is left.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

  /// Threads alive now, idle or not.
  std::size_t thread_count() const;
  /// Work queued or running; a thread whose work is no longer counted here
  /// is free for the next.
  std::size_t pending() const;

 private:
  using Thread = std::list<std::thread>::iterator;
  void run(Thread self);
  void reap_exited();

  std::chrono::milliseconds linger_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // queued work or stopping
  std::condition_variable all_done_;    // no work left, or a thread ended
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<Thread> exited_;  // ended, to be joined
  // Threads waiting for work, counting those started and not yet waiting.
  std::size_t idle_ = 0;
  // Work queued or running.
  std::size_t pending_ = 0;
  bool stopping_ = false;
};

}  // namespace mirelon_pay::mcp
