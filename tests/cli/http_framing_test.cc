/*
 * Checks that framing() reads a request head's body framing in exactly one way. A table of named
 * cases pairs header lines and an HTTP/1.0 flag with the expected refusal status; 0 means
 * accepted, and only then are the chunked flag and the length also compared. Single header values
 * that must be refused are expanded into further cases before the loop runs. Every refusal must
 * also carry a non-empty reason.
 */
#include "cli/src/http_framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mirelon_pay::http_head {
namespace {

struct Case {
  std::string name;
  std::vector<HeaderLine> headers;
  // Expected status: 0 accepts, 400 marks a malformed or ambiguous framing, and 501 a transfer
  // coding not handled here. The chunked and length fields are compared only when this is 0.
  unsigned refusal;
  bool chunked = false;
  // Unset means no Content-Length was taken, as in "no body" and in every chunked case.
  std::optional<std::uint64_t> length = std::nullopt;
  bool http_1_0 = false;
};

TEST(HttpFramingTest, TakesOnlyTheFramingsReadOneWay) {
  std::vector<Case> cases = {
      {"no body", {{"Host", "a"}}, 0},
      {"a length", {{"Content-Length", "12"}}, 0, false, 12},
      {"a length in any letter case", {{"content-LENGTH", "0"}}, 0, false, 0},
      {"a length twice alike", {{"Content-Length", "12"}, {"Content-Length", "12"}}, 0, false, 12},
      {"the largest length", {{"Content-Length", "18446744073709551615"}}, 0, false, UINT64_MAX},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, 0, true},
      {"chunked in capitals", {{"transfer-encoding", "Chunked"}}, 0, true},
      {"two lengths", {{"Content-Length", "12"}, {"Content-Length", "13"}}, 400},
      {"a length and chunked", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, 400},
      {"chunked and a length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, 400},
      {"chunked on two lines", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400},
      {"chunked then identity", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "identity"}}, 501},
      {"chunked in HTTP/1.0", {{"Transfer-Encoding", "chunked"}}, 400, false, std::nullopt, true},
      {"a space before the colon", {{"Content-Length ", "12"}}, 400},
      {"a tab before the colon", {{"Transfer-Encoding\t", "chunked"}}, 400},
      {"a space inside a name", {{"X Y", "1"}}, 400},
      {"an empty name", {{"", "1"}}, 400},
      {"a name of every token character", {{"!#$%&'*+-.^_`|~09azAZ", "1"}}, 0},
  };
  // One header line alone, refused for its value.
  struct Refused {
    const char* name;
    unsigned refusal;
    std::vector<const char*> values;
  };
  const Refused refused[] = {
      // Not one decimal length of at most 64 bits: a list, a sign, a space,
      // nothing, too many digits, hexadecimal.
      {"Content-Length", 400, {"12, 13", "12, 12", "+12", "-1", "", "12 ", "18446744073709551616", "0x10"}},
      // Chunked more than once, or not exactly.
      {"Transfer-Encoding", 400, {"chunked, chunked", "chunked "}},
      // A coding not implemented here, an empty one, or chunked not last.
      {"Transfer-Encoding", 501, {"identity", "xchunked", "gzip, chunked", "chunked, gzip", ""}},
  };
  for (const Refused& r : refused) {
    for (const char* value : r.values) {
      // Each value becomes a case named after its header and its quoted value, e.g.
      // Content-Length: "+12", so a failure shows exactly which value got through.
      cases.push_back({std::string(r.name) + ": \"" + value + "\"", {{r.name, value}}, r.refusal});
    }
  }
  for (const Case& c : cases) {
    const Framing framing = http_head::framing(c.headers, c.http_1_0);
    EXPECT_EQ(framing.refusal, c.refusal) << c.name << ": " << framing.reason;
    // A refused head has no framing fields worth comparing, so only its reason is checked.
    if (c.refusal != 0) {
      EXPECT_FALSE(framing.reason.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(framing.chunked, c.chunked) << c.name;
    EXPECT_EQ(framing.length, c.length) << c.name;
  }
}

}  // namespace
}  // namespace mirelon_pay::http_head
