// The HTTP-server plugin's answers: the program's (settled while it
// decides them, streamed piece by piece) and its own plain texts.
#include <algorithm>
#include <cstring>

#include "cli/src/mcp/http_plugin_state.h"

namespace mirelon_pay::http_plugin {

MHD_Result queue_text(MHD_Connection* connection, unsigned status, std::string_view text, bool close) {
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kPlain);
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

namespace {

ssize_t read_stream(void* cls, std::uint64_t, char* buffer, std::size_t max);

// True when `connection` may stay open after an answer: it already did once
// (its pool is zeroed and resident already), or there is room for one more.
bool may_keep_alive(Server& server, const MHD_Connection* connection) {
  std::lock_guard lock(server.warm_mutex);
  if (server.warm.contains(connection)) return true;
  if (server.warm.size() >= kWarmConnections) return false;
  server.warm.insert(connection);
  return true;
}

}  // namespace

MHD_Result queue_answer(ExchangeRef* holder) {
  Exchange& exchange = **holder;
  const MirelonHttpResponse& answer = exchange.answer;
  MHD_Response* response =
      answer.stream != 0
          ? MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, read_stream, holder, nullptr)
          : MHD_create_response_from_buffer(answer.body_size, const_cast<char*>(answer.body), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  for (std::size_t i = 0; i < answer.header_count; ++i) {
    const MirelonHttpHeader& h = answer.headers[i];
    MHD_add_response_header(response, std::string(h.name, h.name_size).c_str(),
                            std::string(h.value, h.value_size).c_str());
  }
  if (answer.content_type != nullptr && answer.content_type[0] != '\0') {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type);
  }
  // An event stream's connection closes at the stream's end: a client opens
  // its next stream anew, and the library would zero the connection's whole
  // memory for a next request that rarely comes.
  if (answer.stream != 0 || !may_keep_alive(*exchange.server, exchange.connection)) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  MHD_Result queued = MHD_queue_response(exchange.connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

namespace {

// The reader's `cls` is the request's holder, alive until it completes.
ssize_t read_stream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
  const ExchangeRef& ref = *static_cast<ExchangeRef*>(cls);
  Exchange& exchange = *ref;
  Server& server = *exchange.server;
  while (exchange.chunk_sent >= exchange.chunk.size()) {
    if (client_gone(exchange)) return MHD_CONTENT_READER_END_WITH_ERROR;
    before_poll(exchange);
    const char* data = nullptr;
    std::size_t size = 0;
    long wait_ms = 0;
    int got = server.callbacks.next(server.callbacks.context, exchange.answer.owner, wake, &exchange, &data, &size,
                                    &wait_ms);
    if (got == MIRELON_HTTP_END) {
      exchange.stream_ended = true;
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (got == MIRELON_HTTP_READY) {
      exchange.chunk.assign(data, size);
      exchange.chunk_sent = 0;
      continue;
    }
    if (park(ref, wait_ms)) return 0;
    if (server.phase == StopPhase::stopped || client_gone(exchange)) return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  std::size_t n = std::min(max, exchange.chunk.size() - exchange.chunk_sent);
  std::memcpy(buffer, exchange.chunk.data() + exchange.chunk_sent, n);
  exchange.chunk_sent += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

MHD_Result settle(ExchangeRef* holder) {
  const ExchangeRef& ref = *holder;
  Exchange& exchange = *ref;
  Server& server = *exchange.server;
  while (exchange.answer.pending != 0) {
    if (server.phase == StopPhase::stopped) return MHD_NO;
    before_poll(exchange);
    long wait_ms = 0;
    MirelonHttpResponse decided{};
    int got = server.callbacks.settle(server.callbacks.context, exchange.answer.owner, wake, &exchange, &decided,
                                      &wait_ms);
    if (got == MIRELON_HTTP_READY) {
      exchange.answer = decided;
      // A stream carries a call still running: not written to a client
      // gone, and released as such, which cancels the call.
      if (exchange.answer.stream != 0 && client_gone(exchange)) return MHD_NO;
      break;
    }
    // Nothing can be written to a client whose connection was reset: the
    // answer is released as not delivered, which cancels its call.
    if (client_gone(exchange)) return MHD_NO;
    // The library notes what a connection waits for only when a call
    // returns with it not suspended: parked at once, it would read on after
    // the resume as if the request were still arriving, and close a client
    // that has shut its sending side unanswered. Returned once without an
    // answer, it notes that it waits for one and calls again at once.
    if (!exchange.looked_again) {
      exchange.looked_again = true;
      return MHD_YES;
    }
    if (park(ref, wait_ms)) return MHD_YES;
  }
  return queue_answer(holder);
}

}  // namespace mirelon_pay::http_plugin
