// The token endpoint's answer, as both grants (the sign-in's code exchange
// and the session renewal) read it, and which answers refuse a grant.
#include "cli/src/oauth_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelon_pay::oauth {
namespace {

// Only four fields are compared, in TokenResponse's order: access, refresh, expires_in and
// token_type. Extra keys such as scope are accepted and dropped.
TEST(TokenAnswerTest, AcceptedShapes) {
  struct Case {
    std::string body;
    TokenResponse expected;
  };
  const std::vector<Case> cases{
      {R"({"access_token":"at","refresh_token":"rt","expires_in":120,"token_type":"DPoP","scope":"agent"})",
       {"at", "rt", 120u, "DPoP"}},
      {R"({"access_token":"at","refresh_token":null,"expires_in":null})", {"at", std::nullopt, std::nullopt, std::nullopt}},
      {R"( {"expires_in": 5, "access_token": "a", "other": [1]} )", {"a", std::nullopt, 5u, std::nullopt}},
      {R"({"access_token":"at","expires_in":18446744073709551615})",
       {"at", std::nullopt, 18446744073709551615u, std::nullopt}},
      // A blank token decodes; what it means is the caller's decision.
      {R"({"access_token":"  "})", {"  ", std::nullopt, std::nullopt, std::nullopt}},
      // The positional form: access token, refresh token, lifetime.
      {R"(["a", null, 30])", {"a", std::nullopt, 30u, std::nullopt}},
      {R"(["a", "r", null])", {"a", "r", std::nullopt, std::nullopt}},
  };
  // ASSERT rather than EXPECT, because dereferencing a failed result would not be valid.
  for (const Case& c : cases) {
    auto parsed = parse_token_response(c.body);
    ASSERT_TRUE(parsed) << c.body << ": " << parsed.error().message();
    EXPECT_EQ(parsed->access_token, c.expected.access_token) << c.body;
    EXPECT_EQ(parsed->refresh_token, c.expected.refresh_token) << c.body;
    EXPECT_EQ(parsed->expires_in, c.expected.expires_in) << c.body;
    EXPECT_EQ(parsed->token_type, c.expected.token_type) << c.body;
  }
}

TEST(TokenAnswerTest, RefusedShapes) {
  // A two-element array is refused for its shape, but three elements with a null first one count
  // as a missing token. Trailing text is refused, and so is a NUL: the 41-byte body is a 20-byte
  // object, the NUL at column 21, then a second object.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"refresh_token":"rt"})", "missing field `access_token`"},
      {R"({"access_token":null})", "missing field `access_token`"},
      {R"({"access_token":1})", "invalid type: number, expected a string for `access_token`"},
      {R"({"access_token":"a","refresh_token":1})", "invalid type: number, expected a string for `refresh_token`"},
      {R"({"access_token":"a","expires_in":-1})", "`expires_in` must be a non-negative integer or null"},
      {R"({"access_token":"a","expires_in":1.5})", "`expires_in` must be a non-negative integer or null"},
      {R"({"access_token":"a","expires_in":"60"})", "`expires_in` must be a non-negative integer or null"},
      {R"({"access_token":"a","token_type":5})", "invalid type: number, expected a string for `token_type`"},
      {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token`"},
      {R"("at")", "invalid type: string, expected struct TokenResponse"},
      {R"(["a", null])", "invalid type: array, expected struct TokenResponse"},
      {"[]", "invalid type: array, expected struct TokenResponse"},
      {R"([null, null, 5])", "missing field `access_token`"},
      {R"({"access_token":"a"} trailing)", ""},
      {std::string("{\"access_token\":\"a\"}\0{\"access_token\":\"b\"}", 41),
       "[json.exception.parse_error.101] parse error at line 1, column 21: syntax error while parsing value - "
       "invalid literal; last read: '<U+0000>'; expected end of input"},
      {std::string("[\"a\",\"r\",60]\0", 13), ""},
      {"", ""},
  };
  for (const auto& [body, message] : cases) {
    auto parsed = parse_token_response(body);
    ASSERT_FALSE(parsed) << body;
    // An empty message only requires the refusal, for bodies whose parser text is not pinned here.
    if (!message.empty()) {
      EXPECT_EQ(parsed.error().message(), message) << body;
    }
  }
}

// An absent expires_in yields 3600, while an explicit 0 stays 0 and is not replaced by the
// default.
TEST(TokenAnswerTest, LifetimeDefaultsToAnHour) {
  EXPECT_EQ(lifetime_seconds({.access_token = "a"}), 3600);
  EXPECT_EQ(lifetime_seconds({.access_token = "a", .expires_in = 0}), 0);
  EXPECT_EQ(lifetime_seconds({.access_token = "a", .expires_in = 120}), 120);
  // Beyond the signed range the lifetime turns negative: stored as expired.
  EXPECT_LT(lifetime_seconds({.access_token = "a", .expires_in = 1ull << 63}), 0);
}

// Only 400 and 401 refuse a grant. Every other status listed, including 403, 429 and the server
// errors, does not.
TEST(TokenAnswerTest, OnlyBadRequestAndUnauthorizedRefuseAGrant) {
  for (long status : {400L, 401L}) EXPECT_TRUE(refuses_grant(status)) << status;
  for (long status : {200L, 302L, 402L, 403L, 404L, 408L, 429L, 500L, 502L, 503L, 504L}) {
    EXPECT_FALSE(refuses_grant(status)) << status;
  }
}

}  // namespace
}  // namespace mirelon_pay::oauth
