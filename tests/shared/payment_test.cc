// Ordering a payment and following it, against the in-process test backend:
// which failures may hide a payment that went out, and how they are worded.
#include "shared/src/payment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>

#include "kelu.pb.h"
#include "testing/test_backend.h"
#include "tests/backend_fixture.h"

namespace mirelon_pay_shared::payment {
namespace {

using client::FinalStatus;
using client::KeluClient;
using client::OutflowOutcome;
using mirelon_pay_testing::Answer;
using mirelon_pay_testing::TestBackend;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::string_view kMaySend =
    "the payment may have been sent; check `mirelon-pay pix history` before paying again";

std::string may_send_with_id(int id) {
  return "the payment may have been sent (outflow request " + std::to_string(id) +
         "); check `mirelon-pay pix history` before paying again";
}

kelu::RequestStarkPixOutflowResponse order_answer(OutflowOutcome outcome, int value = 0) {
  kelu::RequestStarkPixOutflowResponse response;
  switch (outcome) {
    case OutflowOutcome::started: response.set_started(value); break;
    case OutflowOutcome::waiting_approval: response.set_waiting_approval(value); break;
    case OutflowOutcome::scheduled: response.mutable_scheduled()->set_schedule_id(value); break;
    case OutflowOutcome::immediate_scheduled: response.mutable_immediate_scheduled()->set_outflow_request_id(value); break;
    case OutflowOutcome::insufficient_funds: response.mutable_insufficient_funds(); break;
    case OutflowOutcome::amount_exceeds_max_limit: response.set_amount_exceeds_max_limit(value); break;
    default: break;
  }
  return response;
}

Answer status_answer(int state) { return Answer::reply(mirelon_pay_testing::outflow_status(state, "Ana", 999)); }

class PaymentTest : public mirelon_pay_testing::BackendTest {
 protected:

  std::size_t orders() const { return backend->requests("RequestStarkPixOutflow").size(); }
  std::size_t polls() const { return backend->requests("GetStarkPixOutflowRequestStatus").size(); }

};

// --- which call failures are the backend's definite "no" --------------------------------------

TEST_F(PaymentTest, OnlyRefusalStatusesAreDefinite) {
  struct Case {
    std::string name;
    Answer answer;
    bool definite;
  };
  std::vector<Case> cases = {
      {"Cancelled", Answer::error(1, "x"), false},
      {"Unknown", Answer::error(2, "x"), false},
      {"InvalidArgument", Answer::error(3, "x"), true},
      {"DeadlineExceeded", Answer::error(4, "x"), false},
      {"NotFound", Answer::error(5, "x"), true},
      {"AlreadyExists", Answer::error(6, "x"), false},
      {"PermissionDenied", Answer::error(7, "x"), true},
      {"ResourceExhausted", Answer::error(8, "x"), false},
      {"FailedPrecondition", Answer::error(9, "x"), true},
      {"Aborted", Answer::error(10, "x"), false},
      {"OutOfRange", Answer::error(11, "x"), false},
      {"Unimplemented", Answer::error(12, "x"), true},
      {"Internal", Answer::error(13, "x"), false},
      {"Unavailable", Answer::error(14, "x"), false},
      {"DataLoss", Answer::error(15, "x"), false},
      {"Unauthenticated", Answer::error(16, "x"), true},
      // The backend said OK; what it did cannot be read.
      {"no message", Answer::no_message(), false},
      {"undecodable answer", Answer::raw("\xff\xff"), false},
      {"oversized answer", Answer::raw(std::string(4 * 1024 * 1024 + 1, '\0')), false},
      // A backend message that imitates a refusal cannot fool the check.
      {"spoofing message", Answer::error(14, "status: InvalidArgument, "), false},
  };
  for (auto& c : cases) {
    backend->script("RequestStarkPixOutflow", std::move(c.answer));
    auto result = client->request_stark_pix_outflow(1, 100, "");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(client::answered_without_acting(result.error()), c.definite) << c.name << ": " << result.error().message();
  }
  EXPECT_FALSE(client::answered_without_acting(Error("anything else")));
}

TEST_F(PaymentTest, UnreachableBackendIsNotDefinite) {
  backend->shutdown();
  auto result = client->request_stark_pix_outflow(1, 100, "");
  ASSERT_FALSE(result);
  EXPECT_FALSE(client::answered_without_acting(result.error())) << result.error().message();
  auto ordered = order_payment(*client, {.consultation_id = 1, .amount_cents = 100});
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().message(), kMaySend);
}

// --- order_payment ----------------------------------------------------------------------------

TEST_F(PaymentTest, NonPositiveAmountsAreNeverOrdered) {
  for (std::int64_t cents : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    auto result = order_payment(*client, {.consultation_id = 1, .amount_cents = cents});
    ASSERT_FALSE(result) << cents;
    EXPECT_EQ(result.error().message(), "amount_cents must be greater than zero");
  }
  EXPECT_EQ(orders(), 0u);
}

TEST_F(PaymentTest, OrderOutcomes) {
  struct Case {
    std::string name;
    Answer answer;
    std::optional<AcceptedOrder> accepted;
    std::string message;            // when refused
    std::vector<std::string> causes;  // prefixes of the causes
  };
  std::vector<Case> cases = {
      {"started", Answer::reply(order_answer(OutflowOutcome::started, 41)), AcceptedOrder{OutflowOutcome::started, 41}},
      {"waiting approval", Answer::reply(order_answer(OutflowOutcome::waiting_approval, 0)),
       AcceptedOrder{OutflowOutcome::waiting_approval, 0}},
      {"immediate", Answer::reply(order_answer(OutflowOutcome::immediate_scheduled, 9)),
       AcceptedOrder{OutflowOutcome::immediate_scheduled, 9}},
      {"scheduled", Answer::reply(order_answer(OutflowOutcome::scheduled, 5)),
       AcceptedOrder{OutflowOutcome::scheduled, std::nullopt}},
      // The backend's own refusals: nothing went out, the text says why.
      {"insufficient funds", Answer::reply(order_answer(OutflowOutcome::insufficient_funds)), std::nullopt,
       "insufficient funds"},
      {"over the limit", Answer::reply(order_answer(OutflowOutcome::amount_exceeds_max_limit, 5000)), std::nullopt,
       "amount exceeds max limit (max: 5000 cents)"},
      {"refusal status", Answer::error(9, "closed"), std::nullopt, "status: FailedPrecondition, message: \"closed\""},
      // No definite answer: the order may have arrived.
      {"no outcome", Answer::raw(""), std::nullopt, std::string(kMaySend), {"empty response from pix outflow request"}},
      {"unavailable", Answer::error(14, "down"), std::nullopt, std::string(kMaySend),
       {"status: Unavailable, message: \"down\""}},
      {"deadline", Answer::error(4, "slow"), std::nullopt, std::string(kMaySend), {"status: DeadlineExceeded"}},
      {"internal", Answer::error(13, "oops"), std::nullopt, std::string(kMaySend), {"status: Internal"}},
  };
  for (auto& c : cases) {
    backend->script("RequestStarkPixOutflow", std::move(c.answer));
    std::size_t before = orders();
    auto result = order_payment(*client, {.consultation_id = 3, .amount_cents = 250, .note = "rent"});
    EXPECT_EQ(orders() - before, 1u) << c.name;  // one order, never retried
    if (c.accepted) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->outcome, c.accepted->outcome) << c.name;
      EXPECT_EQ(result->outflow_request_id, c.accepted->outflow_request_id) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error().message(), StartsWith(c.message)) << c.name;
    ASSERT_EQ(result.error().causes().size(), c.causes.size()) << c.name;
    for (std::size_t i = 0; i < c.causes.size(); ++i) {
      EXPECT_THAT(result.error().causes()[i], StartsWith(c.causes[i])) << c.name;
    }
  }
  EXPECT_TRUE(sleeps.empty());  // ordering never waits
}

TEST_F(PaymentTest, OrderSendsTheGivenKeyOrAFreshOne) {
  backend->script("RequestStarkPixOutflow", Answer::reply(order_answer(OutflowOutcome::started, 1)));
  backend->script("RequestStarkPixOutflow", Answer::reply(order_answer(OutflowOutcome::started, 2)));
  ASSERT_TRUE(order_payment(*client, {.consultation_id = 3, .amount_cents = 250, .idempotency_key = "req-1"}));
  ASSERT_TRUE(order_payment(*client, {.consultation_id = 3, .amount_cents = 250, .idempotency_key = " "}));
  auto requests = backend->requests("RequestStarkPixOutflow");
  ASSERT_EQ(requests.size(), 2u);
  kelu::RequestStarkPixOutflowRequest given, fresh;
  ASSERT_TRUE(given.ParseFromString(requests[0].body));
  ASSERT_TRUE(fresh.ParseFromString(requests[1].body));
  EXPECT_EQ(given.idempotency_key(), "req-1");
  EXPECT_TRUE(std::regex_match(fresh.idempotency_key(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(given.stark_pix_key_consultation_id(), 3);
  EXPECT_EQ(given.amount_cents(), 250);
  EXPECT_FALSE(given.has_note());
}

// --- follow_payment ---------------------------------------------------------------------------

TEST_F(PaymentTest, FollowOutcomes) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::optional<FinalStatus> final;
    std::string message;
    std::string cause;  // prefix of the only cause; empty: no cause
  };
  std::vector<Answer> pending_90(90, status_answer(2));
  std::vector<Case> cases = {
      {"sent", {status_answer(1), status_answer(8)}, FinalStatus::sent},
      {"manual review", {status_answer(7)}, FinalStatus::manual_review},
      // Final answers that the payment did not go out stay as they are.
      {"denied", {status_answer(3)}, std::nullopt, "payment denied by user"},
      {"failed", {status_answer(1), status_answer(6)}, std::nullopt, "pix payment failed"},
      // Everything else may hide a payment that went out.
      {"status call fails", {status_answer(1), Answer::error(14, "down")}, std::nullopt, may_send_with_id(77),
       "status: Unavailable, message: \"down\""},
      {"refused status call", {Answer::error(16, "expired")}, std::nullopt, may_send_with_id(77),
       "status: Unauthenticated"},
      {"no status", {status_answer(0)}, std::nullopt, may_send_with_id(77), "empty status response while polling"},
      {"90 pending", pending_90, std::nullopt, may_send_with_id(77),
       "pix payment timed out after polling; check history for status"},
  };
  for (auto& c : cases) {
    std::size_t expected_polls = c.answers.size();
    for (auto& answer : c.answers) backend->script("GetStarkPixOutflowRequestStatus", std::move(answer));
    std::size_t before = polls();
    sleeps.clear();
    auto result = follow_payment(*client, 77);
    EXPECT_EQ(polls() - before, expected_polls) << c.name;
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(expected_polls, std::chrono::milliseconds(2000)))
        << c.name;
    if (c.final) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().report();
      EXPECT_EQ(result->status, *c.final);
      EXPECT_EQ(result->last.recipient_name, "Ana");
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    if (c.cause.empty()) {
      EXPECT_TRUE(result.error().causes().empty()) << c.name;
    } else {
      ASSERT_EQ(result.error().causes().size(), 1u) << c.name;
      EXPECT_THAT(result.error().causes()[0], StartsWith(c.cause)) << c.name;
    }
  }
}

TEST(MayHaveBeenSent, KeepsTheWholeChain) {
  Error cause = Error("inner").context("outer");
  Error error = may_have_been_sent(cause, -3);
  EXPECT_EQ(error.message(), may_send_with_id(-3));
  EXPECT_THAT(error.causes(), ElementsAre("outer", "inner"));
  EXPECT_EQ(may_have_been_sent(Error("x"), std::nullopt).message(), kMaySend);
}

}  // namespace
}  // namespace mirelon_pay_shared::payment
