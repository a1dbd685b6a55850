#pragma once

// The `--host` of `mcp serve --http`: what it accepts, and the forms the
// server uses it in.

#include <string>
#include <string_view>

#include "shared/src/error.h"

namespace mirelon_pay::mcp {

struct HttpHost {
  /// As typed, escaped and cut for errors.
  std::string typed;
  /// In the start-up line and compared with web origins, as URLs write it:
  /// an IPv6 address in brackets.
  std::string shown;
  /// For the resolver: an IPv6 address without brackets.
  std::string bind;
};

/// A host name, an IPv4 address, or an IPv6 address with or without
/// brackets. Errors (quoting the value as typed): a port written into it
/// ("127.0.0.1:8080", "[::1]:8080"), which says to use `--port`; brackets
/// around anything but an IPv6 address; and anything no resolver takes
/// (nothing, a stray bracket, a colon in a name, a blank or a control
/// character).
mirelon_pay_shared::Result<HttpHost> parse_http_host(std::string_view typed);

/// The error for a host that `parse_http_host` took but that does not
/// resolve.
mirelon_pay_shared::Error unresolved_http_host(const HttpHost& host);

}  // namespace mirelon_pay::mcp
