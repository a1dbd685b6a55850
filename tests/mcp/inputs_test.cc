// Tool arguments: the schemas the tools advertise and the decoding of the
// arguments object, with the exact messages a client sees.
#include "cli/src/mcp/inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelon_pay::mcp {
namespace {

// The arguments object as the server reads it from a request: member by
// member, in order, repeated names kept.
std::vector<Member> args(const std::string& object) {
  auto message = parse_message(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":)" +
                               object + "}}");
  EXPECT_TRUE(message && message->arguments) << object;
  return message && message->arguments ? *message->arguments : std::vector<Member>{};
}

// Returns the word "decoded" on success so that a case which should fail shows up as a mismatched
// message; calling error() on a successful result would not give a readable failure.
std::string pay_error(const std::string& object) {
  auto members = args(object);
  auto input = decode_pay_input(&members);
  return input ? "decoded" : input.error();
}

// Expected values use designated initializers, so any field left out keeps its default. The null
// note and idempotency_key in the third case therefore decode the same as absent ones. The bounds
// are accepted exactly: -9223372036854775808 becomes INT64_MIN.
TEST(InputsTest, PayArgumentsThatDecode) {
  struct Case {
    const char* arguments;
    PayInput expected;
  };
  const Case cases[] = {
      {R"({"key":"k","amount_cents":1,"request_id":"r"})", {.key = "k", .amount_cents = 1, .request_id = "r"}},
      // Texts as sent, blanks and all; checks on values come later.
      {R"({"request_id":" r ","amount_cents":-1,"key":" k","note":"  ","idempotency_key":""})",
       {.key = " k", .amount_cents = -1, .note = "  ", .request_id = " r ", .idempotency_key = ""}},
      {R"({"key":"k","amount_cents":9223372036854775807,"request_id":"r","note":null,"idempotency_key":null})",
       {.key = "k", .amount_cents = INT64_MAX, .request_id = "r"}},
      {R"({"key":"k","amount_cents":-9223372036854775808,"request_id":"r"})",
       {.key = "k", .amount_cents = INT64_MIN, .request_id = "r"}},
      // Other members are skipped unread, repeated or not.
      {R"({"memo":1,"amount":"x","memo":[{}],"key":"k","amount_cents":5,"request_id":"r"})",
       {.key = "k", .amount_cents = 5, .request_id = "r"}},
  };
  for (const Case& c : cases) {
    auto members = args(c.arguments);
    auto input = decode_pay_input(&members);
    // ASSERT stops the whole test at the first case that fails to decode and prints the decoder's
    // message, because comparing *input would be meaningless after that.
    ASSERT_TRUE(input) << c.arguments << ": " << input.error();
    EXPECT_EQ(*input, c.expected) << c.arguments;
  }
}

// Worked cases for amounts: 100.0 and 1e2 are rejected even though their values are whole, and 1e2
// is reported as `100.0`. 9223372036854775808, one above INT64_MAX, is still read as an integer
// and gets "invalid value". 18446744073709551616 (2^64) is too large for any 64-bit integer, so it
// is read as a double and shown as 18446744073709552000.0.
TEST(InputsTest, PayArgumentsThatDoNot) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  // Order rules: a type error in an early member beats a missing field later. {"key":5,"key":"k"}
  // fails on the type before the duplicate is seen. A null member still counts as present, so a
  // later "note" is reported as a duplicate.
  const Case cases[] = {
      // Missing fields, one at a time, in field order.
      {"{}", "missing field `key`"},
      {R"({"request_id":"r","note":"n"})", "missing field `key`"},
      {R"({"key":"k","request_id":"r"})", "missing field `amount_cents`"},
      {R"({"key":"k","amount_cents":1})", "missing field `request_id`"},
      // Amounts: integers only, within 64 bits.
      {R"({"key":"k","amount_cents":100.0,"request_id":"r"})", "invalid type: floating point `100.0`, expected i64"},
      {R"({"key":"k","amount_cents":1.5,"request_id":"r"})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"key":"k","amount_cents":1e2,"request_id":"r"})", "invalid type: floating point `100.0`, expected i64"},
      {R"({"key":"k","amount_cents":"100","request_id":"r"})", R"(invalid type: string "100", expected i64)"},
      {R"({"key":"k","amount_cents":9223372036854775808,"request_id":"r"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"key":"k","amount_cents":18446744073709551616,"request_id":"r"})",
       "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {R"({"key":"k","amount_cents":null,"request_id":"r"})", "invalid type: null, expected i64"},
      // Texts.
      {R"({"key":5,"amount_cents":1,"request_id":"r"})", "invalid type: integer `5`, expected a string"},
      {R"({"key":null,"amount_cents":1,"request_id":"r"})", "invalid type: null, expected a string"},
      {R"({"key":"k","amount_cents":1,"request_id":"r","note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"key":"k","amount_cents":1,"request_id":-3})", "invalid type: integer `-3`, expected a string"},
      {R"({"key":true,"amount_cents":1,"request_id":"r"})", "invalid type: boolean `true`, expected a string"},
      {R"({"key":[],"amount_cents":1,"request_id":"r"})", "invalid type: sequence, expected a string"},
      {R"({"key":{},"amount_cents":1,"request_id":"r"})", "invalid type: map, expected a string"},
      {R"({"key":"k","amount_cents":1,"request_id":"r","idempotency_key":false})",
       "invalid type: boolean `false`, expected a string"},
      // The first failure in the order written wins.
      {R"({"note":5,"key":7})", "invalid type: integer `5`, expected a string"},
      {R"({"key":"k","key":"k"})", "duplicate field `key`"},
      {R"({"key":5,"key":"k"})", "invalid type: integer `5`, expected a string"},
      {R"({"note":null,"key":"k","amount_cents":1,"request_id":"r","note":"n"})", "duplicate field `note`"},
  };
  // Each case goes through pay_error, so a case that unexpectedly decodes fails with the text
  // "decoded" instead of a message.
  for (const Case& c : cases) EXPECT_EQ(pay_error(c.arguments), c.message) << c.arguments;
}

TEST(InputsTest, StringsInMessagesAreQuotedWithEscapes) {
  EXPECT_EQ(pay_error(R"({"amount_cents":"a\"b\\c\n\t\u0001é"})"),
            R"(invalid type: string "a\"b\\c\n\t\u{1}é", expected i64)");
}

TEST(InputsTest, HistoryAndLookupArguments) {
  // No arguments at all reads as an empty object.
  EXPECT_EQ(decode_history_input(nullptr), HistoryInput{});
  // A null argument list is treated as an empty object, so a required field is reported missing
  // instead of crashing.
  EXPECT_EQ(decode_pix_lookup_input(nullptr).error(), "missing field `key`");

  auto empty_id = args(R"({"id":""})");
  // An empty string is a value, not an absence, so id stays set to "" and differs from
  // HistoryInput{}.
  EXPECT_EQ(decode_history_input(&empty_id), HistoryInput{.id = ""});
  auto null_id = args(R"({"id":null,"limit":5})");
  // A null id decodes as absent, and the unknown "limit" member is skipped without any check of
  // its type.
  EXPECT_EQ(decode_history_input(&null_id), HistoryInput{});
  auto number_id = args(R"({"id":12})");
  EXPECT_EQ(decode_history_input(&number_id).error(), "invalid type: integer `12`, expected a string");

  auto key = args(R"({"key":" a@b.c "})");
  // Surrounding blanks are kept, because trimming or validating the key is not done by the
  // decoder.
  EXPECT_EQ(decode_pix_lookup_input(&key), PixLookupInput{.key = " a@b.c "});
  auto twice = args(R"({"key":"a","key":"b"})");
  EXPECT_EQ(decode_pix_lookup_input(&twice).error(), "duplicate field `key`");
}

// Expected text has object keys in sorted order, with "$schema" first, while "required" keeps the
// order in which the fields are declared. Optional texts allow ["string","null"], and
// idempotency_key and id additionally carry "default":null. The empty schema has no $schema or
// title.
TEST(InputsTest, SchemasAsAdvertised) {
  const std::string meta = R"("$schema":"https://json-schema.org/draft/2020-12/schema",)";
  EXPECT_EQ(to_compact_text(pay_input_schema()),
            "{" + meta +
                R"("properties":{"amount_cents":{"format":"int64","type":"integer"},"idempotency_key":{"default":null,"type":["string","null"]},"key":{"type":"string"},"note":{"type":["string","null"]},"request_id":{"type":"string"}},"required":["key","amount_cents","request_id"],"title":"PayInput","type":"object"})");
  EXPECT_EQ(to_compact_text(history_input_schema()),
            "{" + meta +
                R"("properties":{"id":{"default":null,"type":["string","null"]}},"title":"HistoryInput","type":"object"})");
  EXPECT_EQ(to_compact_text(pix_lookup_input_schema()),
            "{" + meta + R"("properties":{"key":{"type":"string"}},"required":["key"],"title":"PixLookupInput","type":"object"})");
  EXPECT_EQ(to_compact_text(empty_input_schema()), R"({"properties":{},"type":"object"})");
}

// float_text never uses an exponent and always has a fractional part, so 100 becomes "100.0" and
// 1e-7 is written out in full. It uses the shortest digits that give back the same double: 2^64
// prints as 18446744073709552000.0. 9007199254740993 is not representable and is stored as
// 9007199254740992.
TEST(InputsTest, FloatText) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.25, "-2.25"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000.0"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
  // The smallest subnormal double gives the longest output, 323 zeros after the point followed by
  // 5, so no fixed-size buffer may cut it short.
  EXPECT_EQ(float_text(5e-324), "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace mirelon_pay::mcp
