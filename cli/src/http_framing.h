#pragma once

// How a request's body is framed, read from its header lines as received
// (repeats included, names as the client spelled them). A head that two
// readers could frame two ways is refused: a proxy in front that took the
// other reading would pass the rest of its bytes on as part of one request
// while this server reads them as another. Only the forms the HTTP library
// frames the same way are taken: one plain `Content-Length` (repeated
// lines of the same digits count as one), or one `Transfer-Encoding:
// chunked` alone. Header-only: the plugins include it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shared/src/text.h"

namespace mirelon_pay::http_head {

struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

struct Framing {
  /// 0 when the head frames its body soundly; else the status to refuse it
  /// with (400, or 501 for a transfer coding not implemented), `reason`
  /// saying why. The connection of a refused request is closed after the
  /// answer: where its body ends is not known.
  unsigned refusal = 0;
  std::string_view reason;
  bool chunked = false;
  /// The announced length (absent: none, or chunked).
  std::optional<std::uint64_t> length;
};

namespace framing_detail {

using mirelon_pay_shared::text::equals_ascii_ignoring_case;

// RFC 9110 `tchar`: what a header name is made of. A name with anything
// else (a space before the colon, say) is read differently by different
// servers and proxies.
inline bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Plain digits that fit: no sign, no spaces, no list.
inline std::optional<std::uint64_t> plain_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

inline Framing refused(unsigned status, std::string_view reason) { return {.refusal = status, .reason = reason}; }

// Each coding of a Transfer-Encoding value is chunked.
inline bool only_chunked(std::string_view value) {
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (!equals_ascii_ignoring_case(coding, "chunked")) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace framing_detail

/// The framing of a request whose head has `headers`; `http_1_0` for a
/// request of HTTP/1.0, which knows no transfer coding.
inline Framing framing(std::span<const HeaderLine> headers, bool http_1_0) {
  using namespace framing_detail;
  Framing found;
  std::size_t coding_lines = 0;
  bool plain_chunked = false;  // a Transfer-Encoding line of exactly "chunked"
  bool known_only = true;      // no coding but chunked is named
  for (const HeaderLine& h : headers) {
    if (!is_token(h.name)) return refused(400, "Bad Request: malformed header name");
    if (equals_ascii_ignoring_case(h.name, "Content-Length")) {
      auto length = plain_length(h.value);
      if (!length) return refused(400, "Bad Request: Content-Length must be plain digits");
      if (found.length && *found.length != *length) {
        return refused(400, "Bad Request: Content-Length given twice with different values");
      }
      found.length = length;
    } else if (equals_ascii_ignoring_case(h.name, "Transfer-Encoding")) {
      ++coding_lines;
      plain_chunked = equals_ascii_ignoring_case(h.value, "chunked");
      known_only = known_only && only_chunked(h.value);
    }
  }
  if (coding_lines == 0) return found;
  if (found.length) return refused(400, "Bad Request: both Content-Length and Transfer-Encoding");
  if (http_1_0) return refused(400, "Bad Request: Transfer-Encoding in an HTTP/1.0 request");
  if (!known_only) return refused(501, "Not Implemented: the only transfer coding taken is chunked");
  // Chunked more than once (over one line or several), or spelled with
  // spaces the library does not take.
  if (coding_lines != 1 || !plain_chunked) return refused(400, "Bad Request: Transfer-Encoding must be chunked alone");
  found.chunked = true;
  return found;
}

}  // namespace mirelon_pay::http_head
