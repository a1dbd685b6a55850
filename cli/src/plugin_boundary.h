#pragma once

// The C boundary of a plugin: no exception may cross it, and a failure
// travels back as text in the caller's buffer.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string_view>

namespace mirelon_pay::plugin {

/// Copies `text` into `error` (cut to fit, always terminated).
inline void set_error(char* error, std::size_t size, std::string_view text) {
  if (error == nullptr || size == 0) return;
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

/// Runs `body`, which returns a pointer; an exception becomes its text in
/// `error` and a null result.
template <class Body>
auto guarded(char* error, std::size_t size, Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    set_error(error, size, e.what());
  } catch (...) {
    set_error(error, size, "unexpected failure");
  }
  return nullptr;
}

}  // namespace mirelon_pay::plugin
