// The HTTP-server plugin's request intake: a request from its first line to
// its end, within its limits (the header block, the body's framing, the time
// to arrive, the body cap and the budget of bodies in memory, the refusals
// known from the head).
#include <strings.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "cli/src/http_framing.h"
#include "cli/src/http_head.h"
#include "cli/src/mcp/http_plugin_state.h"

namespace mirelon_pay::http_plugin {

namespace {

extern "C" MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                                     size_t value_size) {
  auto& exchange = *static_cast<Exchange*>(cls);
  exchange.headers.push_back({key, key_size, value != nullptr ? value : "", value != nullptr ? value_size : 0});
  return MHD_YES;
}

MirelonHttpRequest view(const Exchange& exchange, const char* method, const char* url, bool with_body) {
  MirelonHttpRequest request{};
  request.method = method;
  request.path = url;
  request.headers = exchange.headers.data();
  request.header_count = exchange.headers.size();
  if (with_body) {
    request.body = exchange.body.data();
    request.body_size = exchange.body.size();
  }
  return request;
}

std::string too_large_text(std::size_t max) {
  return "Payload Too Large: request body exceeds " + std::to_string(max) + " bytes";
}

void uncount_body(Exchange& exchange) {
  exchange.server->bodies_bytes -= exchange.counted;
  exchange.counted = 0;
  exchange.server->bodies_freed += exchange.body.capacity();
  std::string().swap(exchange.body);
}

// The head's size as sent in the usual form (see kHeaderBlockBytes).
std::size_t head_bytes(const Exchange& exchange, const char* method, const char* version) {
  std::size_t bytes = mirelon_pay::http_head::request_line_bytes(method, exchange.target_bytes, version);
  for (const MirelonHttpHeader& h : exchange.headers) {
    bytes += mirelon_pay::http_head::header_line_bytes(h.name_size, h.value_size);
  }
  return bytes;
}

// A plain answer of the plugin's own, whole, for writing straight to the
// socket; its connection closes after it.
std::string plain_answer(unsigned status, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + MHD_get_reason_phrase_for(status) +
         "\r\nConnection: close\r\nContent-Type: " + std::string(kPlain) +
         "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
}

// Writes `answer` straight to the connection's socket, where the library
// cannot queue one. Only while the request is being read: nothing else is
// written on the connection then. `end_sending`: nothing follows it, and the
// client, which reads its end after the answer, learns at once that the
// rest of its request is not taken, while what it still sends is read.
void write_now(MHD_Connection* connection, const std::string& answer, bool end_sending) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  (void)::send(info->connect_fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (end_sending) (void)::shutdown(info->connect_fd, SHUT_WR);
}

// Refuses a head past a cap: 431 with `answer`, written straight to the
// socket, then the connection is closed. Nothing has been written on it
// yet, and the library's memory may be too full there to build an answer of
// its own (it would close without a word).
MHD_Result refuse_head(MHD_Connection* connection, const std::string& answer) {
  write_now(connection, answer, false);
  return MHD_NO;
}

// The head's framing, from its header lines as received (repeats included).
http_head::Framing framing_of(const Exchange& exchange, const char* version) {
  std::vector<http_head::HeaderLine> lines;
  lines.reserve(exchange.headers.size());
  for (const MirelonHttpHeader& h : exchange.headers) {
    lines.push_back({{h.name, h.name_size}, {h.value, h.value_size}});
  }
  return http_head::framing(lines, std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0);
}

// A head whose framing may be read another way is answered at once, before
// any of its body: queued from the head, the library then closes the
// connection after the answer, and no byte after the head is ever read as
// a request.
MHD_Result refuse_framing(MHD_Connection* connection, const http_head::Framing& framing) {
  return queue_text(connection, framing.refusal, framing.reason, true);
}

// True when the client waits for a word before it sends its body.
bool expects_continue(MHD_Connection* connection) {
  const char* expect = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
  return expect != nullptr && ::strcasecmp(expect, "100-continue") == 0;
}

// The body length the head announces, when it does.
std::optional<std::uint64_t> announced_length(MHD_Connection* connection) {
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length == nullptr) return std::nullopt;
  std::uint64_t declared = 0;
  auto [end, error] = std::from_chars(length, length + std::strlen(length), declared);
  if (error != std::errc()) return std::nullopt;
  return declared;
}

// A request refused from its head (`refusal`; the answer of an early one is
// in `answer`). Its answer waits until the body is read and dropped (not
// kept, not counted): written at once and followed by a close with the body
// unread, it would be lost to a reset by a client that sends its whole body
// before reading. It goes at once when reading is pointless: the client
// waits for a word before sending, or announces more than is ever read.
MHD_Result refuse_from_head(ExchangeRef* holder, Exchange::Refusal refusal) {
  Exchange& exchange = **holder;
  Server& server = *exchange.server;
  MHD_Connection* connection = exchange.connection;
  const std::optional<std::uint64_t> declared = announced_length(connection);
  if (expects_continue(connection) || (declared && *declared > server.max_body_bytes + kDiscardedBytes)) {
    // Answered before the body: the library then closes the connection
    // without reading it.
    if (refusal == Exchange::Refusal::early) return queue_answer(holder);
    return queue_text(connection, 413, too_large_text(server.max_body_bytes), true);
  }
  exchange.refusal = refusal;
  return MHD_YES;
}

// Headers just read: what can be answered before the body.
MHD_Result on_headers(ExchangeRef* holder, const char* method, const char* url, const char* version) {
  Exchange& exchange = **holder;
  Server& server = *exchange.server;
  MHD_Connection* connection = exchange.connection;
  if (Clock::now() - exchange.started > kRequestTimeLimit) {
    return queue_text(connection, MHD_HTTP_REQUEST_TIMEOUT, "Request Timeout: the request took too long to arrive",
                      true);
  }
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect_header, &exchange);
  if (head_bytes(exchange, method, version) > kHeaderBlockBytes) {
    static const std::string too_large =
        plain_answer(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                     "Request Header Fields Too Large: the header block exceeds " + std::to_string(kHeaderBlockBytes) +
                         " bytes");
    return refuse_head(connection, too_large);
  }
  if (exchange.headers.size() > kHeaderLines) {
    static const std::string too_many =
        plain_answer(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                     "Request Header Fields Too Large: the header block has more than " +
                         std::to_string(kHeaderLines) + " lines");
    return refuse_head(connection, too_many);
  }
  if (const http_head::Framing framing = framing_of(exchange, version); framing.refusal != 0) {
    return refuse_framing(connection, framing);
  }
  MirelonHttpRequest request = view(exchange, method, url, false);
  MirelonHttpResponse early{};
  server.callbacks.handle(server.callbacks.context, &request, &early);
  if (early.status != 0) {
    exchange.answer = early;
    exchange.answered = true;
    return refuse_from_head(holder, Exchange::Refusal::early);
  }
  if (early.owner != nullptr) server.callbacks.release(server.callbacks.context, early.owner, 0);
  if (auto declared = announced_length(connection); declared && *declared > server.max_body_bytes) {
    return refuse_from_head(holder, Exchange::Refusal::too_large);
  }
  return MHD_YES;
}

// A piece of the body, counted as it arrives, chunked or not.
MHD_Result on_body(Exchange& exchange, const char* data, std::size_t size) {
  Server& server = *exchange.server;
  if (Clock::now() - exchange.started > kRequestTimeLimit) return MHD_NO;
  if (exchange.refusal != Exchange::Refusal::none) {
    // Read on and dropped, so that the client, still sending, gets to read
    // the answer rather than a reset connection; up to a bound.
    exchange.discarded += size;
    return exchange.received + exchange.discarded > server.max_body_bytes + kDiscardedBytes ? MHD_NO : MHD_YES;
  }
  const std::size_t total = exchange.body.size() + size;
  if (total > server.max_body_bytes) {
    // Only a chunked body passes the cap here (a longer announced length is
    // refused from the head), and it may never end: its 413 goes now. The
    // library queues answers only once a request is whole, hence the socket.
    exchange.refusal = Exchange::Refusal::cut_off;
    uncount_body(exchange);
    write_now(exchange.connection, plain_answer(MHD_HTTP_CONTENT_TOO_LARGE, too_large_text(server.max_body_bytes)),
              true);
    return MHD_YES;
  }
  // Bytes received count, and only once the body is past small: the whole
  // of it then.
  const std::size_t to_count = total > kSmallBody ? total - exchange.counted : 0;
  if (to_count > 0 && server.bodies_bytes.fetch_add(to_count) + to_count > server.bodies_budget) {
    server.bodies_bytes -= to_count;
    exchange.refusal = Exchange::Refusal::busy;
    uncount_body(exchange);
    return MHD_YES;
  }
  exchange.counted += to_count;
  exchange.received += size;
  exchange.body.append(data, size);
  return MHD_YES;
}

// The request is whole: its answer.
MHD_Result on_request(ExchangeRef* holder, const char* method, const char* url) {
  Exchange& exchange = **holder;
  Server& server = *exchange.server;
  // Answered already: the connection closes.
  if (exchange.refusal == Exchange::Refusal::cut_off) return MHD_NO;
  if (exchange.refusal == Exchange::Refusal::too_large) {
    return queue_text(exchange.connection, 413, too_large_text(server.max_body_bytes), true);
  }
  if (exchange.refusal == Exchange::Refusal::busy) {
    return queue_text(exchange.connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                      "Service Unavailable: too many large request bodies at once; try again later", true);
  }
  if (!exchange.answered) {
    MirelonHttpRequest request = view(exchange, method, url, true);
    server.callbacks.handle(server.callbacks.context, &request, &exchange.answer);
    exchange.answered = true;
    exchange.awaited = exchange.answer.pending != 0;
    uncount_body(exchange);
  }
  return settle(holder);
}

// The request's head is read: its body, if any, follows. A head arriving
// slowly may be closed for room; a body arriving is not.
void head_read(Exchange& exchange) {
  if (!exchange.peer) return;
  std::lock_guard lock(exchange.peer->mutex);
  if (exchange.peer->phase == Peer::Phase::arriving) exchange.peer->phase = Peer::Phase::body;
}

// The request arrived whole: its time limit no longer applies (its answer
// may take minutes). False when its connection was closed meanwhile (past
// its time, for room, a client that shut its sending side, the stop): it is
// not run then, as its answer could not be written. Under the connection's
// lock, so no such close comes between this and the run.
bool arrived_whole(Exchange& exchange) {
  exchange.whole = true;
  if (!exchange.peer) return true;
  std::lock_guard lock(exchange.peer->mutex);
  if (exchange.peer->cut || exchange.peer->closed) return false;
  exchange.peer->phase = Peer::Phase::answering;
  exchange.peer->began.reset();
  return true;
}

// A request begun after the stop began: read to its end (body dropped) so
// that its client reads the answer, then answered 503 and closed; at once
// to a client that waits for a word before it sends its body, and to a
// head whose framing is refused (its end is not known).
MHD_Result refuse_stopping(Exchange& exchange, const char* version, std::size_t* upload_data_size) {
  if (!exchange.headers_read) {
    exchange.headers_read = true;
    MHD_get_connection_values_n(exchange.connection, MHD_HEADER_KIND, collect_header, &exchange);
    if (const http_head::Framing framing = framing_of(exchange, version); framing.refusal != 0) {
      return refuse_framing(exchange.connection, framing);
    }
    if (!expects_continue(exchange.connection)) return MHD_YES;
  }
  if (*upload_data_size > 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  return queue_text(exchange.connection, MHD_HTTP_SERVICE_UNAVAILABLE, kStopping, true);
}

}  // namespace

extern "C" MHD_Result answer_request(void*, MHD_Connection* connection, const char* url, const char* method,
                                     const char* version, const char* upload_data, size_t* upload_data_size,
                                     void** con_cls) {
  auto* holder = static_cast<ExchangeRef*>(*con_cls);
  if (holder == nullptr) return MHD_NO;  // the request's start was not seen
  Exchange& exchange = **holder;
  exchange.connection = connection;
  try {
    if (exchange.refused) return refuse_stopping(exchange, version, upload_data_size);
    if (!exchange.headers_read) {
      exchange.headers_read = true;
      head_read(exchange);
      return on_headers(holder, method, url, version);
    }
    if (*upload_data_size > 0) {
      std::size_t size = *upload_data_size;
      *upload_data_size = 0;
      return on_body(exchange, upload_data, size);
    }
    if (!exchange.whole && !arrived_whole(exchange)) return MHD_NO;
    return on_request(holder, method, url);
  } catch (...) {
    return MHD_NO;
  }
}

// The request line arrived: the exchange starts. Its clock started with its
// first byte, when the watcher saw that, else it starts now.
extern "C" void* start_exchange(void* cls, const char* target, MHD_Connection* connection) {
  auto& server = *static_cast<Server*>(cls);
  auto ref = std::make_shared<Exchange>();
  ref->server = &server;
  ref->connection = connection;
  ref->target_bytes = std::strlen(target);
  ref->refused = server.phase.load(std::memory_order_relaxed) != StopPhase::serving;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info != nullptr && info->socket_context != nullptr) {
    ref->peer = *static_cast<PeerRef*>(info->socket_context);
    std::lock_guard lock(ref->peer->mutex);
    ref->peer->exchange = ref;
    ref->peer->phase = Peer::Phase::arriving;
    ref->peer->fresh = false;
    if (!ref->peer->began || *ref->peer->began > ref->started) ref->peer->began = ref->started;
    ref->started = *ref->peer->began;
  }
  ++server.live;
  return new ExchangeRef(std::move(ref));
}

extern "C" void end_exchange(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode toe) {
  auto& server = *static_cast<Server*>(cls);
  std::unique_ptr<ExchangeRef> holder(static_cast<ExchangeRef*>(*con_cls));
  *con_cls = nullptr;
  if (!holder) return;
  Exchange& exchange = **holder;
  {
    std::lock_guard lock(exchange.mutex);
    exchange.done = true;
  }
  {
    std::lock_guard lock(server.timer_mutex);
    if (exchange.timer_entry) server.timers.erase(*exchange.timer_entry);
    exchange.timer_entry.reset();
  }
  if (exchange.peer) {
    // Between requests from now on: the next one's clock starts with its
    // first byte.
    std::lock_guard lock(exchange.peer->mutex);
    exchange.peer->exchange.reset();
    exchange.peer->phase = Peer::Phase::idle;
    exchange.peer->began.reset();
    exchange.peer->idle_since = Clock::now();
    exchange.peer->bytes_known = false;
  }
  // A client that shut its sending side sends no next request, and the
  // library, which may have seen its end with the request's bytes, would not
  // look again until the idle time-out: the connection is closed shortly,
  // once a request pipelined before that end has had time to begin (it is
  // then answered first).
  if (exchange.peer && exchange.peer->hung_up) close_when_done(server, exchange.peer);
  uncount_body(exchange);
  if (exchange.answer.owner != nullptr) {
    // Not finished: the client left first, and a call still running for it
    // is cancelled.
    bool finished = toe == MHD_REQUEST_TERMINATED_COMPLETED_OK && exchange.answer.pending == 0 &&
                    (exchange.answer.stream == 0 || exchange.stream_ended);
    server.callbacks.release(server.callbacks.context, exchange.answer.owner, finished ? 0 : 1);
  }
  if (--server.live == 0) {
    std::lock_guard lock(server.mutex);
    server.changed.notify_all();
  }
}

}  // namespace mirelon_pay::http_plugin
