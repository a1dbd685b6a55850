/*
 * Checks parse_scenario, which turns a JSON object of RPC names mapped to answer lists into one
 * flat list in file order. It also checks request_json_line, which writes a recorded request as
 * one JSON line. An answer can give a response as protobuf JSON or as raw hex bytes. It can also
 * carry a status with code, message and hex details, a delay, trailers, a repeat count, no
 * message, or no answer at all. Parsing fails on unknown RPCs, unknown response fields, bad hex
 * and status codes outside 0 to 16.
 */
#include "testing/scenario.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelu.pb.h"

namespace mirelon_pay_testing {
namespace {

TEST(Scenario, AnswersInFileOrder) {
  auto scenario = parse_scenario(R"({
    "Balances": [
      {"response": {"cents": "100", "availableCents": 90}},
      {"status": {"code": "UNAUTHENTICATED", "message": "expired", "details_hex": "0102"}, "repeat": 2},
      {"no_message": true, "delay_ms": 250, "trailers": {"x-a": "b"}}
    ],
    "Logout": [{"raw_hex": "ff00"}, {"response": {}, "status": {"code": 16}}]
  })");
  ASSERT_TRUE(scenario) << scenario.error().report();
  // repeat 2 turns one entry into two, so the three Balances answers become four; with the two
  // Logout answers that makes six.
  ASSERT_EQ(scenario->size(), 6u);

  kelu::BalancesResponse balances;
  balances.set_cents(100);
  balances.set_available_cents(90);
  EXPECT_EQ((*scenario)[0].rpc, "Balances");
  // The response uses JSON field names, and the int64 may be quoted as "100". The body must equal
  // a message built by hand and serialized.
  EXPECT_EQ((*scenario)[0].answer.body, balances.SerializeAsString());
  EXPECT_EQ((*scenario)[0].answer.code, 0);

  EXPECT_EQ((*scenario)[1].answer.code, 16);
  EXPECT_EQ((*scenario)[1].answer.message, "expired");
  EXPECT_EQ((*scenario)[1].answer.details, std::string("\x01\x02", 2));
  // A status-only answer has no body at all, which differs from an empty body.
  EXPECT_FALSE((*scenario)[1].answer.body);
  EXPECT_EQ((*scenario)[2].answer.code, 16);

  EXPECT_FALSE((*scenario)[3].answer.body);
  EXPECT_EQ((*scenario)[3].answer.code, 0);
  EXPECT_EQ((*scenario)[3].answer.delay.count(), 250);
  EXPECT_EQ((*scenario)[3].answer.trailing_metadata, (std::vector<Header>{{"x-a", "b"}}));

  EXPECT_EQ((*scenario)[4].rpc, "Logout");
  // raw_hex bytes become the body as they are, NUL included, without being decoded.
  EXPECT_EQ((*scenario)[4].answer.body, std::string("\xff\x00", 2));
  // A message and then a failed status.
  EXPECT_EQ((*scenario)[5].answer.body, "");
  EXPECT_EQ((*scenario)[5].answer.code, 16);
}

TEST(Scenario, Rejects) {
  // Rejected: a top level that is not an object, invalid JSON, an unknown RPC, answers not in a
  // list, an empty answer, odd-length or non-hex raw_hex, an unknown response field, an unknown
  // code name and a delay that is not a number.
  const std::vector<std::string> cases = {
      "[]",
      "not json",
      R"({"Balance": [{"no_message": true}]})",
      R"({"Balances": {"no_message": true}})",
      R"({"Balances": [{}]})",
      R"({"Balances": [{"raw_hex": "0"}]})",
      R"({"Balances": [{"raw_hex": "zz"}]})",
      R"({"Balances": [{"response": {"noSuchField": 1}}]})",
      R"({"Balances": [{"status": {"code": "NOPE"}}]})",
      R"({"Balances": [{"no_message": true, "delay_ms": "soon"}]})",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_scenario(text)) << text;
}

TEST(Scenario, StatusCodesAreGrpcsOwn) {
  // A status code may be a number or a quoted name.
  for (std::string code : {"0", "1", "16", "\"DATA_LOSS\""}) {
    EXPECT_TRUE(parse_scenario(R"({"Balances": [{"status": {"code": )" + code + R"(}, "no_message": true}]})"))
        << code;
  }
  // Sent as they are, these would be cast into gRPC's code enum unchecked.
  for (std::string code : {"17", "-1", "4294967297"}) {
    // 4294967297 is 2^32 + 1. It lies beyond 32 bits and must be refused instead of being reduced
    // to a small code.
    auto scenario = parse_scenario(R"({"Balances": [{"status": {"code": )" + code + R"(}}]})");
    ASSERT_FALSE(scenario) << code;
    // The error names the RPC and the answer's index, and its single cause gives the code and the
    // allowed range.
    EXPECT_EQ(scenario.error().message(), "Balances answer 0") << code;
    ASSERT_EQ(scenario.error().causes().size(), 1u) << code;
    EXPECT_EQ(scenario.error().causes()[0], "invalid status code " + code + ": codes are 0 to 16");
  }
}

TEST(Scenario, AnAnswerThatNeverComes) {
  auto scenario = parse_scenario(R"({"RequestStarkPixOutflow": [{"never_answer": true}]})");
  ASSERT_TRUE(scenario) << scenario.error().report();
  ASSERT_EQ(scenario->size(), 1u);
  EXPECT_TRUE((*scenario)[0].answer.never);
  // never_answer carries no body.
  EXPECT_FALSE((*scenario)[0].answer.body);
}

TEST(Scenario, RequestAsJsonLine) {
  kelu::ListCompactTransactionsRequest request;
  request.set_limit(20);
  RecordedRequest recorded{"ListCompactTransactions", {{"auth-user", "t"}, {"x-client-mode", "cli"}},
                           request.SerializeAsString()};
  auto line = nlohmann::json::parse(request_json_line(recorded));
  EXPECT_EQ(line["rpc"], "ListCompactTransactions");
  EXPECT_EQ(line["metadata"]["auth-user"], "t");
  EXPECT_EQ(line["request"], nlohmann::json::parse(R"({"limit": 20})"));
  // limit 20 encodes as key 0x08 followed by the value 0x14, hence "0814".
  EXPECT_EQ(line["request_hex"], "0814");

  RecordedRequest garbage{"Balances", {}, "\xff"};
  // Bytes that do not decode leave request null, but the line is still valid JSON.
  EXPECT_TRUE(nlohmann::json::parse(request_json_line(garbage))["request"].is_null());
}

}  // namespace
}  // namespace mirelon_pay_testing
