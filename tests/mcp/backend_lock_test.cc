// The backend lock: turns in arrival order, and a waiter whose request is
// cancelled leaves the queue at once without ever holding the lock.
#include "cli/src/mcp/backend_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mirelon_pay::mcp {
namespace {

using mirelon_pay_shared::Cancellation;

// Waits (at most 10 s) for a state another thread brings about.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// A caller waiting for the lock on a thread of its own, with its own
// cancellation unless given one; `got_it` tells, once joined, whether its
// turn came. Returns once the caller stands in the queue.
std::thread queued_caller(BackendLock& lock, bool& got_it, Cancellation* cancel = nullptr) {
  const std::size_t before = lock.waiting();
  std::thread caller([&lock, &got_it, cancel] {
    Cancellation own;
    got_it = lock.acquire(cancel != nullptr ? *cancel : own).has_value();
  });
  EXPECT_TRUE(eventually([&] { return lock.waiting() == before + 1; }));
  return caller;
}

TEST(BackendLockTest, TurnsFollowArrivalOrder) {
  BackendLock lock;
  Cancellation never;
  auto first = lock.acquire(never);
  ASSERT_TRUE(first);

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      Cancellation own;
      auto hold = lock.acquire(own);
      std::lock_guard guard(mutex);
      order.push_back(hold ? i : -1);
    });
    // The next one arrives only once this one is in the queue.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  first.reset();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(BackendLockTest, ACancelledWaiterLeavesTheQueueAtOnce) {
  BackendLock lock;
  Cancellation never;
  auto holder = lock.acquire(never);
  ASSERT_TRUE(holder);

  Cancellation cancel_a;
  bool a_got_it = true;
  std::thread a = queued_caller(lock, a_got_it, &cancel_a);
  bool b_got_it = false;
  std::thread b = queued_caller(lock, b_got_it);
  ASSERT_EQ(lock.waiting(), 2u);

  // A gives up while the lock is still held: it does not wait for a turn.
  cancel_a.cancel();
  a.join();
  EXPECT_FALSE(a_got_it);
  EXPECT_EQ(lock.waiting(), 1u);

  holder.reset();
  b.join();
  EXPECT_TRUE(b_got_it);
}

TEST(BackendLockTest, AnAlreadyCancelledCallerNeverHoldsIt) {
  BackendLock lock;
  Cancellation cancelled;
  cancelled.cancel();
  EXPECT_FALSE(lock.acquire(cancelled));
  EXPECT_EQ(lock.waiting(), 0u);
  // The lock is free for the next caller.
  Cancellation never;
  EXPECT_TRUE(lock.acquire(never));
}

TEST(BackendLockTest, AClosedLockRefusesWaitersAndNewcomers) {
  BackendLock lock;
  Cancellation never;
  auto holder = lock.acquire(never);
  ASSERT_TRUE(holder);
  bool waiter_got_it = true;
  std::thread waiter = queued_caller(lock, waiter_got_it);
  ASSERT_EQ(lock.waiting(), 1u);

  lock.close();
  waiter.join();
  EXPECT_FALSE(waiter_got_it);
  holder.reset();
  Cancellation own;
  EXPECT_FALSE(lock.acquire(own));
}

// Taking the lock without waiting never jumps the queue: it is had only
// when nobody holds it and nobody waits for it.
TEST(BackendLockTest, TryAcquireTakesOnlyAFreeLockWithNobodyWaiting) {
  BackendLock lock;
  Cancellation never;
  {
    auto first = lock.try_acquire();
    ASSERT_TRUE(first);
    EXPECT_FALSE(lock.try_acquire());  // held

    bool waiter_got_it = false;
    std::thread waiter = queued_caller(lock, waiter_got_it);
    ASSERT_EQ(lock.waiting(), 1u);
    first.reset();
    waiter.join();
    EXPECT_TRUE(waiter_got_it);  // the waiter's turn came first
  }
  auto again = lock.try_acquire();
  EXPECT_TRUE(again);
  again.reset();
  lock.close();
  EXPECT_FALSE(lock.try_acquire());  // closed
}

// Places are taken when requests arrive; the threads that wait for them may
// start in any order and still get their turns in arrival order. A place
// dropped unused lets the next one through.
TEST(BackendLockTest, TicketsKeepTheOrderOfArrivalNotOfWaiting) {
  BackendLock lock;
  std::vector<BackendLock::Ticket> tickets;
  for (int i = 0; i < 4; ++i) tickets.push_back(lock.enqueue());
  EXPECT_EQ(lock.waiting(), 4u);
  // Asked before the first place's thread may have come and gone.
  EXPECT_FALSE(lock.try_acquire(tickets[1]));  // not first in line

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> callers;
  // Started last first; the second place is never used.
  for (int i : {3, 2, 0}) {
    callers.emplace_back([&, i, ticket = std::move(tickets[static_cast<std::size_t>(i)])]() mutable {
      Cancellation never;
      auto hold = lock.acquire(std::move(ticket), never);
      std::lock_guard guard(mutex);
      if (hold) order.push_back(i);
    });
  }
  { BackendLock::Ticket dropped = std::move(tickets[1]); }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(lock.waiting(), 0u);

  BackendLock::Ticket first = lock.enqueue();
  BackendLock::Ticket second = lock.enqueue();
  EXPECT_FALSE(lock.try_acquire(second));
  auto hold = lock.try_acquire(first);
  EXPECT_TRUE(hold);
  EXPECT_FALSE(lock.try_acquire(second));  // held
}

// While paused, a freed lock goes to nobody: cancelling several waiters one
// after the other lets none of them in between.
TEST(BackendLockTest, APausedLockIsGivenToNobody) {
  BackendLock lock;
  BackendLock::Ticket ticket = lock.enqueue();
  {
    BackendLock::Pause pause(lock);
    EXPECT_FALSE(lock.try_acquire(ticket));
  }
  EXPECT_TRUE(lock.try_acquire(ticket));
}

// ---- turns waited for without a thread ----

// What the turns of `when_turn` waiters told, in order: the waiter's number
// when it got the lock (let go of at once), minus one less than it when it
// was refused.
struct Told {
  std::mutex mutex;
  std::vector<int> order;

  BackendLock::TurnCallback callback(int waiter) {
    return [this, waiter](std::optional<BackendLock::Hold> hold) {
      std::lock_guard guard(mutex);
      order.push_back(hold ? waiter : -waiter - 1);
    };
  }
  std::vector<int> seen() {
    std::lock_guard guard(mutex);
    return order;
  }
};

std::shared_ptr<Cancellation> fresh() { return std::make_shared<Cancellation>(); }

// Places are kept by arrival, whoever waits for them and how: threads and
// waiters without a thread take their turns in one order, a place dropped
// lets the next through, and a free lock is given to a first waiter at once.
TEST(BackendLockTest, WaitersWithoutAThreadKeepTheOrderOfArrival) {
  BackendLock lock;
  Told told;
  {
    BackendLock::Ticket first = lock.enqueue();
    lock.when_turn(std::move(first), fresh(), told.callback(0));
    EXPECT_EQ(told.seen(), std::vector<int>{0});  // free and first: at once
  }

  Cancellation never;
  auto holder = lock.acquire(never);
  ASSERT_TRUE(holder);
  std::vector<BackendLock::Ticket> tickets;
  for (int i = 0; i < 5; ++i) tickets.push_back(lock.enqueue());
  // Registered out of order; the third place waits on a thread; the second
  // is dropped unused.
  lock.when_turn(std::move(tickets[4]), fresh(), told.callback(4));
  lock.when_turn(std::move(tickets[3]), fresh(), told.callback(3));
  lock.when_turn(std::move(tickets[0]), fresh(), told.callback(1));
  std::thread on_thread([&, ticket = std::move(tickets[2])]() mutable {
    Cancellation own;
    auto hold = lock.acquire(std::move(ticket), own);
    std::lock_guard guard(told.mutex);
    told.order.push_back(hold ? 2 : -3);
  });
  { BackendLock::Ticket dropped = std::move(tickets[1]); }
  EXPECT_EQ(told.seen(), std::vector<int>{0});  // all wait while the lock is held
  holder.reset();
  on_thread.join();
  EXPECT_TRUE(eventually([&] { return told.seen().size() == 5; }));
  EXPECT_EQ(told.seen(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.try_acquire());
}

// A waiter without a thread that is cancelled is told so at once and leaves
// the queue; one already cancelled, or waiting on a closed lock, never gets
// the lock; a close tells every waiter; a paused lock gives no turn until
// the pause ends.
TEST(BackendLockTest, WaitersWithoutAThreadAreRefusedWhenCancelledOrClosed) {
  BackendLock lock;
  Told told;
  Cancellation never;
  auto holder = lock.acquire(never);
  ASSERT_TRUE(holder);

  auto cancel_a = fresh();
  lock.when_turn(lock.enqueue(), cancel_a, told.callback(0));
  lock.when_turn(lock.enqueue(), fresh(), told.callback(1));
  auto cancelled = fresh();
  cancelled->cancel();
  lock.when_turn(lock.enqueue(), cancelled, told.callback(2));
  EXPECT_EQ(told.seen(), std::vector<int>{-3});
  cancel_a->cancel();
  EXPECT_EQ(told.seen(), (std::vector<int>{-3, -1}));
  EXPECT_EQ(lock.waiting(), 1u);

  {
    BackendLock::Pause pause(lock);
    holder.reset();
    EXPECT_EQ(told.seen().size(), 2u);  // paused: nobody is given the lock
  }
  EXPECT_EQ(told.seen(), (std::vector<int>{-3, -1, 1}));

  holder = lock.acquire(never);
  ASSERT_TRUE(holder);
  lock.when_turn(lock.enqueue(), fresh(), told.callback(3));
  lock.when_turn(lock.enqueue(), fresh(), told.callback(4));
  lock.close();
  EXPECT_EQ(told.seen(), (std::vector<int>{-3, -1, 1, -4, -5}));
  EXPECT_EQ(lock.waiting(), 0u);
  holder.reset();
  lock.when_turn(lock.enqueue(), fresh(), told.callback(5));
  EXPECT_EQ(told.seen().back(), -6);
}

// Turns given, cancels and closes crossing on many threads: every waiter
// is told exactly once, nobody holds the lock twice at a time, and nothing
// deadlocks.
TEST(BackendLockTest, WaitersWithoutAThreadAreToldOnceUnderRaces) {
  for (int round = 0; round < 20; ++round) {
    auto lock = std::make_unique<BackendLock>();
    constexpr int kWaiters = 64;
    std::atomic<int> told_count = 0;
    std::atomic<int> holding = 0;
    std::atomic<bool> overlapped = false;
    std::vector<std::shared_ptr<Cancellation>> cancels;
    std::vector<std::thread> holders;
    std::mutex mutex;
    for (int i = 0; i < kWaiters; ++i) {
      cancels.push_back(fresh());
      lock->when_turn(lock->enqueue(), cancels.back(), [&](std::optional<BackendLock::Hold> hold) {
        if (hold) {
          if (++holding > 1) overlapped = true;
          // Let go on another thread, as a worker would after its call.
          std::lock_guard guard(mutex);
          holders.emplace_back([&holding, hold = std::move(*hold)]() mutable {
            std::this_thread::yield();
            --holding;
            BackendLock::Hold gone = std::move(hold);
          });
        }
        ++told_count;
      });
    }
    std::thread canceller([&] {
      for (int i = 1; i < kWaiters; i += 2) cancels[static_cast<std::size_t>(i)]->cancel();
    });
    std::thread closer([&] {
      std::this_thread::yield();
      if (round % 2 == 0) lock->close();
    });
    canceller.join();
    closer.join();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard guard(mutex);
      return told_count == kWaiters && lock->waiting() == 0;
    })) << "round " << round << ": told " << told_count;
    for (;;) {
      std::vector<std::thread> done;
      {
        std::lock_guard guard(mutex);
        done.swap(holders);
      }
      if (done.empty()) break;
      for (auto& t : done) t.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(told_count, kWaiters);
  }
}

}  // namespace
}  // namespace mirelon_pay::mcp
