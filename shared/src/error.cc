/*
 * Implements how an Error gains context and how its cause chain is printed.
 */
#include "shared/src/error.h"

#include <fmt/format.h>

namespace mirelon_pay_shared {

// Pushing the old message to the front keeps causes outermost first; the kind and status code stay
// as they were.
Error Error::context(std::string message) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

namespace {

// Continuation lines of a cause line up under its text.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
      out += "\n    ";
      append_indented(out, causes_.front(), "    ");
    } else {
      // Two or more causes are numbered from 0 in a five-wide column, and their continuation lines
      // indent seven spaces to sit under the text.
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes_[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace mirelon_pay_shared
