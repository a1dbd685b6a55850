// `mcp serve --http`: the sessions' backends, and the transport behind the
// HTTP-server plugin.

#include <fmt/format.h>

#include "cli/src/mcp/http.h"
#include "cli/src/mcp/http_plugin.h"
#include "cli/src/mcp/real_backend.h"
#include "cli/src/plugin.h"
#include "shared/src/client.h"
#include "shared/src/config.h"
#include "shared/src/text.h"

namespace mirelon_pay::mcp {

namespace {

using mirelon_pay_shared::fail;
using mirelon_pay_shared::Result;
using mirelon_pay_shared::client::ClientMode;
using mirelon_pay_shared::client::KeluClient;
namespace text = mirelon_pay_shared::text;

constexpr const char* kPluginName = "mirelon-pay-mcp-http.so";
constexpr std::size_t kMaxSessions = 128;
// Each open event stream and each idle keep-alive connection holds one.
constexpr std::size_t kWorkers = 3 * kMaxSessions;

// One answer handed to the plugin, alive until it is released.
struct Owned {
  HttpResponse response;
  std::vector<MirelonHttpHeader> headers;
  std::string chunk;
};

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
        out->status = 0;
        return;
      }
    } else {
      request.body = std::string(in->body, in->body_size);
      answer = transport.handle(request);
    }
    auto owned = std::make_unique<Owned>();
    owned->response = std::move(*answer);
    for (const auto& [name, value] : owned->response.headers) {
      owned->headers.push_back({name.data(), name.size(), value.data(), value.size()});
    }
    const HttpResponse& r = owned->response;
    out->status = r.status;
    out->content_type = r.content_type.c_str();
    out->body = r.body.data();
    out->body_size = r.body.size();
    out->headers = owned->headers.data();
    out->header_count = owned->headers.size();
    out->stream = r.stream ? owned.get() : nullptr;
    out->owner = owned.release();
  } catch (...) {
    static const char kBody[] = "Internal Server Error";
    *out = {};
    out->status = 500;
    out->content_type = "text/plain; charset=utf-8";
    out->body = kBody;
    out->body_size = sizeof kBody - 1;
  }
}

int next(void*, void* stream, const char** data, std::size_t* size) {
  auto& owned = *static_cast<Owned*>(stream);
  try {
    auto piece = owned.response.stream->next();
    if (!piece) return 0;
    owned.chunk = std::move(*piece);
    *data = owned.chunk.data();
    *size = owned.chunk.size();
    return 1;
  } catch (...) {
    return 0;
  }
}

void release(void*, void* owner, void* stream, int client_gone) {
  std::unique_ptr<Owned> owned(static_cast<Owned*>(owner));
  if (owned && stream != nullptr && owned->response.stream) owned->response.stream->close(client_gone != 0);
}

// The host as the resolver takes it: an IPv6 address only in brackets,
// which are removed.
std::optional<std::string> resolvable_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos || host.empty()) return std::nullopt;
  return host;
}

}  // namespace

Result<void> serve_http(const mirelon_pay_shared::config::ClientConfig& config, const std::string& host, int port,
                        bool write_mode, const std::function<void(std::string_view line)>& report) {
  // Built with the sessions' own user agent: a client whose user agent
  // differs would move to a channel (and a connection) of its own.
  auto channel = KeluClient::lazy_channel(config, {.mode = ClientMode::mcp_remote});
  if (!channel) return std::unexpected(std::move(channel.error()));

  SessionFactory factory = [config, channel = *channel, write_mode](
                               const std::string& token) -> Result<std::unique_ptr<MirelonPayServer>> {
    KeluClient client = KeluClient::from_channel(config.endpoint, channel);
    client.set_client_mode(ClientMode::mcp_remote);
    client.set_jwt(token);
    return std::make_unique<MirelonPayServer>(std::make_unique<RealBackend>(config, std::move(client)), write_mode);
  };
  HttpTransport transport(std::move(factory), {.max_sessions = kMaxSessions});

  auto bind_host = resolvable_host(host);
  if (!bind_host) return fail("could not resolve to any address");

  auto symbols = plugin::load(plugin::beside_binary(kPluginName), {MIRELON_HTTP_START_SYMBOL, MIRELON_HTTP_WAIT_SYMBOL},
                              "start MCP HTTP server", "MCP HTTP server");
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  auto start = reinterpret_cast<MirelonHttpStart>((*symbols)[0]);
  auto wait = reinterpret_cast<MirelonHttpWait>((*symbols)[1]);

  const MirelonHttpLimits limits{.max_body_bytes = transport.limits().max_body_bytes, .workers = kWorkers};
  const MirelonHttpCallbacks callbacks{.handle = handle, .next = next, .release = release, .context = &transport};
  char error[256] = {};
  int bound_port = 0;
  MirelonHttpServer* server = start(bind_host->c_str(), port, &limits, &callbacks, &bound_port, error, sizeof error);
  if (server == nullptr) return fail(error);

  report(fmt::format("MCP HTTP server listening on {}:{}", host, port));
  if (!is_loopback_host(host)) {
    report(fmt::format("warning: {} is not a loopback address: bearer tokens travel unencrypted over plain HTTP; "
                       "put a TLS-terminating proxy in front",
                       host));
  }
  wait(server);
  return {};
}

}  // namespace mirelon_pay::mcp
