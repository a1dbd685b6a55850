// `pix history` as whole program runs against the scripted backend: the list
// as a table and as JSON, the empty list, one transaction in detail, and
// what the backend was asked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;

// A stored session with a JWT and expiry, used for every history run.
const std::string kSession =
    R"({"jwt":"header.payload.sig","jwt_expires_at":"4102444800","installation_id":"0193a1b2-0000-7000-8000-000000000001"})";

// Four transactions: two Pix ones of different statuses, a bill and a Pix
// with a title that tries to drive the terminal.
const std::string kScenario = R"({
  "ListCompactTransactions": [
    {"response": {"items": [
       {"id": "tx-0001", "timestamp": "1709220896", "status": 2, "title": "Pix enviado para João",
        "debit": {"amount_1": "123456"}},
       {"id": "tx-0002", "timestamp": "1709134496", "status": 1, "title": "Pix recebido",
        "credit": {"amount_text": "+5000"}},
       {"id": "tx-0003", "timestamp": "1709048096", "status": 2, "title": "Boleto pago",
        "debit": {"amount_1": "9900"}},
       {"id": "tx-0004", "timestamp": "0", "status": 9, "title": "PIX \u001b[2Jdevolvido"}]}, "repeat": 2},
    {"response": {}, "repeat": 2}],
  "GetDetailedTransaction": [
    {"response": {"id": "tx-0001", "timestamp": "1709220896", "status": 1, "title": "Pix enviado para João",
                  "debit": {"amount_1": "123456"}, "message": "aluguel"}, "repeat": 2},
    {"response": {"id": "bol-1", "title": "Boleto pago"}}]
})";

// Each test gets a program home holding kSession and a backend serving kScenario.
struct Fixture : ProgramWithBackend {
  Fixture() : ProgramWithBackend(kSession, kScenario) {}
};

// The list is scripted twice with four items, then twice empty; the detail three times, so seven
// runs use up the scenario.
TEST(HistoryProgramTest, ListEmptyListAndDetail) {
  Fixture f;
  // Four items arrive but the header says 3: the bill tx-0003 is left out of the table and, below,
  // of the JSON rows.
  RunResult table = f.run({"pix", "history", "--limit", "10", "--offset", "5"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The debit amount_1 "123456" is shown as -R$ 1.234,56, the credit amount_text "+5000" as +R$
  // 50,00, and the item with neither as n/a and R$ 0,00. Statuses 2, 1 and 9 map to approved,
  // pending and unspecified, and timestamp 0 is printed as 31/12/1969 21:00.
  EXPECT_EQ(table.out,
            "> [HISTORY] 3 transactions\n"
            "┌──────────────────┬───────────┬──────────────┬─────────────┬───────────────────────┬─────────┐\n"
            "│ Date             │ Direction │ Amount       │ Status      │ Title                 │ ID      │\n"
            "├──────────────────┼───────────┼──────────────┼─────────────┼───────────────────────┼─────────┤\n"
            "│ 29/02/2024 12:34 │ debit     │ -R$ 1.234,56 │ approved    │ Pix enviado para João │ tx-0001 │\n"
            "├──────────────────┼───────────┼──────────────┼─────────────┼───────────────────────┼─────────┤\n"
            "│ 28/02/2024 12:34 │ credit    │    +R$ 50,00 │ pending     │ Pix recebido          │ tx-0002 │\n"
            "├──────────────────┼───────────┼──────────────┼─────────────┼───────────────────────┼─────────┤\n"
            "│ 31/12/1969 21:00 │ n/a       │      R$ 0,00 │ unspecified │ PIX \\x1b[2Jdevolvido  │ tx-0004 │\n"
            "└──────────────────┴───────────┴──────────────┴─────────────┴───────────────────────┴─────────┘\n");

  // The "extrato" name runs the same command and uses the second repeat of the four-item list.
  RunResult list = f.run({"pix", "extrato", "-f", "json"});
  ASSERT_EQ(list.status, 0) << list.err;
  json rows = json::parse(list.out)["data"]["transactions"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], json({{"amount_cents", 123456}, {"amount_formatted", "-R$ 1.234,56"}, {"direction", "debit"},
                           {"status", "approved"}, {"timestamp", "29/02/2024 12:34"},
                           {"title", "Pix enviado para João"}, {"transaction_id", "tx-0001"}}));
  // The table printed the escape byte as the text \x1b; JSON keeps the raw byte.
  EXPECT_EQ(rows[2]["title"], "PIX \x1b[2Jdevolvido");  // JSON carries the text as sent

  // The third and fourth list answers are empty, once in text and once in JSON.
  RunResult empty = f.run({"pix", "history"});
  EXPECT_EQ(empty.out, "> [HISTORY] no Pix transactions\n");
  RunResult empty_json = f.run({"pix", "history", "-f", "json"});
  EXPECT_EQ(empty_json.out, "{\n  \"command\": \"history\",\n  \"data\": {\n    \"transactions\": []\n  }\n}\n");

  // The detail maps status 1 to "succeeded", where the list mapped the same value to "pending".
  RunResult detail = f.run({"pix", "history", "tx-0001"});
  ASSERT_EQ(detail.status, 0) << detail.err;
  EXPECT_EQ(detail.out, "> [HISTORY] tx-0001 -R$ 1.234,56 succeeded (debit)\n");
  RunResult detail_json = f.run({"pix", "history", "tx-0001", "--output", "json"});
  // A detail without an update time gives updated_at as an empty string.
  EXPECT_EQ(detail_json.out,
            "{\n  \"command\": \"history\",\n  \"data\": {\n    \"amount_cents\": 123456,\n"
            "    \"amount_formatted\": \"-R$ 1.234,56\",\n    \"created_at\": \"29/02/2024 12:34\",\n"
            "    \"direction\": \"debit\",\n    \"note\": \"aluguel\",\n    \"status\": \"succeeded\",\n"
            "    \"title\": \"Pix enviado para João\",\n    \"transaction_id\": \"tx-0001\",\n"
            "    \"updated_at\": \"\"\n  }\n}\n");
  // The third detail answer is refused as not Pix, with an error and nothing on standard output.
  RunResult boleto = f.run({"pix", "history", "bol-1"});
  EXPECT_EQ(boleto.status, 1);
  EXPECT_EQ(boleto.out, "");
  EXPECT_EQ(boleto.err, "Error: transaction bol-1 is not a Pix transaction\n");

  std::vector<json> requests;
  for (const auto& line : f.backend.recorded()) requests.push_back(json::parse(line));
  // Seven requests: four list runs, then three detail runs.
  ASSERT_EQ(requests.size(), 7u);  // one call per run
  EXPECT_EQ(requests[0]["rpc"], "ListCompactTransactions");
  EXPECT_EQ(requests[0]["request"], json({{"limit", 10}, {"offset", 5}}));
  // The second run passed no paging flags: limit 20 is sent and offset 0 is left out.
  EXPECT_EQ(requests[1]["request"], json({{"limit", 20}}));  // the default; offset 0 is not sent
  // Index 4 is the first detail call, after the four list calls.
  EXPECT_EQ(requests[4]["rpc"], "GetDetailedTransaction");
  EXPECT_EQ(requests[4]["request"], json({{"transaction_id", "tx-0001"}}));
}

}  // namespace
}  // namespace mirelon_pay::e2e
