// `mcp serve --http`: the sessions' backends, and the transport behind the
// HTTP-server plugin.

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/src/mcp/http.h"
#include "cli/src/mcp/http_host.h"
#include "cli/src/mcp/http_plugin.h"
#include "cli/src/mcp/real_backend.h"
#include "cli/src/plugin.h"
#include "shared/src/cancel.h"
#include "shared/src/client.h"
#include "shared/src/config.h"
#include "shared/src/text.h"

namespace mirelon_pay::mcp {

namespace {

using mirelon_pay_shared::CancelCallback;
using mirelon_pay_shared::fail;
using mirelon_pay_shared::Result;
using mirelon_pay_shared::client::ClientMode;
using mirelon_pay_shared::client::KeluClient;
namespace text = mirelon_pay_shared::text;

// How long a stop waits for the calls received (a few seconds beyond the
// 30 s deadline of a backend call), then for their answers to be written.
constexpr std::chrono::milliseconds kHttpStopWait{35000};
constexpr std::chrono::milliseconds kHttpDrain{5000};
// The same writing, for a stop cut short: the process ends within a second.
constexpr std::chrono::milliseconds kCutShortDrain{500};

constexpr const char* kPluginName = "mirelon-pay-mcp-http.so";

// Stands between a stream (or a deferred answer) and the plugin's wake: once
// the plugin has released the answer no wake may reach it, though the
// stream itself may live on (a session keeps its stream).
struct WakeGuard {
  std::mutex mutex;  // guards both
  MirelonHttpWake wake = nullptr;
  void* exchange = nullptr;

  static Wake of(const std::shared_ptr<WakeGuard>& guard, MirelonHttpWake wake, void* exchange) {
    {
      std::lock_guard lock(guard->mutex);
      guard->wake = wake;
      guard->exchange = exchange;
    }
    return [guard] {
      std::lock_guard lock(guard->mutex);
      if (guard->wake != nullptr) guard->wake(guard->exchange);
    };
  }
  void disarm() {
    std::lock_guard lock(mutex);
    wake = nullptr;
  }
};

// One answer handed to the plugin, alive until it is released.
struct Owned {
  HttpResponse response;
  std::vector<MirelonHttpHeader> headers;
  std::string chunk;
  std::shared_ptr<WakeGuard> guard = std::make_shared<WakeGuard>();
};

// Points the plugin's view at `owned->response`.
void describe(Owned& owned, MirelonHttpResponse* out) {
  owned.headers.clear();
  for (const auto& [name, value] : owned.response.headers) {
    owned.headers.push_back({name.data(), name.size(), value.data(), value.size()});
  }
  const HttpResponse& r = owned.response;
  *out = {};
  out->status = r.status;
  out->content_type = r.content_type.c_str();
  out->body = r.body.data();
  out->body_size = r.body.size();
  out->headers = owned.headers.data();
  out->header_count = owned.headers.size();
  out->pending = r.deferred ? 1 : 0;
  out->stream = r.stream ? 1 : 0;
  out->owner = &owned;
}

void internal_error(MirelonHttpResponse* out) {
  static const char kBody[] = "Internal Server Error";
  *out = {};
  out->status = 500;
  out->content_type = "text/plain; charset=utf-8";
  out->body = kBody;
  out->body_size = sizeof kBody - 1;
}

long milliseconds_until(Clock::time_point at) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return left < 0 ? 0 : static_cast<long>(left);
}

void handle(void* context, const MirelonHttpRequest* in, MirelonHttpResponse* out) {
  auto& transport = *static_cast<HttpTransport*>(context);
  try {
    HttpRequest request{.method = in->method, .path = in->path};
    request.headers.reserve(in->header_count);
    for (std::size_t i = 0; i < in->header_count; ++i) {
      const MirelonHttpHeader& h = in->headers[i];
      request.headers.emplace_back(std::string(h.name, h.name_size), std::string(h.value, h.value_size));
    }
    std::optional<HttpResponse> answer;
    if (in->body == nullptr) {
      answer = transport.pre_route(request);
      if (!answer) {
        *out = {};
        return;
      }
    } else {
      request.body = std::string(in->body, in->body_size);
      answer = transport.begin(request);
    }
    auto owned = std::make_unique<Owned>();
    owned->response = std::move(*answer);
    describe(*owned, out);
    owned.release();
  } catch (...) {
    internal_error(out);
  }
}

int settle(void*, void* owner, MirelonHttpWake wake, void* exchange, MirelonHttpResponse* out, long* wait_ms) {
  auto& owned = *static_cast<Owned*>(owner);
  try {
    Clock::time_point poll_by{};
    auto decided = owned.response.deferred->poll(Clock::now(), WakeGuard::of(owned.guard, wake, exchange), poll_by);
    if (!decided) {
      *wait_ms = milliseconds_until(poll_by);
      return MIRELON_HTTP_WAIT;
    }
    owned.response = std::move(*decided);
    describe(owned, out);
    return MIRELON_HTTP_READY;
  } catch (...) {
    owned.response = HttpResponse{.status = 500, .content_type = "text/plain; charset=utf-8",
                                  .body = "Internal Server Error"};
    describe(owned, out);
    return MIRELON_HTTP_READY;
  }
}

int next(void*, void* owner, MirelonHttpWake wake, void* exchange, const char** data, std::size_t* size,
         long* wait_ms) {
  auto& owned = *static_cast<Owned*>(owner);
  try {
    StreamPiece piece = owned.response.stream->poll(Clock::now(), WakeGuard::of(owned.guard, wake, exchange));
    if (piece.kind == StreamPiece::Kind::end) return MIRELON_HTTP_END;
    if (piece.kind == StreamPiece::Kind::wait) {
      *wait_ms = milliseconds_until(piece.poll_by);
      return MIRELON_HTTP_WAIT;
    }
    owned.chunk = std::move(piece.data);
    *data = owned.chunk.data();
    *size = owned.chunk.size();
    return MIRELON_HTTP_READY;
  } catch (...) {
    return MIRELON_HTTP_END;
  }
}

void release(void*, void* owner, int client_gone) {
  std::unique_ptr<Owned> owned(static_cast<Owned*>(owner));
  if (!owned) return;
  owned->guard->disarm();
  HttpResponse& response = owned->response;
  if (response.deferred) {
    response.deferred->abandon();
  } else if (response.stream) {
    response.stream->close(client_gone != 0);
  }
}

}  // namespace

Result<void> serve_http(const mirelon_pay_shared::config::ClientConfig& config, const std::string& host, int port,
                        bool write_mode, const std::function<void(std::string_view line)>& report,
                        PaymentOutcomeSink payment_outcomes, std::shared_ptr<Cancellation> stop,
                        std::shared_ptr<Cancellation> cut_short) {
  auto http_host = parse_http_host(host);
  if (!http_host) return std::unexpected(std::move(http_host.error()));
  // Built with the sessions' own user agent: a client whose user agent
  // differs would move to a channel (and a connection) of its own.
  auto channel = KeluClient::lazy_channel(config, {.mode = ClientMode::mcp_remote});
  if (!channel) return std::unexpected(std::move(channel.error()));

  SessionFactory factory = [config, channel = *channel, write_mode, payment_outcomes = std::move(payment_outcomes)](
                               const std::string& token) -> Result<std::unique_ptr<MirelonPayServer>> {
    KeluClient client = KeluClient::from_channel(config.endpoint, channel);
    client.set_client_mode(ClientMode::mcp_remote);
    client.set_jwt(token);
    return std::make_unique<MirelonPayServer>(std::make_unique<RealBackend>(config, std::move(client)), write_mode,
                                              payment_outcomes);
  };
  HttpTransport transport(std::move(factory), {.own_host = http_host->shown});

  auto server = HttpServer::start(transport, *http_host, port);
  if (!server) return std::unexpected(std::move(server.error()));
  // The host as it was given (an IPv6 one in its brackets). Port 0 leaves
  // the choice to the system: the port it chose is the one a client needs.
  report(fmt::format("MCP HTTP server listening on {}:{}", http_host->shown, port == 0 ? (*server)->port() : port));
  if (!is_loopback_host(http_host->shown)) {
    report(fmt::format("warning: {} is not a loopback address: bearer tokens travel unencrypted over plain HTTP; "
                       "put a TLS-terminating proxy in front",
                       http_host->shown));
  }
  // The stop runs apart from the serving: the calls received are answered
  // (payments stopped) and their event streams written before the server
  // closes.
  // `woken` by the stop, or by the server's own end.
  auto woken = std::make_shared<Cancellation>();
  CancelCallback on_stop(stop.get(), [woken] { woken->cancel(); });
  // A second signal cancels every call, with its answer: the transport's
  // wait then ends as soon as they are answered, and the drain is short,
  // also when it is under way; requests still arriving are closed.
  std::optional<CancelCallback> on_cut_short;
  on_cut_short.emplace(cut_short.get(), [&transport, &server = **server] {
    transport.cut_short();
    server.cut_short(kCutShortDrain);
  });
  std::thread stopper;
  if (stop) {
    stopper = std::thread([&transport, &server = **server, stop, cut_short, woken] {
      while (woken->wait_for(std::chrono::hours(1))) {
      }
      if (!stop->cancelled()) return;
      server.quiesce();
      transport.stop(kHttpStopWait);
      server.stop(cut_short && cut_short->cancelled() ? kCutShortDrain : kHttpDrain);
    });
  }
  (*server)->wait();
  woken->cancel();
  if (stopper.joinable()) stopper.join();
  // A second signal may come at any moment until the process ends: its
  // callback goes before the server (one running finishes first), and the
  // server is freed only then.
  on_cut_short.reset();
  server->reset();
  return {};
}

struct HttpServer::Impl {
  MirelonHttpServer* server = nullptr;
  MirelonHttpWait wait = nullptr;
  MirelonHttpStop stop = nullptr;
  MirelonHttpQuiesce quiesce = nullptr;
  MirelonHttpCutShort cut_short = nullptr;
  MirelonHttpCallbacks callbacks{};
  int port = 0;
  std::mutex mutex;  // guards both flags below; `changed` tells the stop's end
  std::condition_variable changed;
  bool stop_begun = false;
  // The plugin's stop has returned: nothing is served any more, and the
  // plugin's server waits only to be freed (by `~HttpServer`).
  bool stopped = false;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::filesystem::path default_http_plugin() { return plugin::beside_binary(kPluginName); }

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpTransport& transport, const HttpHost& host, int port,
                                                      const std::filesystem::path& plugin_path) {
  auto symbols = plugin::load(
      plugin_path,
      {MIRELON_HTTP_START_SYMBOL, MIRELON_HTTP_WAIT_SYMBOL, MIRELON_HTTP_STOP_SYMBOL, MIRELON_HTTP_QUIESCE_SYMBOL,
       MIRELON_HTTP_CUT_SHORT_SYMBOL},
      "start MCP HTTP server", "MCP HTTP server");
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  auto impl = std::make_unique<Impl>();
  auto start = reinterpret_cast<MirelonHttpStart>((*symbols)[0]);
  impl->wait = reinterpret_cast<MirelonHttpWait>((*symbols)[1]);
  impl->stop = reinterpret_cast<MirelonHttpStop>((*symbols)[2]);
  impl->quiesce = reinterpret_cast<MirelonHttpQuiesce>((*symbols)[3]);
  impl->cut_short = reinterpret_cast<MirelonHttpCutShort>((*symbols)[4]);
  impl->callbacks = {.handle = handle, .settle = settle, .next = next, .release = release, .context = &transport};
  const MirelonHttpLimits limits{.max_body_bytes = transport.limits().max_body_bytes};
  char error[256] = {};
  impl->server = start(host.bind.c_str(), port, &limits, &impl->callbacks, &impl->port, error, sizeof error);
  if (impl->server == nullptr) {
    // The listener's words: for a name the resolver does not know, and for
    // an address it could not listen on (which it names).
    const std::string_view reason = error;
    if (reason == "could not resolve to any address") return std::unexpected(unresolved_http_host(host));
    if (reason.starts_with("cannot listen on ")) {
      return fail(fmt::format("--host {} --port {}: {}", host.typed, port, reason));
    }
    return fail(error);
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

// The plugin's `wait` frees its server: it runs here only, once the stop has
// returned, so that no call (a second signal's cut short) can reach the
// server after it is gone as long as this object lives.
HttpServer::~HttpServer() {
  stop(std::chrono::milliseconds(0));
  impl_->wait(impl_->server);
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->stopped; });
}

void HttpServer::quiesce() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  impl_->quiesce(impl_->server);
}

void HttpServer::cut_short(std::chrono::milliseconds drain) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  impl_->cut_short(impl_->server, static_cast<long>(drain.count()));
}

void HttpServer::stop(std::chrono::milliseconds drain) {
  {
    std::unique_lock lock(impl_->mutex);
    if (impl_->stop_begun) {
      // The plugin's stop runs once; a later call returns with the first.
      impl_->changed.wait(lock, [&] { return impl_->stopped; });
      return;
    }
    impl_->stop_begun = true;
  }
  impl_->stop(impl_->server, static_cast<long>(drain.count()));
  std::lock_guard lock(impl_->mutex);
  impl_->stopped = true;
  impl_->changed.notify_all();
}

}  // namespace mirelon_pay::mcp
