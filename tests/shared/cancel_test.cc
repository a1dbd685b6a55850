#include "shared/src/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mirelon_pay_shared {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTest, WaitEndsAtOnceWhenCancelledFromAnotherThread) {
  Cancellation cancellation;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancellation.cancel();
  });
  EXPECT_FALSE(cancellation.wait_for(std::chrono::hours(1)));
  canceller.join();
  EXPECT_TRUE(cancellation.cancelled());
  EXPECT_FALSE(cancellation.wait_for(1h)) << "a cancelled signal never waits again";
}

TEST(CancellationTest, UncancelledWaitSitsOutItsTime) {
  Cancellation cancellation;
  EXPECT_TRUE(cancellation.wait_for(1ms));
  EXPECT_FALSE(cancellation.cancelled());
}

TEST(CancellationTest, CallbacksRunOnceAndForgottenOnesNever) {
  Cancellation cancellation;
  int kept = 0;
  int forgotten = 0;
  cancellation.on_cancel([&] { ++kept; });
  auto id = cancellation.on_cancel([&] { ++forgotten; });
  cancellation.forget(id);
  cancellation.cancel();
  cancellation.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(forgotten, 0);

  int late = 0;
  EXPECT_EQ(cancellation.on_cancel([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1) << "registering on a cancelled signal runs the callback at once";
}

TEST(CancellationTest, ScopedCallbackIsForgottenAtScopeEnd) {
  Cancellation cancellation;
  int calls = 0;
  { CancelCallback scoped(&cancellation, [&] { ++calls; }); }
  cancellation.cancel();
  EXPECT_EQ(calls, 0);
  CancelCallback without_signal(nullptr, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace mirelon_pay_shared
