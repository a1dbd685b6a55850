#include "cli/src/commands/terminal_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "shared/src/text.h"

namespace mirelon_pay::commands::terminal_text {

namespace text = mirelon_pay_shared::text;

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Code points matched here are never written raw by safe, since they can reorder the text shown
// around them.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The combining marks of the scripts met in Brazilian account texts (Latin
// accents typed in decomposed form above all) and the invisible format
// characters. Sorted.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian Wide and Fullwidth characters and the emoji shown two columns
// wide. Sorted.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in(const Range (&ranges)[N], char32_t c) {
  // upper_bound finds the first range starting after c; c is inside only if the range before it
  // reaches c. Both tables must stay sorted by first and not overlap for this to hold.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t value, const Range& range) { return value < range.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

std::size_t char_width(char32_t c) {
  // Zero-width is tested first, so a code point listed in both tables counts 0.
  if (in(kZeroWidth, c)) return 0;
  if (in(kWide, c)) return 2;
  return 1;
}

}  // namespace

std::string safe(std::string_view input) {
  std::string escaped = text::escape_controls(input);
  std::string out;
  out.reserve(escaped.size());
  std::size_t pos = 0;
  while (pos < escaped.size()) {
    std::size_t start = pos;
    auto c = text::decode_utf8(escaped, pos);
    if (!c) {  // escape_controls leaves only valid UTF-8; kept for safety
      ++pos;
      text::append_utf8(out, 0xFFFD);
    } else if (is_bidi_control(*c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(*c));
    } else {
      // Any other character is copied as its original bytes from start to pos, not re-encoded.
      out.append(escaped, start, pos - start);
    }
  }
  return out;
}

std::size_t display_width(std::string_view input) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < input.size()) {
    auto c = text::decode_utf8(input, pos);
    if (!c) {
      // Skipping a single byte keeps the walk moving: a stray 0xFF in "a\xFFb" makes the width 3.
      ++pos;
      ++width;
    } else {
      width += char_width(*c);
    }
  }
  return width;
}

}  // namespace mirelon_pay::commands::terminal_text
