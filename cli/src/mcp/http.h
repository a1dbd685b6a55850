#pragma once

// The MCP streamable HTTP transport at /mcp: bearer tokens, sessions (one
// MirelonPayServer each), the HTTP answers. The HTTP server itself lives in
// a plugin (http_plugin.h); everything here is plain values in and out, so
// the transport can be driven without a socket.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/mcp/server.h"
#include "shared/src/error.h"

namespace mirelon_pay_shared::config {
struct ClientConfig;
}

namespace mirelon_pay::mcp {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The first value of header `name` (any letter case), as received.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method;
  std::string path;
  Headers headers;
  /// Absent while the body has not been read.
  std::optional<std::string> body;
};

/// A body written piece by piece (server-sent events).
class EventStream {
 public:
  virtual ~EventStream() = default;
  /// Blocks until the next piece is due; nothing when the stream ends.
  virtual std::optional<std::string> next() = 0;
  /// The HTTP layer is done with the stream; `client_gone` when it ended
  /// because the peer went away before the end.
  virtual void close(bool client_gone) = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  Headers headers;
  std::shared_ptr<EventStream> stream;
};

/// The bearer token of a request: the first "authorization" value, only
/// visible ASCII and tabs, "bearer " in any letter case, then the token
/// trimmed of white space, not empty, with exactly two "." (a compact JWT).
/// Nothing when any of that fails (the request is answered 401).
std::optional<std::string> bearer_token(const Headers& headers);

/// Builds the server of a new session, acting with the bearer token that
/// opened it. An error is answered 500 and opens no session.
using SessionFactory =
    std::function<mirelon_pay_shared::Result<std::unique_ptr<MirelonPayServer>>(const std::string& token)>;

struct HttpLimits {
  /// Larger request bodies are answered 413 unread.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  /// Open sessions at most; an initialize past it is answered 503.
  std::size_t max_sessions = 256;
  /// Idle session event streams send a keep-alive comment this often.
  std::chrono::milliseconds stream_keepalive{15000};
  /// A call still running after `answer_wait` is answered as an event
  /// stream, which carries a keep-alive comment this often: writing is how a
  /// client that went away is noticed, and its call cancelled.
  std::chrono::milliseconds call_keepalive{500};
  /// How long a call may take to be answered as plain JSON.
  std::chrono::milliseconds answer_wait{50};
};

/// The protocol versions a client may name in "MCP-Protocol-Version".
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

class HttpTransport {
 public:
  HttpTransport(SessionFactory factory, HttpLimits limits = {});
  /// Ends every session: their requests are cancelled and waited for.
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  /// What can be answered before the body is read: 401 (bearer token
  /// missing or malformed, or not the one that opened the named session),
  /// 404 for another path, 405 for another method. Nothing: read the body
  /// and call `handle`.
  std::optional<HttpResponse> pre_route(const HttpRequest& request);
  /// The answer to a request that passed `pre_route`, body read. Never
  /// throws.
  HttpResponse handle(const HttpRequest& request);
  /// `pre_route`, then `handle` when it did not answer.
  HttpResponse answer(const HttpRequest& request);

  /// Stops serving: later posts are answered 503; the calls received run
  /// and are answered (payments stopped, as `MirelonPayServer::stop`), for
  /// at most `wait`, after which what is left is cancelled unanswered; then
  /// every session's event stream ends. The sessions stay, for the answers
  /// still to be written.
  void stop(std::chrono::milliseconds wait);

  std::size_t session_count() const;
  const HttpLimits& limits() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// `mcp serve --http`: serves the ten tools at http://{host}:{port}/mcp,
/// each session with its own backend client (mode "mcp-remote", the
/// session's bearer token) over one lazily connected channel. Once bound it
/// hands `report` the line "MCP HTTP server listening on {host}:{port}"
/// (host and port as given) and, for a host that is not loopback, a warning
/// line; then it serves until the process ends. Returns only a start-up
/// failure: the channel's configuration, loading the HTTP plugin, or the
/// bind (an address in use included).
mirelon_pay_shared::Result<void> serve_http(const mirelon_pay_shared::config::ClientConfig& config,
                                            const std::string& host, int port, bool write_mode,
                                            const std::function<void(std::string_view line)>& report);

/// True for "localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool is_loopback_host(std::string_view host);

}  // namespace mirelon_pay::mcp
