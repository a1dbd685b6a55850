#pragma once

// The boundary between the program and its callback-server plugin
// (mirelon-pay-callback.so, GNU libmicrohttpd inside). The plugin is loaded
// only when a browser sign-in runs, so the HTTP server library and its
// dependencies cost nothing at the start of every other command. Only C
// types cross: the program and the plugin may carry different copies of the
// C++ runtime, and no exception may pass either way.

#include <stddef.h>

extern "C" {

/// The answer to one GET /callback, filled by the program's handler. `body`
/// points into storage that outlives the call (a fixed page or `scratch`).
struct MirelonCallbackResponse {
  int status;
  const char* content_type;
  const char* body;
  size_t body_size;
  char scratch[256];
};

/// Called on a server thread for every GET (or HEAD) /callback with the raw
/// query string (the text after "?", still encoded; the program decodes it).
/// Must not throw.
typedef void (*MirelonCallbackHandler)(void* context, const char* query, size_t query_size,
                                       struct MirelonCallbackResponse* response);
/// Called when the IPv4 listener stops serving without being asked to.
typedef void (*MirelonCallbackClosed)(void* context);

struct MirelonCallbackServer;

/// Listens on 127.0.0.1 at a port the kernel picks, and on [::1] at the same
/// port when it can; returns once both serve. On failure returns NULL with a
/// reason in `error` (NUL-terminated, cut to `error_size`).
typedef struct MirelonCallbackServer* (*MirelonCallbackStart)(MirelonCallbackHandler handler,
                                                              MirelonCallbackClosed closed, void* context, int* port,
                                                              int* serves_ipv6, char* error, size_t error_size);
/// Stops serving, waits for the server threads and frees the server.
typedef void (*MirelonCallbackStop)(struct MirelonCallbackServer* server);

#define MIRELON_CALLBACK_START_SYMBOL "mirelon_callback_start"
#define MIRELON_CALLBACK_STOP_SYMBOL "mirelon_callback_stop"

}  // extern "C"
