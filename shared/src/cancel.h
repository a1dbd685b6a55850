#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace mirelon_pay_shared {

/// A cancellation signal shared by whoever may cancel a piece of work (the
/// owner of a request) and the work itself (a wait, a call in flight).
/// Thread-safe; cancelling is one-way and idempotent.
class Cancellation {
 public:
  using CallbackId = std::uint64_t;

  /// Cancels: wakes every `wait_for` and runs every registered callback once.
  void cancel();
  bool cancelled() const;

  /// Waits `duration`, or less when cancelled meanwhile. True when the whole
  /// time passed without a cancel.
  bool wait_for(std::chrono::milliseconds duration);

  /// Runs `callback` when cancelled; at once (and returns 0) when already
  /// cancelled. Callbacks run under the object's lock: they must be short and
  /// must not call back into this object.
  CallbackId on_cancel(std::function<void()> callback);

  /// Unregisters a callback. Once it returns, the callback neither runs nor
  /// will run, so whatever it refers to may go away.
  void forget(CallbackId id);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  CallbackId next_id_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
};

/// Registers a callback for the life of a scope; no-op for a null signal.
class CancelCallback {
 public:
  CancelCallback(Cancellation* cancellation, std::function<void()> callback)
      : cancellation_(cancellation),
        id_(cancellation ? cancellation->on_cancel(std::move(callback)) : 0) {}
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() {
    if (cancellation_ && id_ != 0) cancellation_->forget(id_);
  }

 private:
  Cancellation* cancellation_;
  Cancellation::CallbackId id_;
};

}  // namespace mirelon_pay_shared
