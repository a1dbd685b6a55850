#pragma once

// What the unit tests that talk to the in-process test backend share: a
// client connected to it, and the status answers of a payment.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelu.pb.h"
#include "shared/src/client.h"
#include "shared/src/payment.h"
#include "testing/test_backend.h"

namespace mirelon_pay_testing {

/// A test with its own backend and a client connected to it. `wait`, given
/// to a payment's follow-up, records the 2-second waits between status polls
/// in `sleeps` instead of sleeping.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirelon_pay_shared::client::silence_library_logs();
    auto started = TestBackend::start();
    ASSERT_TRUE(started) << started.error().message();
    backend = std::move(*started);
    auto connected = mirelon_pay_shared::client::KeluClient::connect({backend->endpoint(), "http://127.0.0.1:1"});
    ASSERT_TRUE(connected) << connected.error().report();
    client.emplace(std::move(*connected));
  }

  std::unique_ptr<TestBackend> backend;
  std::optional<mirelon_pay_shared::client::KeluClient> client;
  std::vector<std::chrono::milliseconds> sleeps;
  mirelon_pay_shared::payment::PollWait wait = [this](std::chrono::milliseconds pause) {
    sleeps.push_back(pause);
    return true;
  };
};

/// An answer of `GetStarkPixOutflowRequestStatus`. `state` is the field
/// number of its status: 1 started, 2 waiting approval, 3 denied by user,
/// 6 failed, 7 manual review, 8 sent; 0 leaves it unset.
inline kelu::GetStarkPixOutflowRequestStatusResponse outflow_status(int state, std::string recipient_name = "Ana",
                                                                    std::int64_t amount_cents = 0) {
  kelu::GetStarkPixOutflowRequestStatusResponse response;
  switch (state) {
    case 1: response.mutable_started(); break;
    case 2: response.mutable_waiting_approval(); break;
    case 3: response.mutable_denied_by_user(); break;
    case 6: response.mutable_failed(); break;
    case 7: response.mutable_manual_review(); break;
    case 8: response.mutable_sent(); break;
    default: break;
  }
  response.set_recipient_name(std::move(recipient_name));
  if (amount_cents != 0) response.set_amount_cents(amount_cents);
  return response;
}

}  // namespace mirelon_pay_testing
