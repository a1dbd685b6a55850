/*
 * Makes the PKCE verifier and challenge and the OAuth state for one sign-in, encoding bytes as
 * unpadded base64url. The challenge is derived from the verifier; the verifier and the state draw
 * random bytes and fail when OpenSSL cannot supply them.
 */
#include "cli/src/commands/pkce.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace mirelon_pay::commands::login {

using mirelon_pay_shared::fail;

namespace {

template <std::size_t N>
Result<std::array<unsigned char, N>> random_bytes() {
  std::array<unsigned char, N> bytes{};
  // RAND_bytes returns 1 on success; anything else becomes an error rather than a secret built
  // from zeroed bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("generate sign-in secrets", "the system's random generator is not available");
  }
  return bytes;
}

}  // namespace

std::string base64url(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters per three bytes, rounded up: 32 bytes reserve (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one byte gives two characters, of two bytes three, and no '=' is added: 32 bytes are
  // ten full groups (40 characters) plus a two-byte tail, 43 in all.
  if (bytes.size() - i == 1) {
    unsigned v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> generate_code_verifier() {
  auto bytes = random_bytes<32>();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return base64url(*bytes);
}

std::string generate_code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

Result<std::string> generate_state() {
  auto b = random_bytes<16>();
  if (!b) return std::unexpected(std::move(b.error()));
  auto& r = *b;
  r[6] = static_cast<unsigned char>((r[6] & 0x0F) | 0x40);  // version 4
  r[8] = static_cast<unsigned char>((r[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Sixteen bytes give 32 hex digits, and the four hyphens make 36 characters.
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", r[0],
      r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
}

}  // namespace mirelon_pay::commands::login
