#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shared/src/cancel.h"

namespace mirelon_pay::mcp {

/// The lock that makes one server's backend operations run one at a time,
/// in the order in which they asked for it. A bare mutex gives no order, and
/// a payment holds the lock for minutes while it follows its transfer: the
/// calls behind it must keep their turns, and one whose request is cancelled
/// meanwhile must leave the queue at once, so that a cancelled payment never
/// reaches the backend.
class BackendLock {
 public:
  /// The lock held; released when destroyed.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class BackendLock;
    explicit Hold(BackendLock* lock) : lock_(lock) {}
    BackendLock* lock_;
  };

  BackendLock() = default;
  BackendLock(const BackendLock&) = delete;
  BackendLock& operator=(const BackendLock&) = delete;

  /// Waits for the caller's turn: first come, first served. Nothing when
  /// `cancel` fires before the turn comes (or has fired already): the caller
  /// has then left the queue and never held the lock.
  std::optional<Hold> acquire(mirelon_pay_shared::Cancellation& cancel);

  /// The lock, when it is free and nobody waits for it; nothing otherwise.
  std::optional<Hold> try_acquire();

  /// Refuses every waiter and every later caller, as if cancelled; the
  /// holder keeps the lock until it lets go. For a server that is closing.
  void close();

  /// How many callers wait for their turn (not counting the holder).
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool cancelled = false;
  };

  void release();

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  bool held_ = false;
  bool closed_ = false;
  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace mirelon_pay::mcp
