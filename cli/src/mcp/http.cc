#include "cli/src/mcp/http.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cli/src/mcp/jsonrpc.h"
#include "cli/src/mcp/workers.h"
#include "shared/src/text.h"
#include "shared/src/uuid.h"

namespace mirelon_pay::mcp {

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kProtocolHeader = "MCP-Protocol-Version";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

using mirelon_pay_shared::text::equals_ascii_ignoring_case;

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated media types of `value` name `type`
// (parameters after ";" ignored).
bool lists_media_type(std::string_view value, std::string_view type) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    item = trim_spaces(item.substr(0, item.find(';')));
    if (equals_ascii_ignoring_case(item, type)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

HttpResponse text_answer(int status, std::string body) {
  return {.status = status, .content_type = std::string(kPlain), .body = std::move(body)};
}

HttpResponse json_answer(std::string body, Headers headers = {}) {
  return {.status = 200, .content_type = std::string(kJson), .body = std::move(body), .headers = std::move(headers)};
}

HttpResponse empty_answer(int status) { return {.status = status}; }

std::string event(std::string_view data) { return fmt::format("event: message\ndata: {}\n\n", data); }

// ---- event streams ----

// The session's GET stream: only keep-alive comments, since the server
// sends no message of its own, until the session ends or a newer GET
// replaces it.
class SessionStream final : public EventStream {
 public:
  explicit SessionStream(std::chrono::milliseconds keepalive) : keepalive_(keepalive) {}

  std::optional<std::string> next() override {
    std::unique_lock lock(mutex_);
    if (!started_) {
      started_ = true;
      return std::string(": stream open\n\n");
    }
    if (changed_.wait_for(lock, keepalive_, [&] { return ended_; })) return std::nullopt;
    return std::string(": keep-alive\n\n");
  }

  void close(bool) override { end(); }

  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds keepalive_;
  bool started_ = false;
  bool ended_ = false;
};

// One request running on a thread of its own; its answer goes out as plain
// JSON when it comes quickly, else as the one event of a stream.
class Call final : public EventStream {
 public:
  Call(std::shared_ptr<Cancellation> cancel, std::chrono::milliseconds keepalive)
      : cancel_(std::move(cancel)), keepalive_(keepalive) {}

  void finish(std::optional<std::string> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    done_ = true;
    changed_.notify_all();
  }

  /// True when the call ended within `wait`.
  bool wait(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return done_; });
  }

  std::optional<std::string> reply() {
    std::lock_guard lock(mutex_);
    return reply_;
  }

  std::optional<std::string> next() override {
    std::unique_lock lock(mutex_);
    if (sent_) return std::nullopt;
    if (!changed_.wait_for(lock, keepalive_, [&] { return done_; })) return std::string(": keep-alive\n\n");
    sent_ = true;
    if (!reply_) return std::nullopt;  // cancelled: no answer
    return event(*reply_);
  }

  void close(bool client_gone) override {
    // Nobody is left to read the answer: the call must not go on (a payment
    // waiting for the backend leaves the queue before its transfer).
    if (client_gone) cancel_->cancel();
  }

 private:
  std::shared_ptr<Cancellation> cancel_;
  std::chrono::milliseconds keepalive_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool sent_ = false;
  std::optional<std::string> reply_;
};

struct Session {
  std::string token;
  std::unique_ptr<MirelonPayServer> server;
  std::mutex mutex;  // guards `stream`
  std::shared_ptr<SessionStream> stream;

  void end() {
    server->cancel_all();
    std::lock_guard lock(mutex);
    if (stream) stream->end();
  }
};

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ascii_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> bearer_token(const Headers& headers) {
  auto value = find_header(headers, "authorization");
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kScheme = "bearer ";
  if (value->size() < kScheme.size() || !equals_ascii_ignoring_case(value->substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view token = trim_spaces(value->substr(kScheme.size()));
  if (token.empty() || std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
  return std::string(token);
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return equals_ascii_ignoring_case(host, "localhost") || host == "::1" || host.starts_with("127.");
}

// ---- the transport ----

struct HttpTransport::State {
  SessionFactory factory;
  HttpLimits limits;

  mutable std::mutex mutex;  // guards `sessions`, `stopping`
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;
  bool stopping = false;
  // Runs the calls that cannot be answered at once.
  Workers workers;

  std::shared_ptr<Session> find(std::string_view id) const {
    std::lock_guard lock(mutex);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  std::optional<HttpResponse> check_protocol_version(const HttpRequest& request) const {
    auto version = find_header(request.headers, kProtocolHeader);
    if (!version) return std::nullopt;
    if (!mirelon_pay_shared::text::is_valid_utf8(*version)) {
      return text_answer(400, "Bad Request: Invalid MCP-Protocol-Version header encoding");
    }
    for (std::string_view known : kSupportedProtocolVersions) {
      if (*version == known) return std::nullopt;
    }
    return text_answer(400, fmt::format("Bad Request: Unsupported MCP-Protocol-Version: {}", *version));
  }

  // Runs `request` apart; the answer comes through `call`.
  void start(std::shared_ptr<PendingRequest> request, std::shared_ptr<Call> call) {
    auto work = [request, call] { call->finish(std::move(*request).run()); };
    if (!workers.start(work)) work();  // no thread to be had: run it here
  }

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  std::vector<std::shared_ptr<Session>> all_sessions() const {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Session>> all;
    for (const auto& [id, session] : sessions) all.push_back(session);
    return all;
  }

  HttpResponse open_session(const HttpRequest& request, Message message) {
    auto token = bearer_token(request.headers);
    if (!token) return empty_answer(401);  // pre_route let it through: cannot happen
    {
      std::lock_guard lock(mutex);
      if (sessions.size() >= limits.max_sessions) {
        return text_answer(503, fmt::format("Service Unavailable: too many open MCP sessions ({}); end one with "
                                            "DELETE or try again later",
                                            limits.max_sessions));
      }
    }
    auto server = factory(*token);
    if (!server) {
      return text_answer(500, fmt::format("Encounter an error when {}: {}", "get service", server.error().message()));
    }
    auto session = std::make_shared<Session>();
    session->token = *token;
    session->server = std::move(*server);
    Incoming incoming = session->server->receive(std::move(message));
    std::optional<std::string> reply = std::move(incoming.reply);
    if (incoming.request) reply = std::move(*incoming.request).run();
    if (!reply) return empty_answer(202);
    if (session->server->initialization() == Initialization::awaiting_initialize) return json_answer(*reply);

    std::string id = mirelon_pay_shared::new_uuid_v4();
    {
      std::lock_guard lock(mutex);
      if (sessions.size() >= limits.max_sessions) {
        return text_answer(503, fmt::format("Service Unavailable: too many open MCP sessions ({}); end one with "
                                            "DELETE or try again later",
                                            limits.max_sessions));
      }
      sessions.emplace(id, std::move(session));
    }
    return json_answer(std::move(*reply), {{std::string(kSessionHeader), id}});
  }

  HttpResponse post(const HttpRequest& request) {
    if (is_stopping()) return text_answer(503, "Service Unavailable: the server is stopping");
    auto accept = find_header(request.headers, "accept").value_or("");
    if (!lists_media_type(accept, kJson) || !lists_media_type(accept, kEventStream)) {
      return text_answer(406, "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
    auto content_type = find_header(request.headers, "content-type").value_or("");
    if (!lists_media_type(content_type, kJson) || content_type.find(',') != std::string_view::npos) {
      return text_answer(415, "Unsupported Media Type: Content-Type must be application/json");
    }
    const std::string& text = *request.body;
    auto parsed = parse_message(text);
    if (!parsed) {
      return text_answer(415, fmt::format("fail to deserialize request body {}", parsed.error().error.message));
    }

    auto id = find_header(request.headers, kSessionHeader);
    if (!id) {
      if (parsed->kind != MessageKind::request || parsed->method != "initialize") {
        return text_answer(422, fmt::format("Unexpected message, expect {}", "initialize request"));
      }
      return open_session(request, std::move(*parsed));
    }
    auto session = find(*id);
    if (!session) return text_answer(404, "Not Found: Session not found");
    if (auto refused = check_protocol_version(request)) return *refused;

    Incoming incoming = session->server->receive(std::move(*parsed));
    if (incoming.reply) return json_answer(std::move(*incoming.reply));
    if (!incoming.request) return empty_answer(202);

    // Most calls wait for nothing but one backend answer: they run on this
    // thread, with no hand-off. The others (a payment, or a call behind
    // another of its session) run apart, so that a client that goes away
    // while they wait can be noticed.
    if (auto done = incoming.request->run_now()) {
      if (!*done) return empty_answer(202);  // cancelled meanwhile: no answer
      return json_answer(std::move(**done));
    }
    auto pending = std::make_shared<PendingRequest>(std::move(*incoming.request));
    auto call = std::make_shared<Call>(pending->cancellation(), limits.call_keepalive);
    start(pending, call);
    if (call->wait(limits.answer_wait)) {
      auto reply = call->reply();
      if (!reply) return empty_answer(202);  // cancelled meanwhile: no answer
      return json_answer(std::move(*reply));
    }
    return {.status = 200, .content_type = std::string(kEventStream), .stream = call};
  }

  HttpResponse get(const HttpRequest& request) {
    auto accept = find_header(request.headers, "accept").value_or("");
    if (!lists_media_type(accept, kEventStream)) {
      return text_answer(406, "Not Acceptable: Client must accept text/event-stream");
    }
    auto id = find_header(request.headers, kSessionHeader);
    if (!id) return text_answer(400, "Bad Request: Session ID is required");
    auto session = find(*id);
    if (!session) return text_answer(404, "Not Found: Session not found");
    if (auto refused = check_protocol_version(request)) return *refused;

    // One stream per session: a client that reconnects must not pile up
    // streams, each holding a worker.
    auto stream = std::make_shared<SessionStream>(limits.stream_keepalive);
    {
      std::lock_guard lock(session->mutex);
      if (session->stream) session->stream->end();
      session->stream = stream;
    }
    if (!find(*id)) stream->end();  // deleted meanwhile
    return {.status = 200, .content_type = std::string(kEventStream), .stream = stream};
  }

  HttpResponse remove(const HttpRequest& request) {
    auto id = find_header(request.headers, kSessionHeader);
    if (!id) return text_answer(400, "Bad Request: Session ID is required");
    if (!find(*id)) return text_answer(404, "Not Found: Session not found");
    if (auto refused = check_protocol_version(request)) return *refused;
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mutex);
      auto it = sessions.find(*id);
      if (it == sessions.end()) return text_answer(404, "Not Found: Session not found");
      session = std::move(it->second);
      sessions.erase(it);
    }
    session->end();
    return empty_answer(200);
  }
};

HttpTransport::HttpTransport(SessionFactory factory, HttpLimits limits) : state_(std::make_shared<State>()) {
  state_->factory = std::move(factory);
  state_->limits = limits;
}

HttpTransport::~HttpTransport() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;
  {
    std::lock_guard lock(state_->mutex);
    sessions.swap(state_->sessions);
  }
  for (auto& [id, session] : sessions) session->end();
  state_->workers.join_all();
}

void HttpTransport::stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  auto sessions = state_->all_sessions();
  for (auto& session : sessions) session->server->stop();
  // The calls received run to their answers, which their event streams
  // carry; past the bound, what is left is cancelled unanswered.
  if (!state_->workers.wait_idle(std::chrono::steady_clock::now() + wait)) {
    for (auto& session : sessions) session->server->cancel_all();
    state_->workers.join_all();
  }
  for (auto& session : sessions) session->end();
}

std::optional<HttpResponse> HttpTransport::pre_route(const HttpRequest& request) {
  auto token = bearer_token(request.headers);
  if (!token) return empty_answer(401);
  if (auto id = find_header(request.headers, kSessionHeader)) {
    if (auto session = state_->find(*id); session && session->token != *token) return empty_answer(401);
  }
  if (request.path != "/mcp") return empty_answer(404);
  if (request.method != "GET" && request.method != "POST" && request.method != "DELETE") {
    HttpResponse answer = text_answer(405, "Method Not Allowed");
    answer.headers.emplace_back("Allow", "GET, POST, DELETE");
    return answer;
  }
  return std::nullopt;
}

HttpResponse HttpTransport::handle(const HttpRequest& request) {
  try {
    if (request.method == "POST") {
      if (!request.body) return text_answer(500, "Failed to read request body: body missing");
      return state_->post(request);
    }
    if (request.method == "GET") return state_->get(request);
    return state_->remove(request);
  } catch (const std::exception&) {
    return text_answer(500, "Internal Server Error");
  }
}

HttpResponse HttpTransport::answer(const HttpRequest& request) {
  if (auto early = pre_route(request)) return std::move(*early);
  return handle(request);
}

std::size_t HttpTransport::session_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

const HttpLimits& HttpTransport::limits() const { return state_->limits; }

}  // namespace mirelon_pay::mcp
