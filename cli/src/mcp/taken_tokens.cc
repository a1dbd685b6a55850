/*
 * Keeps the SHA-256 digests of bearer tokens in a bounded least-recently-used set: a list keeps
 * the order of use, and a map from digest to list node finds an entry, so a hit can move to the
 * back and a full set drops the front.
 */
#include "cli/src/mcp/taken_tokens.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace mirelon_pay::mcp {

TokenDigest token_digest(std::string_view token) {
  TokenDigest digest{};
  static_assert(sizeof(TokenDigest) == SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return digest;
}

// Uses the digest's first sizeof(std::size_t) bytes as the hash, which is eight bytes on a 64-bit
// build.
std::size_t TakenTokens::Hash::operator()(const TokenDigest& digest) const {
  std::size_t hash = 0;
  std::memcpy(&hash, digest.data(), sizeof hash);
  return hash;
}

// A capacity of zero becomes one, so an add always keeps the digest it just stored.
TakenTokens::TakenTokens(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  where_.reserve(capacity_);
}

bool TakenTokens::add(const TokenDigest& digest) {
  // contains also moves a digest that is already there to the back, so adding a duplicate
  // refreshes its recency and returns false.
  if (contains(digest)) return false;
  if (order_.size() >= capacity_) {
    // The map entry goes first, while order_.front() still names the digest that is its key.
    where_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(digest);
  where_.emplace(digest, std::prev(order_.end()));
  return true;
}

bool TakenTokens::contains(const TokenDigest& digest) {
  auto it = where_.find(digest);
  if (it == where_.end()) return false;
  // splice relinks the node without invalidating iterators, so the map's stored iterator stays
  // valid.
  order_.splice(order_.end(), order_, it->second);
  return true;
}

std::vector<TokenDigest> TakenTokens::contents() const { return {order_.begin(), order_.end()}; }

}  // namespace mirelon_pay::mcp
