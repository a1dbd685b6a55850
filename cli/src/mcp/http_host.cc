/*
 * Turns the typed `--host` value into three forms. `typed` is the value escaped by `shown_url`,
 * used in errors. `shown` is the URL form, with an IPv6 address in brackets. `bind` is the form
 * given to the resolver, without brackets. The checks run in a fixed order: blanks and control
 * bytes first, then the bracketed form, then a bare IPv6 address, then a port written in, then a
 * stray colon or bracket. `unresolved_http_host` builds the error for a host that was accepted
 * here but fails to resolve later.
 */
#include "cli/src/mcp/http_host.h"

#include <arpa/inet.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "shared/src/config.h"

namespace mirelon_pay::mcp {

namespace {

using mirelon_pay_shared::Error;
using mirelon_pay_shared::fail;
using mirelon_pay_shared::Result;

// What `--host` takes, for the errors about a host that cannot be used.
constexpr std::string_view kHostAdvice =
    "write a host name or an IP address, an IPv6 one with or without brackets (localhost, 127.0.0.1, ::1, [::1])";

// The zone after '%' is cut off before `inet_pton`, so "fe80::1%eth0" counts as an IPv6 address
// when only "fe80::1" is checked.
bool is_ipv6_address(std::string_view text) {
  // A zone ("fe80::1%eth0") is the resolver's to check.
  const std::string address(text.substr(0, text.find('%')));
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool is_ipv4_address(std::string_view text) {
  const std::string address(text);
  in_addr parsed{};
  return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// One to five decimal digits; used only to recognise a port typed into the host, never to bind.
bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Splits "host:port" and "[v6]:port", the way a URL writes them; nothing
// when `text` is not one.
struct HostAndPort {
  std::string_view host;
  std::string_view port;
};
// Splits at the last colon: "[::1]:8080" gives host "[::1]" and port "8080", while "a:b:80" is
// refused because its host part still holds a colon.
std::optional<HostAndPort> host_and_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !is_port(text.substr(colon + 1))) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed && is_ipv6_address(host.substr(1, host.size() - 2))) return HostAndPort{host, text.substr(colon + 1)};
  if (host.empty() || host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return HostAndPort{host, text.substr(colon + 1)};
}

}  // namespace

Result<HttpHost> parse_http_host(std::string_view typed) {
  HttpHost host{.typed = mirelon_pay_shared::config::shown_url(typed)};
  auto not_a_host = [&] {
    return fail(fmt::format("--host {}: not a host name or address; {}", host.typed, kHostAdvice));
  };
  // Bytes up to 0x20 (space and control characters) and 0x7F are refused before any parsing,
  // because no resolver takes them.
  for (char c : typed) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return not_a_host();
  }
  if (typed.size() > 2 && typed.front() == '[' && typed.back() == ']') {
    std::string_view inside = typed.substr(1, typed.size() - 2);
    if (is_ipv6_address(inside)) {
      host.shown = std::string(typed);
      host.bind = std::string(inside);
      return host;
    }
    if (is_ipv4_address(inside)) {
      return fail(fmt::format("--host {}: brackets are only for an IPv6 address; write --host {}", host.typed,
                              mirelon_pay_shared::config::shown_url(inside)));
    }
    return not_a_host();
  }
  // This check comes before the port split, so a bare address such as "::1" is accepted here and
  // gets brackets only in `shown`.
  if (is_ipv6_address(typed)) {
    host.shown = fmt::format("[{}]", typed);
    host.bind = std::string(typed);
    return host;
  }
  if (auto split = host_and_port(typed)) {
    return fail(fmt::format("--host {}: a port does not go in --host; write --host {} --port {}", host.typed,
                            mirelon_pay_shared::config::shown_url(split->host), split->port));
  }
  // Anything still holding a colon or bracket, or nothing at all, is neither a name nor an
  // address.
  if (typed.empty() || typed.find_first_of(":[]") != std::string_view::npos) return not_a_host();
  host.shown = std::string(typed);
  host.bind = std::string(typed);
  return host;
}

Error unresolved_http_host(const HttpHost& host) {
  return Error(fmt::format("--host {}: could not resolve to any address; {}", host.typed, kHostAdvice));
}

}  // namespace mirelon_pay::mcp
