// `pix pay` against the in-process test backend: the checks made before any
// call, the lookup texts, the status lines and records of each outcome, what
// the backend receives, and the wording of failures once money may have moved.
#include "cli/src/commands/pix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "kelu.pb.h"
#include "testing/test_backend.h"
#include "tests/backend_fixture.h"

namespace mirelon_pay::commands::pix {
namespace {

using mirelon_pay_shared::Result;
using mirelon_pay_shared::client::KeluClient;
using mirelon_pay_testing::Answer;
using mirelon_pay_testing::TestBackend;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The key every `pay()` call sends; the lookup line, the sending line and the not-found, failed
// and fraudulent messages all quote it verbatim.
constexpr std::string_view kKey = "ana@example.com";

// Builds a successful key lookup. An absent name or bank leaves that field unset, which the
// command prints as "unknown". The id, 31 by default, is the consultation id the order must echo
// back.
Answer found(std::optional<std::string> name = "Ana Souza", std::optional<std::string> bank = "Banco X", int id = 31) {
  kelu::ConsultStarkPixKeyResponse response;
  auto* f = response.mutable_found();
  f->set_stark_pix_key_consultation_id(id);
  f->set_document_masked("***.456.789-**");
  if (name) f->set_name(*name);
  if (bank) f->set_bank_name(*bank);
  return Answer::reply(response);
}

// A transfer reply in the started state; `id` is the outflow request id that every later status
// poll must carry.
Answer started(int id) {
  kelu::RequestStarkPixOutflowResponse response;
  response.set_started(id);
  return Answer::reply(response);
}

// The requested amount is what the command shows, never the status's.
Answer status(int state, std::string recipient = "Ana Souza") {
  // `state` picks the poll outcome, and `recipient` is the name the `to:` line and the JSON
  // recipient show when the payment ends as sent.
  return Answer::reply(mirelon_pay_testing::outflow_status(state, std::move(recipient), 1));
}

// Only the key and cents are set. Brcode and `amount` stay empty, so `amount_cents` alone decides
// what is paid.
PixSendArgs pay(std::int64_t cents, std::optional<std::string> note = std::nullopt) {
  return {.key = std::string(kKey), .brcode = std::nullopt, .amount_cents = cents, .amount = std::nullopt,
          .note = std::move(note)};
}

// Pairs the command's result with everything it printed, so each case checks both at once.
struct Outcome {
  Result<void> result;
  std::string out;
};

// `backend`, `client`, `wait` and `sleeps` come from BackendTest. The backend's request log keeps
// growing across the loops inside one test, so loops compare counts before and after.
class PixPayTest : public mirelon_pay_testing::BackendTest {
 protected:

  // Nothing between the start and the end of the stdout capture can return early, so the capture
  // is always collected, even when `run` fails.
  Outcome run_pay(PixSendArgs args, bool json = false, bool quiet = false) {
    testing::internal::CaptureStdout();
    auto result = run(std::move(args), *client, json, quiet, wait);
    return {std::move(result), testing::internal::GetCapturedStdout()};
  }

  // `EXPECT_EQ` is used rather than an assert so that a default request can still be returned. The
  // body is parsed only when an order exists, so `front()` is never called on an empty list.
  kelu::RequestStarkPixOutflowRequest only_order() {
    auto orders = backend->requests("RequestStarkPixOutflow");
    kelu::RequestStarkPixOutflowRequest request;
    EXPECT_EQ(orders.size(), 1u);
    if (!orders.empty()) {
      EXPECT_TRUE(request.ParseFromString(orders.front().body));
    }
    return request;
  }

};

TEST_F(PixPayTest, BadOptionsFailBeforeAnyCall) {
  struct Case {
    PixSendArgs args;
    std::string message;
  };
  // The empty case lacks both the key and the amount but reports the amount, so the amount check
  // comes before the key check. The brcode case passes an amount so that the key check is reached.
  // The smallest int64 is refused like zero and -5.
  const Case cases[] = {
      {{}, "an amount is required; pass --amount or --amount-cents"},
      {{.brcode = "000201", .amount_cents = 100}, "a pix key is required; pass --key"},
      {pay(0), "amount must be greater than zero"},
      {pay(-5), "amount must be greater than zero"},
      {pay(std::numeric_limits<std::int64_t>::min()), "amount must be greater than zero"},
      {{.amount = 0}, "amount must be greater than zero"},
  };
  // None of these may print a line; they must fail before the lookup line.
  for (const auto& c : cases) {
    Outcome o = run_pay(c.args);
    ASSERT_FALSE(o.result) << c.message;
    EXPECT_EQ(o.result.error().message(), c.message);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(backend->requests().empty());
}

// Every lookup outcome other than found, plus a transport error, must stop the command after the
// lookup line.
TEST_F(PixPayTest, LookupOutcomesEndBeforeAnyTransfer) {
  using Response = kelu::ConsultStarkPixKeyResponse;
  struct Case {
    Answer answer;
    std::string message;
  };
  // Each response sets exactly one outcome. `Response()` sets none, which is the "empty response"
  // case.
  Response not_found, failed, limited, fraud;
  not_found.mutable_not_found();
  failed.mutable_lookup_failed();
  limited.mutable_rate_limited();
  fraud.mutable_fraudulent();
  // Code 14 is the gRPC Unavailable status, and its text leads the message. `StartsWith` allows
  // more text after it.
  std::vector<Case> cases = {
      {Answer::reply(not_found), "pix key not found: ana@example.com"},
      {Answer::reply(failed), "pix key consultation failed for: ana@example.com"},
      {Answer::reply(limited), "too many pix key consultation requests; try again later"},
      {Answer::reply(fraud), "pix key flagged as fraudulent: ana@example.com"},
      {Answer::reply(Response()), "empty response from pix key consultation"},
      {Answer::error(14, "down"), "status: Unavailable, message: \"down\""},
  };
  for (auto& c : cases) {
    backend->script("ConsultStarkPixKey", std::move(c.answer));
    Outcome o = run_pay(pay(100));
    ASSERT_FALSE(o.result);
    EXPECT_THAT(o.result.error().message(), StartsWith(c.message));
    // Lookup failures carry their reason in the message itself, with no separate causes.
    EXPECT_TRUE(o.result.error().causes().empty());
    EXPECT_EQ(o.out, "> [PIX] looking up ana@example.com\n");
  }
  EXPECT_TRUE(backend->requests("RequestStarkPixOutflow").empty());
}

// Polls are answered in the order they are scripted: state 1 keeps the command polling, and state
// 8 ends it as sent.
TEST_F(PixPayTest, SentPaymentWhatIsPrintedAndSent) {
  backend->script("ConsultStarkPixKey", found());
  backend->script("RequestStarkPixOutflow", started(501));
  backend->script("GetStarkPixOutflowRequestStatus", status(1));
  backend->script("GetStarkPixOutflowRequestStatus", status(8));
  // Both amounts are set; the `amount` field, 123456, wins over `amount_cents` 5. It is shown as
  // R$ 1234.56 and sent as 123456 cents.
  Outcome o = run_pay({.key = std::string(kKey), .amount_cents = 5, .amount = 123456, .note = "aluguel"});
  ASSERT_TRUE(o.result) << o.result.error().report();
  EXPECT_EQ(o.out,
            "> [PIX] looking up ana@example.com\n"
            "> [FOUND] Ana Souza (Banco X)\n"
            "> sending R$ 1234.56 to ana@example.com\n"
            "> [STARTED] payment in flight\n"
            "> [SENT] R$ 1234.56\n"
            "> to: Ana Souza (ana@example.com)\n");

  // One lookup, one order, then one poll for each scripted status, in that order.
  std::vector<std::string> rpcs;
  for (const auto& request : backend->requests()) rpcs.push_back(request.rpc);
  EXPECT_THAT(rpcs, ::testing::ElementsAre("ConsultStarkPixKey", "RequestStarkPixOutflow",
                                           "GetStarkPixOutflowRequestStatus", "GetStarkPixOutflowRequestStatus"));
  kelu::ConsultStarkPixKeyRequest lookup;
  ASSERT_TRUE(lookup.ParseFromString(backend->requests("ConsultStarkPixKey")[0].body));
  EXPECT_EQ(lookup.key(), kKey);
  auto order = only_order();
  EXPECT_EQ(order.stark_pix_key_consultation_id(), 31);
  EXPECT_EQ(order.amount_cents(), 123456);  // --amount wins over --amount-cents
  EXPECT_EQ(order.note(), "aluguel");
  EXPECT_TRUE(order.flag());
  EXPECT_FALSE(order.has_extra());
  // The idempotency key must have the UUID version 7 shape: the version digit is 7 and the variant
  // digit is one of 8, 9, a or b.
  EXPECT_THAT(order.idempotency_key(), MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // Every poll names outflow 501, the id the started reply gave.
  for (const auto& poll : backend->requests("GetStarkPixOutflowRequestStatus")) {
    kelu::GetStarkPixOutflowRequestStatusRequest request;
    ASSERT_TRUE(request.ParseFromString(poll.body));
    EXPECT_EQ(request.outflow_request_id(), 501);
  }
  // One 2000 ms pause is recorded before each of the two polls.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(2000)));
}

// Each order outcome is checked in text and in JSON with the same script. Only `started` and
// `immediate_scheduled` lead to polling; plain `scheduled` ends at once.
TEST_F(PixPayTest, EachOutcomeInTextAndJson) {
  struct Case {
    std::string name;
    kelu::RequestStarkPixOutflowResponse order;
    std::vector<Answer> polls;
    std::string text;  // after the three lookup lines
    std::string json_status;
    std::string json_recipient;
  };
  kelu::RequestStarkPixOutflowResponse in_flight, approval, immediate, scheduled;
  in_flight.set_started(1);
  approval.set_waiting_approval(2);
  immediate.mutable_immediate_scheduled()->set_outflow_request_id(3);
  scheduled.mutable_scheduled()->set_schedule_id(4);
  // "sent" shows the status's recipient "Ana S.", not the lookup's name. "review" polls state 2
  // and then 7. In "immediate", the empty recipient leaves two spaces after `to:`. JSON cases that
  // end without a sent status take the recipient from the lookup.
  std::vector<Case> cases = {
      {"sent", in_flight, {status(8, "Ana S.")},
       "> [STARTED] payment in flight\n> [SENT] R$ 12.34\n> to: Ana S. (ana@example.com)\n", "sent",
       "Ana S. (ana@example.com)"},
      {"review", approval, {status(2), status(7)},
       "> [APPROVAL] waiting for user approval in app\n> [REVIEW] payment is under manual review\n", "manual_review",
       "Ana Souza (ana@example.com)"},
      {"immediate", immediate, {status(8, "")},
       "> [SCHEDULED] immediate scheduled payment\n> [SENT] R$ 12.34\n> to:  (ana@example.com)\n", "sent",
       " (ana@example.com)"},
      {"scheduled", scheduled, {}, "> [SCHEDULED] payment scheduled\n", "scheduled", "Ana Souza (ana@example.com)"},
  };
  const std::string looked_up =
      "> [PIX] looking up ana@example.com\n> [FOUND] Ana Souza (Banco X)\n> sending R$ 12.34 to ana@example.com\n";
  for (auto& c : cases) {
    for (bool json : {false, true}) {
      backend->script("ConsultStarkPixKey", found());
      backend->script("RequestStarkPixOutflow", Answer::reply(c.order));
      for (const auto& poll : c.polls) backend->script("GetStarkPixOutflowRequestStatus", poll);
      // Count the polls before this run, because the request log keeps the earlier iterations.
      std::size_t before = backend->requests("GetStarkPixOutflowRequestStatus").size();
      Outcome o = run_pay(pay(1234), json);
      ASSERT_TRUE(o.result) << c.name << ": " << o.result.error().report();
      // Each case must use up exactly its scripted polls, no more and no fewer.
      EXPECT_EQ(backend->requests("GetStarkPixOutflowRequestStatus").size() - before, c.polls.size()) << c.name;
      if (!json) {
        EXPECT_EQ(o.out, looked_up + c.text) << c.name;
      } else {
        // The JSON is indented by two spaces with keys in alphabetical order. The amount is the
        // requested R$ 12.34 in every case.
        EXPECT_EQ(o.out, "{\n  \"command\": \"pix-send\",\n  \"data\": {\n    \"amount\": \"R$ 12.34\",\n"
                         "    \"recipient\": \"" + c.json_recipient + "\",\n    \"status\": \"" + c.json_status +
                             "\"\n  }\n}\n")
            << c.name;
      }
    }
  }
}

TEST_F(PixPayTest, QuietPrintsNothingButStillPays) {
  for (bool json : {false, true}) {
    backend->script("ConsultStarkPixKey", found());
    backend->script("RequestStarkPixOutflow", started(9));
    backend->script("GetStarkPixOutflowRequestStatus", status(8));
    Outcome o = run_pay(pay(100), json, /*quiet=*/true);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.out, "");
  }
  // Two orders, one per loop pass, so quiet mode suppresses only output and still pays.
  EXPECT_EQ(backend->requests("RequestStarkPixOutflow").size(), 2u);
}

TEST_F(PixPayTest, UnknownRecipientAndNoteForms) {
  struct Case {
    std::optional<std::string> note;
    bool note_sent;
  };
  // An absent note and an empty note are not sent. A whitespace-only note is sent untrimmed, and a
  // non-ASCII note is sent as given.
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"  ", true}, {"aluguel de março", true}};
  for (const auto& c : cases) {
    // No name and no bank: the found line prints "unknown" for each.
    backend->script("ConsultStarkPixKey", found(std::nullopt, std::nullopt));
    backend->script("RequestStarkPixOutflow", started(1));
    backend->script("GetStarkPixOutflowRequestStatus", status(8));
    Outcome o = run_pay(pay(100, c.note));
    ASSERT_TRUE(o.result);
    EXPECT_NE(o.out.find("> [FOUND] unknown (unknown)\n"), std::string::npos) << o.out;
    auto requests = backend->requests("RequestStarkPixOutflow");
    kelu::RequestStarkPixOutflowRequest order;
    // `back()` is this iteration's order, since the log holds the earlier ones too.
    ASSERT_TRUE(order.ParseFromString(requests.back().body));
    EXPECT_EQ(order.has_note(), c.note_sent);
    if (c.note_sent) {
      EXPECT_EQ(order.note(), *c.note);
    }
  }
  // Scheduled in JSON: the recipient is the lookup's, "unknown" when absent.
  kelu::RequestStarkPixOutflowResponse scheduled;
  scheduled.mutable_scheduled();
  // The bank is empty rather than absent and the name is absent. The JSON recipient still falls
  // back to "unknown" for the name, followed by the key.
  backend->script("ConsultStarkPixKey", found(std::nullopt, ""));
  backend->script("RequestStarkPixOutflow", Answer::reply(scheduled));
  Outcome o = run_pay(pay(100), true);
  EXPECT_NE(o.out.find("\"recipient\": \"unknown (ana@example.com)\""), std::string::npos) << o.out;
}

TEST_F(PixPayTest, BackendTextsAreEscapedOnScreenOnly) {
  for (bool json : {false, true}) {
    // Control bytes go into the lookup name, the bank, the status recipient and the key itself, so
    // every backend-supplied or typed text printed is covered.
    backend->script("ConsultStarkPixKey", found("Ana\x1b[2J", "Banco\xe2\x80\xae X"));
    backend->script("RequestStarkPixOutflow", started(1));
    backend->script("GetStarkPixOutflowRequestStatus", status(8, "Ana\x1b]0;pwned\x07"));
    Outcome o = run_pay({.key = "k\x1b[1A", .amount_cents = 100}, json);
    ASSERT_TRUE(o.result);
    if (!json) {
      EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
      EXPECT_NE(o.out.find("> [FOUND] Ana\\x1b[2J (Banco\\u{202e} X)\n"), std::string::npos) << o.out;
      EXPECT_NE(o.out.find("> to: Ana\\x1b]0;pwned\\x07 (k\\x1b[1A)\n"), std::string::npos) << o.out;
    } else {
      EXPECT_NE(o.out.find(R"x("recipient": "Ana\u001b]0;pwned\u0007 (k\u001b[1A)")x"), std::string::npos) << o.out;
    }
  }
}

// Once the order may have reached the backend, an unclear failure must warn that money may have
// moved. Definite refusals must not warn.
TEST_F(PixPayTest, FailuresOnceTheOrderMayHaveArrived) {
  struct Case {
    std::string name;
    Answer order;
    std::vector<Answer> polls;
    std::string message;
    std::string cause;  // prefix of the first cause; empty: none
    std::string last_line;
  };
  kelu::RequestStarkPixOutflowResponse funds;
  funds.mutable_insufficient_funds();
  const std::string may_send_77 =
      "the payment may have been sent (outflow request 77); check `mirelon-pay pix history` before paying again";
  // "poll fails" gets one in-flight poll and then a transport error. State 0 is an empty status.
  // In "order lost", the order call itself times out, so no outflow id is known and the message
  // names none. States 3 and 6 and insufficient funds are final answers with no causes.
  std::vector<Case> cases = {
      {"poll fails", started(77), {status(1), Answer::error(14, "down")}, may_send_77,
       "status: Unavailable, message: \"down\"", "> [STARTED] payment in flight\n"},
      {"no status", started(77), {status(0)}, may_send_77, "empty status response while polling",
       "> [STARTED] payment in flight\n"},
      {"order lost", Answer::error(4, "deadline"), {},
       "the payment may have been sent; check `mirelon-pay pix history` before paying again",
       "status: DeadlineExceeded", "> sending R$ 1.00 to ana@example.com\n"},
      // Definite answers: nothing was sent, so nothing to check.
      {"denied", started(77), {status(3)}, "payment denied by user", "", "> [STARTED] payment in flight\n"},
      {"failed", started(77), {status(6)}, "pix payment failed", "", "> [STARTED] payment in flight\n"},
      {"refused", Answer::reply(funds), {}, "insufficient funds", "", "> sending R$ 1.00 to ana@example.com\n"},
  };
  for (auto& c : cases) {
    backend->script("ConsultStarkPixKey", found());
    // Count orders before this run, so the check below sees only this case's order.
    std::size_t orders_before = backend->requests("RequestStarkPixOutflow").size();
    backend->script("RequestStarkPixOutflow", std::move(c.order));
    for (auto& poll : c.polls) backend->script("GetStarkPixOutflowRequestStatus", std::move(poll));
    Outcome o = run_pay(pay(100));
    ASSERT_FALSE(o.result) << c.name;
    // Exactly one order per case: no failure may resend the payment.
    EXPECT_EQ(backend->requests("RequestStarkPixOutflow").size() - orders_before, 1u) << c.name;
    EXPECT_EQ(o.result.error().message(), c.message) << c.name;
    if (c.cause.empty()) {
      EXPECT_TRUE(o.result.error().causes().empty()) << c.name;
    } else {
      ASSERT_FALSE(o.result.error().causes().empty()) << c.name;
      EXPECT_THAT(o.result.error().causes()[0], StartsWith(c.cause)) << c.name;
    }
    // The last printed line shows where the run stopped. It is the sending line when the order got
    // no usable reply, and the started line when polling failed.
    EXPECT_TRUE(o.out.ends_with(c.last_line)) << c.name << ": " << o.out;
  }
}

}  // namespace
}  // namespace mirelon_pay::commands::pix
