#include "cli/src/mcp/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace mirelon_pay::mcp {
namespace {

using namespace std::chrono_literals;

// A long request must never hold up another: all of these can only end once
// every one of them is running at the same time.
TEST(Workers, EveryWorkRunsAtOnceEvenWhenOthersAreBusy) {
  constexpr int kWorks = 40;
  Workers workers;
  std::latch all_running(kWorks);
  std::atomic<int> finished = 0;
  for (int i = 0; i < kWorks; ++i) {
    ASSERT_TRUE(workers.start([&] {
      all_running.arrive_and_wait();
      ++finished;
    }));
  }
  workers.join_all();
  EXPECT_EQ(finished.load(), kWorks);
  EXPECT_EQ(workers.thread_count(), 0u);
}

TEST(Workers, AThreadIsReusedOnceItsWorkHasEnded) {
  Workers workers;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(workers.start([&ran] { ran.set_value(); }));
    done.wait();
    // The thread is free again once the work's end is recorded; a start
    // before that rightly gets a thread of its own.
    while (workers.pending() != 0) std::this_thread::yield();
  }
  EXPECT_EQ(workers.thread_count(), 1u);
}

TEST(Workers, IdleThreadsEndAfterLingering) {
  Workers workers(1ms);
  ASSERT_TRUE(workers.start([] {}));
  ASSERT_TRUE(workers.start([] {}));
  while (workers.thread_count() != 0) std::this_thread::sleep_for(1ms);
  // And new work still finds a thread.
  std::promise<void> ran;
  ASSERT_TRUE(workers.start([&ran] { ran.set_value(); }));
  ran.get_future().wait();
}

// Work handed to a thread just as its lingering ends must still run: here
// threads linger for no time at all, so hand-offs and leaving cross often.
TEST(Workers, WorkHandedToALeavingThreadStillRuns) {
  Workers workers(0ms);
  constexpr int kWorks = 3000;
  std::atomic<int> ran = 0;
  for (int i = 0; i < kWorks; ++i) {
    ASSERT_TRUE(workers.start([&ran] { ++ran; }));
    if (i % 3 == 0) std::this_thread::yield();
  }
  ASSERT_TRUE(workers.wait_idle(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(ran.load(), kWorks);
  workers.join_all();
  EXPECT_EQ(workers.thread_count(), 0u);
}

// After a burst, only the kept threads linger: the others end within
// seconds, not after the whole linger, and their work's memory goes with
// them.
TEST(Workers, ABurstsThreadsBeyondTheKeptOnesEndSoon) {
  constexpr int kWorks = 12;
  Workers workers(std::chrono::minutes(5), 2);
  std::latch all_running(kWorks);
  for (int i = 0; i < kWorks; ++i) {
    ASSERT_TRUE(workers.start([&] { all_running.arrive_and_wait(); }));
  }
  ASSERT_TRUE(workers.wait_idle(std::chrono::steady_clock::now() + 30s));
  for (int i = 0; i < 1000 && workers.thread_count() > 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(workers.thread_count(), 2u);
  // The kept ones still take new work.
  std::promise<void> ran;
  ASSERT_TRUE(workers.start([&ran] { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_EQ(workers.thread_count(), 2u);
}

// Work started with `start_soon` runs on a thread of the executor, never on
// the caller's, and counts as pending until it ends.
TEST(Workers, StartSoonRunsElsewhere) {
  Workers workers;
  std::promise<std::thread::id> ran_on;
  workers.start_soon([&ran_on] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  ASSERT_TRUE(workers.wait_idle(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(workers.pending(), 0u);
}

TEST(Workers, JoinAllWaitsForRunningWork) {
  std::atomic<bool> ended = false;
  {
    Workers workers;
    std::promise<void> started;
    ASSERT_TRUE(workers.start([&] {
      started.set_value();
      std::this_thread::sleep_for(20ms);
      ended = true;
    }));
    started.get_future().wait();
  }  // the destructor joins
  EXPECT_TRUE(ended.load());
}

// What a work holds (a request and its answer slot) is released before the
// work counts as done, so nothing outlives join_all.
TEST(Workers, WhatAWorkHoldsIsReleasedByJoinAll) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  Workers workers;
  ASSERT_TRUE(workers.start([held = std::move(held)] {}));
  workers.join_all();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace mirelon_pay::mcp
