#pragma once

// The boundary between the program and its HTTP-server plugin
// (mirelon-pay-mcp-http.so, cpp-httplib inside). The plugin is loaded only
// by `mcp serve --http`, so the HTTP library costs nothing at the start of
// every other command. Only C types cross: the program and the plugin may
// carry different copies of the C++ runtime, and no exception may pass
// either way. The plugin knows nothing of MCP: it reads requests, asks the
// program for each answer and writes it.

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
  /// Not NULL: the body is an event stream, written chunk by chunk as
  /// `MirelonHttpNext` gives them, instead of `body`.
  void* stream;
  void* owner;
};

/// Called before the body is read (body NULL) and, when that answered 0,
/// again with the body. Must not throw.
typedef void (*MirelonHttpHandler)(void* context, const struct MirelonHttpRequest* request,
                                   struct MirelonHttpResponse* response);
/// The next chunk of a stream: blocks until there is one, then points
/// `data`/`size` at it (valid until the next call) and returns 1; returns 0
/// when the stream ends.
typedef int (*MirelonHttpNext)(void* context, void* stream, const char** data, size_t* size);
/// The plugin is done with an answer. `client_gone`: a stream ended because
/// the peer stopped reading (or went away) before its end.
typedef void (*MirelonHttpRelease)(void* context, void* owner, void* stream, int client_gone);

struct MirelonHttpCallbacks {
  MirelonHttpHandler handle;
  MirelonHttpNext next;
  MirelonHttpRelease release;
  void* context;
};

struct MirelonHttpLimits {
  size_t max_body_bytes;
  /// Threads that serve connections; each open stream holds one.
  size_t workers;
};

struct MirelonHttpServer;

/// Binds `host` (a name, an IPv4 address or an IPv6 address without
/// brackets) at `port` without sharing the port with another listener, and
/// serves on a thread of its own. On failure returns NULL with a reason in
/// `error` (NUL-terminated, cut to `error_size`).
typedef struct MirelonHttpServer* (*MirelonHttpStart)(const char* host, int port,
                                                      const struct MirelonHttpLimits* limits,
                                                      const struct MirelonHttpCallbacks* callbacks, int* bound_port,
                                                      char* error, size_t error_size);
/// Serves until `MirelonHttpStop`; returns then.
typedef void (*MirelonHttpWait)(struct MirelonHttpServer* server);
typedef void (*MirelonHttpStop)(struct MirelonHttpServer* server);

#define MIRELON_HTTP_START_SYMBOL "mirelon_http_start"
#define MIRELON_HTTP_WAIT_SYMBOL "mirelon_http_wait"
#define MIRELON_HTTP_STOP_SYMBOL "mirelon_http_stop"

}  // extern "C"
