#pragma once

// The listening sockets of the program's HTTP servers (both plugins): bound
// without SO_REUSEPORT, so that a port another process holds is an error
// rather than shared, and with the system's largest accept queue.

#include <expected>
#include <string>

namespace mirelon_pay::plugin {

/// Binds a TCP socket to `host` (a name, or an IPv4 or IPv6 address without
/// brackets) at `port` (0: one the kernel picks), trying the resolver's
/// addresses in order, and listens with a SOMAXCONN queue. The socket is
/// non-blocking and close-on-exec; an IPv6 one also takes IPv4 peers when
/// bound to the any-address. Error: "cannot listen on ADDRESS:PORT: " and
/// the system's reason for the last address tried (for an address in use,
/// or not this machine's, with what that means), or "could not resolve to
/// any address".
std::expected<int, std::string> listen_tcp(const std::string& host, int port);

/// The port a bound socket listens on; 0 when it cannot be told.
int bound_port(int socket);

/// Raises this process's soft limit on open files to its hard limit, so
/// that a server's connection cap, not the descriptor table, decides how
/// many clients it holds; returns the soft limit now in force.
long raise_open_file_limit();

}  // namespace mirelon_pay::plugin
