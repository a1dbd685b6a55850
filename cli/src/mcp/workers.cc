#include "cli/src/mcp/workers.h"

#include <system_error>
#include <utility>

namespace mirelon_pay::mcp {

Workers::Workers(std::chrono::milliseconds linger) : linger_(linger) {}

Workers::~Workers() { join_all(); }

bool Workers::start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  reap_exited();
  queue_.push_back(std::move(work));
  ++pending_;
  // Each queued work needs a thread of its own that is free to take it.
  if (queue_.size() <= idle_) {
    work_ready_.notify_one();
    return true;
  }
  try {
    threads_.emplace_front();
    Thread self = threads_.begin();
    ++idle_;
    *self = std::thread([this, self] { run(self); });
  } catch (const std::system_error&) {
    threads_.pop_front();
    --idle_;
    queue_.pop_back();
    --pending_;
    return false;
  }
  return true;
}

void Workers::run(Thread self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait_for(lock, linger_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) break;  // idle too long, or stopping
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what it holds goes before the work counts as done
    lock.lock();
    ++idle_;
    if (--pending_ == 0) all_done_.notify_all();
  }
  exited_.push_back(self);
  all_done_.notify_all();
}

void Workers::reap_exited() {
  for (Thread thread : exited_) {
    thread->join();
    threads_.erase(thread);
  }
  exited_.clear();
}

void Workers::join_all() {
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [&] { return pending_ == 0; });
  stopping_ = true;
  work_ready_.notify_all();
  all_done_.wait(lock, [&] { return exited_.size() == threads_.size(); });
  reap_exited();
  stopping_ = false;
}

bool Workers::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return all_done_.wait_until(lock, deadline, [&] { return pending_ == 0; });
}

std::size_t Workers::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - exited_.size();
}

std::size_t Workers::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

}  // namespace mirelon_pay::mcp
