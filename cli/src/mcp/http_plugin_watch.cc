// The HTTP-server plugin's watch: parked exchanges and their timers, the
// clients that hang up, requests past their time, and room in the
// connection table, in one epoll loop on one thread.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "cli/src/mcp/http_plugin_state.h"
#include "cli/src/memory_trim.h"

// Run on the event thread between a parked exchange's timer entry and its
// suspension, where a timer may come first.
MIRELON_HTTP_TEST_HOOK(parking)


namespace mirelon_pay::http_plugin {

// ---- parking ----

void cut(Peer& peer) {
  if (peer.closed || peer.cut || peer.fd == MHD_INVALID_SOCKET) return;
  ::shutdown(peer.fd, SHUT_RDWR);
  peer.cut = true;
}

bool client_gone(const Exchange& exchange) {
  if (!exchange.peer) return false;
  return exchange.peer->gone || (!exchange.awaited && exchange.peer->hung_up);
}

namespace {

void resume_locked(Exchange& exchange) {
  if (exchange.suspended && !exchange.done) {
    exchange.suspended = false;
    MHD_resume_connection(exchange.connection);
    --exchange.server->suspended;
  }
}

}  // namespace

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

bool park(const ExchangeRef& ref, long wait_ms) {
  Exchange& exchange = *ref;
  Server& server = *exchange.server;
  const Clock::time_point at = Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0L));
  if (server.phase == StopPhase::stopped) return false;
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
  MIRELON_HTTP_RUN_TEST_HOOK(parking);
  std::lock_guard lock(exchange.mutex);
  // Checked again under the exchange's lock: the stop sets its phase, then
  // wakes the parked exchanges under this lock, as the watcher does for a
  // client that hung up.
  if (exchange.woken || server.phase == StopPhase::stopped) {
    exchange.woken = false;
    return false;
  }
  exchange.suspended = true;
  ++server.suspended;
  MHD_suspend_connection(exchange.connection);
  return true;
}

namespace {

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

}  // namespace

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

namespace {

// The client of `id` hung up or shut its sending side (`events` has
// EPOLLRDHUP), or its connection was reset (EPOLLERR, EPOLLHUP: a client
// that left answers a write so). The exchange parked on it polls again
// (the library would see it only at its next write): a session's stream
// ends now, as one whose client went away, so its session is freed (its
// next keep-alive is 15 s away); a call's answer goes on unless the client
// is gone, and then its call is cancelled.
void hung_up(Server& server, std::uint64_t id, std::uint32_t events) {
  PeerRef peer;
  {
    std::lock_guard lock(server.peers_mutex);
    auto it = server.peers.find(id);
    if (it == server.peers.end()) return;
    peer = it->second;
  }
  // Set before the exchange is woken: it polls again and sees it.
  if (!peer->hung_up) {
    peer->hung_up_since = Clock::now().time_since_epoch().count();
    peer->hung_up = true;
  }
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) peer->gone = true;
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

// True when the library has read all the client sent.
bool nothing_unread(const Peer& peer) {
  int unread = 0;
  return ::ioctl(peer.fd, FIONREAD, &unread) == 0 && unread == 0;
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
    if (peer->phase == Peer::Phase::idle && peer->hung_up && !peer->began && nothing_unread(*peer) &&
        now - Clock::time_point(Clock::duration(peer->hung_up_since.load())) >= kDeadlineCheck) {
      // Its client has sent all it will, and no request of it is left to
      // answer: the library, which may have read that end with the last
      // request, would keep the connection until the idle time-out.
      cut(*peer);
      continue;
    }
    if (peer->phase == Peer::Phase::idle && !peer->began) {
      // Between requests: one beginning now has its clock started here. A
      // new connection whose first byte has not come in time is closed.
      peer->began = next_request_began(*peer, now);
      if (!peer->began && peer->fresh && now - peer->idle_since > kRequestTimeLimit) {
        cut(*peer);
      }
      continue;
    }
    if (peer->began && now - *peer->began > kRequestTimeLimit) {
      cut(*peer);
    }
  }
}

// A connection the watch may close for room: its slot, and since when it
// has been idle (no request begun) or, with a request head arriving, since
// that head's first byte.
struct Candidate {
  PeerRef peer;
  Clock::time_point since;
};

bool open_for_room(const Peer& peer) { return !peer.closed && !peer.cut && peer.fd != MHD_INVALID_SOCKET; }

bool idle_for_room(const Peer& peer) { return open_for_room(peer) && peer.phase == Peer::Phase::idle && !peer.began; }

// A request head has been arriving since `began`: its line is not read yet
// (idle, began), or its header lines are not.
bool head_arriving(const Peer& peer) {
  return open_for_room(peer) && peer.began &&
         (peer.phase == Peer::Phase::idle || peer.phase == Peer::Phase::arriving);
}

// The `count` earliest of `candidates` first, in order.
void earliest_first(std::vector<Candidate>& candidates, std::size_t count) {
  const auto by_time = [](const Candidate& a, const Candidate& b) { return a.since < b.since; };
  const auto middle = candidates.begin() + static_cast<std::ptrdiff_t>(std::min(count, candidates.size()));
  std::partial_sort(candidates.begin(), middle, candidates.end(), by_time);
}

// The connection table holds more open connections than its cap (a new one,
// `newcomer`, just came, or one could not make room when it came): as many
// are closed. First the connections idle longest (no request begun); when
// none is left, those whose request head has been arriving longest, past
// kSlowHead. Connections that hold a head read, a body arriving or an
// answer under way are never closed for room. One pass over the table.
void make_room(Server& server, std::uint64_t newcomer) {
  std::vector<PeerRef> all;
  {
    std::lock_guard lock(server.peers_mutex);
    if (server.peers.size() <= server.connection_cap) return;
    all.reserve(server.peers.size());
    for (const auto& [id, peer] : server.peers) all.push_back(peer);
  }
  const Clock::time_point now = Clock::now();
  std::size_t open = 0;
  std::vector<Candidate> idle;
  std::vector<Candidate> slow;
  for (const PeerRef& peer : all) {
    std::lock_guard lock(peer->mutex);
    if (!open_for_room(*peer)) continue;
    ++open;
    if (peer->id == newcomer) continue;
    if (idle_for_room(*peer)) {
      idle.push_back({peer, peer->idle_since});
    } else if (head_arriving(*peer) && now - *peer->began > kSlowHead) {
      slow.push_back({peer, *peer->began});
    }
  }
  if (open <= server.connection_cap) return;
  std::size_t excess = open - server.connection_cap;
  // A connection whose next request has just begun (bytes the library has
  // not parsed yet) is not idle: the next in line then goes. A few tries
  // more than needed, each a look at the kernel's count.
  const std::size_t tries = std::min(idle.size(), excess + 4);
  earliest_first(idle, tries);
  for (std::size_t i = 0; i < tries && excess > 0; ++i) {
    Peer& peer = *idle[i].peer;
    std::lock_guard lock(peer.mutex);
    if (!idle_for_room(peer)) continue;
    peer.began = next_request_began(peer, now);
    if (peer.began) continue;
    cut(peer);
    --excess;
  }
  earliest_first(slow, excess);
  for (std::size_t i = 0; i < slow.size() && excess > 0; ++i) {
    Peer& peer = *slow[i].peer;
    std::lock_guard lock(peer.mutex);
    // Looked at again: its head may have arrived whole meanwhile.
    if (!head_arriving(peer) || now - *peer.began <= kSlowHead) continue;
    cut(peer);
    --excess;
  }
}

// Closes the connections whose client shut its sending side once their
// last answer is out (`close_when_done`) and the linger has passed, unless
// a request has begun on them since; returns when the next is due.
Clock::time_point close_lingering(Server& server, Clock::time_point now) {
  std::vector<PeerRef> due;
  Clock::time_point next = Clock::time_point::max();
  {
    std::lock_guard lock(server.linger_mutex);
    if (server.linger_checked_by > now) return server.linger_checked_by;
    std::erase_if(server.lingering, [&](const auto& entry) {
      if (entry.first > now) {
        next = std::min(next, entry.first);
        return false;
      }
      if (auto peer = entry.second.lock()) due.push_back(std::move(peer));
      return true;
    });
    server.linger_checked_by = next;
  }
  for (const PeerRef& peer : due) {
    std::lock_guard lock(peer->mutex);
    if (peer->phase == Peer::Phase::idle && !peer->began && nothing_unread(*peer)) cut(*peer);
  }
  return next;
}

}  // namespace

void close_when_done(Server& server, const PeerRef& peer) {
  const Clock::time_point at = Clock::now() + kHalfClosedLinger;
  bool earlier = false;
  {
    std::lock_guard lock(server.linger_mutex);
    server.lingering.emplace_back(at, peer);
    earlier = at < server.linger_checked_by;
    if (earlier) server.linger_checked_by = at;
  }
  if (earlier) ::eventfd_write(server.watch_event, 1);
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
    cut(*peer);
  }
}

// The watch loop: timers, hang-ups and overdue requests.
void run_watcher(Server& server) {
  epoll_event events[64];
  Clock::time_point next_check = Clock::now() + kDeadlineCheck;
  Clock::time_point next_timer = Clock::time_point::max();
  Clock::time_point next_linger = Clock::time_point::max();
  Clock::time_point last_trim{};
  while (true) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min({next_check, next_timer, next_linger}) -
                                                                   Clock::now());
    const int count = ::epoll_wait(server.watch_fd, events, 64,
                                   static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, kDeadlineCheck.count())));
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 != 0) {
        hung_up(server, events[i].data.u64, events[i].events);
        continue;
      }
      eventfd_t ignored = 0;
      (void)::eventfd_read(server.watch_event, &ignored);
      if (server.watch_quit) return;
    }
    const Clock::time_point now = Clock::now();
    next_timer = wake_due(server, now);
    next_linger = close_lingering(server, now);
    if (now >= next_check) {
      cut_overdue(server, now);
      // Room that could not be made when the table filled (every request
      // head too young then to yield) is made as they age.
      make_room(server, 0);
      next_check = now + kDeadlineCheck;
      if (server.bodies_freed >= kTrimAfterFreed && now - last_trim >= kTrimInterval) {
        server.bodies_freed = 0;
        last_trim = now;
        mirelon_pay::give_back_freed_memory();
      }
    }
  }
}

void close_watch(Server& server) {
  if (server.watch_fd >= 0) ::close(server.watch_fd);
  if (server.watch_event >= 0) ::close(server.watch_event);
  server.watch_fd = server.watch_event = -1;
}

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
  // Every socket the library took ends with this notice, one it could not
  // serve included (no holder then).
  --server.sockets;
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

}  // namespace mirelon_pay::http_plugin
