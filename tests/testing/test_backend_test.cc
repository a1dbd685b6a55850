// The in-process test backend's held answers: one that never comes ends when
// the client gives up or when the backend shuts down; one held for another
// request comes once that request has arrived.
#include "testing/test_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kelu.pb.h"
#include "tests/backend_fixture.h"

namespace mirelon_pay_testing {
namespace {

using mirelon_pay_shared::client::KeluClient;
using ::testing::StartsWith;

using HeldCallTest = BackendTest;

TEST_F(HeldCallTest, ReleasedWhenTheClientGivesUp) {
  client->set_call_timeout(std::chrono::milliseconds(100));
  backend->script("Balances", Answer::stall());
  backend->script("Balances", Answer::reply(kelu::BalancesResponse()));
  auto held = client->balances();
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().message(), StartsWith("status: DeadlineExceeded"));
  EXPECT_TRUE(client->balances());  // the next answer in the queue is served
}

TEST_F(HeldCallTest, EndedByTheShutdown) {
  backend->script("Balances", Answer::stall());
  std::thread stopper;
  backend->on_request([&](const RecordedRequest&) { stopper = std::thread([&] { backend->shutdown(); }); });
  auto held = client->balances();  // the client's own time-out is 30 s
  stopper.join();
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().message(), StartsWith(R"(status: Unavailable, message: "the test backend stopped")"));
}

TEST_F(HeldCallTest, HeldUntilAnotherRequestArrives) {
  kelu::BalancesResponse first;
  first.set_available_cents(111);
  kelu::BalancesResponse second;
  second.set_available_cents(222);
  Answer held = Answer::reply(first);
  held.until_requests = 2;
  backend->script("Balances", std::move(held));
  backend->script("Balances", Answer::reply(second));
  auto other = KeluClient::connect({backend->endpoint(), "http://127.0.0.1:1"});
  ASSERT_TRUE(other) << other.error().report();
  auto waiting = std::async(std::launch::async, [&] { return other->balances(); });
  while (backend->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  auto answered = client->balances();  // the second request releases the first
  ASSERT_TRUE(answered) << answered.error().report();
  EXPECT_EQ(answered->available_cents, 222);
  auto released = waiting.get();
  ASSERT_TRUE(released) << released.error().report();
  EXPECT_EQ(released->available_cents, 111);
}

}  // namespace
}  // namespace mirelon_pay_testing
