// A payment against the in-process test backend: the lookup's wordings, the
// order, the follow-up's policy, the whole flow with its progress, and which
// failures (a stall, a cancel) may hide a payment that went out.
#include "shared/src/payment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <variant>

#include "kelu.pb.h"
#include "testing/test_backend.h"
#include "tests/backend_fixture.h"

namespace mirelon_pay_shared::payment {
namespace {

using client::KeluClient;
using client::OutflowOutcome;
using mirelon_pay_testing::Answer;
using mirelon_pay_testing::TestBackend;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using status_code::kCancelled;
using status_code::kDeadlineExceeded;

// This is the whole message order_payment gives when the order call failed without a definite
// refusal. Many cases compare against it, so its wording must match the code's.
constexpr std::string_view kMaySend =
    "the payment may have been sent; check `mirelon-pay pix history` before paying again";

// This is the same sentence with the outflow request id inserted, as the follow-up gives it once
// an order was accepted with an id. For example, id 77 reads "(outflow request 77)".
std::string may_send_with_id(int id) {
  return "the payment may have been sent (outflow request " + std::to_string(id) +
         "); check `mirelon-pay pix history` before paying again";
}

// Builds an order reply with only the field for outcome set, putting value into that outcome's id
// or limit field. insufficient_funds carries no value, so creating its empty message is what
// selects it. Any other outcome returns an empty response.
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

// Builds a status reply in the given state, whose recipient_name "Ana" is what the success cases
// check.
Answer status_answer(int state) { return Answer::reply(mirelon_pay_testing::outflow_status(state, "Ana", 999)); }

// Builds a found lookup reply. The default 31 is the consultation id the whole-payment test
// expects, both in its "found 31" event and in the order body.
Answer found_answer(int consultation_id = 31) {
  kelu::ConsultStarkPixKeyResponse response;
  response.mutable_found()->set_stark_pix_key_consultation_id(consultation_id);
  response.mutable_found()->set_name("Ana Souza");
  return Answer::reply(response);
}

// One progress event as a line, to compare whole sequences.
std::string describe(const PaymentEvent& event) {
  // A lookup event prints its key, so the sequence shows which key was looked up.
  if (const auto* looking_up = std::get_if<LookingUp>(&event)) return "looking up " + looking_up->key;
  if (const auto* found = std::get_if<RecipientFound>(&event)) {
    return "found " + std::to_string(found->recipient.stark_pix_key_consultation_id);
  }
  // Any event that is neither LookingUp nor RecipientFound is taken to be Ordered. If another
  // alternative arrived here, std::get would throw bad_variant_access.
  const AcceptedOrder& order = std::get<Ordered>(event).order;
  // A scheduled order has no outflow_request_id, so it prints "ordered scheduled" instead of an
  // id.
  return "ordered " + (order.outflow_request_id ? std::to_string(*order.outflow_request_id) : "scheduled");
}

// These tests use the fixture's backend, client, wait and sleeps. Each test reads sleeps as the
// durations that were handed to wait.
class PaymentTest : public mirelon_pay_testing::BackendTest {
 protected:

  // The counts are cumulative within one test, so looping tests take a count before each case and
  // compare the difference.
  std::size_t orders() const { return backend->requests("RequestStarkPixOutflow").size(); }
  std::size_t polls() const { return backend->requests("GetStarkPixOutflowRequestStatus").size(); }
  std::size_t lookups() const { return backend->requests("ConsultStarkPixKey").size(); }

  // A client whose calls a cancel ends.
  std::shared_ptr<Cancellation> cancellable() {
    // Installs a fresh cancellation on the fixture's client and hands it back, so a hook or server
    // thread can cancel the calls in flight.
    auto cancellation = std::make_shared<Cancellation>();
    client->set_cancellation(cancellation);
    return cancellation;
  }

};

// --- which call failures are the backend's definite "no" --------------------------------------

TEST_F(PaymentTest, OnlyRefusalStatusesAreDefinite) {
  struct Case {
    std::string name;
    Answer answer;
    bool definite;
  };
  // The gRPC codes 1 to 16 by name. Only six of them (3, 5, 7, 9, 12 and 16) mean the backend
  // refused without acting. Every other failure, including an OK with nothing readable in it,
  // counts as possibly acted on. The oversized case is one byte over 4 MiB.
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
  // Each case scripts one answer and makes one order call, so the answers are used up in turn and
  // none spills into the next case.
  for (auto& c : cases) {
    backend->script("RequestStarkPixOutflow", std::move(c.answer));
    auto result = client->request_stark_pix_outflow(1, 100, "");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(client::answered_without_acting(result.error()), c.definite) << c.name << ": " << result.error().message();
  }
  // An error that did not come from a backend call is never definite either.
  EXPECT_FALSE(client::answered_without_acting(Error("anything else")));
}

// With the backend gone, the call error is not a refusal. order_payment therefore returns kMaySend
// instead of treating the failure as a no.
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
  // Covers zero, minus one and the int64 minimum, a value that cannot be negated without overflow.
  // All of them are rejected before any call, as orders() confirms.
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
  // Accepted outcomes keep their id. The exception is scheduled: its 5 is a schedule id, so
  // outflow_request_id stays empty. Refusals, including a refusal status, keep their own text and
  // have no causes. Uncertain failures become kMaySend, with the original error as the only cause.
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
    // The count is taken before each case, so the check below sees only this case's orders.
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
    // The number of causes must match exactly, and an empty list means the error stands alone with
    // no chain.
    ASSERT_EQ(result.error().causes().size(), c.causes.size()) << c.name;
    for (std::size_t i = 0; i < c.causes.size(); ++i) {
      EXPECT_THAT(result.error().causes()[i], StartsWith(c.causes[i])) << c.name;
    }
  }
  EXPECT_TRUE(sleeps.empty());  // ordering never waits
}

// A non-blank key is sent unchanged. A blank one (a single space here) is replaced by a generated
// key in the UUID version 7 layout, with version digit 7 and variant 8 to b.
TEST_F(PaymentTest, OrderSendsTheGivenKeyOrAFreshOne) {
  backend->script("RequestStarkPixOutflow", Answer::reply(order_answer(OutflowOutcome::started, 1)));
  backend->script("RequestStarkPixOutflow", Answer::reply(order_answer(OutflowOutcome::started, 2)));
  ASSERT_TRUE(order_payment(*client, {.consultation_id = 3, .amount_cents = 250, .idempotency_key = "req-1"}));
  ASSERT_TRUE(order_payment(*client, {.consultation_id = 3, .amount_cents = 250, .idempotency_key = " "}));
  auto requests = backend->requests("RequestStarkPixOutflow");
  ASSERT_EQ(requests.size(), 2u);
  // Both request bodies are parsed back from what the backend recorded, so the checks are on what
  // went over the wire.
  kelu::RequestStarkPixOutflowRequest given, fresh;
  ASSERT_TRUE(given.ParseFromString(requests[0].body));
  ASSERT_TRUE(fresh.ParseFromString(requests[1].body));
  EXPECT_EQ(given.idempotency_key(), "req-1");
  EXPECT_THAT(fresh.idempotency_key(),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(given.stark_pix_key_consultation_id(), 3);
  EXPECT_EQ(given.amount_cents(), 250);
  // No note was given, so the field stays unset rather than being set to an empty string.
  EXPECT_FALSE(given.has_note());
}

// --- follow_payment ---------------------------------------------------------------------------

TEST_F(PaymentTest, FollowOutcomes) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::optional<FinalStatus> final;
    std::string message;
    // Each failing case has at most one cause.
    std::string cause;  // prefix of the only cause; empty: no cause
  };
  // Ninety pending replies are enough for follow_payment to give up with its timed-out error.
  std::vector<Answer> pending_90(90, status_answer(2));
  // Sent and manual review end as results. Denied and failed keep their own message and have no
  // cause. Any failed status call, even a refusing one such as Unauthenticated, plus an empty
  // status and the time-out, all become the may-send message for id 77, with the original as the
  // only cause.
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
    // Every scripted answer is read, so polls equal answers. Each poll is preceded by one 2000 ms
    // wait, so sleeps holds one entry per poll.
    std::size_t expected_polls = c.answers.size();
    for (auto& answer : c.answers) backend->script("GetStarkPixOutflowRequestStatus", std::move(answer));
    std::size_t before = polls();
    sleeps.clear();
    // With the command-line wording, the message is the bare sentence and the underlying error
    // stays in causes.
    auto result = follow_payment(*client, 77, Wording::command_line, wait);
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

// --- follow_outflow: the polling policy ---------------------------------------------------------

TEST_F(PaymentTest, FollowOutflowPolicy) {
  struct Case {
    std::string name;
    std::vector<int> states;  // 0 = no status
    std::optional<FinalStatus> final;
    std::string error;
    // The default reason is only read in failing cases, and each of those sets its own.
    PollStopReason reason = PollStopReason::call_failed;
  };
  // Ninety pending states in a row run the polling to its limit and end in timed_out.
  std::vector<int> pending_90(90, 1);
  const std::vector<Case> cases = {
      {"sent after pending", {1, 2, 8}, FinalStatus::sent, ""},
      {"manual review", {7}, FinalStatus::manual_review, ""},
      {"denied", {2, 3}, std::nullopt, "payment denied by user", PollStopReason::denied_by_user},
      {"failed", {6}, std::nullopt, "pix payment failed", PollStopReason::failed},
      {"no status", {0}, std::nullopt, "empty status response while polling", PollStopReason::empty_status},
      {"90 pending rounds", pending_90, std::nullopt, "pix payment timed out after polling; check history for status",
       PollStopReason::timed_out},
  };
  // Unlike follow_payment, follow_outflow returns its stop reason next to the raw error and does
  // not wrap the message.
  for (const auto& c : cases) {
    std::size_t before = polls();
    sleeps.clear();
    for (int state : c.states) backend->script("GetStarkPixOutflowRequestStatus", status_answer(state));
    // A trailing sent reply would turn any case into sent if it were read. Its staying unread
    // shows polling stops at the first final or empty state.
    backend->script("GetStarkPixOutflowRequestStatus", status_answer(8));  // never reached
    auto result = follow_outflow(*client, 77, wait);
    EXPECT_EQ(polls() - before, c.states.size()) << c.name;
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.states.size(), std::chrono::milliseconds(2000)))
        << c.name;
    if (c.final) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().error.message();
      EXPECT_EQ(result->status, *c.final) << c.name;
      EXPECT_EQ(result->last.recipient_name, "Ana");
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().error.message(), c.error) << c.name;
      EXPECT_EQ(result.error().reason, c.reason) << c.name;
    }
    // Drain the unreached answer so the next case starts clean.
    ASSERT_TRUE(client->get_stark_pix_outflow_request_status(77));
  }
  // The id given to follow_outflow is the one the status request carried.
  kelu::GetStarkPixOutflowRequestStatusRequest last;
  ASSERT_TRUE(last.ParseFromString(backend->requests("GetStarkPixOutflowRequestStatus").back().body));
  EXPECT_EQ(last.outflow_request_id(), 77);
}

// The third reply is never requested: a failed call stops the polling with call_failed and the
// call's own message. Two polls in total confirm it.
TEST_F(PaymentTest, FollowOutflowStopsAtAFailedCall) {
  backend->script("GetStarkPixOutflowRequestStatus", status_answer(1));
  backend->script("GetStarkPixOutflowRequestStatus", Answer::error(14, "down"));
  backend->script("GetStarkPixOutflowRequestStatus", status_answer(8));
  auto result = follow_outflow(*client, 1, wait);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, PollStopReason::call_failed);
  EXPECT_THAT(result.error().error.message(), StartsWith(R"(status: Unavailable, message: "down")"));
  EXPECT_EQ(polls(), 2u);
}

// --- check_consultation -------------------------------------------------------------------------

TEST(CheckConsultation, BothWordings) {
  using client::ConsultOutcome;
  struct Case {
    ConsultOutcome outcome;
    std::string command_line;
    std::string mcp;
  };
  // Every outcome other than found is an error. The command-line wording names the key where the
  // outcome concerns it. The mcp wording never includes the key.
  const std::vector<Case> cases = {
      {ConsultOutcome::not_found, "pix key not found: ana@example.com", "recipient key was not found"},
      {ConsultOutcome::lookup_failed, "pix key consultation failed for: ana@example.com",
       "recipient key lookup failed"},
      {ConsultOutcome::rate_limited, "too many pix key consultation requests; try again later",
       "recipient key lookup was rate-limited"},
      {ConsultOutcome::fraudulent, "pix key flagged as fraudulent: ana@example.com",
       "recipient key is flagged as fraudulent"},
      {ConsultOutcome::none, "empty response from pix key consultation", "recipient key response was empty"},
  };
  for (const auto& c : cases) {
    // The recipient is left empty, since only the outcome decides a refusal.
    client::KeyConsultation consultation{c.outcome, {}};
    auto cli = check_consultation(consultation, "ana@example.com", Wording::command_line);
    auto mcp = check_consultation(consultation, "ana@example.com", Wording::mcp);
    ASSERT_FALSE(cli);
    ASSERT_FALSE(mcp);
    EXPECT_EQ(cli.error().message(), c.command_line);
    EXPECT_EQ(mcp.error().message(), c.mcp);
  }
  // A found consultation passes its recipient through unchanged in both wordings: an empty name is
  // not filled in and a missing bank name stays missing.
  client::KeyConsultation found{ConsultOutcome::found, {.stark_pix_key_consultation_id = 4,
                                                        .document_masked = "***",
                                                        .bank_name = std::nullopt,
                                                        .name = ""}};
  for (auto wording : {Wording::command_line, Wording::mcp}) {
    auto recipient = check_consultation(found, "k", wording);
    ASSERT_TRUE(recipient);
    EXPECT_EQ(recipient->stark_pix_key_consultation_id, 4);
    EXPECT_EQ(recipient->name, "");  // present and empty stays so
    EXPECT_EQ(recipient->bank_name, std::nullopt);
  }
}

// --- send_payment: the whole payment ------------------------------------------------------------

TEST_F(PaymentTest, WholePaymentReportsEachStepAndReturnsTheRecord) {
  struct Case {
    std::string name;
    kelu::RequestStarkPixOutflowResponse order;
    std::vector<int> states;
    std::optional<FinalStatus> final;  // absent: scheduled
    std::string ordered;               // the last progress line
  };
  // A scheduled order is not followed at all, so it has no polls and no final status. The other
  // cases poll until their final state.
  const std::vector<Case> cases = {
      {"sent", order_answer(OutflowOutcome::started, 41), {1, 8}, FinalStatus::sent, "ordered 41"},
      {"review", order_answer(OutflowOutcome::waiting_approval, 42), {7}, FinalStatus::manual_review, "ordered 42"},
      {"immediate", order_answer(OutflowOutcome::immediate_scheduled, 43), {8}, FinalStatus::sent, "ordered 43"},
      {"scheduled", order_answer(OutflowOutcome::scheduled, 44), {}, std::nullopt, "ordered scheduled"},
  };
  for (const auto& c : cases) {
    backend->script("ConsultStarkPixKey", found_answer(31));
    backend->script("RequestStarkPixOutflow", Answer::reply(c.order));
    for (int state : c.states) backend->script("GetStarkPixOutflowRequestStatus", status_answer(state));
    std::size_t polls_before = polls();
    sleeps.clear();
    std::vector<std::string> events;
    // The progress hook records each event as a line. The fixture's wait replaces real sleeping.
    PaymentHooks hooks{.progress = [&](const PaymentEvent& event) { events.push_back(describe(event)); },
                       .wait = wait};
    auto result = send_payment(*client,
                               {.key = "ana@example.com", .amount_cents = 250, .note = "rent",
                                .idempotency_key = "req-1", .wording = Wording::mcp},
                               hooks);
    ASSERT_TRUE(result) << c.name << ": " << result.error().report();
    // Exactly three events, in order, and none for the polls. The order event shows the outflow
    // request id, or "scheduled".
    EXPECT_THAT(events, ElementsAre("looking up ana@example.com", "found 31", c.ordered)) << c.name;
    EXPECT_EQ(result->recipient.stark_pix_key_consultation_id, 31);
    EXPECT_EQ(result->recipient.name, "Ana Souza");
    // scheduled() is true exactly when no final status was reached.
    EXPECT_EQ(result->scheduled(), !c.final) << c.name;
    if (c.final) {
      EXPECT_EQ(result->final_status->status, *c.final) << c.name;
      EXPECT_EQ(result->final_status->last.recipient_name, "Ana");
    }
    EXPECT_EQ(polls() - polls_before, c.states.size()) << c.name;
    EXPECT_EQ(sleeps.size(), c.states.size()) << c.name;

    // The order carries the consultation id from the lookup reply (31), plus the amount, note and
    // key from the request.
    kelu::RequestStarkPixOutflowRequest order;
    ASSERT_TRUE(order.ParseFromString(backend->requests("RequestStarkPixOutflow").back().body));
    EXPECT_EQ(order.stark_pix_key_consultation_id(), 31);
    EXPECT_EQ(order.amount_cents(), 250);
    EXPECT_EQ(order.note(), "rent");
    EXPECT_EQ(order.idempotency_key(), "req-1");
  }
  // One order per case, so no case retried its order.
  EXPECT_EQ(orders(), cases.size());
}

// The amount is checked before the lookup, so no progress event is sent and no request of any kind
// reaches the backend.
TEST_F(PaymentTest, RefusedAmountCostsNoCall) {
  std::vector<std::string> events;
  for (std::int64_t cents : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    auto result = send_payment(*client, {.key = "k", .amount_cents = cents},
                               {.progress = [&](const PaymentEvent& e) { events.push_back(describe(e)); }});
    ASSERT_FALSE(result) << cents;
    EXPECT_EQ(result.error().message(), "amount_cents must be greater than zero");
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(backend->requests().empty());
}

TEST_F(PaymentTest, RefusedLookupOrdersNothing) {
  kelu::ConsultStarkPixKeyResponse not_found, fraudulent;
  not_found.mutable_not_found();
  fraudulent.mutable_fraudulent();
  struct Case {
    Answer answer;
    std::string message;
  };
  // Lookup refusals use the mcp wording and have no causes. A failed lookup call keeps the call's
  // own error, also without causes, since nothing was ordered yet.
  std::vector<Case> cases = {
      {Answer::reply(not_found), "recipient key was not found"},
      {Answer::reply(fraudulent), "recipient key is flagged as fraudulent"},
      {Answer::reply(kelu::ConsultStarkPixKeyResponse()), "recipient key response was empty"},
      {Answer::error(14, "down"), "status: Unavailable, message: \"down\""},  // the call's own, unchanged
  };
  for (auto& c : cases) {
    backend->script("ConsultStarkPixKey", std::move(c.answer));
    auto result = send_payment(*client, {.key = "k", .amount_cents = 100, .wording = Wording::mcp});
    ASSERT_FALSE(result) << c.message;
    EXPECT_THAT(result.error().message(), StartsWith(c.message));
    EXPECT_TRUE(result.error().causes().empty()) << c.message;
  }
  EXPECT_EQ(orders(), 0u);
}

// --- a stalled backend --------------------------------------------------------------------------

TEST_F(PaymentTest, StalledBackendEndsEachStepWithinTheCallTimeOut) {
  // A short call time-out ends each stalled call quickly with DeadlineExceeded. What the message
  // says depends on whether an order might already be out.
  client->set_call_timeout(std::chrono::milliseconds(200));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Answer>> script;
    std::string message;
    std::string cause;  // prefix of the only cause; empty: no cause
  };
  std::vector<Case> cases = {
      // Nothing was ordered yet: the call's own error.
      {"lookup", {{"ConsultStarkPixKey", Answer::stall()}}, "status: DeadlineExceeded", ""},
      {"transfer request",
       {{"ConsultStarkPixKey", found_answer()}, {"RequestStarkPixOutflow", Answer::stall()}},
       std::string(kMaySend), "status: DeadlineExceeded"},
      {"status poll",
       {{"ConsultStarkPixKey", found_answer()},
        {"RequestStarkPixOutflow", Answer::reply(order_answer(OutflowOutcome::started, 6))},
        {"GetStarkPixOutflowRequestStatus", status_answer(1)},
        {"GetStarkPixOutflowRequestStatus", Answer::stall()}},
       may_send_with_id(6), "status: DeadlineExceeded"},
  };
  for (auto& c : cases) {
    for (auto& [rpc, answer] : c.script) backend->script(rpc, std::move(answer));
    std::size_t requests_before = backend->requests().size();
    // The fixture's wait keeps the status case from really sleeping between polls.
    auto result = send_payment(*client, {.key = "k", .amount_cents = 100}, {.wait = wait});
    ASSERT_FALSE(result) << c.name;
    // Each scripted call was made exactly once, so no step is retried after its time-out.
    EXPECT_EQ(backend->requests().size() - requests_before, c.script.size()) << c.name;  // each once
    // The status code comes through even when the message is the may-send wrapper.
    EXPECT_TRUE(result.error().has_status(kDeadlineExceeded)) << c.name;
    EXPECT_THAT(result.error().message(), StartsWith(c.message)) << c.name;
    if (c.cause.empty()) {
      EXPECT_TRUE(result.error().causes().empty()) << c.name;
    } else {
      ASSERT_EQ(result.error().causes().size(), 1u) << c.name;
      EXPECT_THAT(result.error().causes()[0], StartsWith(c.cause)) << c.name;
    }
  }
}

// --- cancellation -------------------------------------------------------------------------------

TEST_F(PaymentTest, CancelBeforeTheOrderReachesNoTransfer) {
  // The cancel fires from the progress hook right after the recipient is found. The order call
  // then never reaches the backend, and the error carries Cancelled.
  auto cancellation = cancellable();
  backend->script("ConsultStarkPixKey", found_answer());
  backend->script("RequestStarkPixOutflow", Answer::reply(order_answer(OutflowOutcome::started, 1)));
  PaymentHooks hooks{.progress = [&](const PaymentEvent& event) {
                       if (std::holds_alternative<RecipientFound>(event)) cancellation->cancel();
                     },
                     .wait = wait};
  auto result = send_payment(*client, {.key = "k", .amount_cents = 100}, hooks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "payment cancelled before the transfer was requested; nothing was sent");
  EXPECT_TRUE(result.error().has_status(kCancelled));
  EXPECT_EQ(lookups(), 1u);
  EXPECT_EQ(orders(), 0u);

  // The order on its own refuses too.
  auto ordered = order_payment(*client, {.consultation_id = 1, .amount_cents = 100});
  // With the cancellation still set, order_payment on its own gives the same message and still
  // sends nothing.
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().message(), result.error().message());
  EXPECT_EQ(orders(), 0u);
}

TEST_F(PaymentTest, InterruptedWaitEndsTheFollowUpAtOnce) {
  for (int allowed : {0, 2}) {  // waits that pass before the interrupted one
    std::size_t polls_before = polls();
    for (int i = 0; i < allowed; ++i) backend->script("GetStarkPixOutflowRequestStatus", status_answer(1));
    int waits = 0;
    // The wait returns true for the first allowed calls and false after that, and false counts as
    // an interrupt. With allowed 2, the sequence is wait, poll, wait, poll, then a third wait that
    // fails: three waits, two polls.
    PollWait interrupted = [&](std::chrono::milliseconds) { return waits++ < allowed; };
    auto result = follow_payment(*client, 77, Wording::command_line, interrupted);
    ASSERT_FALSE(result) << allowed;
    // An interrupted wait still ends with the may-send message, since the order had already been
    // accepted.
    EXPECT_EQ(result.error().message(), may_send_with_id(77));
    EXPECT_THAT(result.error().causes(), ElementsAre("payment follow-up was cancelled"));
    EXPECT_TRUE(result.error().has_status(kCancelled));
    EXPECT_EQ(waits, allowed + 1);
    EXPECT_EQ(polls() - polls_before, static_cast<std::size_t>(allowed));
  }
}

TEST_F(PaymentTest, TheRealWaitWakesOnTheClientsCancel) {
  // No wait given: the follow-up waits on the client's cancellation. Had it
  // slept through the cancel, the next status call would have been the one
  // to fail.
  auto cancellation = cancellable();
  backend->script("ConsultStarkPixKey", found_answer());
  backend->script("RequestStarkPixOutflow", Answer::reply(order_answer(OutflowOutcome::started, 12)));
  // The cancel fires as soon as the order is accepted. No wait hook is given, so the client's own
  // cancellation-aware wait is used.
  PaymentHooks hooks{.progress = [&](const PaymentEvent& event) {
    if (std::holds_alternative<Ordered>(event)) cancellation->cancel();
  }};
  auto result = send_payment(*client, {.key = "k", .amount_cents = 100}, hooks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), may_send_with_id(12));
  EXPECT_THAT(result.error().causes(), ElementsAre("payment follow-up was cancelled"));
  // No status call was made, because the first wait returned at once on the cancel.
  EXPECT_EQ(polls(), 0u);
}

TEST_F(PaymentTest, CancelFromAnotherThreadEndsAStalledStatusCall) {
  auto cancellation = cancellable();
  backend->script("ConsultStarkPixKey", found_answer());
  backend->script("RequestStarkPixOutflow", Answer::reply(order_answer(OutflowOutcome::started, 5)));
  backend->script("GetStarkPixOutflowRequestStatus", Answer::stall());
  // Runs on a server thread once the status call has arrived.
  backend->on_request([&](const mirelon_pay_testing::RecordedRequest& request) {
    if (request.rpc == "GetStarkPixOutflowRequestStatus") cancellation->cancel();
  });
  // The cancel arrives while the only status call is stalled, well before the call time-out would
  // end it.
  auto result = send_payment(*client, {.key = "k", .amount_cents = 100}, {.wait = wait});
  ASSERT_FALSE(result);
  // The accepted order's id 5 appears in the message.
  EXPECT_EQ(result.error().message(), may_send_with_id(5));
  // The same cause as a cancel between polls: an agent must not read the
  // status call's "Cancelled" as the payment's.
  EXPECT_THAT(result.error().causes(), ElementsAre("payment follow-up was cancelled"));
  EXPECT_TRUE(result.error().has_status(kCancelled));  // not the call time-out
  // Exactly one status call was made, the stalled one.
  EXPECT_EQ(polls(), 1u);
}

// The message depends on the wording and the id. The causes are the cause's message followed by
// its own chain. Kind and status code are copied from the cause, so has_status still sees codes
// such as Unavailable.
TEST(MayHaveBeenSent, EachWordingWithAndWithoutIdKeepsTheChainAndTheKind) {
  const Error timed_out("pix payment timed out after polling; check history for status");
  const Error unavailable = Error::from_status(14, "status: Unavailable, message: \"down\"");
  // context puts "outer" in front, which is why the mcp case reads "outer: inner".
  const Error chain = Error("inner").context("outer");
  struct Case {
    Error cause;
    std::optional<std::int32_t> id;
    Wording wording;
    std::string message;
  };
  // The id is printed as given, so -3 appears as it is.
  const std::vector<Case> cases = {
      // The command line keeps its sentence; the cause is printed below it.
      {unavailable, 7, Wording::command_line, may_send_with_id(7)},
      {chain, std::nullopt, Wording::command_line, std::string(kMaySend)},
      // A tool error is one message: the history tool, then the cause.
      {unavailable, 7, Wording::mcp,
       "the payment may have been sent (outflow request 7); check `mirelonpay_history` before paying again; "
       "cause: status: Unavailable, message: \"down\""},
      {timed_out, -3, Wording::mcp,
       "the payment may have been sent (outflow request -3); check `mirelonpay_history` before paying again; "
       "cause: pix payment timed out after polling; check history for status"},
      {chain, std::nullopt, Wording::mcp,
       "the payment may have been sent; check `mirelonpay_history` before paying again; cause: outer: inner"},
  };
  for (const auto& c : cases) {
    Error error = may_have_been_sent(c.cause, c.id, c.wording);
    EXPECT_EQ(error.message(), c.message);
    // The expected chain is the cause's message, then each of its causes in order.
    std::vector<std::string> chain_below{c.cause.message()};
    chain_below.insert(chain_below.end(), c.cause.causes().begin(), c.cause.causes().end());
    EXPECT_EQ(error.causes(), chain_below) << c.message;
    EXPECT_EQ(error.kind(), c.cause.kind()) << c.message;
    EXPECT_EQ(error.status_code(), c.cause.status_code()) << c.message;
  }
}

// With the mcp wording, every step after the order gives a single message that ends in "cause: "
// and the underlying error.
TEST_F(PaymentTest, UncertainPaymentInTheMcpWordingAtEachStep) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Answer>> script;
    std::string message;
  };
  std::vector<Case> cases = {
      {"transfer request",
       {{"ConsultStarkPixKey", found_answer()}, {"RequestStarkPixOutflow", Answer::error(14, "down")}},
       "the payment may have been sent; check `mirelonpay_history` before paying again; cause: status: "
       "Unavailable, message: \"down\""},
      {"status call",
       {{"ConsultStarkPixKey", found_answer()},
        {"RequestStarkPixOutflow", Answer::reply(order_answer(OutflowOutcome::started, 6))},
        {"GetStarkPixOutflowRequestStatus", Answer::error(14, "restarting")}},
       "the payment may have been sent (outflow request 6); check `mirelonpay_history` before paying again; "
       "cause: status: Unavailable, message: \"restarting\""},
      {"pending to the end",
       {{"ConsultStarkPixKey", found_answer()},
        {"RequestStarkPixOutflow", Answer::reply(order_answer(OutflowOutcome::waiting_approval, 8))}},
       "the payment may have been sent (outflow request 8); check `mirelonpay_history` before paying again; "
       "cause: pix payment timed out after polling; check history for status"},
  };
  // The third case needs kMaxStatusPolls pending replies, so the list is filled after the cases
  // are built. Running out of polls gives the timed-out cause.
  for (int i = 0; i < kMaxStatusPolls; ++i) cases[2].script.emplace_back("GetStarkPixOutflowRequestStatus", status_answer(1));
  for (auto& c : cases) {
    for (auto& [rpc, answer] : c.script) backend->script(rpc, std::move(answer));
    auto result = send_payment(*client, {.key = "k", .amount_cents = 100, .wording = Wording::mcp}, {.wait = wait});
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error().message(), StartsWith(c.message)) << c.name;
  }
}

// The stalled lookup is cancelled from a server thread. The cancellation stays set, so the second
// run is refused before it sends anything.
TEST_F(PaymentTest, CancelDuringTheLookupSaysNothingWasSent) {
  auto cancellation = cancellable();
  backend->script("ConsultStarkPixKey", Answer::stall());
  backend->on_request([&](const mirelon_pay_testing::RecordedRequest& request) {
    if (request.rpc == "ConsultStarkPixKey") cancellation->cancel();
  });
  for (auto wording : {Wording::command_line, Wording::mcp}) {
    auto result = send_payment(*client, {.key = "k", .amount_cents = 100, .wording = wording}, {.wait = wait});
    ASSERT_FALSE(result);
    // The second run is cancelled before its lookup is even sent.
    EXPECT_EQ(result.error().message(), "payment cancelled before the transfer was requested; nothing was sent");
    EXPECT_TRUE(result.error().has_status(kCancelled));
  }
  // Only the first run's lookup reached the backend, and no run ordered anything.
  EXPECT_EQ(lookups(), 1u);
  EXPECT_EQ(orders(), 0u);
}

}  // namespace
}  // namespace mirelon_pay_shared::payment
