/*
 * Checks how call statuses become text. format_status writes the code's name, the message quoted
 * as a debug string, the detail bytes as a decimal list and the metadata headers in the given
 * order. status_code_name names the codes and falls back for unknown ones.
 * translate_library_status rewrites two known library messages and passes all others through.
 */
#include "shared/src/status_text.h"

#include <gtest/gtest.h>

namespace mirelon_pay_shared::client {
namespace {

TEST(StatusText, FormatsEveryPart) {
  // The details are built with an explicit length of 2 so the leading NUL byte is kept. Each byte
  // prints as an unsigned number, so 0xff shows as 255 and not -1.
  EXPECT_EQ(format_status(16, "bad token", std::string("\x00\xff", 2), {{"x-a", "1"}, {"x-b", "two"}}),
            R"(status: Unauthenticated, message: "bad token", details: [0, 255], metadata: MetadataMap { headers: {"x-a": "1", "x-b": "two"} })");
  EXPECT_EQ(format_status(13, "Missing response message.", "", {}),
            R"(status: Internal, message: "Missing response message.", details: [], metadata: MetadataMap { headers: {} })");
}

TEST(StatusText, CodeNames) {
  EXPECT_EQ(status_code_name(0), "Ok");
  EXPECT_EQ(status_code_name(4), "DeadlineExceeded");
  EXPECT_EQ(status_code_name(11), "OutOfRange");
  EXPECT_EQ(status_code_name(14), "Unavailable");
  // A code that has no name, such as 42, prints as Code(42) instead of failing.
  EXPECT_EQ(status_code_name(42), "Code(42)");
}

TEST(StatusText, QuotesLikeADebugString) {
  struct Case {
    std::string raw;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_debug(c.raw), c.quoted) << c.raw;
}

TEST(StatusText, TranslatesLibraryTexts) {
  struct Case {
    CallStatus in;
    CallStatus out;
  };
  // The max-size text with code 8 becomes code 11 with a reworded message that keeps both numbers.
  // The HTTP 503 text keeps code 14 but gets a new message. Any other message keeps its code and
  // text, even with code 8.
  const std::vector<Case> cases = {
      {{8, "Received message larger than max (4194305 vs. 4194304)"},
       {11, "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"}},
      {{14, "Received http2 header with status: 503"},
       {14, "grpc-status header missing, mapped from HTTP status code 503"}},
      {{8, "quota exceeded"}, {8, "quota exceeded"}},
      {{16, "expired"}, {16, "expired"}},
  };
  for (const auto& c : cases) {
    auto out = translate_library_status(c.in);
    EXPECT_EQ(out.code, c.out.code) << c.in.message;
    EXPECT_EQ(out.message, c.out.message) << c.in.message;
  }
}

}  // namespace
}  // namespace mirelon_pay_shared::client
