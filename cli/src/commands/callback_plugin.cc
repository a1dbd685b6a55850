// The callback-server plugin: the HTTP side of the sign-in's callback on
// GNU libmicrohttpd. What a request means and which page it gets is decided
// by the program through the handler it passes in.
#include "cli/src/commands/callback_plugin.h"

#include <microhttpd.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "cli/src/http_head.h"
#include "cli/src/listener.h"
#include "cli/src/plugin_boundary.h"

namespace {

// The page is fixed and carries no script: nothing may be loaded, framed or
// remembered by the browser.
constexpr std::pair<const char*, const char*> kPageHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
};

// A browser needs a handful of connections at most; each may take this long
// before it is closed.
constexpr unsigned kMaxConnections = 64;
constexpr unsigned kIdleSeconds = 2;
// A browser sends every cookie it holds for `localhost` with the redirect,
// whatever the port, and a developer's jar easily passes 8 KiB: header
// blocks (request line included) up to this size are taken, larger ones
// refused with 431 and left out of the sign-in.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
// libmicrohttpd 0.9.75 holds a request in one memory pool per connection:
// the header block in its read buffer, a record of about 64 bytes per
// header, a copy of the Cookie header with a record per cookie (it splits
// them itself), then the head of the answer. 256 KiB takes a 64 KiB block
// with its copy and about 1,900 headers and cookies (a browser keeps at
// most about 180 cookies per host) and leaves room for the answer. A
// request that overflows the pool gets the library's own 431; one that
// fills it to within the answer's head (a window of a few hundred bytes)
// is closed unanswered, as the library has no room left to answer. Jars of
// cookies of 100 bytes or more meet that edge only past 95 KiB, beyond our
// 431; only thousands of tiny headers or cookies meet it sooner. Pages are
// touched only as bytes arrive, and the connection limit bounds the whole
// server at 16 MiB.
constexpr std::size_t kConnectionMemory = 256 * 1024;
constexpr std::string_view kTooLarge =
    "Request header fields too large (over 64 KiB). Remove this browser's cookies for localhost, then reload this "
    "page.";
// How long a stop waits for pages still being written.
constexpr auto kFinishTime = std::chrono::milliseconds(500);

struct Handler {
  MirelonCallbackHandler handle;
  void* context;
};

MHD_Result queue(MHD_Connection* connection, unsigned status, std::string_view body, const char* content_type,
                 const char* allow = nullptr) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : kPageHeaders) MHD_add_response_header(response, name, value);
  if (content_type != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  // One request per connection: the server must stop promptly when the
  // sign-in ends, whatever a browser keeps open.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// The library parses the query itself, dropping repeated pairs and keeping
// "+": the program reads the raw query as a form instead, so the request
// target is kept from the request line.
extern "C" void* keep_target(void*, const char* uri, MHD_Connection*) { return new std::string(uri); }

extern "C" void forget_target(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<std::string*>(*con_cls);
  *con_cls = nullptr;
}

extern "C" MHD_Result add_header_line(void* cls, MHD_ValueKind, const char*, size_t name_size, const char*,
                                      size_t value_size) {
  *static_cast<std::size_t*>(cls) += mirelon_pay::http_head::header_line_bytes(name_size, value_size);
  return MHD_YES;
}

// The header block as a browser sends it ("Name: value" lines), from what
// the library kept of it.
std::size_t header_block_size(MHD_Connection* connection, std::string_view method, std::string_view target,
                              std::string_view version) {
  std::size_t size = mirelon_pay::http_head::request_line_bytes(method, target.size(), version);
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, add_header_line, &size);
  return size;
}

extern "C" MHD_Result answer_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                     const char* version, const char*, size_t*, void** con_cls) {
  const auto& handler = *static_cast<const Handler*>(cls);
  const std::string empty;
  const std::string& target = *con_cls != nullptr ? *static_cast<const std::string*>(*con_cls) : empty;
  try {
    // Answered as soon as the headers are in: nothing of a body is read.
    if (header_block_size(connection, method, target, version) > kMaxHeaderBlock) {
      return queue(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, kTooLarge, "text/plain; charset=utf-8");
    }
    if (std::string_view(url) != "/callback") return queue(connection, MHD_HTTP_NOT_FOUND, "", nullptr);
    std::string_view verb = method;
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
      return queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "", nullptr, "GET, HEAD");
    }
    MirelonCallbackResponse answer{};
    const std::size_t mark = target.find('?');
    const std::string_view query = mark != std::string::npos ? std::string_view(target).substr(mark + 1) : "";
    handler.handle(handler.context, query.data(), query.size(), &answer);
    return queue(connection, static_cast<unsigned>(answer.status), std::string_view(answer.body, answer.body_size),
                 answer.content_type);
  } catch (...) {
    return queue(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error", "text/plain; charset=utf-8");
  }
}

MHD_Daemon* serve(int listener, Handler* handler) {
  return MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, answer_request, handler,
                          MHD_OPTION_LISTEN_SOCKET, listener, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                          MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                          kConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK, keep_target, nullptr,
                          MHD_OPTION_NOTIFY_COMPLETED, forget_target, nullptr, MHD_OPTION_END);
}

}  // namespace

struct MirelonCallbackServer {
  Handler handler{};
  MHD_Daemon* v4 = nullptr;
  MHD_Daemon* v6 = nullptr;

  ~MirelonCallbackServer() {
    // A page being written as the sign-in ends (it ends as soon as the
    // redirect is handed over) must still reach the browser: no new
    // connection is taken, and the open ones get a moment to finish.
    MHD_socket v4_listener = v4 != nullptr ? MHD_quiesce_daemon(v4) : MHD_INVALID_SOCKET;
    MHD_socket v6_listener = v6 != nullptr ? MHD_quiesce_daemon(v6) : MHD_INVALID_SOCKET;
    const auto until = std::chrono::steady_clock::now() + kFinishTime;
    while (std::chrono::steady_clock::now() < until && (open_connections(v4) > 0 || open_connections(v6) > 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (v4 != nullptr) MHD_stop_daemon(v4);
    if (v6 != nullptr) MHD_stop_daemon(v6);
    if (v4_listener != MHD_INVALID_SOCKET) ::close(v4_listener);
    if (v6_listener != MHD_INVALID_SOCKET) ::close(v6_listener);
  }

  static unsigned open_connections(MHD_Daemon* daemon) {
    if (daemon == nullptr) return 0;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info != nullptr ? info->num_connections : 0;
  }
};

extern "C" {

// The server never stops serving by itself, so `closed` is never called.
__attribute__((visibility("default"))) MirelonCallbackServer* mirelon_callback_start(MirelonCallbackHandler handle,
                                                                                     MirelonCallbackClosed,
                                                                                     void* context, int* port,
                                                                                     int* serves_ipv6, char* error,
                                                                                     size_t error_size) {
  return mirelon_pay::plugin::guarded(error, error_size, [&]() -> MirelonCallbackServer* {
    auto server = std::make_unique<MirelonCallbackServer>();
    server->handler = {handle, context};
    auto v4 = mirelon_pay::plugin::listen_tcp("127.0.0.1", 0);
    if (!v4) {
      mirelon_pay::plugin::set_error(error, error_size, v4.error());
      return nullptr;
    }
    const int bound = mirelon_pay::plugin::bound_port(*v4);
    server->v4 = serve(*v4, &server->handler);
    if (server->v4 == nullptr) {
      ::close(*v4);
      mirelon_pay::plugin::set_error(error, error_size, "cannot listen on 127.0.0.1");
      return nullptr;
    }
    // `localhost` may resolve to ::1 first; a port taken there (or a host
    // without IPv6) leaves the IPv4 listener alone.
    if (auto v6 = mirelon_pay::plugin::listen_tcp("::1", bound)) {
      server->v6 = serve(*v6, &server->handler);
      if (server->v6 == nullptr) ::close(*v6);
    }
    *port = bound;
    *serves_ipv6 = server->v6 != nullptr ? 1 : 0;
    return server.release();
  });
}

__attribute__((visibility("default"))) void mirelon_callback_stop(MirelonCallbackServer* server) { delete server; }

}  // extern "C"

static_assert(std::is_same_v<decltype(&mirelon_callback_start), MirelonCallbackStart>);
static_assert(std::is_same_v<decltype(&mirelon_callback_stop), MirelonCallbackStop>);
