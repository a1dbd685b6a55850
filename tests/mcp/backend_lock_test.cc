// The backend lock: turns in arrival order, and a waiter whose request is
// cancelled leaves the queue at once without ever holding the lock.
#include "cli/src/mcp/backend_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
  EXPECT_FALSE(lock.try_acquire(tickets[1]));  // not first in line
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

}  // namespace
}  // namespace mirelon_pay::mcp
