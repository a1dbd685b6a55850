#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelon_pay_shared::text {

/// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

/// Decodes the UTF-8 character at `pos`. Returns the code point and advances
/// `pos`; returns nothing (and leaves `pos`) on a malformed sequence.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos);

/// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view s);

/// nlohmann's JSON reader takes a NUL byte for the end of its input, so it
/// reads a value followed by a NUL and then anything at all as that value
/// alone. A reader that has read `json_text` calls this: for text with a NUL
/// (which can only follow the value, as a NUL anywhere else fails the read)
/// it returns the reader's own error for trailing text, "parse error at line
/// {}, column {}: syntax error while parsing value - invalid literal; last
/// read: '<U+0000>'; expected end of input"; else nothing.
std::optional<std::string> json_nul_error(std::string_view json_text);

/// Removes Unicode white space from both ends. Invalid UTF-8 is never
/// trimmed into: trimming stops at the first byte that does not decode.
std::string_view trim(std::string_view s);

/// Empty, or made only of Unicode white space.
bool is_blank(std::string_view s);

/// `c` lower-cased when it is an ASCII capital letter, else unchanged: the
/// case folding of protocol words (URL schemes, header names, media types),
/// which depends on no locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Equal once ASCII letters are lower-cased (`ascii_lower`). Inline, for
/// the plugins, which link nothing of this library.
constexpr bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

/// A URL scheme as RFC 3986 writes one: a letter, then letters, digits,
/// "+", "-" or ".".
bool is_url_scheme(std::string_view scheme);

/// Number of characters (code points) of valid UTF-8 text; a byte that does
/// not decode counts as one character.
std::size_t char_count(std::string_view s);

/// Makes outside text safe to show on a terminal, the one sanitizer for
/// every text that comes from outside the program (backend answers, stored
/// values, arguments echoed back): every C0 and C1 control character and DEL
/// is written as an escape (\x1b, \u{9b}); the bidirectional controls
/// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) as \u{202e},
/// since they reorder what follows them on the line; bytes that are not
/// UTF-8 become U+FFFD. Printable text, line feeds included only when
/// `keep_line_feeds`, passes unchanged.
std::string escape_controls(std::string_view s, bool keep_line_feeds = false);

/// A signed 64-bit decimal number: an optional "+" or "-", then one or more
/// ASCII digits and nothing else, within the signed 64-bit range (so
/// "-9223372036854775808" is read). Anything else (blanks, a lone sign, a
/// decimal point, an overflow) gives nothing.
std::optional<std::int64_t> parse_int64(std::string_view s);

/// Cuts `s` to at most `max_bytes` bytes on a character boundary, appending
/// "…" when something was cut.
std::string cut_bytes(std::string_view s, std::size_t max_bytes);

}  // namespace mirelon_pay_shared::text
