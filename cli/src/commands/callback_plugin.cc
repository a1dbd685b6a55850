// The callback-server plugin: the HTTP side of the sign-in's callback on
// cpp-httplib. What a request means and which page it gets is decided by the
// program through the handler it passes in.
#include "cli/src/commands/callback_plugin.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include "cli/src/plugin_boundary.h"

namespace {

// The page is fixed and carries no script: nothing may be loaded, framed or
// remembered by the browser.
const httplib::Headers& page_headers() {
  static const httplib::Headers headers{
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
  return headers;
}

// httplib sets SO_REUSEPORT, which would let this listener share a port that
// another process holds: an address in use must stay an error here.
void socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

struct Handler {
  MirelonCallbackHandler handle;
  void* context;

  // httplib's own query parsing drops repeated pairs and keeps "+" as it
  // is; the program reads the raw query as a form instead.
  void operator()(const httplib::Request& request, httplib::Response& response) const {
    std::string_view target = request.target;
    std::size_t mark = target.find('?');
    std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    MirelonCallbackResponse answer{};
    handle(context, query.data(), query.size(), &answer);
    response.status = answer.status;
    response.set_content(std::string(answer.body, answer.body_size), answer.content_type);
  }
};

void configure(httplib::Server& server, Handler handler) {
  server.set_socket_options(socket_options);
  // One request per connection and short timeouts: the server must stop
  // promptly when the sign-in ends, whatever a browser keeps open.
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(std::chrono::seconds(2));
  server.set_write_timeout(std::chrono::seconds(2));
  server.set_payload_max_length(4096);
  server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  server.set_default_headers(page_headers());
  server.Get("/callback", handler);
  auto not_allowed = [](const httplib::Request&, httplib::Response& response) {
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
  };
  server.Post("/callback", not_allowed);
  server.Put("/callback", not_allowed);
  server.Patch("/callback", not_allowed);
  server.Delete("/callback", not_allowed);
  server.Options("/callback", not_allowed);
  // Without this an exception's text would go out in a response header.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    response.status = 500;
    response.set_content("internal error", "text/plain; charset=utf-8");
  });
}

}  // namespace

struct MirelonCallbackServer {
  httplib::Server v4;
  httplib::Server v6;
  std::thread v4_thread;
  std::thread v6_thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> v4_done{false};
  std::atomic<bool> v6_done{false};
  bool has_v6 = false;
};

extern "C" {

__attribute__((visibility("default"))) MirelonCallbackServer* mirelon_callback_start(MirelonCallbackHandler handle,
                                                                                     MirelonCallbackClosed closed,
                                                                                     void* context, int* port,
                                                                                     int* serves_ipv6, char* error,
                                                                                     size_t error_size) {
  return mirelon_pay::plugin::guarded(error, error_size, [&]() -> MirelonCallbackServer* {
    auto server = std::make_unique<MirelonCallbackServer>();
    configure(server->v4, Handler{handle, context});
    int bound = server->v4.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
      mirelon_pay::plugin::set_error(error, error_size, "cannot listen on 127.0.0.1");
      return nullptr;
    }
    // `localhost` may resolve to ::1 first; a port taken there (or a host
    // without IPv6) leaves the IPv4 listener alone.
    configure(server->v6, Handler{handle, context});
    server->v6.set_address_family(AF_INET6);
    server->has_v6 = server->v6.bind_to_port("::1", bound);

    MirelonCallbackServer* raw = server.get();
    raw->v4_thread = std::thread([raw, closed, context] {
      raw->v4.listen_after_bind();
      raw->v4_done = true;
      if (!raw->stopping) closed(context);
    });
    if (raw->has_v6) {
      raw->v6_thread = std::thread([raw] {
        raw->v6.listen_after_bind();
        raw->v6_done = true;
      });
    }
    // A stop() issued before a listener runs would be lost and its thread
    // never end: return only once each serves (or has already given up).
    auto started = [](const httplib::Server& s, const std::atomic<bool>& done) { return s.is_running() || done; };
    while (!started(raw->v4, raw->v4_done) || (raw->has_v6 && !started(raw->v6, raw->v6_done))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *port = bound;
    *serves_ipv6 = raw->has_v6 ? 1 : 0;
    return server.release();
  });
}

__attribute__((visibility("default"))) void mirelon_callback_stop(MirelonCallbackServer* server) {
  if (server == nullptr) return;
  server->stopping = true;
  server->v4.stop();
  if (server->has_v6) server->v6.stop();
  if (server->v4_thread.joinable()) server->v4_thread.join();
  if (server->v6_thread.joinable()) server->v6_thread.join();
  delete server;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&mirelon_callback_start), MirelonCallbackStart>);
static_assert(std::is_same_v<decltype(&mirelon_callback_stop), MirelonCallbackStop>);
