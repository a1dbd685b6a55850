#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirelon_pay::commands::terminal_text {

/// Terminal columns that `text` takes: 0 for combining marks and other
/// zero-width characters, 2 for East Asian wide and emoji characters, 1
/// otherwise. A byte that is not UTF-8 counts 1.
std::size_t display_width(std::string_view text);

}  // namespace mirelon_pay::commands::terminal_text
