/*
 * Opens a TCP listening socket for a host and port, tells which port a bound socket got, and lifts
 * the open-file soft limit to the hard one. `listen_tcp` walks the resolver's addresses in order
 * and keeps the first one that binds and listens. Each failure is turned into a readable message
 * by `cannot_listen`, and only the last one is returned.
 */
#include "cli/src/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mirelon_pay::plugin {

namespace {

// "cannot listen on 127.0.0.1:8080: ...": the address tried as numbers (an
// IPv6 one in brackets), since a name may stand for several, and what the
// system's reason means here.
std::string cannot_listen(const addrinfo& address, int port, int error) {
  // Starts as "?" so that the message still reads when `getnameinfo`, whose result is not checked,
  // fills nothing in.
  char host[NI_MAXHOST] = "?";
  ::getnameinfo(address.ai_addr, address.ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  std::string where = address.ai_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host);
  where += port == 0 ? " (any port)" : ":" + std::to_string(port);
  std::string reason = std::strerror(error);
  if (error == EADDRINUSE) reason = "the port is in use (" + reason + ")";
  if (error == EADDRNOTAVAIL) reason = "the address is not one of this machine's (" + reason + ")";
  return "cannot listen on " + where + ": " + reason;
}

}  // namespace

std::expected<int, std::string> listen_tcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // A resolver failure and an empty answer both give this one generic message; the resolver's own
  // reason is not kept.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected("could not resolve to any address");
  }
  std::string error = "could not resolve to any address";
  int listener = -1;
  // The loop stops at the first socket that listens; `error` is overwritten by each failure, so it
  // names the last address tried.
  for (addrinfo* at = found; at != nullptr && listener < 0; at = at->ai_next) {
    int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      error = cannot_listen(*at, port, errno);
      continue;
    }
    int yes = 1;
    int no = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Clearing IPV6_V6ONLY lets an IPv6 socket also accept IPv4-mapped peers.
    if (at->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // `cannot_listen` reads `errno` before `close`, which could otherwise change it.
      error = cannot_listen(*at, port, errno);
      ::close(fd);
      continue;
    }
    listener = fd;
  }
  ::freeaddrinfo(found);
  if (listener < 0) return std::unexpected(error);
  return listener;
}

int bound_port(int socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  // When `getsockname` fails, or the family is neither IPv4 nor IPv6, the result is 0, the same as
  // "unknown".
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

long raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising the limit is refused, the old soft limit is what gets returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited soft limit is returned as 1L << 20 (1048576) rather than as the raw RLIM_INFINITY
  // value.
  return limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(limit.rlim_cur);
}

}  // namespace mirelon_pay::plugin
