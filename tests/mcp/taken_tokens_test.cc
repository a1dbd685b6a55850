// The digests of the tokens the backend took, kept by the MCP HTTP
// transport.
#include "cli/src/mcp/taken_tokens.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelon_pay::mcp {
namespace {

// Only a digest of each token taken is kept, and only as many as the limit,
// the least recently used forgotten first.
TEST(TakenTokens, KeepsBoundedDigestsOfTheTokensUsedLast) {
  // SHA-256 of "abc", the standard test vector.
  const TokenDigest abc = token_digest("abc");
  std::string hex;
  for (std::uint8_t byte : abc) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TakenTokens taken(3);
  const auto token = [](int i) { return "eyJhbGciOi.payload" + std::to_string(i) + ".signature"; };
  EXPECT_TRUE(taken.add(token_digest(token(0))));
  EXPECT_FALSE(taken.add(token_digest(token(0))));  // known already
  for (int i = 1; i < 3; ++i) taken.add(token_digest(token(i)));
  EXPECT_TRUE(taken.contains(token_digest(token(0))));  // used again: now the latest
  for (int i = 3; i < 1000; ++i) {
    taken.add(token_digest(token(i)));
    EXPECT_LE(taken.size(), 3u);
  }
  EXPECT_EQ(taken.contents(), (std::vector<TokenDigest>{token_digest(token(997)), token_digest(token(998)),
                                                       token_digest(token(999))}));
  EXPECT_FALSE(taken.contains(token_digest(token(0))));
  EXPECT_FALSE(taken.contains(token_digest(token(1000))));  // never taken

  TakenTokens reuse(2);
  reuse.add(token_digest(token(1)));
  reuse.add(token_digest(token(2)));
  EXPECT_TRUE(reuse.contains(token_digest(token(1))));
  reuse.add(token_digest(token(3)));  // forgets 2, the least recently used
  EXPECT_EQ(reuse.contents(), (std::vector<TokenDigest>{token_digest(token(1)), token_digest(token(3))}));
}

}  // namespace
}  // namespace mirelon_pay::mcp
