#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shared/src/cancel.h"

namespace mirelon_pay::mcp {

/// The lock that makes one server's backend operations run one at a time,
/// in the order in which they asked for it. A bare mutex gives no order, and
/// a payment holds the lock for minutes while it follows its transfer: the
/// calls behind it must keep their turns, and one whose request is cancelled
/// meanwhile must leave the queue at once, so that a cancelled payment never
/// reaches the backend. A turn is waited for on a thread (`acquire`) or
/// without one (`when_turn`): hundreds of calls queued behind their
/// sessions' calls must not cost a thread each.
class BackendLock {
 public:
  /// The lock held; released when destroyed.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      Hold old(std::move(*this));
      lock_ = std::exchange(other.lock_, nullptr);
      return *this;
    }
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class BackendLock;
    explicit Hold(BackendLock* lock) : lock_(lock) {}
    BackendLock* lock_;
  };

  struct Waiter;

  /// A place in the queue, taken when a request is read so that requests
  /// get the lock in the order they arrived, whichever of their threads
  /// starts first. Dropped unused, it leaves the queue.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), waiter_(std::move(other.waiter_)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      Ticket old(std::move(*this));
      lock_ = std::exchange(other.lock_, nullptr);
      waiter_ = std::move(other.waiter_);
      return *this;
    }
    Ticket(const Ticket&) = delete;
    ~Ticket();
    /// A ticket that holds no place, as one moved from or spent: waiting on
    /// it gives nothing at once.
    Ticket() : lock_(nullptr) {}

   private:
    friend class BackendLock;
    Ticket(BackendLock* lock, std::shared_ptr<Waiter> waiter) : lock_(lock), waiter_(std::move(waiter)) {}
    BackendLock* lock_;
    std::shared_ptr<Waiter> waiter_;
  };

  BackendLock() = default;
  BackendLock(const BackendLock&) = delete;
  BackendLock& operator=(const BackendLock&) = delete;

  /// Takes the next place in the queue.
  Ticket enqueue();

  /// Waits for the ticket's turn: first come, first served. Nothing when
  /// `cancel` fires before the turn comes (or has fired already): the ticket
  /// has then left the queue and never held the lock. The ticket is spent
  /// either way.
  std::optional<Hold> acquire(Ticket ticket, mirelon_pay_shared::Cancellation& cancel);
  /// A place taken now, then waited for.
  std::optional<Hold> acquire(mirelon_pay_shared::Cancellation& cancel);

  /// Called once: with the lock when the ticket's turn comes, or with
  /// nothing when its cancellation fires first or the lock is closed.
  using TurnCallback = std::move_only_function<void(std::optional<Hold>)>;

  /// Waits for the ticket's turn without a thread, with `acquire`'s rules:
  /// `on_turn` is called once, at once when the turn is there already.
  /// Otherwise it runs on the thread that brings the turn about (the one
  /// that frees the lock, a canceller, a close), which may hold locks of its
  /// own: it must only hand work elsewhere, and never drop what the waiting
  /// keeps alive there. The ticket is spent. Each waiter needs a
  /// cancellation of its own.
  void when_turn(Ticket ticket, std::shared_ptr<mirelon_pay_shared::Cancellation> cancel, TurnCallback on_turn);

  /// The lock at once when it is free and the ticket is first in line
  /// (spending the ticket); nothing otherwise, the ticket kept.
  std::optional<Hold> try_acquire(Ticket& ticket);
  /// The lock, when it is free and nobody waits for it; nothing otherwise.
  std::optional<Hold> try_acquire();

  /// While the returned value lives, nobody is given the lock: a caller
  /// that cancels several waiters at once (a stop cancelling every payment)
  /// must not let one of them take its turn between two cancels.
  class Pause {
   public:
    explicit Pause(BackendLock& lock);
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
    ~Pause();

   private:
    BackendLock& lock_;
  };

  /// Refuses every waiter and every later caller, as if cancelled; the
  /// holder keeps the lock until it lets go. For a server that is closing:
  /// it also ends the waits of `when_turn`, which are what remains of it.
  void close();

  /// How many places are taken in the queue (not counting the holder).
  std::size_t waiting() const;

 private:
  using Waiters = std::vector<std::shared_ptr<Waiter>>;
  void release();
  // Leaves the queue (a ticket dropped or spent).
  void leave(const std::shared_ptr<Waiter>& waiter);
  // Under `mutex_`: the lock is free for the one first in line. A waiter
  // without a thread is given it here (and returned, to be told outside
  // the mutex); a waiting thread is woken.
  std::shared_ptr<Waiter> next_turn();
  // Under `mutex_`: takes `waiter` out of the queue; false when it was not
  // there. When it was first in line, `next` gets the waiter whose turn
  // that gives (see `next_turn`).
  bool take_out(const std::shared_ptr<Waiter>& waiter, std::shared_ptr<Waiter>& next);
  // `when_turn` waiters cancelled by their own cancellation.
  void cancelled(const std::shared_ptr<Waiter>& waiter);
  // Tells `when_turn` waiters taken out of the queue: `granted` holds the
  // lock, the others are refused. `cancelling`: the cancellation running
  // now on this thread, whose callbacks must not be touched.
  void tell(const std::shared_ptr<Waiter>& granted, Waiters refused,
            const mirelon_pay_shared::Cancellation* cancelling = nullptr);

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  bool held_ = false;
  bool closed_ = false;
  int paused_ = 0;
  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace mirelon_pay::mcp
