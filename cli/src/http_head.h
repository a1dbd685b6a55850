#pragma once

// How the HTTP-server plugins count a request's head against their caps:
// as sent in the usual form, whatever the client's own spacing, so that the
// cap means the same bytes in both.

#include <cstddef>
#include <string_view>

namespace mirelon_pay::http_head {

/// "METHOD target VERSION" with its CRLF, and the empty line that ends the head.
inline std::size_t request_line_bytes(std::string_view method, std::size_t target_bytes, std::string_view version) {
  return method.size() + 1 + target_bytes + 1 + version.size() + 2 + 2;
}

/// "Name: value" with its CRLF.
inline std::size_t header_line_bytes(std::size_t name_bytes, std::size_t value_bytes) {
  return name_bytes + 2 + value_bytes + 2;
}

}  // namespace mirelon_pay::http_head
