// The pure pieces of the browser sign-in: PKCE secrets, the authorization
// URL, the registration request, and the decoding of the registration
// answer (the token answer is tested with its module, oauth_token_test.cc).
#include "cli/src/commands/oauth_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/src/commands/pkce.h"

namespace mirelon_pay::commands::login {
namespace {

// Views the string's bytes as unsigned without copying. The span borrows s, so the string must
// outlive the call it is passed to.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(PkceTest, Base64urlHasNoPaddingAndTheUrlAlphabet) {
  // RFC 4648 section 10, without the padding; then the two URL-safe letters.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  // The input length modulo 3 decides the tail. One leftover byte gives two letters and two give
  // three, e.g. "f" gives "Zg" and "fo" gives "Zm8", with no "=" added.
  for (const auto& [in, out] : cases) EXPECT_EQ(base64url(bytes(in)), out) << in;
}

// The pair is fixed: the challenge is the unpadded base64url of the verifier's SHA-256 digest,
// matching the S256 method the authorize URL names.
TEST(PkceTest, ChallengeMatchesTheRfc7636Example) {
  // RFC 7636 appendix B.
  EXPECT_EQ(generate_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Both come from 32 and 16 random bytes: the state is a version-4 UUID, not
// a time-ordered one from which its neighbours could be guessed.
TEST(PkceTest, VerifierAndStateAreFreshAndWellFormed) {
  // 43 letters is the unpadded base64url length of 32 bytes: 30 bytes give 40 letters and the last
  // 2 give 3.
  const char* verifier_form = "[A-Za-z0-9_-]{43}";
  // The fixed 4 and the leading 8, 9, a or b are the version and variant digits a version-4 UUID
  // carries.
  const char* state_form = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  // Verifiers and states share one set, so any repeat among the 100 values of the 50 rounds fails.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto verifier = generate_code_verifier();
    auto state = generate_state();
    ASSERT_TRUE(verifier && state);
    EXPECT_THAT(*verifier, ::testing::MatchesRegex(verifier_form));
    EXPECT_THAT(*state, ::testing::MatchesRegex(state_form));
    // A SHA-256 digest is also 32 bytes, so every challenge has 43 letters too.
    EXPECT_EQ(generate_code_challenge(*verifier).size(), 43u);
    EXPECT_TRUE(seen.insert(*verifier).second);
    EXPECT_TRUE(seen.insert(*state).second);
  }
}

TEST(AuthorizeUrlTest, FillsTheTemplateWithTheValuesAsGiven) {
  // The values come out verbatim, with the redirect URI's colon and slashes not percent-encoded.
  // Keeping them URL-safe therefore rests on the generators and on valid_client_id.
  EXPECT_EQ(build_authorize_url("https://auth.example", "client-1", "http://localhost:4711/callback", "CHAL", "agent",
                                "0191e5c0-0000-4000-8000-000000000000"),
            "https://auth.example/oauth/authorize?response_type=code&client_id=client-1"
            "&redirect_uri=http://localhost:4711/callback&code_challenge=CHAL&code_challenge_method=S256"
            "&scope=agent&state=0191e5c0-0000-4000-8000-000000000000");
}

TEST(RegistrationTest, ClientNameAndBody) {
  // Without a label the name is the bare base name; a label is appended in parentheses.
  EXPECT_EQ(client_name(std::nullopt), "MirelonPay");
  EXPECT_EQ(client_name("ops-bot"), "MirelonPay (ops-bot)");
  EXPECT_EQ(registration_body("MirelonPay", "http://localhost:4711/callback"),
            R"({"client_name":"MirelonPay","redirect_uris":["http://localhost:4711/callback"]})");
  // The name is the user's text: it is escaped, never spliced into the JSON.
  EXPECT_EQ(registration_body(client_name("a\"b"), "u"),
            R"j({"client_name":"MirelonPay (a\"b)","redirect_uris":["u"]})j");
}

TEST(RegistrationTest, ClientIdsMustBeSafeInAUrl) {
  // A client id of exactly kMaxClientIdBytes letters passes and one more letter fails, which pins
  // the bound at that value.
  const std::string longest(kMaxClientIdBytes, 'a');
  for (std::string ok : {"client-1", "A.b_c~d-9", longest.c_str()}) EXPECT_TRUE(valid_client_id(ok)) << ok;
  // Refused: empty, a lone space, the URL delimiters & and #, an inner space, a newline, a slash,
  // non-ASCII bytes, and one byte past the bound.
  for (std::string bad : {std::string(), std::string(" "), std::string("a&b"), std::string("a#b"), std::string("a b"),
                          std::string("a\nb"), std::string("a/b"), std::string("caf\xc3\xa9"), longest + "a"}) {
    EXPECT_FALSE(valid_client_id(bad)) << bad;
  }
}

TEST(RegistrationTest, Answers) {
  struct Case {
    std::string body;
    std::string client_id_or_error;
    bool ok;
  };
  // Messages are whole and name the field. A JSON null counts as missing and unknown fields are
  // ignored, but a repeated client_id is refused. An id decoded as a string still has to pass
  // valid_client_id.
  const std::vector<Case> cases{
      {R"({"client_id":"client-7"})", "client-7", true},
      {R"({"client_name":"x","client_id":"c","redirect_uris":["u"],"extra":{}})", "c", true},
      {R"({})", "missing field `client_id`", false},
      {R"({"client_id":null})", "missing field `client_id`", false},
      {R"({"client_id":7})", "invalid type: number, expected a string for `client_id`", false},
      {R"({"client_id":"a","client_id":"b"})", "duplicate field `client_id`", false},
      {R"(["client-1"])", "invalid type: array, expected struct RegisterResponse", false},
      {R"({"client_id":"a&redirect_uri=evil"})",
       "invalid `client_id`: must be 1 to 255 URL-unreserved characters (A-Z a-z 0-9 . _ ~ -)", false},
      {R"({"client_id":"  "})", "invalid `client_id`: must be 1 to 255 URL-unreserved characters (A-Z a-z 0-9 . _ ~ -)",
       false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_register_response(c.body);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.body;
    EXPECT_EQ(c.ok ? parsed->client_id : parsed.error().message(), c.client_id_or_error) << c.body;
  }
  // A body that is not JSON, or an empty one, fails too; the messages come from the parser and are
  // not pinned.
  EXPECT_FALSE(parse_register_response("<html>"));
  EXPECT_FALSE(parse_register_response(""));
}

}  // namespace
}  // namespace mirelon_pay::commands::login
