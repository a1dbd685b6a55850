#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirelon_pay::commands::terminal_text {

/// Text from outside the program (names, titles, ids, keys) made safe to
/// print on a terminal: C0 and C1 controls and DEL escaped as `\x1b` and
/// `\u{9b}`, invalid UTF-8 as U+FFFD, and the bidirectional controls
/// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) escaped as
/// `\u{202e}`, since they can reorder what follows them on the line.
std::string safe(std::string_view text);

/// Terminal columns that `text` takes: 0 for combining marks and other
/// zero-width characters, 2 for East Asian wide and emoji characters, 1
/// otherwise. A byte that is not UTF-8 counts 1.
std::size_t display_width(std::string_view text);

}  // namespace mirelon_pay::commands::terminal_text
