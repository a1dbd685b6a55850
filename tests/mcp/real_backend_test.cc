// The backend behind the MCP tools against the in-process test backend: the
// records it returns, the calls it makes, and a cancelled request ending
// the call it has in flight.
#include "cli/src/mcp/real_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "kelu.pb.h"
#include "tests/backend_fixture.h"

namespace mirelon_pay::mcp {
namespace {

using mirelon_pay_shared::Cancellation;
using mirelon_pay_shared::client::RegisterStatus;
using mirelon_pay_shared::client::RegisterStep;
using mirelon_pay_testing::Answer;
using ::testing::StartsWith;

// Each RegisterStep maps to a status text and an optional detail: processing prefixes "since "
// even when no time is given, rejected keeps its reason verbatim (empty included), survey joins
// its options with ", " (empty when there are none), and the other steps give no detail at all
// rather than an empty one.
TEST(StatusRecordTest, EveryStepHasItsText) {
  struct Case {
    RegisterStatus status;
    std::string text;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {{.step = RegisterStep::none}, "unknown", std::nullopt},
      {{.step = RegisterStep::accept_terms}, "accept_terms", std::nullopt},
      {{.step = RegisterStep::financial_info}, "financial_info", std::nullopt},
      {{.step = RegisterStep::processing, .processing_since = "2026-01-02"}, "processing", "since 2026-01-02"},
      {{.step = RegisterStep::processing}, "processing", "since "},
      {{.step = RegisterStep::rejected, .rejected_reason = ""}, "rejected", ""},
      {{.step = RegisterStep::rejected, .rejected_reason = "foto"}, "rejected", "foto"},
      {{.step = RegisterStep::survey, .survey_options = {"A", "B"}}, "survey", "A, B"},
      {{.step = RegisterStep::survey}, "survey", ""},
      {{.step = RegisterStep::only_selfie}, "only_selfie", std::nullopt},
  };
  // The detail check streams the status text, so a failing row names its step.
  for (const Case& c : cases) {
    StatusOutput record = status_record(c.status);
    EXPECT_EQ(record.status, c.text);
    EXPECT_EQ(record.detail, c.detail) << c.text;
  }
}

// Each test gets a fresh in-process backend to script and a client to hand over, and the
// RealBackend it builds is the only code that talks to that backend.
class RealBackendTest : public mirelon_pay_testing::BackendTest {
 protected:
  // The fixture's client is moved into the RealBackend, so each test calls make once; passing
  // nullopt leaves the client without a token.
  RealBackend make(std::optional<std::string> jwt = "the.jwt") {
    client->set_jwt(std::move(jwt));
    return RealBackend({backend->endpoint(), "http://127.0.0.1:1"}, std::move(*client));
  }
  // Scripts the key lookup to find recipient 31, named `name`.
  void script_found_key(const std::string& name = "") {
    // Lookups are answered in the order they are scripted; consultation id 31 marks the recipient
    // as found, and with the default empty name the found record carries no name at all.
    kelu::ConsultStarkPixKeyResponse found;
    found.mutable_found()->set_stark_pix_key_consultation_id(31);
    if (!name.empty()) found.mutable_found()->set_name(name);
    backend->script("ConsultStarkPixKey", Answer::reply(found));
  }
  // Pays 1 cent to key "k" under `request_id`; `outflow` names the transfer
  // once it is ordered.
  Result<PayOutput> pay(RealBackend& real, const std::string& request_id, std::optional<std::int32_t>& outflow,
                        std::optional<std::string> idempotency_key = std::nullopt) {
    // The key and amount are fixed and no note is sent; `outflow` is taken by reference so a test
    // can read the transfer id that pay sets, even when pay fails.
    return real.pay({.key = "k", .amount_cents = 1, .note = std::nullopt, .request_id = request_id,
                     .idempotency_key = std::move(idempotency_key)},
                    cancel, outflow);
  }
  // The one cancellation passed to every call in a test; the cancellation test triggers it from
  // another thread.
  Cancellation cancel;
};

// whoami is answered from the held token alone, so no request reaches the backend; a token of only
// blanks (" \t") counts as no session.
TEST_F(RealBackendTest, WhoamiTellsWhetherATokenIsHeldAndNamesNoAgent) {
  auto with_token = make();
  EXPECT_EQ(with_token.whoami(cancel)->has_session, true);
  EXPECT_EQ(with_token.whoami(cancel)->agent_name, std::nullopt);
  with_token.set_jwt(" \t");
  EXPECT_EQ(with_token.whoami(cancel)->has_session, false);
  EXPECT_TRUE(backend->requests().empty());
}

// The scripts are used up in order across three status calls: the first fails and falls back to
// the registration question, which answers rejected; the second gets an empty answer and does not
// fall back; the third sees both fail and reports the second error (code 13, Internal).
TEST_F(RealBackendTest, StatusFallsBackToTheRegistrationQuestionAndReportsItsError) {
  kelu::GetRegisterStatusResponse rejected;
  rejected.mutable_rejected()->set_reason("foto");
  backend->script("GetRegisterStatus", Answer::error(14, "down"));
  backend->script("GetRegisterStatusForRegistration", Answer::reply(rejected));
  backend->script("GetRegisterStatus", Answer::reply(kelu::GetRegisterStatusResponse()));
  backend->script("GetRegisterStatus", Answer::error(14, "first"));
  backend->script("GetRegisterStatusForRegistration", Answer::error(13, "second"));
  auto real = make();

  auto fallback = real.status(cancel);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(fallback->status, "rejected");
  EXPECT_EQ(fallback->detail, "foto");
  auto empty = real.status(cancel);
  EXPECT_EQ(empty->status, "unknown");  // an answer without a status asks no second time
  auto both = real.status(cancel);
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().message(), StartsWith(R"(status: Internal, message: "second")"));
  // Two fallbacks in all, from the first and third calls; the second call's empty answer asked
  // only once.
  EXPECT_EQ(backend->requests("GetRegisterStatusForRegistration").size(), 2u);
  // Every request of both RPCs, across all three calls, parses as the same request type with its
  // flag set.
  for (const auto& request : backend->requests()) {
    kelu::GetRegisterStatusRequest sent;
    ASSERT_TRUE(sent.ParseFromString(request.body));
    EXPECT_TRUE(sent.flag()) << request.rpc;
  }
}

// The listed item carries both a credit and a debit, and the row shows the credit: amount_text
// "150" becomes 150 cents and status 3 reads "rejected"; the detail takes its id from the answer,
// not the asked one.
TEST_F(RealBackendTest, HistoryKeepsEveryItemAndAnyDetail) {
  kelu::CompactTransactions page;
  auto* boleto = page.add_items();
  boleto->set_id("b1");
  boleto->set_title("Boleto pago");
  boleto->set_status(3);
  boleto->mutable_credit()->set_amount_text("150");
  boleto->mutable_debit()->set_amount_1(99);
  kelu::DetailedTransaction detail;
  detail.set_id("other-id");
  detail.set_title("Boleto pago");
  detail.set_status(0);
  detail.set_warning("atenção");
  detail.mutable_debit()->set_amount_2(-5);
  backend->script("ListCompactTransactions", Answer::reply(page));
  backend->script("GetDetailedTransaction", Answer::reply(detail));
  auto real = make();

  auto list = real.history({}, cancel);
  ASSERT_TRUE(list) << list.error().message();
  // history returns a list when no id is asked and a single detail when one is, held in the one
  // variant.
  const auto& rows = std::get<std::vector<HistoryTransaction>>(*list);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transaction_id, "b1");
  EXPECT_EQ(rows[0].direction, "credit");
  EXPECT_EQ(rows[0].amount_cents, 150);
  EXPECT_EQ(rows[0].status, "rejected");
  kelu::ListCompactTransactionsRequest asked;
  ASSERT_TRUE(asked.ParseFromString(backend->requests("ListCompactTransactions")[0].body));
  // With an empty input the page asked for is the first 20 items.
  EXPECT_EQ(asked.limit(), 20u);
  EXPECT_EQ(asked.offset(), 0u);

  auto one = real.history({.id = "asked-id"}, cancel);
  ASSERT_TRUE(one) << one.error().message();
  const auto& d = std::get<HistoryDetail>(*one);
  EXPECT_EQ(d.transaction_id, "other-id");
  EXPECT_EQ(d.direction, "debit");
  // The detail's debit amount_2 keeps its sign; status 0 reads "pending", the warning becomes the
  // note, and an absent update time becomes "".
  EXPECT_EQ(d.amount_cents, -5);
  EXPECT_EQ(d.status, "pending");
  EXPECT_EQ(d.note, "atenção");
  EXPECT_EQ(d.updated_at, "");
}

// The first Balances request stalls and never answers, so only the cancellation can end that call;
// the second scripted answer serves the follow-up call.
TEST_F(RealBackendTest, ACancelledRequestEndsTheCallInFlightAtOnce) {
  backend->script("Balances", Answer::stall());
  backend->script("Balances", Answer::reply(kelu::BalancesResponse()));
  auto real = make();
  std::thread canceller;
  bool first = true;  // requests are observed one at a time
  backend->on_request([&](const auto&) {
    // std::exchange flips `first`, so only the first request starts a canceller; assigning to a
    // std::thread that is still joinable would call std::terminate.
    if (std::exchange(first, false)) canceller = std::thread([&] { cancel.cancel(); });
  });
  auto held = real.balance(cancel);
  // Joined before any assertion, so the canceller never outlives the locals it captures by
  // reference.
  canceller.join();
  ASSERT_FALSE(held);
  // Cancelled, not the 30-second deadline's DeadlineExceeded.
  EXPECT_TRUE(held.error().has_status(mirelon_pay_shared::status_code::kCancelled)) << held.error().message();

  // The signal was the request's own: the next request's calls go out.
  Cancellation next;
  // Takes the second scripted answer, the empty balances reply.
  EXPECT_TRUE(real.balance(next));
}

// The first payment finds "Bruno" and is ordered, but the answer is only "scheduled" with no
// transfer id; 1 cent is shown as "R$ 0.01", and an absent note becomes "".
TEST_F(RealBackendTest, APaymentOrdersUnderTheRequestIdAndFollowsToTheEnd) {
  kelu::RequestStarkPixOutflowResponse scheduled;
  scheduled.mutable_scheduled();
  script_found_key("Bruno");
  backend->script("RequestStarkPixOutflow", Answer::reply(scheduled));
  // Used up by the second payment's lookup: an empty lookup answer, neither found nor not found.
  backend->script("ConsultStarkPixKey", Answer::reply(kelu::ConsultStarkPixKeyResponse()));
  auto real = make();

  std::optional<std::int32_t> outflow;
  auto paid = pay(real, " r ", outflow);
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->status, "scheduled");
  EXPECT_FALSE(outflow);  // nothing to follow, no id
  EXPECT_EQ(paid->owner_name, "Bruno");
  EXPECT_EQ(paid->amount_brl, "R$ 0.01");
  EXPECT_EQ(paid->note, "");
  kelu::RequestStarkPixOutflowRequest order;
  ASSERT_TRUE(order.ParseFromString(backend->requests("RequestStarkPixOutflow")[0].body));
  EXPECT_EQ(order.idempotency_key(), " r ");  // the request id, untrimmed

  auto refused = pay(real, "r2", outflow, "own");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "recipient key response was empty");
  // The failed lookup stops the second payment before it is ordered: still one order, even with
  // its own idempotency key.
  EXPECT_EQ(backend->requests("RequestStarkPixOutflow").size(), 1u);
}

// The order itself fails (code 14, Unavailable), so nothing tells whether money left; the error
// must send the agent to the history tool first and carry the cause.
TEST_F(RealBackendTest, AnUncertainPaymentNamesTheHistoryToolAndTheCauseInItsMessage) {
  script_found_key();
  backend->script("RequestStarkPixOutflow", Answer::error(14, "down"));
  auto real = make();

  std::optional<std::int32_t> outflow;
  auto paid = pay(real, "r", outflow);
  ASSERT_FALSE(paid);
  EXPECT_FALSE(outflow);
  // The tool error carries this message alone: it must hold all an agent
  // needs to decide.
  EXPECT_THAT(paid.error().message(),
              StartsWith("the payment may have been sent; check `mirelonpay_history` before paying again; cause: "
                         "status: Unavailable, message: \"down\""));
  // The message names the MCP tool, never the command-line form of the history command.
  EXPECT_EQ(paid.error().message().find("mirelon-pay pix history"), std::string::npos);
}

// The transfer's id is known as soon as it is ordered, whatever the end: a
// follow-up that fails still leaves it named.
TEST_F(RealBackendTest, APaymentNamesItsTransferOnceOrdered) {
  // The order answers "started" with transfer 9001, and the status follow-up then fails with code
  // 14.
  kelu::RequestStarkPixOutflowResponse started;
  started.set_started(9001);
  script_found_key();
  backend->script("RequestStarkPixOutflow", Answer::reply(started));
  backend->script("GetStarkPixOutflowRequestStatus", Answer::error(14, "down"));
  auto real = make();

  std::optional<std::int32_t> outflow;
  auto paid = pay(real, "r", outflow);
  ASSERT_FALSE(paid);
  EXPECT_THAT(paid.error().message(), StartsWith("the payment may have been sent (outflow request 9001)"));
  // `outflow` was set when the order answered, so it still holds 9001 after the follow-up failure.
  EXPECT_EQ(outflow, 9001);
}

}  // namespace
}  // namespace mirelon_pay::mcp
