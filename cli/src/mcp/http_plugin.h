#pragma once

// The boundary between the program and its HTTP-server plugin
// (mirelon-pay-mcp-http.so, GNU libmicrohttpd inside). The plugin is loaded
// only by `mcp serve --http`, so the HTTP library costs nothing at the start
// of every other command. Only C types cross: the program and the plugin may
// carry different copies of the C++ runtime, and no exception may pass
// either way. The plugin knows nothing of MCP: it reads requests, asks the
// program for each answer and writes it.
//
// No callback blocks on anything but the backend: an answer or a stream
// piece that is not due yet is polled again when the program calls the
// plugin's wake function, or after the time it names, whichever comes first;
// meanwhile the connection holds no thread.

#include <stddef.h>

extern "C" {

struct MirelonHttpHeader {
  const char* name;
  size_t name_size;
  const char* value;
  size_t value_size;
};

/// One request. `body` is absent (NULL, 0) when asked before the body is
/// read. Everything points into the plugin's storage for the call only.
struct MirelonHttpRequest {
  const char* method;
  const char* path;
  const struct MirelonHttpHeader* headers;
  size_t header_count;
  const char* body;
  size_t body_size;
};

/// One answer, filled by the program; its texts stay valid until the
/// plugin hands `owner` back through `MirelonHttpRelease`.
struct MirelonHttpResponse {
  /// 0 from the pre-routing callback: go on and read the body.
  int status;
  const char* content_type;
  const char* body;
  size_t body_size;
  const struct MirelonHttpHeader* headers;
  size_t header_count;
  /// Not 0: the answer is not decided yet; the other fields are unset and
  /// `MirelonHttpSettle` gives it.
  int pending;
  /// Not 0: the body is an event stream, written chunk by chunk as
  /// `MirelonHttpNext` gives them, instead of `body`.
  int stream;
  void* owner;
};

/// What a poll found.
enum MirelonHttpPoll {
  MIRELON_HTTP_END = 0,
  MIRELON_HTTP_READY = 1,
  /// Nothing due yet: `wake(exchange)` comes (once, from any thread) when
  /// something is, and the plugin polls again after `*wait_ms` anyway.
  MIRELON_HTTP_WAIT = 2,
};

/// Wakes the plugin's exchange that a poll left waiting.
typedef void (*MirelonHttpWake)(void* exchange);

/// Called before the body is read (body NULL) and, when that answered 0,
/// again with the body. Must not throw.
typedef void (*MirelonHttpHandler)(void* context, const struct MirelonHttpRequest* request,
                                   struct MirelonHttpResponse* response);
/// Polls a pending answer: MIRELON_HTTP_READY with `response` filled (same
/// owner, `pending` 0) or MIRELON_HTTP_WAIT.
typedef int (*MirelonHttpSettle)(void* context, void* owner, MirelonHttpWake wake, void* exchange,
                                 struct MirelonHttpResponse* response, long* wait_ms);
/// The next chunk of a stream: MIRELON_HTTP_READY with `data`/`size`
/// pointing at it (valid until the next call), MIRELON_HTTP_WAIT, or
/// MIRELON_HTTP_END when the stream ends.
typedef int (*MirelonHttpNext)(void* context, void* owner, MirelonHttpWake wake, void* exchange, const char** data,
                               size_t* size, long* wait_ms);
/// The plugin is done with an answer; no wake for it comes after this
/// returns. `client_gone`: the peer went away (or stopped reading) before
/// the answer's end.
typedef void (*MirelonHttpRelease)(void* context, void* owner, int client_gone);

struct MirelonHttpCallbacks {
  MirelonHttpHandler handle;
  MirelonHttpSettle settle;
  MirelonHttpNext next;
  MirelonHttpRelease release;
  void* context;
};

struct MirelonHttpLimits {
  /// Larger request bodies are answered 413, chunked or not.
  size_t max_body_bytes;
};

struct MirelonHttpServer;

/// Binds `host` (a name, an IPv4 address or an IPv6 address without
/// brackets) at `port` without sharing the port with another listener, and
/// serves on threads of its own. On failure returns NULL with a reason in
/// `error` (NUL-terminated, cut to `error_size`).
typedef struct MirelonHttpServer* (*MirelonHttpStart)(const char* host, int port,
                                                      const struct MirelonHttpLimits* limits,
                                                      const struct MirelonHttpCallbacks* callbacks, int* bound_port,
                                                      char* error, size_t error_size);
/// Serves until `MirelonHttpStop` has finished; returns then.
typedef void (*MirelonHttpWait)(struct MirelonHttpServer* server);
/// Begins the stop, and returns at once: the listener is closed, and every
/// request that begins from now on, on a connection already open, is read
/// and answered 503 "Service Unavailable: the server is stopping" (the
/// connection then closed); the requests begun are served as before. Once
/// is enough; later calls do nothing.
typedef void (*MirelonHttpQuiesce)(struct MirelonHttpServer* server);
/// Quiesces (if not yet), keeps serving the open connections until their
/// answers are written (event streams must end) or `drain_ms` passes, and
/// the idle ones at least 300 ms after the quiesce (for requests already on
/// their way), then closes them all and stops. The server is freed by the
/// `wait` that returns then.
typedef void (*MirelonHttpStop)(struct MirelonHttpServer* server, long drain_ms);

/// Cuts a stop short, under way or to come: requests still arriving are
/// closed, and the drain of what is begun ends at most `drain_ms` from now
/// (`MirelonHttpStop` then closes what is left and returns). Once is enough;
/// later calls do nothing.
typedef void (*MirelonHttpCutShort)(struct MirelonHttpServer* server, long drain_ms);

/// The answer's text to a request that meets a stop, from either side.
#define MIRELON_HTTP_STOPPING_TEXT "Service Unavailable: the server is stopping"

#define MIRELON_HTTP_START_SYMBOL "mirelon_http_start"
#define MIRELON_HTTP_WAIT_SYMBOL "mirelon_http_wait"
#define MIRELON_HTTP_STOP_SYMBOL "mirelon_http_stop"
#define MIRELON_HTTP_QUIESCE_SYMBOL "mirelon_http_quiesce"
#define MIRELON_HTTP_CUT_SHORT_SYMBOL "mirelon_http_cut_short"

}  // extern "C"
