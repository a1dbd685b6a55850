#include "cli/src/mcp/http.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "cli/src/mcp/http_plugin.h"
#include "cli/src/mcp/jsonrpc.h"
#include "cli/src/mcp/taken_tokens.h"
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

// What a POST or a GET is refused for by the media types its head names,
// before anything else of it is looked at.
std::optional<HttpResponse> refuse_media_types(const HttpRequest& request) {
  auto accept = find_header(request.headers, "accept").value_or("");
  if (request.method == "GET" && !lists_media_type(accept, kEventStream)) {
    return text_answer(406, "Not Acceptable: Client must accept text/event-stream");
  }
  if (request.method != "POST") return std::nullopt;
  if (!lists_media_type(accept, kJson) || !lists_media_type(accept, kEventStream)) {
    return text_answer(406, "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  auto content_type = find_header(request.headers, "content-type").value_or("");
  if (!lists_media_type(content_type, kJson) || content_type.find(',') != std::string_view::npos) {
    return text_answer(415, "Unsupported Media Type: Content-Type must be application/json");
  }
  return std::nullopt;
}

std::string event(std::string_view data) { return fmt::format("event: message\ndata: {}\n\n", data); }

// Wakes a caller blocked on a stream or a deferred answer (tests, fuzzing).
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;  // guarded by mutex

  static Wake wake_of(const std::shared_ptr<Signal>& signal) {
    return [signal] {
      std::lock_guard lock(signal->mutex);
      signal->woken = true;
      signal->changed.notify_all();
    };
  }
  void reset() {
    std::lock_guard lock(mutex);
    woken = false;
  }
  void wait_until(Clock::time_point by) {
    std::unique_lock lock(mutex);
    changed.wait_until(lock, by, [&] { return woken; });
  }
};

StreamPiece piece(std::string data) { return {.kind = StreamPiece::Kind::data, .data = std::move(data)}; }
StreamPiece wait_until(Clock::time_point by) { return {.kind = StreamPiece::Kind::wait, .poll_by = by}; }

// Calls a kept wake once, outside the lock that guarded it.
void fire(Wake& kept, std::unique_lock<std::mutex>& lock) {
  Wake wake;
  wake.swap(kept);
  lock.unlock();
  if (wake) wake();
}

// ---- event streams ----

// The session's GET stream: only keep-alive comments, since the server
// sends no message of its own, until the session ends or a newer GET
// replaces it.
class SessionStream final : public EventStream {
 public:
  explicit SessionStream(std::chrono::milliseconds keepalive) : keepalive_(keepalive) {}

  StreamPiece poll(Clock::time_point now, Wake wake) override {
    std::lock_guard lock(mutex_);
    if (ended_) return {};
    if (!started_) {
      started_ = true;
      due_ = now + keepalive_;
      return piece(": stream open\n\n");
    }
    if (now >= due_) {
      due_ = now + keepalive_;
      return piece(": keep-alive\n\n");
    }
    wake_ = std::move(wake);
    return wait_until(due_);
  }

  void close(bool) override { end(); }

  void end() {
    std::unique_lock lock(mutex_);
    ended_ = true;
    fire(wake_, lock);
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::chrono::milliseconds keepalive_;
  Clock::time_point due_{};
  Wake wake_;
  bool started_ = false;
  bool ended_ = false;
};

// One request running apart; its answer goes out as plain JSON when it
// comes within `answer_wait`, else as the one event of a stream. (A
// payment's outcome reached the log before its answer came here, so nothing
// depends on whether the client read it.)
class Call final : public EventStream, public DeferredAnswer, public std::enable_shared_from_this<Call> {
 public:
  Call(std::shared_ptr<Cancellation> cancel, std::chrono::milliseconds keepalive, Clock::time_point answer_by)
      : cancel_(std::move(cancel)), keepalive_(keepalive), answer_by_(answer_by) {}

  void finish(std::optional<std::string> reply) {
    std::unique_lock lock(mutex_);
    reply_ = std::move(reply);
    done_ = true;
    fire(wake_, lock);
  }

  std::optional<HttpResponse> poll(Clock::time_point now, Wake wake, Clock::time_point& poll_by) override {
    std::lock_guard lock(mutex_);
    if (done_) {
      sent_ = true;
      if (!reply_) return empty_answer(202);  // cancelled meanwhile: no answer
      return json_answer(std::move(*reply_));
    }
    if (now >= answer_by_) {
      due_ = now + keepalive_;
      return HttpResponse{.status = 200, .content_type = std::string(kEventStream), .stream = shared_from_this()};
    }
    wake_ = std::move(wake);
    poll_by = answer_by_;
    return std::nullopt;
  }

  void abandon() override { leave(); }

  StreamPiece poll(Clock::time_point now, Wake wake) override {
    std::lock_guard lock(mutex_);
    if (sent_) return {};
    if (done_) {
      sent_ = true;
      if (!reply_) return {};  // cancelled: no answer
      return piece(event(*reply_));
    }
    if (now >= due_) {
      due_ = now + keepalive_;
      return piece(": keep-alive\n\n");
    }
    wake_ = std::move(wake);
    return wait_until(due_);
  }

  void close(bool client_gone) override {
    if (client_gone) leave();
  }

 private:
  // The client went away. Nobody is left to read the answer: the call must
  // not go on (a payment waiting for the backend leaves the queue before
  // its transfer, one being followed stops following and says whether it
  // may have been sent).
  void leave() { cancel_->cancel(); }

  std::shared_ptr<Cancellation> cancel_;
  std::chrono::milliseconds keepalive_;
  Clock::time_point answer_by_;
  std::mutex mutex_;  // guards everything below
  Clock::time_point due_{};
  Wake wake_;
  bool done_ = false;
  bool sent_ = false;
  std::optional<std::string> reply_;
};

struct Session {
  std::string token;
  TokenDigest digest;  // of `token`
  // The backend has taken the token, in this session or another one
  // (guarded by the transport's mutex; see `State::note_taken`).
  bool taken = false;
  std::unique_ptr<MirelonPayServer> server;
  std::mutex mutex;  // guards `stream`, `last_used`
  std::shared_ptr<SessionStream> stream;
  Clock::time_point last_used{};
  // POSTs that have found the session and not yet handed it their message
  // (guarded by the transport's mutex). Ended meanwhile, the session would
  // silence the call they bring: 202, or a stream with no event, and a
  // client waiting for ever.
  std::size_t arriving = 0;

  bool calling() const { return server->requests_in_progress() > 0; }

  bool streaming() {
    std::lock_guard lock(mutex);
    return stream && !stream->ended();
  }

  // Idle: no call in progress or on its way, and no open event stream; only
  // an idle session ends for being idle too long.
  bool idle() { return arriving == 0 && !calling() && !streaming(); }

  Clock::time_point used() {
    std::lock_guard lock(mutex);
    return last_used;
  }

  void touch(Clock::time_point now) {
    std::lock_guard lock(mutex);
    last_used = now;
  }

  void end() {
    server->cancel_all();
    std::lock_guard lock(mutex);
    if (stream) stream->end();
  }
};

HttpResponse too_many_sessions(std::size_t max_sessions) {
  return text_answer(503, fmt::format("Service Unavailable: too many open MCP sessions ({}); end one with "
                                      "DELETE or try again later",
                                      max_sessions));
}

// True when every comma-separated coding of every "Content-Encoding" header
// is `identity`: a body is never inflated here.
bool identity_encoded(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!equals_ascii_ignoring_case(name, "content-encoding")) continue;
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      std::string_view coding = trim_spaces(rest.substr(0, comma));
      if (!coding.empty() && !equals_ascii_ignoring_case(coding, "identity")) return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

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

bool is_allowed_origin(std::string_view origin, std::string_view own_host) {
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && equals_ascii_ignoring_case(origin.substr(0, scheme.size()), scheme)) {
      rest = origin.substr(scheme.size());
    }
  }
  std::string_view host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string_view port = rest.substr(host.size());
  if (host.empty()) return false;
  if (!port.empty()) {
    if (port.size() < 2 || port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return equals_ascii_ignoring_case(host, "localhost") || host == "127.0.0.1" || host == "[::1]" ||
         equals_ascii_ignoring_case(host, own_host);
}

std::optional<std::string> EventStream::next() {
  auto signal = std::make_shared<Signal>();
  while (true) {
    signal->reset();
    StreamPiece got = poll(Clock::now(), Signal::wake_of(signal));
    if (got.kind == StreamPiece::Kind::data) return std::move(got.data);
    if (got.kind == StreamPiece::Kind::end) return std::nullopt;
    signal->wait_until(got.poll_by);
  }
}

// ---- the transport ----

struct HttpTransport::State {
  explicit State(HttpLimits limits_in) : limits(std::move(limits_in)), taken_tokens(limits.max_taken_tokens) {}

  SessionFactory factory;
  HttpLimits limits;
  std::function<Clock::time_point()> clock;
  std::function<void()> post_found;

  mutable std::mutex mutex;  // guards `sessions`, `taken_tokens`, `quiesced`, `cut_short`, `posting`
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;
  // The tokens the backend has taken while the server runs. Every session
  // in the table whose digest is here is marked `taken`.
  TakenTokens taken_tokens;
  // The stop's phases, named as in the HTTP plugin: `quiesced` once the
  // stop has begun (no new POST), `cut_short` once a second signal came.
  bool quiesced = false;
  bool cut_short = false;
  // POSTs past the stop's gate whose calls are not handed out yet. A stop
  // waits for them: a call it cannot see would be ended with its session,
  // unanswered.
  std::size_t posting = 0;
  std::condition_variable posted;
  // Runs the calls that cannot be answered at once.
  Workers workers;

  bool expired(Session& session, Clock::time_point now) const {
    return now - session.used() >= limits.idle_session_expiry && session.idle();
  }

  // Remembers `digest` as taken (as used now, when it is already) and marks
  // the sessions of that token taken.
  void mark_taken(const TokenDigest& digest) {
    if (!taken_tokens.add(digest)) return;  // its sessions are marked already
    for (auto& [id, session] : sessions) {
      if (session->digest == digest) session->taken = true;
    }
  }

  // True when the session's token is taken; the first time its own backend
  // reports it taken (a call of its answered), the token is remembered.
  bool note_taken(Session& session) {
    if (!session.taken && session.server->token_accepted()) {
      session.taken = true;
      mark_taken(session.digest);
    }
    return session.taken;
  }

  // Takes a session out of the table, for the caller to end outside the
  // lock. Its token, when taken, stays remembered as used now: a client
  // that comes back after its session ended is known from its start.
  std::shared_ptr<Session> take_out(decltype(sessions)::iterator it) {
    std::shared_ptr<Session> session = std::move(it->second);
    sessions.erase(it);
    if (note_taken(*session)) mark_taken(session->digest);
    return session;
  }

  // The session named `id`, marked as used now, and for `arriving` as
  // having a POST on its way (`arrived` follows); nothing when there is
  // none, or it had been idle too long (it ends here).
  std::shared_ptr<Session> find(std::string_view id, bool arriving = false) {
    const Clock::time_point now = clock();
    std::shared_ptr<Session> gone;
    {
      std::lock_guard lock(mutex);
      auto it = sessions.find(id);
      if (it == sessions.end()) return nullptr;
      if (!expired(*it->second, now)) {
        it->second->touch(now);
        note_taken(*it->second);
        if (arriving) ++it->second->arriving;
        return it->second;
      }
      gone = take_out(it);
    }
    gone->end();
    return nullptr;
  }

  // A POST found by `find(id, true)` has handed its session its message:
  // its call, if any, is registered and keeps the session now.
  void arrived(Session& session) {
    std::lock_guard lock(mutex);
    --session.arriving;
  }

  // Takes the sessions idle too long out of the table, for the caller to
  // end outside the lock.
  std::vector<std::shared_ptr<Session>> take_expired(Clock::time_point now) {
    std::vector<std::shared_ptr<Session>> gone;
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (expired(*it->second, now)) {
        auto next = std::next(it);
        gone.push_back(take_out(it));
        it = next;
      } else {
        ++it;
      }
    }
    return gone;
  }

  // Remembers the tokens taken since the last look (a call of their session
  // answered meanwhile), so that every session of theirs ranks as taken.
  void note_taken_tokens() {
    for (auto& [id, session] : sessions) note_taken(*session);
  }

  // The session to end for room for a newcomer, whose token the backend has
  // taken or not; the table's end when there is none. A session with a call
  // in progress or on its way is never cut for room. Sessions whose token
  // the backend has taken go last, whatever their age, and only for a
  // newcomer whose token it has taken too: made-up tokens, however many,
  // only ever push out each other. Within each kind, an idle one goes
  // first; else one that only holds its event stream (a client that left
  // without a word, or whose process is frozen, may hold one for ever; a
  // live one gets 404 from then on, and the official SDK client does not
  // recover from that by itself). Among equals, the least recently used.
  // A look-up only: it reads the marks as they are (`note_taken_tokens`
  // first).
  auto session_to_end_for_room(bool newcomer_taken) {
    auto found = sessions.end();
    // (token taken, streaming, last used): the least goes.
    std::tuple<bool, bool, Clock::time_point> best{};
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      Session& session = *it->second;
      if (session.arriving > 0 || session.calling()) continue;
      if (session.taken && !newcomer_taken) continue;
      std::tuple<bool, bool, Clock::time_point> rank{session.taken, session.streaming(), session.used()};
      if (found == sessions.end() || rank < best) {
        found = it;
        best = rank;
      }
    }
    return found;
  }

  // Puts `session` in the table as `id` if there is room: a free place, or
  // a session to end for it. Takes the sessions idle too long out on the
  // way; those, and the one ended for room, go to `ended` for the caller to
  // end outside the lock. Clients that went away without DELETE leave their
  // sessions behind: one of them makes room, and its id answers 404 from
  // now on, as after DELETE.
  bool admit(std::string id, std::shared_ptr<Session> session, std::vector<std::shared_ptr<Session>>& ended) {
    std::lock_guard lock(mutex);
    const Clock::time_point now = clock();
    ended = take_expired(now);
    const bool full = sessions.size() >= limits.max_sessions;
    // Tokens taken since the last look first, so that every session of
    // theirs ranks as taken, the newcomer's included.
    if (full) note_taken_tokens();
    session->taken = taken_tokens.contains(session->digest);
    if (full) {
      auto victim = session_to_end_for_room(session->taken);
      if (victim == sessions.end()) return false;
      ended.push_back(take_out(victim));
    }
    session->last_used = now;
    sessions.emplace(std::move(id), std::move(session));
    return true;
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

  // Runs `request` apart once nothing but its backend's answer can hold it
  // up; the answer comes through `call`. A call waiting for its turn
  // behind another of its session holds no thread meanwhile.
  void start(PendingRequest request, std::shared_ptr<Call> call) {
    std::move(request).when_ready([this, call = std::move(call)](PendingRequest ready) {
      auto pending = std::make_shared<PendingRequest>(std::move(ready));
      workers.start_soon([pending, call] { call->finish(std::move(*pending).run()); });
    });
  }

  // Lets a POST in unless the stop has begun (quiesced); `leave` follows.
  bool enter() {
    std::lock_guard lock(mutex);
    if (quiesced) return false;
    ++posting;
    return true;
  }

  void leave() {
    {
      std::lock_guard lock(mutex);
      --posting;
    }
    posted.notify_all();
  }

  // Until the POSTs let in have handed their calls out, or `deadline`.
  void wait_for_posts(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    posted.wait_until(lock, deadline, [&] { return posting == 0; });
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
    auto server = factory(*token);
    if (!server) {
      return text_answer(500, fmt::format("Encounter an error when {}: {}", "get service", server.error().message()));
    }
    auto session = std::make_shared<Session>();
    session->token = *token;
    session->digest = token_digest(*token);
    session->server = std::move(*server);
    // A new server answers its first initialize at once.
    std::optional<std::string> reply = session->server->receive(std::move(message)).reply;
    if (!reply) return empty_answer(202);
    if (session->server->initialization() == Initialization::awaiting_initialize) return json_answer(*reply);

    std::string id = mirelon_pay_shared::new_uuid_v4();
    std::vector<std::shared_ptr<Session>> ended;
    const bool admitted = admit(id, std::move(session), ended);
    for (auto& gone : ended) gone->end();
    if (!admitted) return too_many_sessions(limits.max_sessions);
    return json_answer(std::move(*reply), {{std::string(kSessionHeader), id}});
  }

  // `run_here`: the caller's thread may wait for a backend answer.
  HttpResponse post(const HttpRequest& request, bool run_here) {
    if (!enter()) return text_answer(503, MIRELON_HTTP_STOPPING_TEXT);
    struct Leave {
      State& state;
      ~Leave() { state.leave(); }
    } leave{*this};
    if (auto refused = refuse_media_types(request)) return *refused;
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
    auto session = find(*id, true);
    if (!session) return text_answer(404, "Not Found: Session not found");
    Incoming incoming;
    {
      struct Arrived {
        State& state;
        Session& session;
        ~Arrived() { state.arrived(session); }
      } arrived{*this, *session};
      if (auto refused = check_protocol_version(request)) return *refused;
      if (post_found) post_found();
      incoming = session->server->receive(std::move(*parsed));
    }
    if (incoming.reply) return json_answer(std::move(*incoming.reply));
    if (!incoming.request) return empty_answer(202);

    // Most calls wait for nothing but one backend answer: on a thread that
    // may wait they run here, with no hand-off. The others (a payment, or a
    // call behind another of its session) run apart, so that a client that
    // goes away while they wait can be noticed; on an event-driven server's
    // thread every call does, since that thread serves many connections.
    if (auto done = run_here ? incoming.request->run_now() : std::nullopt) {
      if (!*done) return empty_answer(202);  // cancelled meanwhile: no answer
      return json_answer(std::move(**done));
    }
    auto call = std::make_shared<Call>(incoming.request->cancellation(), limits.call_keepalive,
                                       Clock::now() + limits.answer_wait);
    start(std::move(*incoming.request), call);
    return {.deferred = call};
  }

  HttpResponse get(const HttpRequest& request) {
    if (auto refused = refuse_media_types(request)) return *refused;
    auto id = find_header(request.headers, kSessionHeader);
    if (!id) return text_answer(400, "Bad Request: Session ID is required");
    auto session = find(*id);
    if (!session) return text_answer(404, "Not Found: Session not found");
    if (auto refused = check_protocol_version(request)) return *refused;

    // One stream per session: a client that reconnects must not pile up
    // streams, each holding a connection and its timer.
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
      session = take_out(it);
    }
    session->end();
    return empty_answer(200);
  }
};

HttpTransport::HttpTransport(SessionFactory factory, HttpLimits limits, std::function<Clock::time_point()> clock,
                             std::function<void()> post_found)
    : state_(std::make_shared<State>(std::move(limits))) {
  state_->factory = std::move(factory);
  state_->clock = std::move(clock);
  state_->post_found = std::move(post_found);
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
  const auto deadline = std::chrono::steady_clock::now() + wait;
  {
    std::lock_guard lock(state_->mutex);
    state_->quiesced = true;
  }
  auto stop_sessions = [&] {
    bool cut_short = false;
    {
      std::lock_guard lock(state_->mutex);
      cut_short = state_->cut_short;
    }
    auto sessions = state_->all_sessions();
    for (auto& session : sessions) {
      session->server->stop();
      // A cut-short that came before this stop (two signals at once) also
      // covers the sessions opened since.
      if (cut_short) session->server->cut_short();
    }
    return sessions;
  };
  stop_sessions();
  // POSTs let in just before the stop hand their calls out (or open their
  // sessions); then every session is stopped, those included.
  state_->wait_for_posts(deadline);
  auto sessions = stop_sessions();
  // The calls received run to their answers, which their event streams
  // carry; past the bound, what is left is cancelled unanswered.
  if (!state_->workers.wait_idle(deadline)) {
    for (auto& session : sessions) session->server->cancel_all();
    state_->workers.join_all();
  }
  for (auto& session : sessions) session->end();
}

void HttpTransport::cut_short() {
  {
    std::lock_guard lock(state_->mutex);
    state_->cut_short = true;
  }
  for (auto& session : state_->all_sessions()) session->server->cut_short();
}

std::optional<HttpResponse> HttpTransport::pre_route(const HttpRequest& request) {
  // A web page the user visits can reach a loopback server too (DNS
  // rebinding): only pages of this machine, or of the host served, may call.
  if (auto origin = find_header(request.headers, "origin");
      origin && !is_allowed_origin(*origin, state_->limits.own_host)) {
    return text_answer(403, "Forbidden: requests from other web origins are not allowed");
  }
  auto token = bearer_token(request.headers);
  if (!token) return empty_answer(401);
  bool unknown_session = false;
  if (auto id = find_header(request.headers, kSessionHeader)) {
    auto session = state_->find(*id);
    if (session && session->token != *token) return empty_answer(401);
    unknown_session = !session;
  }
  if (request.path != "/mcp") return empty_answer(404);
  if (request.method != "GET" && request.method != "POST" && request.method != "DELETE") {
    HttpResponse answer = text_answer(405, "Method Not Allowed");
    answer.headers.emplace_back("Allow", "GET, POST, DELETE");
    return answer;
  }
  if (!identity_encoded(request.headers)) {
    return text_answer(415, "Unsupported Media Type: Content-Encoding must be identity (compressed bodies are not "
                            "accepted)");
  }
  // Known from the head: a client that waits with "Expect: 100-continue" is
  // not told to send a body first.
  if (unknown_session) {
    if (auto refused = refuse_media_types(request)) return refused;
    return text_answer(404, "Not Found: Session not found");
  }
  return std::nullopt;
}

HttpResponse HttpTransport::handle(const HttpRequest& request) {
  HttpResponse response = route(request, true);
  auto signal = std::make_shared<Signal>();
  while (response.deferred) {
    signal->reset();
    Clock::time_point poll_by{};
    auto decided = response.deferred->poll(Clock::now(), Signal::wake_of(signal), poll_by);
    if (decided) {
      response = std::move(*decided);
    } else {
      signal->wait_until(poll_by);
    }
  }
  return response;
}

HttpResponse HttpTransport::begin(const HttpRequest& request) { return route(request, false); }

HttpResponse HttpTransport::route(const HttpRequest& request, bool run_here) {
  try {
    if (request.method == "POST") {
      if (!request.body) return text_answer(500, "Failed to read request body: body missing");
      return state_->post(request, run_here);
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
