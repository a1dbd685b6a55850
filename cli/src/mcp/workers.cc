#include "cli/src/mcp/workers.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "cli/src/memory_trim.h"

namespace mirelon_pay::mcp {

namespace {

// How long an idle thread beyond the kept ones waits for work: long enough
// to be reused under a steady load, short enough to give a burst's memory
// back within seconds.
constexpr std::chrono::milliseconds kBriefLinger{1000};

}  // namespace

// One thread and the slot its next work is handed over in.
struct Workers::Worker {
  std::thread thread;
  WorkerRef self;
  std::mutex mutex;  // guards the three below
  std::condition_variable changed;
  std::function<void()> work;
  bool has_work = false;
  bool quit = false;
  // How long the thread waits for work once idle; its own.
  std::chrono::milliseconds linger{};
};

Workers::Workers(std::chrono::milliseconds linger, std::size_t keep) : linger_(linger), keep_(keep) {}

Workers::~Workers() { join_all(); }

bool Workers::start(std::function<void()> work) { return hand_out(work, false); }

void Workers::start_soon(std::function<void()> work) { hand_out(work, true); }

bool Workers::hand_out(std::function<void()>& work, bool or_backlog) {
  Worker* idle = nullptr;
  {
    std::lock_guard lock(mutex_);
    reap_exited();
    if (idle_.empty()) {
      if (start_thread(work)) return true;
      if (!or_backlog) return false;
      // Under the same lock as the threads' look at the backlog: a thread
      // freeing up from now on finds it.
      backlog_.push_back(std::move(work));
      ++pending_;
      return true;
    }
    // The thread idle most recently: its stack is still warm, and the
    // others may linger out.
    idle = idle_.back();
    idle_.pop_back();
    ++pending_;
  }
  {
    std::lock_guard lock(idle->mutex);
    idle->work = std::move(work);
    idle->has_work = true;
  }
  idle->changed.notify_one();
  return true;
}

bool Workers::start_thread(std::function<void()>& work) {
  try {
    Worker& worker = workers_.emplace_front();
    worker.self = workers_.begin();
    worker.work = std::move(work);
    worker.has_work = true;
    try {
      worker.thread = std::thread([this, &worker] { run(worker); });
    } catch (const std::system_error&) {
      work = std::move(worker.work);  // not taken
      throw;
    }
  } catch (const std::system_error&) {
    workers_.pop_front();
    return false;
  }
  ++pending_;
  return true;
}

std::function<void()> Workers::next_work(Worker& self) {
  std::unique_lock lock(self.mutex);
  auto handed = [&] { return self.has_work || self.quit; };
  if (!self.changed.wait_for(lock, self.linger, handed)) {
    lock.unlock();
    bool left = false;
    bool last = false;
    {
      std::lock_guard shared(mutex_);
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      // Off the idle list, nobody can hand this thread work any more.
      if (it != idle_.end()) {
        idle_.erase(it);
        left = true;
        last = idle_.size() <= keep_;
      }
    }
    if (left) {
      // The threads of a burst freed their memory into malloc's arenas (one
      // per thread, up to eight per core), which keep it: the last of them
      // to go hands it back to the system.
      if (last) give_back_freed_memory();
      return nullptr;
    }
    // A start took this thread just as it was leaving: its work comes.
    lock.lock();
    self.changed.wait(lock, handed);
  }
  if (!self.has_work) return nullptr;  // told to quit
  self.has_work = false;
  return std::exchange(self.work, nullptr);
}

void Workers::run(Worker& self) {
  // Named apart from the thread that started it (a name is inherited), so
  // that `top -H` and a profile tell the calls from what they serve.
  ::pthread_setname_np(::pthread_self(), "mcp-call");
  std::function<void()> work = next_work(self);
  while (work) {
    work();
    work = nullptr;  // what it holds goes before the work counts as done
    {
      std::lock_guard shared(mutex_);
      if (--pending_ == 0) all_done_.notify_all();
      // Work waiting for a thread runs before any stop: it counts as
      // pending, and nobody else may be left to take it.
      if (!backlog_.empty()) {
        work = std::move(backlog_.front());
        backlog_.pop_front();
        continue;
      }
      if (stopping_) break;
      self.linger = idle_.size() < keep_ ? linger_ : std::min(linger_, kBriefLinger);
      idle_.push_back(&self);
    }
    work = next_work(self);
  }
  std::lock_guard shared(mutex_);
  exited_.push_back(self.self);
  all_done_.notify_all();
}

void Workers::reap_exited() {
  for (WorkerRef worker : exited_) {
    worker->thread.join();
    workers_.erase(worker);
  }
  exited_.clear();
}

void Workers::join_all() {
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [&] { return pending_ == 0; });
  stopping_ = true;
  for (Worker* idle : idle_) {
    {
      std::lock_guard slot(idle->mutex);
      idle->quit = true;
    }
    idle->changed.notify_one();
  }
  idle_.clear();
  all_done_.wait(lock, [&] { return exited_.size() == workers_.size(); });
  reap_exited();
  stopping_ = false;
}

bool Workers::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return all_done_.wait_until(lock, deadline, [&] { return pending_ == 0; });
}

std::size_t Workers::thread_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size() - exited_.size();
}

std::size_t Workers::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

}  // namespace mirelon_pay::mcp
