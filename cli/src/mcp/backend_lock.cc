#include "cli/src/mcp/backend_lock.h"

#include <algorithm>

namespace mirelon_pay::mcp {

struct BackendLock::Waiter {
  bool cancelled = false;
};

BackendLock::Hold::~Hold() {
  if (lock_ != nullptr) lock_->release();
}

BackendLock::Ticket::~Ticket() {
  if (lock_ != nullptr && waiter_) lock_->leave(waiter_);
}

BackendLock::Ticket BackendLock::enqueue() {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(mutex_);
  queue_.push_back(waiter);
  return Ticket(this, std::move(waiter));
}

void BackendLock::leave(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  auto it = std::find(queue_.begin(), queue_.end(), waiter);
  if (it == queue_.end()) return;
  const bool was_first = it == queue_.begin();
  queue_.erase(it);
  // The next in line may be at the front now.
  if (was_first) turn_.notify_all();
}

std::optional<BackendLock::Hold> BackendLock::acquire(mirelon_pay_shared::Cancellation& cancel) {
  return acquire(enqueue(), cancel);
}

std::optional<BackendLock::Hold> BackendLock::acquire(Ticket ticket, mirelon_pay_shared::Cancellation& cancel) {
  std::shared_ptr<Waiter> me = ticket.waiter_;
  if (ticket.lock_ != this || !me) return std::nullopt;
  bool granted = false;
  {
    // The callback runs under the cancellation's own lock and takes ours, so
    // ours is never held while registering or forgetting it. It keeps the
    // waiter alive by itself, since it may run after we left the queue.
    mirelon_pay_shared::CancelCallback on_cancel(&cancel, [this, me] {
      std::lock_guard lock(mutex_);
      me->cancelled = true;
      turn_.notify_all();
    });
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return me->cancelled || closed_ || (!held_ && paused_ == 0 && queue_.front() == me); });
    granted = !me->cancelled && !closed_;
    if (granted) {
      held_ = true;
      queue_.pop_front();
      ticket.lock_ = nullptr;  // spent: already out of the queue
    }
  }
  if (!granted) return std::nullopt;  // the ticket leaves the queue as it goes
  return Hold(this);
}

std::optional<BackendLock::Hold> BackendLock::try_acquire(Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket.lock_ != this || held_ || closed_ || paused_ > 0 || queue_.empty() || queue_.front() != ticket.waiter_) {
    return std::nullopt;
  }
  queue_.pop_front();
  ticket.lock_ = nullptr;
  held_ = true;
  return Hold(this);
}

std::optional<BackendLock::Hold> BackendLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_ || closed_ || paused_ > 0 || !queue_.empty()) return std::nullopt;
  held_ = true;
  return Hold(this);
}

BackendLock::Pause::Pause(BackendLock& lock) : lock_(lock) {
  std::lock_guard guard(lock_.mutex_);
  ++lock_.paused_;
}

BackendLock::Pause::~Pause() {
  std::lock_guard guard(lock_.mutex_);
  --lock_.paused_;
  lock_.turn_.notify_all();
}

void BackendLock::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  turn_.notify_all();
}

std::size_t BackendLock::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void BackendLock::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  turn_.notify_all();
}

}  // namespace mirelon_pay::mcp
