// The MCP HTTP-server plugin: cpp-httplib reads the requests and writes the
// answers the program gives through the callbacks it passes in.
#include "cli/src/mcp/http_plugin.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>
#include "cli/src/plugin_boundary.h"

namespace {

// httplib sets SO_REUSEPORT, which would let a second server share a port
// that this one holds: an address in use must stay an error.
void socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

struct RequestView {
  std::vector<MirelonHttpHeader> headers;
  MirelonHttpRequest request{};

  RequestView(const httplib::Request& in, bool with_body) {
    headers.reserve(in.headers.size());
    for (const auto& [name, value] : in.headers) {
      headers.push_back({name.data(), name.size(), value.data(), value.size()});
    }
    request.method = in.method.c_str();
    request.path = in.path.c_str();
    request.headers = headers.data();
    request.header_count = headers.size();
    if (with_body) {
      request.body = in.body.data();
      request.body_size = in.body.size();
    }
  }
};

// Copies the program's answer into httplib's response; a stream stays the
// program's until httplib releases it.
void apply(const MirelonHttpCallbacks& callbacks, const MirelonHttpResponse& answer, httplib::Response& response) {
  response.status = answer.status;
  for (std::size_t i = 0; i < answer.header_count; ++i) {
    const MirelonHttpHeader& h = answer.headers[i];
    response.set_header(std::string(h.name, h.name_size), std::string(h.value, h.value_size));
  }
  std::string content_type = answer.content_type != nullptr ? answer.content_type : "";
  if (answer.stream == nullptr) {
    if (answer.body_size > 0 || !content_type.empty()) {
      response.set_content(std::string(answer.body, answer.body_size), content_type);
    }
    callbacks.release(callbacks.context, answer.owner, nullptr, 0);
    return;
  }
  void* owner = answer.owner;
  void* stream = answer.stream;
  auto finished = std::make_shared<bool>(false);
  response.set_chunked_content_provider(
      content_type,
      [callbacks, stream, finished](std::size_t, httplib::DataSink& sink) {
        const char* data = nullptr;
        std::size_t size = 0;
        if (callbacks.next(callbacks.context, stream, &data, &size) == 0) {
          *finished = true;
          sink.done();
          return true;
        }
        if (size == 0) return true;
        return sink.write(data, size);
      },
      [callbacks, owner, stream, finished](bool success) {
        callbacks.release(callbacks.context, owner, stream, success && *finished ? 0 : 1);
      });
}

}  // namespace

struct MirelonHttpServer {
  httplib::Server server;
  std::string host;
  int port = 0;
  MirelonHttpCallbacks callbacks{};
  std::atomic<bool> stopping{false};
  // The listening socket, as httplib hands it to `socket_options`.
  std::atomic<int> listener{-1};
};

namespace {

void configure(MirelonHttpServer& owner, const MirelonHttpLimits& limits) {
  httplib::Server& server = owner.server;
  const MirelonHttpCallbacks callbacks = owner.callbacks;
  server.set_socket_options([&owner](socket_t sock) {
    socket_options(sock);
    owner.listener = sock;
  });
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.set_payload_max_length(limits.max_body_bytes);
  const std::size_t workers = limits.workers;
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };

  // Everything the program can decide without the body (bearer token,
  // session token, path, method) is decided before the body is read.
  server.set_pre_routing_handler([callbacks](const httplib::Request& request, httplib::Response& response) {
    RequestView view(request, false);
    MirelonHttpResponse answer{};
    callbacks.handle(callbacks.context, &view.request, &answer);
    if (answer.status == 0) {
      if (answer.owner != nullptr) callbacks.release(callbacks.context, answer.owner, nullptr, 0);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    apply(callbacks, answer, response);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto handler = [callbacks](const httplib::Request& request, httplib::Response& response) {
    RequestView view(request, true);
    MirelonHttpResponse answer{};
    callbacks.handle(callbacks.context, &view.request, &answer);
    apply(callbacks, answer, response);
  };
  server.Post("/mcp", handler);
  server.Get("/mcp", handler);
  server.Delete("/mcp", handler);

  const std::size_t max_body = limits.max_body_bytes;
  server.set_error_handler([max_body](const httplib::Request&, httplib::Response& response) {
    if (response.status == 413 && response.body.empty()) {
      response.set_content("Payload Too Large: request body exceeds " + std::to_string(max_body) + " bytes",
                           "text/plain; charset=utf-8");
    }
  });
  // Without this an exception's text would go out in a response header.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    response.status = 500;
    response.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
}

// True once bound; `error` holds the system's reason otherwise.
bool bind(MirelonHttpServer& owner, int port, std::string& error) {
  errno = 0;
  bool bound = false;
  if (port == 0) {
    int chosen = owner.server.bind_to_any_port(owner.host);
    if (chosen > 0) {
      owner.port = chosen;
      bound = true;
    }
  } else {
    bound = owner.server.bind_to_port(owner.host, port);
    if (bound) owner.port = port;
  }
  if (!bound) {
    error = errno != 0 ? std::strerror(errno) : "could not resolve to any address";
    return false;
  }
  // httplib listens with a backlog of 5: fifty agents connecting at once
  // would overflow it, and each dropped handshake costs its client a
  // retransmission, or its first request. Listening again only resizes it.
  ::listen(owner.listener, SOMAXCONN);
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) MirelonHttpServer* mirelon_http_start(const char* host, int port,
                                                                             const MirelonHttpLimits* limits,
                                                                             const MirelonHttpCallbacks* callbacks,
                                                                             int* bound_port, char* error,
                                                                             size_t error_size) {
  return mirelon_pay::plugin::guarded(error, error_size, [&]() -> MirelonHttpServer* {
    auto server = std::make_unique<MirelonHttpServer>();
    server->host = host;
    server->callbacks = *callbacks;
    configure(*server, *limits);
    std::string reason;
    if (!bind(*server, port, reason)) {
      mirelon_pay::plugin::set_error(error, error_size, reason);
      return nullptr;
    }
    *bound_port = server->port;
    return server.release();
  });
}

__attribute__((visibility("default"))) void mirelon_http_wait(MirelonHttpServer* server) {
  // httplib's accept loop gives up on most accept errors and closes the
  // listener: bind the same port again and keep serving.
  while (!server->stopping) {
    try {
      server->server.listen_after_bind();
    } catch (...) {
    }
    while (!server->stopping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string reason;
      if (bind(*server, server->port, reason)) break;
    }
  }
}

__attribute__((visibility("default"))) void mirelon_http_stop(MirelonHttpServer* server) {
  if (server == nullptr) return;
  server->stopping = true;
  server->server.stop();
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&mirelon_http_start), MirelonHttpStart>);
static_assert(std::is_same_v<decltype(&mirelon_http_wait), MirelonHttpWait>);
static_assert(std::is_same_v<decltype(&mirelon_http_stop), MirelonHttpStop>);
