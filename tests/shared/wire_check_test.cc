// Strict decoding: each case is the bytes of one response and the error text
// (empty when the bytes must decode).
#include "shared/src/wire_check.h"

#include <gtest/gtest.h>

#include "kelu.pb.h"

namespace mirelon_pay_shared::client {
namespace {

// Each int is cast to char so values above 127 keep their bit pattern; bytes({0x08, 0x96, 0x01})
// gives three bytes.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// check_wire yields an error text when decoding fails and nothing on success; value_or("") turns
// success into an empty string for comparison.
std::string check(const google::protobuf::Descriptor* type, const std::string& wire) {
  return check_wire(*type, wire).value_or("");
}

// Added to each non-empty expected error in the comparison below.
constexpr const char* kPrefix = "failed to decode Protobuf message: ";

TEST(WireCheck, Cases) {
  struct Case {
    const char* name;
    const google::protobuf::Descriptor* type;
    std::string wire;
    std::string error;  // without the prefix; empty = decodes
  };
  // The descriptor picks the message type, so the same bytes can pass or fail depending on whether
  // a field is known and of what kind.
  const auto* validate = kelu::ValidateAuthResponse::descriptor();
  const auto* balances = kelu::BalancesResponse::descriptor();
  const auto* user = kelu::LoadUserCliResponse::descriptor();
  const auto* refresh = kelu::RefreshAuthResponse::descriptor();
  const auto* detail = kelu::DetailedTransaction::descriptor();
  // Key 0x08 is field 1 as a varint, followed by -7 as ten bytes. The first byte carries 0x79, the
  // low 7 bits of …FFF9. The next eight bytes carry all-ones groups, and the final 0x01 fills bit
  // 63, making 64 bits.
  std::string ten_byte_minus_seven = bytes({0x08, 0xf9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
  // Each key byte is field number times 8 plus wire type: 0x0a is field 1 length-delimited, 0x0e
  // is field 1 with type 6, 0x1b and 0x1c start and end group 3. For "key above 32 bits", 0x10 in
  // the fifth byte gives 0x10 << 28 = 4294967296. A tenth varint byte may only be 0 or 1, because
  // just one bit of 64 is left. Error paths list the innermost field first, joined by colons.
  const std::vector<Case> cases = {
      {"zero bytes", validate, "", ""},
      {"negative int32 as ten bytes", user, ten_byte_minus_seven, ""},
      {"unknown varint, fixed64, bytes, fixed32 and group inside Valid", validate,
       bytes({0x0a, 0x14, 0x48, 0x01, 0x49, 1, 2, 3, 4, 5, 6, 7, 8, 0x4a, 0x00, 0x4d, 1, 2, 3, 4, 0x4b, 0x4c}), ""},
      {"wrong wire type inside a oneof member", validate, bytes({0x0a, 0x02, 0x12, 0x00}),
       "Valid.user_id: ValidateAuthResponse.outcome: invalid wire type: LengthDelimited (expected Varint)"},
      {"message member sent as varint", refresh, bytes({0x10, 0x01}),
       "RefreshAuthResponse.outcome: invalid wire type: Varint (expected LengthDelimited)"},
      {"integer sent as fixed32", balances, bytes({0x0d, 0, 0, 0, 0}),
       "BalancesResponse.cents: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"field number 0", balances, bytes({0x00}), "invalid tag value: 0"},
      {"wire type 6", balances, bytes({0x0e}), "invalid wire type value: 6"},
      {"key above 32 bits", balances, bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
      {"varint cut off", balances, bytes({0x08}), "BalancesResponse.cents: invalid varint"},
      {"varint tenth byte above 1", balances,
       bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "BalancesResponse.cents: invalid varint"},
      {"string longer than the buffer", user, bytes({0x12, 0x05, 'a', 'b'}),
       "LoadUserCliResponse.owner_name: buffer underflow"},
      {"string not UTF-8 in a repeated element", user, bytes({0x3a, 0x03, 0x12, 0x01, 0xff}),
       "StarkPixKey.key: LoadUserCliResponse.stark_pix_keys: invalid string value: data is not UTF-8 encoded"},
      {"inner field runs past its message", validate, bytes({0x0a, 0x02, 0x0a, 0x03, 'a', 'b', 'c'}),
       "ValidateAuthResponse.outcome: delimited length exceeded"},
      {"unknown fixed64 cut off", balances, bytes({0x19, 1, 2}), "buffer underflow"},
      {"stray end group", balances, bytes({0x1c}), "unexpected end group tag"},
      {"group closed by another field", balances, bytes({0x1b, 0x24}), "unexpected end group tag"},
      {"bytes member accepts non-UTF-8", detail, bytes({0xc2, 0x02, 0x06, 0x12, 0x04, 0x1a, 0x02, 0xff, 0xfe}), ""},
      {"same bytes as a string member fail", detail, bytes({0xc2, 0x02, 0x06, 0x12, 0x04, 0x22, 0x02, 0xff, 0xfe}),
       "Field.image: Section.fields: DetailedTransaction.sections: invalid string value: data is not UTF-8 "
       "encoded"},
  };
  for (const auto& c : cases) {
    // The prefix is added only to non-empty expectations, so a decoding case compares empty with
    // empty.
    EXPECT_EQ(check(c.type, c.wire), c.error.empty() ? "" : kPrefix + c.error) << c.name;
  }
}

// Each unknown group 3 opens one more level. 100 levels decode and 101 hit the recursion limit.
TEST(WireCheck, NestingDepthIsLimitedTo100) {
  auto nested_groups = [](int depth) {
    std::string wire;
    for (int i = 0; i < depth; ++i) wire += '\x1b';  // start group, field 3 (unknown to Balances)
    // The closing tags match in count, so only the depth can make the input fail.
    for (int i = 0; i < depth; ++i) wire += '\x1c';
    return wire;
  };
  const auto* balances = kelu::BalancesResponse::descriptor();
  EXPECT_EQ(check(balances, nested_groups(100)), "");
  EXPECT_EQ(check(balances, nested_groups(101)), std::string(kPrefix) + "recursion limit reached");
}

}  // namespace
}  // namespace mirelon_pay_shared::client
