/*
 * Text helpers built on one UTF-8 decoder: decode_utf8 reads one character or refuses without
 * moving, and trimming, counting, escaping, validation and cutting all walk strings with it,
 * treating a refused byte as a single unit. A separate parser reads signed 64-bit integers of
 * strict shape, and json_nul_error reports the first NUL in JSON text by line and column.
 */
#include "shared/src/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace mirelon_pay_shared::text {

std::optional<std::string> json_nul_error(std::string_view json_text) {
  const std::size_t at = json_text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = json_text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = at + 1 - (line_start == std::string_view::npos ? 0 : line_start + 1);
  return fmt::format(
      "parse error at line {}, column {}: syntax error while parsing value - invalid literal; last read: "
      "'<U+0000>'; expected end of input",
      line, column);
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  // On any refusal pos is left where it was, so callers must step past the byte themselves.
  if (pos >= s.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // Continuation bytes used as leads, C0 and C1 (always overlong) and F5 and above (always past
  // U+10FFFF) fall through to refusal.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms below the length's minimum, values past U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!decode_utf8(s, pos)) return false;
  }
  return true;
}

namespace {

// Start of the character that ends just before `end`, when `s[..end)` ends
// with a well-formed character.
std::optional<std::size_t> previous_char_start(std::string_view s, std::size_t end) {
  // Tries the shortest length first and takes the first one whose decoding ends exactly at end.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t start = end - len;
    std::size_t pos = start;
    if (decode_utf8(s, pos) && pos == end) return start;
  }
  return std::nullopt;
}

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t pos = begin;
    auto c = decode_utf8(s, pos);
    // Trimming stops at the first byte that does not decode, so invalid bytes are never removed.
    if (!c || !is_unicode_whitespace(*c)) break;
    begin = pos;
  }
  std::size_t end = s.size();
  while (end > begin) {
    auto start = previous_char_start(s, end);
    // Stopping when the character would start before begin keeps the back scan out of the part
    // already trimmed from the front.
    if (!start || *start < begin) break;
    std::size_t pos = *start;
    auto c = decode_utf8(s, pos);
    if (!c || !is_unicode_whitespace(*c)) break;
    end = *start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool is_url_scheme(std::string_view scheme) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [&](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!decode_utf8(s, pos)) ++pos;
    ++count;
  }
  return count;
}

std::string escape_controls(std::string_view s, bool keep_line_feeds) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto c = decode_utf8(s, pos);
    if (!c) {
      ++pos;
      append_utf8(out, 0xFFFD);
    } else if (*c == '\n' && keep_line_feeds) {
      out += '\n';
    } else if (*c < 0x20 || *c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(*c));
    } else if ((*c >= 0x80 && *c <= 0x9F) || is_bidi_control(*c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(*c));
    } else {
      append_utf8(out, *c);
    }
  }
  return out;
}

std::optional<std::int64_t> parse_int64(std::string_view s) {
  // from_chars takes a "-" but no "+", and would stop quietly at the first
  // non-digit: the shape is checked first, the range by from_chars.
  std::string_view digits = s;
  // A leading plus is dropped from s itself, since from_chars refuses it; a minus stays in s for
  // from_chars and is skipped only for the shape check.
  if (digits.starts_with('+')) {
    s.remove_prefix(1);
    digits = s;
  } else if (digits.starts_with('-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!decode_utf8(s, next)) next = pos + 1;
    // Stops before the first character that would pass max_bytes, so a multibyte character is
    // never split; a byte that does not decode is kept as a single byte.
    if (next > max_bytes) break;
    end = pos = next;
  }
  // The ellipsis adds three bytes after the kept prefix, so a cut result can be up to three bytes
  // longer than max_bytes.
  return std::string(s.substr(0, end)) + "\u2026";
}

}  // namespace mirelon_pay_shared::text
