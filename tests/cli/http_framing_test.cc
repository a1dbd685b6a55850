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
  unsigned refusal;
  bool chunked = false;
  std::optional<std::uint64_t> length = std::nullopt;
  bool http_1_0 = false;
};

TEST(HttpFramingTest, TakesOnlyTheFramingsReadOneWay) {
  const std::vector<Case> cases = {
      {"no body", {{"Host", "a"}}, 0},
      {"a length", {{"Content-Length", "12"}}, 0, false, 12},
      {"a length in any letter case", {{"content-LENGTH", "0"}}, 0, false, 0},
      {"a length twice alike", {{"Content-Length", "12"}, {"Content-Length", "12"}}, 0, false, 12},
      {"the largest length", {{"Content-Length", "18446744073709551615"}}, 0, false, UINT64_MAX},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, 0, true},
      {"chunked in capitals", {{"transfer-encoding", "Chunked"}}, 0, true},
      {"two lengths", {{"Content-Length", "12"}, {"Content-Length", "13"}}, 400},
      {"a list of lengths", {{"Content-Length", "12, 13"}}, 400},
      {"a list of one length twice", {{"Content-Length", "12, 12"}}, 400},
      {"a signed length", {{"Content-Length", "+12"}}, 400},
      {"a negative length", {{"Content-Length", "-1"}}, 400},
      {"an empty length", {{"Content-Length", ""}}, 400},
      {"a length with a space after", {{"Content-Length", "12 "}}, 400},
      {"a length past 64 bits", {{"Content-Length", "18446744073709551616"}}, 400},
      {"a length in hexadecimal", {{"Content-Length", "0x10"}}, 400},
      {"a length and chunked", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, 400},
      {"chunked and a length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, 400},
      {"chunked on two lines", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400},
      {"chunked twice in a line", {{"Transfer-Encoding", "chunked, chunked"}}, 400},
      {"chunked with a space after", {{"Transfer-Encoding", "chunked "}}, 400},
      {"chunked then identity", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "identity"}}, 501},
      {"identity", {{"Transfer-Encoding", "identity"}}, 501},
      {"an unknown coding", {{"Transfer-Encoding", "xchunked"}}, 501},
      {"gzip then chunked", {{"Transfer-Encoding", "gzip, chunked"}}, 501},
      {"chunked not last", {{"Transfer-Encoding", "chunked, gzip"}}, 501},
      {"an empty coding", {{"Transfer-Encoding", ""}}, 501},
      {"chunked in HTTP/1.0", {{"Transfer-Encoding", "chunked"}}, 400, false, std::nullopt, true},
      {"a space before the colon", {{"Content-Length ", "12"}}, 400},
      {"a tab before the colon", {{"Transfer-Encoding\t", "chunked"}}, 400},
      {"a space inside a name", {{"X Y", "1"}}, 400},
      {"an empty name", {{"", "1"}}, 400},
      {"a name of every token character", {{"!#$%&'*+-.^_`|~09azAZ", "1"}}, 0},
  };
  for (const Case& c : cases) {
    const Framing framing = http_head::framing(c.headers, c.http_1_0);
    EXPECT_EQ(framing.refusal, c.refusal) << c.name << ": " << framing.reason;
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
