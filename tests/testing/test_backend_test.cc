// The in-process test backend's answer that never comes: the call it holds
// ends when the client gives up or when the backend shuts down.
#include "testing/test_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mirelon_pay_testing
