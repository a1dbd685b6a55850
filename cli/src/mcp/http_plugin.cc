// The MCP HTTP-server plugin: GNU libmicrohttpd reads the requests and
// writes the answers the program gives through the callbacks it passes in.
//
// Event-driven: a pool of epoll threads, one per core, serves every
// connection, and a connection costs memory, never a thread. An answer or a
// stream piece that is not due yet parks its connection (suspended) until
// the program wakes it or its time comes. One watcher thread keeps those
// times, sees the clients that hang up while parked (the library does not
// watch a suspended connection) and cuts the requests that take too long to
// arrive, in one epoll loop.
#include "cli/src/mcp/http_plugin.h"

#include <linux/tcp.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/src/http_head.h"
#include "cli/src/listener.h"
#include "cli/src/memory_trim.h"
#include "cli/src/plugin_boundary.h"

#ifdef MIRELON_HTTP_TEST_HOOKS
// Set by a test to run on the event thread between a parked exchange's
// timer entry and its suspension, where a timer may come first.
extern "C" {
__attribute__((visibility("default"))) void (*mirelon_http_test_parking)() = nullptr;
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A connection kept alive with nothing moving this long is closed (a
// suspended one, waiting for its answer, does not count as idle). A new
// connection must send its first byte within kRequestTimeLimit.
constexpr unsigned kIdleSeconds = 30;
// A request must have arrived whole this long after its first byte.
constexpr auto kRequestTimeLimit = std::chrono::seconds(10);
// How often the watcher looks for requests past that limit.
constexpr auto kDeadlineCheck = std::chrono::milliseconds(500);
// A client that shut only its sending side (as `socat` and `nc -N` do after
// a request) still reads: a plain answer ready within this time after it
// did is written. Past it, or once the answer is an event stream (a call
// still running), the client counts as gone and its call is cancelled.
constexpr auto kHalfCloseGrace = std::chrono::milliseconds(500);
// After the stop begins, open connections are kept this long, so that a
// request already on its way gets a 503 rather than a silent close.
constexpr auto kStopGrace = std::chrono::milliseconds(300);
// The header block (request line and header lines, counted as sent in the
// usual form: CRLF line ends, one space after each colon) must fit in this
// many bytes; past it, 431.
constexpr std::size_t kHeaderBlockBytes = 32 * 1024;
// The library's memory per connection holds the read buffer (half of it at
// first), a record of about 35 bytes per header, and the answer's head: room
// for a full block of headers of 24 bytes and more (some 1,350), and
// for the answer, so that such a block within the cap is answered. A block
// of more, tinier headers fills the records first and gets the library's own
// 431. Larger pools would take those too, but every connection may fill its
// pool (the header block is checked once it is read): at 128 KiB the 4096
// connections hold 512 MiB at most, and only for the 10 s a request may take
// to arrive. The pool is mapped memory, touched as used, but the library
// zeroes all of it between two requests of a connection kept alive: see
// kWarmConnections.
constexpr std::size_t kConnectionMemory = 128 * 1024;
// The kernel's receive buffer of a connection, and so what one read of the
// library takes at most: about what a read buffer of a 32 KiB pool took.
constexpr int kReceiveBuffer = 16 * 1024;
// Connections kept alive after an answer at most (four for each session the
// program holds); past them an answer closes its connection. Bounds the
// zeroed pools to 64 MiB.
constexpr std::size_t kWarmConnections = 512;
// The descriptors kept free of connections (backend channel, files, logs).
constexpr long kSpareFiles = 256;
// Connections kept open at most: past it, a new one makes room by closing
// the one idle longest (no request begun: new, or kept alive between
// requests), so that connections that never send cannot lock clients out.
constexpr long kMaxConnections = 4096;
// The library's own cap is this much higher: room for the connections
// accepted while the ones closed for them are still being closed.
constexpr long kRoomSlack = 64;
// Bodies held in memory at once, in all, as a multiple of the body cap:
// past it a large body is refused 503 rather than read.
constexpr std::size_t kBodiesInMemory = 64;
// After the cap, a body is read on (not kept) up to this many bytes more so
// that its client gets the 413 (a client still sending to a closed
// connection gets a reset instead); past it the connection is closed.
constexpr std::size_t kDiscardedBytes = 64 * 1024 * 1024;
// A body past this size counts as large for giving memory back.
constexpr std::size_t kLargeBody = 1024 * 1024;
// Bodies up to this size never count against the budget of bodies in memory:
// a small request is never refused for large ones. What connections hold
// half-sent is bounded by the whole-request deadline.
constexpr std::size_t kSmallBody = 64 * 1024;

constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kStopping = MIRELON_HTTP_STOPPING_TEXT;

struct Server;
struct Exchange;

// One TCP connection, from its accept to its close, as the watcher sees it.
struct Peer {
  std::uint64_t id = 0;
  MHD_socket fd = MHD_INVALID_SOCKET;
  // The client hung up, or shut its sending side (the two look the same
  // until a write fails), and since when (`Clock`'s count, set first).
  std::atomic<bool> hung_up{false};
  std::atomic<Clock::rep> hung_up_since{0};

  std::mutex mutex;  // guards everything below
  bool closed = false;  // the library is closing `fd`: never touched again
  bool cut = false;     // shut down for a request past its time
  std::weak_ptr<Exchange> exchange;  // the current request's
  // Between requests, a request begun (its line read) and not yet arrived
  // whole, or one whole whose answer is under way.
  enum class Phase : std::uint8_t { idle, arriving, answering } phase = Phase::idle;
  // When the current request began, as far as known: its first byte as the
  // kernel tells it, else its request line. Unset between requests.
  std::optional<Clock::time_point> began;
  // Between requests: since when (the accept, or the end of the previous
  // request), and the bytes received when the watcher last looked.
  Clock::time_point idle_since = Clock::now();
  std::uint64_t bytes_seen = 0;
  bool bytes_known = true;  // `bytes_seen` counts from `idle_since` on
  bool fresh = true;  // no request has begun on it yet
};

using PeerRef = std::shared_ptr<Peer>;

// When each parked exchange is due, earliest first.
using Timers = std::multimap<Clock::time_point, std::weak_ptr<Exchange>>;

// One request and its answer, from its first line to its completion.
struct Exchange {
  Server* server = nullptr;
  MHD_Connection* connection = nullptr;
  Clock::time_point started = Clock::now();

  bool headers_read = false;
  std::vector<MirelonHttpHeader> headers;
  std::string body;
  std::size_t counted = 0;  // bytes of `body` in the server's budget
  std::size_t received = 0;  // bytes of body that arrived
  // `early`: answered from the head (`answer`); the body is read and dropped
  // first, so that a client sending it whole before reading gets the answer.
  enum class Refusal : std::uint8_t { none, early, too_large, busy } refusal = Refusal::none;
  std::size_t discarded = 0;

  // ---- reading the head ----
  std::size_t target_bytes = 0;  // the request target as received

  MirelonHttpResponse answer{};
  bool answered = false;  // `answer` came from the program
  bool looked_again = false;  // the library was asked once to call again (see `settle`)
  bool stream_ended = false;
  std::string chunk;
  std::size_t chunk_sent = 0;

  std::mutex mutex;        // guards the three below
  bool suspended = false;  // parked: only a wake (its timer's included) resumes it
  bool woken = false;      // a wake came while not parked: poll again
  bool done = false;       // completed: never resumed again

  // Its entry among the server's timers, guarded by the server's
  // `timer_mutex`: removed when the exchange ends, so that no timer wakes
  // it for an answer long sent.
  std::optional<Timers::iterator> timer_entry;

  // ---- the connection's watch and the stop (event thread only) ----
  PeerRef peer;  // null if it could not be made
  bool whole = false;     // the request arrived whole: no time limit on it now
  bool refused = false;   // begun after the stop began: answered 503
};

using ExchangeRef = std::shared_ptr<Exchange>;

struct Server {
  MirelonHttpCallbacks callbacks{};
  std::size_t max_body_bytes = 0;
  int listener = -1;
  MHD_Daemon* daemon = nullptr;

  std::atomic<std::size_t> bodies_bytes{0};
  std::size_t bodies_budget = 0;

  // Connections kept alive after an answer, until they close.
  std::mutex warm_mutex;
  std::unordered_set<const MHD_Connection*> warm;

  // Exchanges begun and not completed. The event threads share nothing
  // else on the way of a request but the timers.
  std::atomic<std::size_t> live{0};
  // Exchanges suspended and not resumed: the library must not be stopped
  // while any is.
  std::atomic<std::size_t> suspended{0};
  // No waiting any more: parked exchanges end.
  std::atomic<bool> stopping{false};
  // The stop has begun: the listener is closed, new requests get 503.
  std::atomic<bool> quiesced{false};

  std::mutex mutex;  // guards the five below; `changed` also tells `live` fell to 0
  std::condition_variable changed;
  bool stopped = false;  // the daemon is gone; `wait` returns
  bool left_running = false;  // the daemon could not be stopped: keep all it uses
  Clock::time_point quiesced_at{};
  // The stop was cut short: its drain ends by then at the latest.
  std::optional<Clock::time_point> cut_short_by;
  // The listening socket the library gave back at the quiesce.
  MHD_socket quiesced_listener = MHD_INVALID_SOCKET;

  // Every open connection, by id, for the watcher. Its epoll has each
  // connection's socket for a hang-up, and `watch_event` (id 0), which
  // tells it of an earlier timer or of the stop (`watch_quit`).
  std::mutex peers_mutex;  // guards the two below
  std::unordered_map<std::uint64_t, PeerRef> peers;
  std::uint64_t last_peer_id = 0;
  std::size_t connection_cap = 0;  // past it, the one idle longest is closed
  int watch_fd = -1;
  int watch_event = -1;
  std::atomic<bool> watch_quit{false};
  std::thread watcher;

  // Every parked exchange has an entry here until its time comes, when the
  // watcher wakes it (a wake may come earlier; the entry's then polls it
  // once more for nothing).
  std::mutex timer_mutex;  // guards the two below
  Timers timers;
  // When the watcher wakes next for the timers at the latest: an earlier
  // entry tells it through `watch_event`.
  Clock::time_point timers_checked_by = Clock::time_point::max();
};

// ---- parking ----

bool client_gone(const Exchange& exchange) { return exchange.peer && exchange.peer->hung_up; }

// How long a pending plain answer may still wait for a client that has hung
// up (or only stopped sending); not positive once it may not.
Clock::duration half_close_left(const Exchange& exchange, Clock::time_point now) {
  const Clock::time_point since{Clock::duration(exchange.peer->hung_up_since.load())};
  return since + kHalfCloseGrace - now;
}

void resume_locked(Exchange& exchange) {
  if (exchange.suspended && !exchange.done) {
    exchange.suspended = false;
    MHD_resume_connection(exchange.connection);
    --exchange.server->suspended;
  }
}

extern "C" void wake(void* raw) {
  auto& exchange = *static_cast<Exchange*>(raw);
  std::lock_guard lock(exchange.mutex);
  if (exchange.suspended) {
    resume_locked(exchange);
  } else {
    exchange.woken = true;
  }
}

void before_poll(Exchange& exchange) {
  std::lock_guard lock(exchange.mutex);
  exchange.woken = false;
}

// Suspends the connection until a wake or `wait_ms` from now. False when a
// wake came since the poll (poll again) or the server stops waiting.
bool park(const ExchangeRef& ref, long wait_ms) {
  Exchange& exchange = *ref;
  Server& server = *exchange.server;
  const Clock::time_point at = Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0L));
  if (server.stopping) return false;
  bool earlier = false;
  {
    std::lock_guard lock(server.timer_mutex);
    if (exchange.timer_entry) server.timers.erase(*exchange.timer_entry);
    exchange.timer_entry = server.timers.emplace(at, ref);
    earlier = at < server.timers_checked_by;
    if (earlier) server.timers_checked_by = at;
  }
  if (earlier) ::eventfd_write(server.watch_event, 1);
  // A timer due from here on wakes like the program's wake: if it comes
  // before the suspension below, `woken` makes this poll again.
#ifdef MIRELON_HTTP_TEST_HOOKS
  if (mirelon_http_test_parking != nullptr) mirelon_http_test_parking();
#endif
  std::lock_guard lock(exchange.mutex);
  // Checked again under the exchange's lock: a stop sets `stopping`, then
  // wakes the parked exchanges under this lock, as the watcher does for a
  // client that hung up.
  if (exchange.woken || server.stopping) {
    exchange.woken = false;
    return false;
  }
  exchange.suspended = true;
  ++server.suspended;
  MHD_suspend_connection(exchange.connection);
  return true;
}

// Wakes the exchanges whose time has come; returns when the next one is
// due, for the watcher's wait.
Clock::time_point wake_due(Server& server, Clock::time_point now) {
  std::vector<ExchangeRef> due;
  Clock::time_point next = Clock::time_point::max();
  {
    std::lock_guard lock(server.timer_mutex);
    while (!server.timers.empty() && server.timers.begin()->first <= now) {
      if (auto ref = server.timers.begin()->second.lock()) {
        ref->timer_entry.reset();
        due.push_back(std::move(ref));
      }
      server.timers.erase(server.timers.begin());
    }
    if (!server.timers.empty()) next = server.timers.begin()->first;
    server.timers_checked_by = next;
  }
  for (const ExchangeRef& exchange : due) wake(exchange.get());
  return next;
}

// Wakes every parked exchange (the stop), whatever its time.
void resume_all(Server& server) {
  std::vector<ExchangeRef> parked;
  {
    std::lock_guard lock(server.timer_mutex);
    for (const auto& [at, weak] : server.timers) {
      if (auto ref = weak.lock()) parked.push_back(std::move(ref));
    }
  }
  for (const ExchangeRef& exchange : parked) wake(exchange.get());
}

// ---- the watcher: departed clients, overdue requests ----

// The client of `id` hung up, or shut its sending side: a parked stream of
// its ends now (the library would see it only at its next write, a
// keep-alive 15 s away), as one whose client went away, so its call is
// cancelled and its session freed; a plain answer still pending gets
// kHalfCloseGrace.
void hung_up(Server& server, std::uint64_t id) {
  PeerRef peer;
  {
    std::lock_guard lock(server.peers_mutex);
    auto it = server.peers.find(id);
    if (it == server.peers.end()) return;
    peer = it->second;
  }
  // Set before the exchange is woken: it polls again and sees it.
  peer->hung_up_since = Clock::now().time_since_epoch().count();
  peer->hung_up = true;
  std::shared_ptr<Exchange> exchange;
  {
    std::lock_guard lock(peer->mutex);
    exchange = peer->exchange.lock();
  }
  if (exchange) wake(exchange.get());
}

// When the next request on an idle connection began, if it has: the
// library gives no hook before a request line is whole, so the kernel's
// count of bytes received tells it. The first look after a request ends
// goes by the time of the last byte received instead (a count then is
// not known without a call per request).
std::optional<Clock::time_point> next_request_began(Peer& peer, Clock::time_point now) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(peer.fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  const Clock::time_point last_byte = now - std::chrono::milliseconds(info.tcpi_last_data_recv);
  // The kernel's clock ticks in a few milliseconds: a byte of the previous
  // request must not pass for the next one.
  const bool began = peer.bytes_known ? info.tcpi_bytes_received != peer.bytes_seen
                                      : last_byte > peer.idle_since + std::chrono::milliseconds(20);
  peer.bytes_seen = info.tcpi_bytes_received;
  peer.bytes_known = true;
  if (!began) return std::nullopt;
  return last_byte;
}

// Shuts down the connections whose request has not arrived whole within
// the limit, and those whose client has gone with nothing left to answer;
// the library then sees them closed and ends them.
void cut_overdue(Server& server, Clock::time_point now) {
  std::vector<PeerRef> open;
  {
    std::lock_guard lock(server.peers_mutex);
    open.reserve(server.peers.size());
    for (const auto& [id, peer] : server.peers) open.push_back(peer);
  }
  for (const PeerRef& peer : open) {
    std::lock_guard lock(peer->mutex);
    if (peer->closed || peer->cut || peer->fd == MHD_INVALID_SOCKET || peer->phase == Peer::Phase::answering) {
      continue;
    }
    if (peer->phase == Peer::Phase::idle && peer->hung_up &&
        now - Clock::time_point(Clock::duration(peer->hung_up_since.load())) > kDeadlineCheck / 5) {
      // Its client has sent all it will, and no request of it is left to
      // answer: the library, which may have read that end with the last
      // request, would keep the connection until the idle time-out.
      ::shutdown(peer->fd, SHUT_RDWR);
      peer->cut = true;
      continue;
    }
    if (peer->phase == Peer::Phase::idle && !peer->began) {
      // Between requests: one beginning now has its clock started here. A
      // new connection whose first byte has not come in time is closed.
      peer->began = next_request_began(*peer, now);
      if (!peer->began && peer->fresh && now - peer->idle_since > kRequestTimeLimit) {
        ::shutdown(peer->fd, SHUT_RDWR);
        peer->cut = true;
      }
      continue;
    }
    if (peer->began && now - *peer->began > kRequestTimeLimit) {
      ::shutdown(peer->fd, SHUT_RDWR);
      peer->cut = true;
    }
  }
}

// The connection table is full: the connection idle longest (no request
// begun) is closed to make room for `newcomer`. None is when every one has
// a request under way.
void make_room(Server& server, std::uint64_t newcomer) {
  std::vector<PeerRef> open;
  {
    std::lock_guard lock(server.peers_mutex);
    open.reserve(server.peers.size());
    for (const auto& [id, peer] : server.peers) {
      if (id != newcomer) open.push_back(peer);
    }
  }
  const Clock::time_point now = Clock::now();
  auto idle = [](const Peer& peer) {
    return !peer.closed && !peer.cut && peer.fd != MHD_INVALID_SOCKET && peer.phase == Peer::Phase::idle &&
           !peer.began;
  };
  // A connection whose next request has just begun (bytes the library has
  // not parsed yet) is not idle: the next in line then goes.
  for (int tries = 0; tries < 4; ++tries) {
    PeerRef oldest;
    Clock::time_point oldest_since = Clock::time_point::max();
    for (const PeerRef& peer : open) {
      std::lock_guard lock(peer->mutex);
      if (idle(*peer) && peer->idle_since < oldest_since) {
        oldest = peer;
        oldest_since = peer->idle_since;
      }
    }
    if (!oldest) return;
    std::lock_guard lock(oldest->mutex);
    if (!idle(*oldest)) continue;
    oldest->began = next_request_began(*oldest, now);
    if (oldest->began) continue;
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->cut = true;
    return;
  }
}

// Shuts down the open connections (the library then sees them closed and
// ends them): all of them, or only those with a request arriving (the
// stop cut short).
void close_connections(Server& server, bool arriving_only) {
  std::vector<PeerRef> open;
  {
    std::lock_guard lock(server.peers_mutex);
    for (const auto& [id, peer] : server.peers) open.push_back(peer);
  }
  for (const PeerRef& peer : open) {
    std::lock_guard lock(peer->mutex);
    if (peer->closed || peer->cut || peer->fd == MHD_INVALID_SOCKET) continue;
    if (arriving_only && peer->phase == Peer::Phase::answering) continue;
    ::shutdown(peer->fd, SHUT_RDWR);
    peer->cut = true;
  }
}

// The watch loop: timers, hang-ups and overdue requests.
void run_watcher(Server& server) {
  epoll_event events[64];
  Clock::time_point next_check = Clock::now() + kDeadlineCheck;
  Clock::time_point next_timer = Clock::time_point::max();
  while (true) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(next_check, next_timer) - Clock::now());
    const int count = ::epoll_wait(server.watch_fd, events, 64,
                                   static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, kDeadlineCheck.count())));
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 != 0) {
        hung_up(server, events[i].data.u64);
        continue;
      }
      eventfd_t ignored = 0;
      (void)::eventfd_read(server.watch_event, &ignored);
      if (server.watch_quit) return;
    }
    const Clock::time_point now = Clock::now();
    next_timer = wake_due(server, now);
    if (now >= next_check) {
      cut_overdue(server, now);
      next_check = now + kDeadlineCheck;
    }
  }
}

void close_watch(Server& server) {
  if (server.watch_fd >= 0) ::close(server.watch_fd);
  if (server.watch_event >= 0) ::close(server.watch_event);
  server.watch_fd = server.watch_event = -1;
}

// A connection opens or closes.
extern "C" void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
  auto& server = *static_cast<Server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    try {
      auto holder = std::make_unique<PeerRef>(std::make_shared<Peer>());
      Peer& peer = **holder;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) peer.fd = info->connect_fd;
      bool full = false;
      {
        std::lock_guard lock(server.peers_mutex);
        peer.id = ++server.last_peer_id;
        server.peers.emplace(peer.id, *holder);
        full = server.peers.size() > server.connection_cap;
      }
      if (full) make_room(server, peer.id);
      // Edge-triggered and for the hang-up only: the watcher never wakes
      // for the data of a request.
      epoll_event event{};
      event.events = EPOLLRDHUP | EPOLLET;
      event.data.u64 = peer.id;
      if (peer.fd != MHD_INVALID_SOCKET) ::epoll_ctl(server.watch_fd, EPOLL_CTL_ADD, peer.fd, &event);
      *socket_context = holder.release();
    } catch (...) {
      *socket_context = nullptr;  // served unwatched
    }
    return;
  }
  {
    // A closed connection is no longer kept alive.
    std::lock_guard lock(server.warm_mutex);
    server.warm.erase(connection);
  }
  std::unique_ptr<PeerRef> holder(static_cast<PeerRef*>(*socket_context));
  *socket_context = nullptr;
  if (!holder) return;
  Peer& peer = **holder;
  {
    // The library closes the socket after this returns: the watcher must
    // not shut down whatever connection gets its number next.
    std::lock_guard lock(peer.mutex);
    peer.closed = true;
  }
  std::lock_guard lock(server.peers_mutex);
  server.peers.erase(peer.id);
}

// ---- answers ----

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
    if (server.stopping || client_gone(exchange)) return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  std::size_t n = std::min(max, exchange.chunk.size() - exchange.chunk_sent);
  std::memcpy(buffer, exchange.chunk.data() + exchange.chunk_sent, n);
  exchange.chunk_sent += n;
  return static_cast<ssize_t>(n);
}

// ---- requests ----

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

// Refuses a head past the cap: 431 written straight to the socket, then the
// connection is closed. Nothing has been written on it yet, and the
// library's memory may be too full there to build an answer of its own (it
// would close without a word).
MHD_Result refuse_head(MHD_Connection* connection) {
  static const std::string answer = [] {
    const std::string text =
        "Request Header Fields Too Large: the header block exceeds " + std::to_string(kHeaderBlockBytes) + " bytes";
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Type: " +
           std::string(kPlain) + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  }();
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) (void)::send(info->connect_fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return MHD_NO;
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
  if (head_bytes(exchange, method, version) > kHeaderBlockBytes) return refuse_head(connection);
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
    exchange.refusal = Exchange::Refusal::too_large;
    uncount_body(exchange);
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

// Polls a pending answer until it is decided (queued) or must wait (parked).
MHD_Result settle(ExchangeRef* holder) {
  const ExchangeRef& ref = *holder;
  Exchange& exchange = *ref;
  Server& server = *exchange.server;
  while (exchange.answer.pending != 0) {
    if (server.stopping) return MHD_NO;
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
    if (client_gone(exchange)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(half_close_left(exchange, Clock::now()));
      if (left.count() <= 0) return MHD_NO;
      wait_ms = std::min<long>(wait_ms, left.count());
    }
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

// The request is whole: its answer.
MHD_Result on_request(ExchangeRef* holder, const char* method, const char* url) {
  Exchange& exchange = **holder;
  Server& server = *exchange.server;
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
    uncount_body(exchange);
  }
  return settle(holder);
}

// The request arrived whole: its time limit no longer applies (its answer
// may take minutes).
void arrived_whole(Exchange& exchange) {
  exchange.whole = true;
  if (!exchange.peer) return;
  std::lock_guard lock(exchange.peer->mutex);
  exchange.peer->phase = Peer::Phase::answering;
  exchange.peer->began.reset();
}

// A request begun after the stop began: read to its end (body dropped) so
// that its client reads the answer, then answered 503 and closed; at once
// to a client that waits for a word before it sends its body.
MHD_Result refuse_stopping(Exchange& exchange, std::size_t* upload_data_size) {
  if (!exchange.headers_read) {
    exchange.headers_read = true;
    if (!expects_continue(exchange.connection)) return MHD_YES;
  }
  if (*upload_data_size > 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  return queue_text(exchange.connection, MHD_HTTP_SERVICE_UNAVAILABLE, kStopping, true);
}

extern "C" MHD_Result answer_request(void*, MHD_Connection* connection, const char* url, const char* method,
                                     const char* version, const char* upload_data, size_t* upload_data_size,
                                     void** con_cls) {
  auto* holder = static_cast<ExchangeRef*>(*con_cls);
  if (holder == nullptr) return MHD_NO;  // the request's start was not seen
  Exchange& exchange = **holder;
  exchange.connection = connection;
  try {
    if (exchange.refused) return refuse_stopping(exchange, upload_data_size);
    if (!exchange.headers_read) {
      exchange.headers_read = true;
      return on_headers(holder, method, url, version);
    }
    if (*upload_data_size > 0) {
      std::size_t size = *upload_data_size;
      *upload_data_size = 0;
      return on_body(exchange, upload_data, size);
    }
    if (!exchange.whole) arrived_whole(exchange);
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
  ref->refused = server.quiesced.load(std::memory_order_relaxed);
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
    // A client that shut its sending side sends no next request, and the
    // library, which saw its end with the request's bytes, would not look
    // again until the idle time-out: the connection closes once the answer
    // is out (a request pipelined before that end is lost with it).
    if (exchange.peer->hung_up && !exchange.peer->closed && !exchange.peer->cut &&
        exchange.peer->fd != MHD_INVALID_SOCKET) {
      ::shutdown(exchange.peer->fd, SHUT_RDWR);
      exchange.peer->cut = true;
    }
  }
  const bool large = exchange.received > kLargeBody;
  uncount_body(exchange);
  if (exchange.answer.owner != nullptr) {
    bool finished = toe == MHD_REQUEST_TERMINATED_COMPLETED_OK && exchange.answer.pending == 0 &&
                    (exchange.answer.stream == 0 || exchange.stream_ended);
    server.callbacks.release(server.callbacks.context, exchange.answer.owner, finished ? 0 : 1);
  }
  if (--server.live == 0) {
    std::lock_guard lock(server.mutex);
    server.changed.notify_all();
  }
  // Large blocks go back to the system when freed (see the start), but
  // what was allocated while handling them may stay in the heaps: once a
  // burst of large bodies is over, give that back too. Only then: a trim
  // walks every heap, and hundreds of them at once would stall the server.
  if (large && server.bodies_bytes == 0) mirelon_pay::give_back_freed_memory();
}

}  // namespace

struct MirelonHttpServer {
  Server server;
};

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
    // read buffer, which is large (see kConnectionMemory); each round of an
    // event thread serves every ready connection one read, and with reads
    // of 256 KiB a burst of large bodies made a small request wait seconds
    // for its turn.
    ::setsockopt(server.listener, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    // Large blocks (bodies) are mapped and unmapped whole, so that memory
    // goes back to the system as soon as a body is freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const long files = mirelon_pay::plugin::raise_open_file_limit();
    const long connections = std::clamp(files - kSpareFiles, 2 * kRoomSlack, kMaxConnections + kRoomSlack);
    server.connection_cap = static_cast<std::size_t>(connections - kRoomSlack);
    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    server.watch_fd = ::epoll_create1(EPOLL_CLOEXEC);
    server.watch_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event told{};
    told.events = EPOLLIN;
    told.data.u64 = 0;
    if (server.watch_fd < 0 || server.watch_event < 0 ||
        ::epoll_ctl(server.watch_fd, EPOLL_CTL_ADD, server.watch_event, &told) != 0) {
      close_watch(server);
      ::close(server.listener);
      mirelon_pay::plugin::set_error(error, error_size, "cannot start the HTTP server");
      return nullptr;
    }
    server.daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, answer_request, &server,
        MHD_OPTION_LISTEN_SOCKET, server.listener, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(connections), MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK, start_exchange, &server,
        MHD_OPTION_NOTIFY_COMPLETED, end_exchange, &server, MHD_OPTION_NOTIFY_CONNECTION, on_connection, &server,
        MHD_OPTION_END);
    if (server.daemon == nullptr) {
      close_watch(server);
      ::close(server.listener);
      mirelon_pay::plugin::set_error(error, error_size, "cannot start the HTTP server");
      return nullptr;
    }
    server.watcher = std::thread([&server] { run_watcher(server); });
    *bound_port = mirelon_pay::plugin::bound_port(server.listener);
    return owner.release();
  });
}

__attribute__((visibility("default"))) void mirelon_http_wait(MirelonHttpServer* owner) {
  Server& server = owner->server;
  {
    std::unique_lock lock(server.mutex);
    server.changed.wait(lock, [&] { return server.stopped; });
    if (server.left_running) return;  // its threads still use it
  }
  delete owner;
}

__attribute__((visibility("default"))) void mirelon_http_quiesce(MirelonHttpServer* owner) {
  if (owner == nullptr) return;
  Server& server = owner->server;
  std::lock_guard lock(server.mutex);
  if (server.quiesced) return;
  server.quiesced_at = Clock::now();
  server.quiesced = true;
  // Connections still in the accept queue are reset: their clients learn at
  // once that nothing was taken. The socket stays open (not listening) until
  // the library has stopped: an event thread may still be about to accept
  // on it, and a closed number could by then name another file.
  server.quiesced_listener = MHD_quiesce_daemon(server.daemon);
  if (server.quiesced_listener != MHD_INVALID_SOCKET) ::shutdown(server.quiesced_listener, SHUT_RDWR);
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
  server.stopping = true;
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
    if (server.quiesced_listener != MHD_INVALID_SOCKET) ::close(server.quiesced_listener);
  }
  std::lock_guard lock(server.mutex);
  server.stopped = true;
  server.left_running = !can_stop;
  server.changed.notify_all();
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&mirelon_http_start), MirelonHttpStart>);
static_assert(std::is_same_v<decltype(&mirelon_http_wait), MirelonHttpWait>);
static_assert(std::is_same_v<decltype(&mirelon_http_stop), MirelonHttpStop>);
static_assert(std::is_same_v<decltype(&mirelon_http_quiesce), MirelonHttpQuiesce>);
static_assert(std::is_same_v<decltype(&mirelon_http_cut_short), MirelonHttpCutShort>);
