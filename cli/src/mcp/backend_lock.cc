#include "cli/src/mcp/backend_lock.h"

namespace mirelon_pay::mcp {

BackendLock::Hold::~Hold() {
  if (lock_ != nullptr) lock_->release();
}

std::optional<BackendLock::Hold> BackendLock::acquire(mirelon_pay_shared::Cancellation& cancel) {
  auto me = std::make_shared<Waiter>();
  std::list<std::shared_ptr<Waiter>>::iterator place;
  {
    std::lock_guard lock(mutex_);
    place = queue_.insert(queue_.end(), me);
  }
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
    turn_.wait(lock, [&] { return me->cancelled || closed_ || (!held_ && queue_.front() == me); });
    granted = !me->cancelled && !closed_;
    if (granted) held_ = true;
    queue_.erase(place);
    // The next in line may be at the front now.
    if (!granted) turn_.notify_all();
  }
  if (!granted) return std::nullopt;
  return Hold(this);
}

std::optional<BackendLock::Hold> BackendLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_ || closed_ || !queue_.empty()) return std::nullopt;
  held_ = true;
  return Hold(this);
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
