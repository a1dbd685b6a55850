#pragma once

// The bearer tokens the backend has taken, remembered by digest while the
// MCP HTTP server runs: a client the backend knows counts as such from the
// start of each new session (the SDK opens one at every start), before its
// first call. Only a token's SHA-256 is kept, never the token.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirelon_pay::mcp {

/// The SHA-256 of a bearer token.
using TokenDigest = std::array<std::uint8_t, 32>;

TokenDigest token_digest(std::string_view token);

/// At most `capacity` digests; when full, the least recently used one makes
/// room. Only tokens the backend took enter, so made-up ones cannot crowd
/// them out. Not thread-safe: its owner guards it.
class TakenTokens {
 public:
  explicit TakenTokens(std::size_t capacity);

  /// Records `digest`, or marks it used when it is there: true when it was
  /// not.
  bool add(const TokenDigest& digest);
  /// True when recorded; marks it used.
  bool contains(const TokenDigest& digest);

  std::size_t size() const { return order_.size(); }
  /// Every digest kept, the least recently used first.
  std::vector<TokenDigest> contents() const;

 private:
  struct Hash {
    // The digest's own bytes are as good as any hash of them.
    std::size_t operator()(const TokenDigest& digest) const;
  };
  std::size_t capacity_;
  std::list<TokenDigest> order_;  // the least recently used first
  std::unordered_map<TokenDigest, std::list<TokenDigest>::iterator, Hash> where_;
};

}  // namespace mirelon_pay::mcp
