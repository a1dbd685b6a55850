// `pix history` against the in-process test backend: which transactions are
// listed, the records in JSON, the detail, and what is sent.
#include "cli/src/commands/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/records.h"
#include "kelu.pb.h"
#include "testing/test_backend.h"
#include "tests/backend_fixture.h"

namespace mirelon_pay::commands::history {
namespace {

using json = nlohmann::json;
using mirelon_pay_shared::Result;
using mirelon_pay_shared::client::KeluClient;
using mirelon_pay_testing::Answer;
using mirelon_pay_testing::TestBackend;

// The credit is set as numeric amount_1 and the debit as amount_text, so one list covers both
// amount kinds. A zero leaves that side unset, which is how an item ends up with no direction.
void add_item(kelu::CompactTransactions& list, std::string id, int status, std::string title, std::int64_t credit,
              std::int64_t debit, std::int64_t timestamp = 1709220896) {
  auto* item = list.add_items();
  item->set_id(std::move(id));
  item->set_status(status);
  item->set_title(std::move(title));
  item->set_timestamp(timestamp);
  if (credit) item->mutable_credit()->set_amount_1(credit);
  if (debit) item->mutable_debit()->set_amount_text(std::to_string(debit));
}

// This pairs the command's result with everything it wrote to standard output.
struct Outcome {
  Result<void> result;
  std::string out;
};

class HistoryTest : public mirelon_pay_testing::BackendTest {
 protected:

  // Standard output is captured around run so tests can compare exact bytes, including that
  // failures print nothing. The client comes from the fixture and talks to the scripted backend.
  Outcome run_history(HistoryArgs args, bool json = false, bool quiet = false) {
    testing::internal::CaptureStdout();
    auto result = run(std::move(args), *client, json, quiet);
    return {std::move(result), testing::internal::GetCapturedStdout()};
  }

};

// Items are kept by a pix title, in any case, whatever their compact status, and the boleto is
// dropped. A requested limit of 80 is sent as 50, while the offset of 40 goes through unchanged.
// t4 has neither amount, so its direction is n/a.
TEST_F(HistoryTest, ListsEveryPixTransactionWhateverItsStatus) {
  kelu::CompactTransactions list;
  add_item(list, "t1", 1, "Pix enviado", 0, 5000);
  add_item(list, "t2", 2, "PIX recebido", 123456, 0);
  add_item(list, "t3", 2, "Boleto pago", 0, 100);
  add_item(list, "t4", 3, "Pix devolvido", 0, 0);
  backend->script("ListCompactTransactions", Answer::reply(list));
  Outcome o = run_history({.limit = 80, .offset = 40}, true);
  ASSERT_TRUE(o.result) << o.result.error().report();
  json data = json::parse(o.out)["data"]["transactions"];
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0], json({{"transaction_id", "t1"}, {"direction", "debit"}, {"amount_cents", 5000},
                           {"amount_formatted", "-R$ 50,00"}, {"status", "pending"},
                           {"timestamp", "29/02/2024 12:34"}, {"title", "Pix enviado"}}));
  EXPECT_EQ(data[1]["amount_formatted"], "+R$ 1.234,56");
  EXPECT_EQ(data[1]["status"], "approved");
  EXPECT_EQ(data[2]["transaction_id"], "t4");
  EXPECT_EQ(data[2]["direction"], "n/a");
  EXPECT_EQ(data[2]["status"], "rejected");

  kelu::ListCompactTransactionsRequest request;
  ASSERT_TRUE(request.ParseFromString(backend->requests("ListCompactTransactions")[0].body));
  EXPECT_EQ(request.limit(), 50u);
  EXPECT_EQ(request.offset(), 40u);
}

// Text mode prints a count line and then the table. Timestamp 0 shows as 31/12/1969 21:00. Two
// answers are queued for the next two runs: a list with no Pix item and an empty raw body both end
// up as no transactions. The JSON form of the empty list ends with a newline.
TEST_F(HistoryTest, TextListAndEmptyList) {
  kelu::CompactTransactions list;
  add_item(list, "t2", 2, "Pix recebido", 500, 0, 0);
  backend->script("ListCompactTransactions", Answer::reply(list));
  Outcome one = run_history({});
  ASSERT_TRUE(one.result);
  EXPECT_EQ(one.out,
            "> [HISTORY] 1 transactions\n"
            "┌──────────────────┬───────────┬──────────┬──────────┬──────────────┬────┐\n"
            "│ Date             │ Direction │ Amount   │ Status   │ Title        │ ID │\n"
            "├──────────────────┼───────────┼──────────┼──────────┼──────────────┼────┤\n"
            "│ 31/12/1969 21:00 │ credit    │ +R$ 5,00 │ approved │ Pix recebido │ t2 │\n"
            "└──────────────────┴───────────┴──────────┴──────────┴──────────────┴────┘\n");

  kelu::CompactTransactions boleto_only;
  add_item(boleto_only, "b", 2, "Boleto", 0, 1);
  backend->script("ListCompactTransactions", Answer::reply(boleto_only));
  backend->script("ListCompactTransactions", Answer::raw(""));
  EXPECT_EQ(run_history({}).out, "> [HISTORY] no Pix transactions\n");
  Outcome empty_json = run_history({}, true);
  EXPECT_EQ(empty_json.out, "{\n  \"command\": \"history\",\n  \"data\": {\n    \"transactions\": []\n  }\n}\n");
}

// The detail is queued twice, once for the text run and once for the JSON run. The reply's id is
// printed, not the requested one, while the request carries the id as typed. Status 1 is succeeded
// on the detail scale, the warning fills note, and a missing update time becomes an empty string.
TEST_F(HistoryTest, DetailRecordAndLine) {
  kelu::DetailedTransaction detail;
  detail.set_id("abc-backend");
  detail.set_status(1);
  detail.set_title("Pix recebido");
  detail.set_timestamp(10800);
  detail.mutable_credit()->set_amount_4(123456);
  detail.set_warning("check the sender");
  for (int i = 0; i < 2; ++i) backend->script("GetDetailedTransaction", Answer::reply(detail));
  Outcome text = run_history({.id = "abc"});
  ASSERT_TRUE(text.result);
  EXPECT_EQ(text.out, "> [HISTORY] abc-backend +R$ 1.234,56 succeeded (credit)\n");
  Outcome as_json = run_history({.id = "abc"}, true);
  EXPECT_EQ(json::parse(as_json.out)["data"],
            json({{"transaction_id", "abc-backend"}, {"title", "Pix recebido"}, {"direction", "credit"},
                  {"amount_cents", 123456}, {"amount_formatted", "+R$ 1.234,56"}, {"status", "succeeded"},
                  {"note", "check the sender"}, {"created_at", "01/01/1970 00:00"}, {"updated_at", ""}}));
  kelu::GetDetailedTransactionRequest request;
  ASSERT_TRUE(request.ParseFromString(backend->requests("GetDetailedTransaction")[0].body));
  EXPECT_EQ(request.transaction_id(), "abc");
}

// note takes the message when it is non-empty, otherwise a non-empty warning, otherwise nothing.
// Status 7 is off the scale, and with no credit or debit the record is n/a with zero cents.
TEST_F(HistoryTest, DetailNotesAndOddValues) {
  struct Case {
    std::optional<std::string> message;
    std::optional<std::string> warning;
    std::optional<std::string> note;
  };
  const Case cases[] = {{"m", "w", "m"}, {"", "w", "w"}, {std::nullopt, "w", "w"}, {"", "", std::nullopt},
                        {std::nullopt, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    mirelon_pay_shared::client::TransactionDetail detail{
        .id = "x", .status = 7, .warning = c.warning, .message = c.message, .title = "Pix"};
    auto record = records::transaction_detail(detail);
    EXPECT_EQ(record.note, c.note);
    EXPECT_EQ(record.status, "unspecified");
    EXPECT_EQ(record.direction, "n/a");
    EXPECT_EQ(record.amount_cents, 0);
    EXPECT_EQ(record.amount_formatted, "R$ 0,00");
  }
}

// The id is sent and reported exactly as given, trailing space included. A non-Pix detail fails in
// both output modes before anything is printed.
TEST_F(HistoryTest, DetailOfAnotherKindFailsAndPrintsNothing) {
  kelu::DetailedTransaction boleto;
  boleto.set_id("abc");
  boleto.set_title("Boleto");
  for (bool json : {false, true}) {
    backend->script("GetDetailedTransaction", Answer::reply(boleto));
    Outcome o = run_history({.id = "abc "}, json);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().message(), "transaction abc  is not a Pix transaction");
    EXPECT_EQ(o.out, "");
  }
  // Backend error code 5 surfaces as a NotFound status, again with no output.
  backend->script("GetDetailedTransaction", Answer::error(5, "no such transaction"));
  Outcome missing = run_history({.id = "zzz"});
  EXPECT_THAT(missing.result.error().message(), ::testing::StartsWith("status: NotFound"));
  EXPECT_EQ(missing.out, "");
}

// Quiet suppresses all output, even in JSON mode, but both the list and the detail requests still
// reach the backend: two in total.
TEST_F(HistoryTest, QuietStillAsks) {
  backend->script("ListCompactTransactions", Answer::raw(""));
  kelu::DetailedTransaction detail;
  detail.set_title("pix");
  backend->script("GetDetailedTransaction", Answer::reply(detail));
  EXPECT_EQ(run_history({}, false, true).out, "");
  EXPECT_EQ(run_history({.id = "a"}, true, true).out, "");
  EXPECT_EQ(backend->requests().size(), 2u);
}

}  // namespace
}  // namespace mirelon_pay::commands::history
