// The callback-server plugin: the HTTP side of the sign-in's callback on
// GNU libmicrohttpd. What a request means and which page it gets is decided
// by the program through the handler it passes in.
#include "cli/src/commands/callback_plugin.h"

#include <microhttpd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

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
// before it is closed, and its header block must fit in this much memory.
constexpr unsigned kMaxConnections = 64;
constexpr unsigned kIdleSeconds = 2;
constexpr std::size_t kConnectionMemory = 16 * 1024;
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
// "+": the program reads the raw query as a form instead, so it is kept from
// the request line.
extern "C" void* keep_query(void*, const char* uri, MHD_Connection*) {
  const char* mark = std::strchr(uri, '?');
  return new std::string(mark != nullptr ? mark + 1 : "");
}

extern "C" void forget_query(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<std::string*>(*con_cls);
  *con_cls = nullptr;
}

extern "C" MHD_Result answer_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                     const char*, const char*, size_t*, void** con_cls) {
  const auto& handler = *static_cast<const Handler*>(cls);
  const auto* query = static_cast<const std::string*>(*con_cls);
  try {
    // Answered as soon as the headers are in: nothing of a body is read.
    if (std::string_view(url) != "/callback") return queue(connection, MHD_HTTP_NOT_FOUND, "", nullptr);
    std::string_view verb = method;
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
      return queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "", nullptr, "GET, HEAD");
    }
    MirelonCallbackResponse answer{};
    const std::string empty;
    const std::string& raw = query != nullptr ? *query : empty;
    handler.handle(handler.context, raw.data(), raw.size(), &answer);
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
                          kConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK, keep_query, nullptr,
                          MHD_OPTION_NOTIFY_COMPLETED, forget_query, nullptr, MHD_OPTION_END);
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
      mirelon_pay::plugin::set_error(error, error_size, "cannot listen on 127.0.0.1: " + v4.error());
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
