#include "shared/src/uuid.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

namespace mirelon_pay_shared {
namespace {

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // OpenSSL's generator failing is near impossible; the kernel's generator is
  // the same source underneath. Without randomness no id may be made at all.
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      std::abort();
    }
  }
}

struct Generator {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  // The 74 random bits: 12 of rand_a, 62 of rand_b.
  std::uint16_t rand_a = 0;
  std::uint64_t rand_b = 0;
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

std::string new_uuid_v7() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto now_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));

  Generator& g = generator();
  std::uint64_t ms;
  std::uint16_t rand_a;
  std::uint64_t rand_b;
  {
    std::lock_guard lock(g.mutex);
    if (now_ms > g.last_ms) {
      std::array<unsigned char, 10> r{};
      random_bytes(r.data(), r.size());
      g.last_ms = now_ms;
      g.rand_a = static_cast<std::uint16_t>(((r[0] << 8) | r[1]) & 0x0FFF);
      g.rand_b = 0;
      for (int i = 2; i < 10; ++i) g.rand_b = (g.rand_b << 8) | r[i];
      g.rand_b &= (std::uint64_t{1} << 62) - 1;
      // Leave room to count upward within the millisecond.
      g.rand_b &= ~(std::uint64_t{1} << 61);
    } else {
      // Same (or earlier) millisecond: count up so the order is kept.
      g.rand_b = (g.rand_b + 1) & ((std::uint64_t{1} << 62) - 1);
      if (g.rand_b == 0) {
        g.rand_a = static_cast<std::uint16_t>((g.rand_a + 1) & 0x0FFF);
        if (g.rand_a == 0) ++g.last_ms;
      }
    }
    ms = g.last_ms;
    rand_a = g.rand_a;
    rand_b = g.rand_b;
  }

  std::uint64_t hi = (ms << 16) | 0x7000 | rand_a;
  std::uint64_t lo = (std::uint64_t{0b10} << 62) | rand_b;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFF);
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> r{};
  random_bytes(r.data(), r.size());
  r[6] = static_cast<unsigned char>((r[6] & 0x0F) | 0x40);
  r[8] = static_cast<unsigned char>((r[8] & 0x3F) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", r[i]);
  }
  return hex;
}

}  // namespace mirelon_pay_shared
