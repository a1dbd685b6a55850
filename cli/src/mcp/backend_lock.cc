#include "cli/src/mcp/backend_lock.h"

#include <algorithm>

namespace mirelon_pay::mcp {

using mirelon_pay_shared::Cancellation;

struct BackendLock::Waiter {
  bool cancelled = false;  // guarded by the lock's mutex, as is all below
  // Set for a waiter without a thread (`when_turn`); taken by whoever takes
  // the waiter out of the queue, and called outside the mutex.
  TurnCallback on_turn;
  std::shared_ptr<Cancellation> cancel;
  Cancellation::CallbackId cancel_id = 0;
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

std::shared_ptr<BackendLock::Waiter> BackendLock::next_turn() {
  if (held_ || closed_ || paused_ > 0 || queue_.empty()) return nullptr;
  if (!queue_.front()->on_turn) {
    // A thread waiting in `acquire`, or a place not waited for yet.
    turn_.notify_all();
    return nullptr;
  }
  std::shared_ptr<Waiter> next = std::move(queue_.front());
  queue_.pop_front();
  held_ = true;
  return next;
}

void BackendLock::tell(const std::shared_ptr<Waiter>& granted, Waiters refused, const Cancellation* cancelling) {
  auto forget_cancel = [cancelling](Waiter& waiter) {
    // A cancellation that is running its callbacks clears them itself, and
    // forgetting one from inside would wait on its own lock.
    if (waiter.cancel && waiter.cancel.get() != cancelling && waiter.cancel_id != 0) {
      waiter.cancel->forget(waiter.cancel_id);
    }
  };
  if (granted) {
    forget_cancel(*granted);
    TurnCallback on_turn = std::move(granted->on_turn);
    on_turn(Hold(this));
  }
  for (const auto& waiter : refused) {
    forget_cancel(*waiter);
    TurnCallback on_turn = std::move(waiter->on_turn);
    on_turn(std::nullopt);
  }
}

bool BackendLock::take_out(const std::shared_ptr<Waiter>& waiter, std::shared_ptr<Waiter>& next) {
  auto it = std::find(queue_.begin(), queue_.end(), waiter);
  if (it == queue_.end()) return false;
  const bool was_first = it == queue_.begin();
  queue_.erase(it);
  // The next in line may be at the front now.
  if (was_first) next = next_turn();
  return true;
}

void BackendLock::leave(const std::shared_ptr<Waiter>& waiter) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (!take_out(waiter, next)) return;
  }
  if (next) tell(next, {});
}

std::optional<BackendLock::Hold> BackendLock::acquire(Cancellation& cancel) { return acquire(enqueue(), cancel); }

std::optional<BackendLock::Hold> BackendLock::acquire(Ticket ticket, Cancellation& cancel) {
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

void BackendLock::when_turn(Ticket ticket, std::shared_ptr<Cancellation> cancel, TurnCallback on_turn) {
  std::shared_ptr<Waiter> me = ticket.waiter_;
  if (ticket.lock_ != this || !me || !cancel) {
    on_turn(std::nullopt);
    return;
  }
  ticket.lock_ = nullptr;  // the place is the waiter's now
  // Registered before the waiter can be given its turn, so that whoever
  // gives it can forget the callback. One that runs before `on_turn` is in
  // place only marks the waiter, and the refusal is told below.
  const Cancellation::CallbackId cancel_id = cancel->on_cancel([this, me] { cancelled(me); });
  std::shared_ptr<Waiter> granted;
  std::shared_ptr<Waiter> next;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    if (me->cancelled || closed_) {
      take_out(me, next);
      refused = true;
    } else {
      me->cancel = cancel;
      me->cancel_id = cancel_id;
      me->on_turn = std::move(on_turn);
      if (!queue_.empty() && queue_.front() == me) granted = next_turn();
    }
  }
  if (refused) {
    if (cancel_id != 0) cancel->forget(cancel_id);
    on_turn(std::nullopt);
  }
  if (granted || next) tell(granted ? granted : next, {});
}

void BackendLock::cancelled(const std::shared_ptr<Waiter>& waiter) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    waiter->cancelled = true;
    // `when_turn` is still placing it, and refuses it there; or it was
    // given its turn or refused already.
    if (!waiter->on_turn || !take_out(waiter, next)) return;
  }
  tell(next, {waiter}, waiter->cancel.get());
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
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(lock_.mutex_);
    --lock_.paused_;
    next = lock_.next_turn();
    lock_.turn_.notify_all();
  }
  if (next) lock_.tell(next, {});
}

void BackendLock::close() {
  Waiters refused;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->on_turn) {
        refused.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    turn_.notify_all();
  }
  tell(nullptr, std::move(refused));
}

std::size_t BackendLock::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void BackendLock::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    next = next_turn();
    turn_.notify_all();
  }
  if (next) tell(next, {});
}

}  // namespace mirelon_pay::mcp
