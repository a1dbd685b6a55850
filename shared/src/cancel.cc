/*
 * Implements the cancellation signal. One mutex guards the flag, the callback map and the
 * condition variable, so cancel, on_cancel and forget are ordered against each other. Each
 * registered callback therefore runs once, either during cancel or at registration.
 */
#include "shared/src/cancel.h"

namespace mirelon_pay_shared {

void Cancellation::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  // Callbacks run under the lock, so a concurrent forget returns only after they have finished.
  for (auto& [id, callback] : callbacks_) callback();
  callbacks_.clear();
  changed_.notify_all();
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Cancellation::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, duration, [this] { return cancelled_; });
}

Cancellation::CallbackId Cancellation::on_cancel(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  if (cancelled_) {
    callback();
    return 0;
  }
  CallbackId id = next_id_++;
  callbacks_.emplace(id, std::move(callback));
  return id;
}

void Cancellation::forget(CallbackId id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

}  // namespace mirelon_pay_shared
