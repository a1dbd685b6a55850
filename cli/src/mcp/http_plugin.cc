// The MCP HTTP-server plugin: GNU libmicrohttpd reads the requests and
// writes the answers the program gives through the callbacks it passes in.
//
// Event-driven: a pool of epoll threads, one per core, serves every
// connection, and a connection costs memory, never a thread. An answer or a
// stream piece that is not due yet parks its connection (suspended) until
// the program wakes it or its time comes. One watcher thread keeps those
// times, sees the clients that hang up while parked (the library does not
// watch a suspended connection) and cuts the requests that take too long to
// arrive, in one epoll loop. One accepter thread takes the connections and
// hands them to the library, which never watches the listener itself: its
// own way to stop accepting (MHD_quiesce_daemon) takes the listener out of
// every event thread's epoll set while those threads may be doing the same,
// and aborts the process when it loses that race.
#include "cli/src/mcp/http_plugin.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "cli/src/listener.h"
#include "cli/src/mcp/http_plugin_state.h"
#include "cli/src/plugin_boundary.h"

using namespace mirelon_pay::http_plugin;

struct MirelonHttpServer {
  Server server;
};

// Run on the accepter before it takes connections, so that a test can leave
// clients waiting in the accept queue.
MIRELON_HTTP_TEST_HOOK(accepting)
// Run on the accepter each time its poll returns, so that a test can count
// its rounds.
MIRELON_HTTP_TEST_HOOK(accepter_woke)

namespace {

// The accepter's loop, until the quiesce: takes what the accept queue holds
// and hands it to the library. A socket counts from its accept until the
// library's notice that it closes it (`Server::sockets`), and none is taken
// past `accept_cap`: at the cap, and out of descriptors, new connections
// wait in the queue, looked at again every few milliseconds (room comes as
// connections close, or as the watch closes idle ones for a newcomer).
void run_accepter(Server& server) {
  constexpr int kBatch = 64;
  constexpr int kRetryMs = 10;
  bool back_off = false;  // out of descriptors, or an error on the listener
  while (server.phase.load() == StopPhase::serving) {
    // Only this thread adds to the count: the room seen here is there.
    const std::size_t open = server.sockets.load();
    const bool wait = back_off || open >= server.accept_cap;
    // While waiting the listener is left out of the poll: its error or
    // hang-up would be reported even with no event asked for, at once,
    // and the wait would be a spin.
    pollfd watched[2] = {{server.accept_event, POLLIN, 0}, {server.listener, POLLIN, 0}};
    (void)::poll(watched, wait ? 1 : 2, wait ? kRetryMs : -1);
    MIRELON_HTTP_RUN_TEST_HOOK(accepter_woke);
    if (watched[0].revents != 0 || server.phase.load() != StopPhase::serving) return;
    back_off = false;
    if (wait) continue;
    if ((watched[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // A pending error is cleared by reading it; one that lasts (a
      // listener no longer listening) is looked at again after a wait.
      int error = 0;
      socklen_t size = sizeof error;
      (void)::getsockopt(server.listener, SOL_SOCKET, SO_ERROR, &error, &size);
      back_off = true;
      continue;
    }
    if ((watched[1].revents & POLLIN) == 0) continue;
    MIRELON_HTTP_RUN_TEST_HOOK(accepting);
    const std::size_t room = std::min<std::size_t>(kBatch, server.accept_cap - open);
    for (std::size_t i = 0; i < room && server.phase.load() == StopPhase::serving; ++i) {
      sockaddr_storage address{};
      socklen_t size = sizeof address;
      const int fd = ::accept4(server.listener, reinterpret_cast<sockaddr*>(&address), &size,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        back_off = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        if (errno == EAGAIN || errno == EWOULDBLOCK || back_off) break;
        continue;  // a client that left before its accept
      }
      ++server.sockets;
      // Refused, the socket is closed at once, and no notice comes.
      if (MHD_add_connection(server.daemon, fd, reinterpret_cast<sockaddr*>(&address), size) != MHD_YES) {
        --server.sockets;
      }
    }
  }
}

void close_listening(Server& server) {
  if (server.accept_event >= 0) ::close(server.accept_event);
  if (server.listener >= 0) ::close(server.listener);
  server.accept_event = server.listener = -1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) MirelonHttpServer* mirelon_http_start(const char* host, int port,
                                                                             const MirelonHttpLimits* limits,
                                                                             const MirelonHttpCallbacks* callbacks,
                                                                             int* bound_port, char* error,
                                                                             size_t error_size) {
  return mirelon_pay::plugin::guarded(error, error_size, [&]() -> MirelonHttpServer* {
    auto owner = std::make_unique<MirelonHttpServer>();
    Server& server = owner->server;
    server.callbacks = *callbacks;
    server.max_body_bytes = limits->max_body_bytes;
    server.bodies_budget = kBodiesInMemory * limits->max_body_bytes;
    auto listener = mirelon_pay::plugin::listen_tcp(host, port);
    if (!listener) {
      mirelon_pay::plugin::set_error(error, error_size, listener.error());
      return nullptr;
    }
    server.listener = *listener;
    // Connections inherit it. A read takes what the socket holds, up to the
    // read buffer (see kConnectionMemory); each round of an event thread
    // serves every ready connection one read, and with reads of 256 KiB a
    // burst of large bodies made a small request wait seconds for its turn.
    ::setsockopt(server.listener, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    // Large blocks (bodies) are mapped and unmapped whole, so that memory
    // goes back to the system as soon as a body is freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // The event threads only read requests and write answers, the calls
    // run on threads of their own: half the cores serve them, and an event
    // thread that finds several connections ready at each wake spends fewer
    // wake-ups per call (about 7% less CPU per call, no fewer calls a
    // second than with one per core).
    const unsigned threads = std::max(2U, std::thread::hardware_concurrency() / 2);
    // The library closes a socket just after its close notice, on the event
    // thread that gives it: one socket per event thread may still be open
    // past the count, and the reserve of descriptors is kept clear of them.
    const long files = mirelon_pay::plugin::raise_open_file_limit();
    const long sockets = std::clamp(files - kSpareFiles - static_cast<long>(threads), 2 * kRoomSlack,
                                    kMaxConnections + kRoomSlack);
    server.connection_cap = static_cast<std::size_t>(sockets - kRoomSlack);
    server.accept_cap = static_cast<std::size_t>(sockets);
    server.watch_fd = ::epoll_create1(EPOLL_CLOEXEC);
    server.watch_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    server.accept_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event told{};
    told.events = EPOLLIN;
    told.data.u64 = 0;
    if (server.watch_fd < 0 || server.watch_event < 0 || server.accept_event < 0 ||
        ::epoll_ctl(server.watch_fd, EPOLL_CTL_ADD, server.watch_event, &told) != 0) {
      close_watch(server);
      close_listening(server);
      mirelon_pay::plugin::set_error(error, error_size, "cannot start the HTTP server");
      return nullptr;
    }
    // The accepter keeps to the cap; the library's own, per event thread,
    // is as large, so that it never closes a connection handed to it
    // because the event thread it picked is full.
    //
    // MHD_USE_TURBO: a new connection is read at once (its request is
    // usually there) instead of first being registered for readiness, and a
    // connection ends with close() alone. The shutdown of the sending side
    // it skips comes just before that close, which sends the same FIN (or
    // the same reset, when unread bytes are left), and that shutdown woke
    // the watch for every connection that ended, with nothing to see.
    server.daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC |
            MHD_USE_TURBO,
        0,
        nullptr, nullptr, answer_request, &server, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(sockets) * threads, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_MEMORY_INCREMENT,
        kReadIncrement, MHD_OPTION_URI_LOG_CALLBACK,
        start_exchange, &server, MHD_OPTION_NOTIFY_COMPLETED, end_exchange, &server, MHD_OPTION_NOTIFY_CONNECTION,
        on_connection, &server, MHD_OPTION_END);
    if (server.daemon == nullptr) {
      close_watch(server);
      close_listening(server);
      mirelon_pay::plugin::set_error(error, error_size, "cannot start the HTTP server");
      return nullptr;
    }
    server.watcher = std::thread([&server] {
      ::pthread_setname_np(::pthread_self(), "http-watch");
      run_watcher(server);
    });
    server.accepter = std::thread([&server] {
      ::pthread_setname_np(::pthread_self(), "http-accept");
      run_accepter(server);
    });
    *bound_port = mirelon_pay::plugin::bound_port(server.listener);
    return owner.release();
  });
}

__attribute__((visibility("default"))) void mirelon_http_wait(MirelonHttpServer* owner) {
  Server& server = owner->server;
  {
    std::unique_lock lock(server.mutex);
    server.changed.wait(lock, [&] { return server.finished; });
    if (server.left_running) return;  // its threads still use it
  }
  delete owner;
}

__attribute__((visibility("default"))) void mirelon_http_quiesce(MirelonHttpServer* owner) {
  if (owner == nullptr) return;
  Server& server = owner->server;
  std::lock_guard lock(server.mutex);
  if (server.phase != StopPhase::serving) return;
  server.quiesced_at = Clock::now();
  server.phase = StopPhase::quiesce;
  // Connections still in the accept queue are reset and new ones refused:
  // their clients learn at once that nothing was taken. The socket is shut
  // down, not closed: it stays open (not listening) until the accepter has
  // ended, as a closed number could by then name another file.
  ::shutdown(server.listener, SHUT_RDWR);
  ::eventfd_write(server.accept_event, 1);
}

__attribute__((visibility("default"))) void mirelon_http_cut_short(MirelonHttpServer* owner, long drain_ms) {
  if (owner == nullptr) return;
  Server& server = owner->server;
  {
    std::lock_guard lock(server.mutex);
    if (server.cut_short_by) return;
    server.cut_short_by = Clock::now() + std::chrono::milliseconds(std::max(drain_ms, 0L));
    server.changed.notify_all();
  }
  // A request still arriving would hold the drain to its end, or to its
  // time limit: it is closed, as the stop takes no new request.
  close_connections(server, true);
}

__attribute__((visibility("default"))) void mirelon_http_stop(MirelonHttpServer* owner, long drain_ms) {
  if (owner == nullptr) return;
  Server& server = owner->server;
  const Clock::time_point asked = Clock::now() + std::chrono::milliseconds(std::max(drain_ms, 0L));
  // Under `server.mutex`: the drain's end, sooner once cut short.
  auto deadline = [&] { return server.cut_short_by ? std::min(asked, *server.cut_short_by) : asked; };
  auto none_live = [&] { return server.live == 0; };
  mirelon_http_quiesce(owner);
  if (server.accepter.joinable()) server.accepter.join();
  server.phase = StopPhase::drain;
  // Parked answers poll again (streams the program ended are written to
  // their end); the open ones are served until done or the drain's end,
  // and the idle ones kept for the grace, for requests on their way.
  resume_all(server);
  // With no connection open no request can be on its way: no grace then.
  const bool any_open = [&] {
    std::lock_guard lock(server.peers_mutex);
    return !server.peers.empty();
  }();
  {
    std::unique_lock lock(server.mutex);
    auto grace_end = [&] { return std::min(server.quiesced_at + kStopGrace, deadline()); };
    while (any_open && Clock::now() < grace_end()) server.changed.wait_until(lock, grace_end());
    while (!none_live() && Clock::now() < deadline()) server.changed.wait_until(lock, deadline());
  }
  // What is left ends now: connections close, parked exchanges wake to end,
  // and the library may stop only once none is suspended.
  server.phase = StopPhase::stopped;
  close_connections(server, false);
  resume_all(server);
  {
    std::unique_lock lock(server.mutex);
    server.changed.wait_for(lock, std::chrono::seconds(1), none_live);
  }
  server.watch_quit = true;
  ::eventfd_write(server.watch_event, 1);
  server.watcher.join();
  // Stopping the library with a connection suspended would abort the
  // process: resume whatever parked meanwhile, and should one stay parked
  // all the same, leave the library running to the process's end.
  for (int i = 0; i < 100 && server.suspended > 0; ++i) {
    resume_all(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool can_stop = server.suspended == 0;
  if (can_stop) {
    MHD_stop_daemon(server.daemon);
    close_watch(server);
  }
  close_listening(server);
  std::lock_guard lock(server.mutex);
  server.finished = true;
  server.left_running = !can_stop;
  server.changed.notify_all();
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&mirelon_http_start), MirelonHttpStart>);
static_assert(std::is_same_v<decltype(&mirelon_http_wait), MirelonHttpWait>);
static_assert(std::is_same_v<decltype(&mirelon_http_stop), MirelonHttpStop>);
static_assert(std::is_same_v<decltype(&mirelon_http_quiesce), MirelonHttpQuiesce>);
static_assert(std::is_same_v<decltype(&mirelon_http_cut_short), MirelonHttpCutShort>);
