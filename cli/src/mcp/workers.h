#pragma once

// The executor that runs the MCP server's requests apart from the
// transport's reader, for both transports. Every request gets a thread at
// once (a payment may run for minutes and must not hold up a balance), but
// threads are kept a while after their work and reused: starting one per
// request would cost more than the request itself. It knows every request
// still running, and a transport that stops waits here for them.
//
// A burst of long requests (hundreds of calls at a slow backend) needs as
// many threads, and then leaves them idle: only `keep` idle threads linger
// the whole time, the others end within a second, and once they are gone
// the memory the burst freed goes back to the system.
//
// Work is handed to one idle thread directly (its own slot and condition),
// and the shared lock is held for a few instructions only, never across a
// wake-up: at thousands of requests a second a shared queue and condition
// had every hand-off contend for one lock.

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
  /// An idle thread ends after `linger` without work; one that goes idle
  /// while `keep` others are idle already lingers a second at most.
  explicit Workers(std::chrono::milliseconds linger = std::chrono::seconds(30),
                   std::size_t keep = std::thread::hardware_concurrency());
  /// Waits for the work started, then ends the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  /// Runs `work` on an idle thread, or on a new one when none is idle.
  /// False, with `work` not taken, when no thread could be started.
  bool start(std::function<void()> work);
  /// The same, but never on the caller's thread, so that a caller holding
  /// locks of its own may start work: when no thread can be started, the
  /// work waits for the next thread that frees up (or is started).
  void start_soon(std::function<void()> work);
  /// Waits until every work started has ended, then ends the threads.
  void join_all();
  /// Waits until no work is queued or running, or until `deadline`. True
  /// when none is left.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

  /// Threads alive now, idle or not.
  std::size_t thread_count() const;
  /// Work handed out and not ended; a thread whose work is no longer
  /// counted here is free for the next.
  std::size_t pending() const;

 private:
  struct Worker;
  using WorkerRef = std::list<Worker>::iterator;
  // Runs `work` on an idle or a new thread; when no thread could be
  // started, puts it in the backlog when `or_backlog`, else returns false
  // with `work` left as it was.
  bool hand_out(std::function<void()>& work, bool or_backlog);
  // Under `mutex_`: a new thread for `work`, taken only on success.
  bool start_thread(std::function<void()>& work);
  void run(Worker& self);
  // The next work handed to `self`; empty when its thread is to end (idle
  // too long, or told to quit), by which time no start can pick it.
  std::function<void()> next_work(Worker& self);
  void reap_exited();

  std::chrono::milliseconds linger_;
  std::size_t keep_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable all_done_;  // no work left, or a thread ended
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;      // waiting for work, the latest idle last
  std::vector<WorkerRef> exited_;  // ended, to be joined
  // Work `start_soon` could find no thread for, taken by the next thread
  // that frees up.
  std::deque<std::function<void()>> backlog_;
  std::size_t pending_ = 0;        // work handed out (or in the backlog) and not ended
  bool stopping_ = false;
};

}  // namespace mirelon_pay::mcp
