// The signal watch with real signals raised in the process: the cancel it
// fires, the dispositions it leaves behind, and the exit status it gives.
// Whatever could end the test process runs in a death test's own child.
#include "cli/src/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <vector>

namespace mirelon_pay::interrupt {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_seen_by_previous{0};
extern "C" void previous_handler(int signo) { g_seen_by_previous.store(signo); }

// The handler in force for `signo`.
void (*disposition(int signo))(int) {
  struct sigaction current {};
  ::sigaction(signo, nullptr, &current);
  return current.sa_handler;
}

void set_disposition(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signo, &action, nullptr);
}

// The cancel comes from the watch's thread, so it is waited for (bounded).
bool cancelled_soon(const Watch& watch) { return !watch.cancellation()->wait_for(5s); }

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A signal that escaped a watch lands here instead of ending the tests.
    for (int signo : {SIGINT, SIGTERM}) set_disposition(signo, previous_handler);
    g_seen_by_previous.store(0);
  }
  void TearDown() override {
    for (int signo : {SIGINT, SIGTERM}) set_disposition(signo, SIG_DFL);
  }
};

TEST_F(InterruptTest, ARaisedSignalCancelsThenDefaultsAndTheWatchRestoresWhatItFound) {
  for (int signo : {SIGINT, SIGTERM}) {
    std::shared_ptr<mirelon_pay_shared::Cancellation> cancellation;
    {
      auto watch = Watch::start();
      ASSERT_TRUE(watch) << watch.error().report();
      cancellation = watch->cancellation();
      EXPECT_EQ(watch->signal(), 0);
      EXPECT_FALSE(cancellation->cancelled());
      EXPECT_NE(disposition(signo), previous_handler);

      ASSERT_EQ(std::raise(signo), 0);
      EXPECT_TRUE(cancelled_soon(*watch)) << signo;
      EXPECT_EQ(watch->signal(), signo);
      // A second signal of either kind would end the process at once.
      EXPECT_EQ(disposition(SIGINT), SIG_DFL) << signo;
      EXPECT_EQ(disposition(SIGTERM), SIG_DFL) << signo;
      EXPECT_EQ(g_seen_by_previous.load(), 0);
    }
    EXPECT_EQ(disposition(SIGINT), previous_handler) << signo;
    EXPECT_EQ(disposition(SIGTERM), previous_handler) << signo;
    ASSERT_EQ(std::raise(signo), 0);
    EXPECT_EQ(g_seen_by_previous.exchange(0), signo);  // no watch in the way any more
    EXPECT_NE(caught_signal(), 0);
  }
}

TEST_F(InterruptTest, OneWatchAtATimeAndAnotherAfterIt) {
  std::shared_ptr<mirelon_pay_shared::Cancellation> first_cancellation;
  {
    auto first = Watch::start();
    ASSERT_TRUE(first) << first.error().report();
    first_cancellation = first->cancellation();
    auto second = Watch::start();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "cannot watch for interrupts");
    // The refused start touched nothing of the live watch.
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(cancelled_soon(*first));
  }
  auto next = Watch::start();
  ASSERT_TRUE(next) << next.error().report();
  EXPECT_EQ(next->signal(), 0);
  EXPECT_FALSE(next->cancellation()->cancelled());
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_TRUE(cancelled_soon(*next));
  EXPECT_EQ(next->signal(), SIGINT);
  EXPECT_EQ(g_seen_by_previous.load(), 0);
}

TEST_F(InterruptTest, ASignalIgnoredAtTheStartStaysIgnored) {
  set_disposition(SIGINT, SIG_IGN);
  {
    auto watch = Watch::start();
    ASSERT_TRUE(watch) << watch.error().report();
    EXPECT_EQ(disposition(SIGINT), SIG_IGN);
    ASSERT_EQ(std::raise(SIGINT), 0);
    // Had the ignored one been caught, it would be the first.
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(cancelled_soon(*watch));
    EXPECT_EQ(watch->signal(), SIGTERM);
  }
  EXPECT_EQ(disposition(SIGINT), SIG_IGN);
  EXPECT_EQ(disposition(SIGTERM), previous_handler);
}

TEST_F(InterruptTest, TheExitStatusIs128PlusTheFirstSignalCaught) {
  // In a fresh child each, so that no earlier signal of this process counts.
  struct Case {
    std::vector<int> signals;  // raised, each under a watch of its own
    int status;
  };
  const Case cases[] = {{{}, 1}, {{SIGINT}, 130}, {{SIGTERM}, 143}, {{SIGTERM, SIGINT}, 143}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          for (int signo : c.signals) {
            auto watch = Watch::start();
            if (!watch || std::raise(signo) != 0 || !cancelled_soon(*watch)) std::_Exit(99);
          }
          std::_Exit(failure_status());
        },
        ::testing::ExitedWithCode(c.status), "")
        << c.status;
  }
}

TEST_F(InterruptTest, ASecondSignalEndsTheProcessAtOnce) {
  for (int second : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          auto watch = Watch::start();
          if (!watch || std::raise(SIGINT) != 0 || !cancelled_soon(*watch)) std::_Exit(99);
          std::raise(second);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(second), "");
  }
}

// A server's watch: the first signal stops it, the second hurries that stop
// (the process lives on), and only a third would end the process at once.
TEST_F(InterruptTest, AServersSecondSignalHurriesItsStopAndTheThirdEndsIt) {
  for (int second : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          auto watch = Watch::start(Watch::Ending::as_stop);
          if (!watch || std::raise(SIGTERM) != 0 || !cancelled_soon(*watch)) std::_Exit(99);
          if (watch->cut_short()->cancelled()) std::_Exit(98);
          if (disposition(SIGINT) == SIG_DFL || disposition(SIGTERM) == SIG_DFL) std::_Exit(97);
          if (std::raise(second) != 0 || watch->cut_short()->wait_for(5s)) std::_Exit(96);
          if (watch->signal() != SIGTERM) std::_Exit(95);
          if (disposition(SIGINT) != SIG_DFL || disposition(SIGTERM) != SIG_DFL) std::_Exit(94);
          std::raise(second);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(second), "");
  }
  // A command's watch has no second signal to cut anything short.
  auto watch = Watch::start();
  ASSERT_TRUE(watch) << watch.error().report();
  EXPECT_FALSE(watch->cut_short()->cancelled());
}

// Once a server's watch is gone the server has stopped, and the process is
// on its way out with its own status: a signal then does not end it, however
// many came before (none: its input ended; one; two: the defaults were back).
TEST_F(InterruptTest, AfterAServersWatchASignalNoLongerEndsTheProcess) {
  for (int during : {0, 1, 2}) {
    EXPECT_EXIT(
        {
          // As in a real process, which has no handler of its own.
          for (int signo : {SIGINT, SIGTERM}) set_disposition(signo, SIG_DFL);
          {
            auto watch = Watch::start(Watch::Ending::as_stop);
            if (!watch) std::_Exit(99);
            for (int i = 0; i < during; ++i) {
              if (std::raise(SIGTERM) != 0) std::_Exit(98);
            }
            if (during > 0 && !cancelled_soon(*watch)) std::_Exit(97);
            if (during > 1 && watch->cut_short()->wait_for(5s)) std::_Exit(96);
          }
          std::raise(SIGTERM);
          std::raise(SIGINT);
          if (disposition(SIGINT) != SIG_IGN || disposition(SIGTERM) != SIG_IGN) std::_Exit(95);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << during;
  }
}

}  // namespace
}  // namespace mirelon_pay::interrupt
