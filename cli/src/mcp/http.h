#pragma once

// The MCP streamable HTTP transport at /mcp: bearer tokens, sessions (one
// MirelonPayServer each), the HTTP answers. The HTTP server itself lives in
// a plugin (http_plugin.h); everything here is plain values in and out, so
// the transport can be driven without a socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/mcp/http_host.h"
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

using Clock = std::chrono::steady_clock;

/// Called at most once, from any thread, when something that answered
/// "nothing yet" has something due: poll it again.
using Wake = std::function<void()>;

/// What a stream has for its reader right now.
struct StreamPiece {
  enum class Kind : std::uint8_t { data, wait, end };
  Kind kind = Kind::end;
  /// `data`: the next piece of the body.
  std::string data;
  /// `wait`: poll again by then even without a wake (a keep-alive is due).
  Clock::time_point poll_by{};
};

/// A body written piece by piece (server-sent events). A connection that
/// waits for the next piece holds no thread: the HTTP layer parks it and
/// polls again when woken or at `poll_by`.
class EventStream {
 public:
  virtual ~EventStream() = default;
  /// Never blocks. On `wait`, `wake` is kept (replacing one kept before)
  /// and called once a piece or the end is due.
  virtual StreamPiece poll(Clock::time_point now, Wake wake) = 0;
  /// The HTTP layer is done with the stream; `client_gone` when it ended
  /// because the peer went away before the end (a piece handed out may or
  /// may not have reached it).
  virtual void close(bool client_gone) = 0;
  /// Blocks until the next piece; nothing when the stream ends. For callers
  /// with a thread to spare (tests, fuzzing).
  std::optional<std::string> next();
};

class DeferredAnswer;

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  Headers headers;
  std::shared_ptr<EventStream> stream;
  /// Set when the answer is not decided yet (a call still running): the
  /// other fields are unused until `deferred` gives the answer.
  std::shared_ptr<DeferredAnswer> deferred;
};

/// An answer that waits for a call: plain JSON when the call ends soon
/// enough, else an event stream that carries its answer.
class DeferredAnswer {
 public:
  virtual ~DeferredAnswer() = default;
  /// Never blocks: the answer once decided (its `deferred` unset); nothing
  /// yet, with `wake` kept and `poll_by` set as for `EventStream::poll`.
  virtual std::optional<HttpResponse> poll(Clock::time_point now, Wake wake, Clock::time_point& poll_by) = 0;
  /// The client went away before the answer was decided.
  virtual void abandon() = 0;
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
  /// Open sessions at most: hundreds of clients that each hold their
  /// session and its event stream for hours are normal use. When the table
  /// is full, a new session ends another; see `HttpTransport`.
  std::size_t max_sessions = 1024;
  /// Tokens the backend has taken, remembered (by digest) at most: beyond,
  /// the least recently used is forgotten.
  std::size_t max_taken_tokens = 4096;
  /// Idle session event streams send a keep-alive comment this often.
  std::chrono::milliseconds stream_keepalive{15000};
  /// A call still running after `answer_wait` is answered as an event
  /// stream, which carries a keep-alive comment this often: writing is how a
  /// client that went away is noticed, and its call cancelled.
  std::chrono::milliseconds call_keepalive{500};
  /// How long a call may take to be answered as plain JSON.
  std::chrono::milliseconds answer_wait{50};
  /// A session idle this long ends (its id then answers 404).
  std::chrono::milliseconds idle_session_expiry{std::chrono::minutes(30)};
  /// The host the server listens on as given (`--host`, an IPv6 address in
  /// brackets): besides the loopback names, the one web origin whose pages
  /// may call.
  std::string own_host = "127.0.0.1";
};

/// True when a request's "Origin" names a web page allowed to call: http or
/// https, any port, host `localhost`, `127.0.0.1`, `[::1]` or `own_host`
/// (letter case ignored). "null" and anything malformed are foreign.
bool is_allowed_origin(std::string_view origin, std::string_view own_host);

/// The protocol versions a client may name in "MCP-Protocol-Version".
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

/// Once the backend has taken a token (a call made with it was answered),
/// every session of that token, present or to come, counts as taken while
/// the server runs: a client the backend knows is known from the start of
/// each new session, before its first call. Only the token's SHA-256 is
/// remembered, for the `max_taken_tokens` tokens used last.
///
/// When the session table is full, a new session ends one that has no call
/// in progress or on its way (a POST that has found its session): first the
/// sessions whose token the backend has not taken, then, only for a new
/// session whose token it has taken, the others; within each, the idle ones
/// (no open event stream) before those that only hold their stream, the
/// least recently used first. The ended session's stream ends and its id
/// answers 404. When no session may be ended, the initialize is answered
/// 503: a token the backend has not taken never ends a session of one it
/// has.
class HttpTransport {
 public:
  /// `clock` tells session idle times (tests turn it by hand);
  /// `post_found` runs when a POST has found its session and not yet handed
  /// it its message (tests hold the POST there).
  HttpTransport(SessionFactory factory, HttpLimits limits = {},
                std::function<Clock::time_point()> clock = [] { return Clock::now(); },
                std::function<void()> post_found = {});
  /// Ends every session: their requests are cancelled and waited for.
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  /// What can be answered before the body is read, in this order: 403 (an
  /// "Origin" of another web site), 401 (bearer token missing or malformed,
  /// or not the one that opened the named session), 404 for another path,
  /// 405 for another method, 415 for a compressed body, then for a session
  /// that does not exist the 406/415 of the media types a POST or GET names,
  /// else 404. Nothing: read the body and call `handle`.
  std::optional<HttpResponse> pre_route(const HttpRequest& request);
  /// The answer to a request that passed `pre_route`, body read, for a
  /// thread that serves many connections: a tool call runs apart and comes
  /// back `deferred`. Never throws.
  HttpResponse begin(const HttpRequest& request);
  /// The same for a thread that may wait: a call that needs nothing but its
  /// backend's answer runs here, and a deferred answer is waited for. Never
  /// throws.
  HttpResponse handle(const HttpRequest& request);
  /// `pre_route`, then `handle` when it did not answer.
  HttpResponse answer(const HttpRequest& request);

  /// Stops serving: later posts are answered 503; the calls received run
  /// and are answered (payments stopped, as `MirelonPayServer::stop`), for
  /// at most `wait`, after which what is left is cancelled unanswered (a
  /// payment still answers its client if it can, and its outcome reaches its
  /// server's `PaymentOutcomeSink` in any case); then every session's event
  /// stream ends. The sessions stay, for the answers still to be written.
  void stop(std::chrono::milliseconds wait);

  /// Cuts a stop short (under way or to come): every call of every session
  /// is cancelled and answered (`MirelonPayServer::cut_short`), so the stop's
  /// wait ends as soon as they are.
  void cut_short();

  std::size_t session_count() const;
  const HttpLimits& limits() const;

 private:
  HttpResponse route(const HttpRequest& request, bool run_here);

  struct State;
  std::shared_ptr<State> state_;
};

/// The plugin that holds the HTTP server, next to the program.
std::filesystem::path default_http_plugin();

/// A transport served over HTTP by the plugin (GNU libmicrohttpd): an epoll
/// thread per core serves every connection, and a connection waiting for an
/// answer or a keep-alive holds no thread.
class HttpServer {
 public:
  /// Binds `host` at `port` (0: one the kernel picks) without sharing the
  /// port, and serves. Errors: "--host X --port P: cannot listen on
  /// ADDRESS:PORT: " and the bind's reason (an address in use or not this
  /// machine's says so), "--host X: could not resolve to any address; ...",
  /// or "start MCP HTTP server" over the loader's.
  static mirelon_pay_shared::Result<std::unique_ptr<HttpServer>> start(
      HttpTransport& transport, const HttpHost& host, int port,
      const std::filesystem::path& plugin = default_http_plugin());
  /// Stops at once (no drain) unless stopped, and frees the plugin's
  /// server: until then every call below is safe, before, during and after
  /// the stop (after it, `quiesce` and `cut_short` do nothing).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// The port bound.
  int port() const;
  /// Returns once a `stop` has finished.
  void wait();
  /// Begins the stop and returns at once: the listener closes, and a
  /// request that begins from now on is answered 503 "Service Unavailable:
  /// the server is stopping" (its connection then closed); those begun are
  /// served. For the time the calls received take before `stop`.
  void quiesce();
  /// Quiesces (if not yet), serves the open connections until their
  /// answers are written (event streams must have ended) or `drain` passes,
  /// keeps the idle ones 300 ms after the quiesce (for requests on their
  /// way), then closes what is left. Returns when done; a later call
  /// returns with the first, and its `drain` is not used.
  void stop(std::chrono::milliseconds drain);
  /// Cuts a stop short, under way or to come: requests still arriving are
  /// closed, and the drain ends at most `drain` from now.
  void cut_short(std::chrono::milliseconds drain);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// `mcp serve --http`: serves the ten tools at http://{host}:{port}/mcp,
/// each session with its own backend client (mode "mcp-remote", the
/// session's bearer token) over one lazily connected channel, and each
/// handing `payment_outcomes` the outcome of every payment call it runs
/// (`PendingRequest::run`). `host` is `--host` as typed (`parse_http_host`).
/// Once bound it hands `report` the line "MCP HTTP server listening on
/// {host}:{port}" (host and port as given, an IPv6 address in brackets) and,
/// for a host that is not loopback, a warning line; then it serves until
/// `stop` (may be null) is cancelled. A stop takes no new connection, runs and answers the calls received (payments
/// stopped: `HttpTransport::stop`), writes their event streams and returns
/// success. `cut_short` (may be null), cancelled during or before a stop, cuts
/// it short: the calls still running are cancelled and answered
/// (`HttpTransport::cut_short`) and their answers get half a second to be
/// written. Errors: a start-up failure only: the host refused, the channel's
/// configuration, loading the HTTP plugin, or the bind (an address in use
/// included).
mirelon_pay_shared::Result<void> serve_http(const mirelon_pay_shared::config::ClientConfig& config,
                                            const std::string& host, int port, bool write_mode,
                                            const std::function<void(std::string_view line)>& report,
                                            PaymentOutcomeSink payment_outcomes,
                                            std::shared_ptr<Cancellation> stop = nullptr,
                                            std::shared_ptr<Cancellation> cut_short = nullptr);

/// True for "localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool is_loopback_host(std::string_view host);

}  // namespace mirelon_pay::mcp
