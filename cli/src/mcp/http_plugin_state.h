#pragma once

// The HTTP-server plugin's shared state: its limits, the connections and
// requests as it follows them, and the server, with the functions its parts
// offer one another. The parts: the connection watch and parking
// (http_plugin_watch.cc), request intake with its limits
// (http_plugin_intake.cc), the answers (http_plugin_answer.cc), and the
// daemon's start, accepter, quiesce and stop (http_plugin.cc).

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/src/mcp/http_plugin.h"

// Test hooks, compiled only into the test copy of the plugin: a function a
// test sets through the exported `mirelon_http_test_set_<name>`, run where
// `MIRELON_HTTP_RUN_TEST_HOOK(name)` stands. Atomic: tests set and clear
// them while the event threads run.
#ifdef MIRELON_HTTP_TEST_HOOKS
#define MIRELON_HTTP_TEST_HOOK(name)                                                                    \
  namespace {                                                                                           \
  std::atomic<void (*)()> test_##name{nullptr};                                                         \
  }                                                                                                     \
  extern "C" __attribute__((visibility("default"))) void mirelon_http_test_set_##name(void (*hook)()) { \
    test_##name.store(hook);                                                                            \
  }
#define MIRELON_HTTP_RUN_TEST_HOOK(name) \
  if (auto hook = test_##name.load()) hook()
#else
#define MIRELON_HTTP_TEST_HOOK(name)
#define MIRELON_HTTP_RUN_TEST_HOOK(name) (void)0
#endif

namespace mirelon_pay::http_plugin {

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
// a request) still reads, and the kernel cannot tell it from one that left:
// a call's answer is followed and written all the same (its event stream
// writes a keep-alive every half second, and a client that has left answers
// the first with a reset: then its call is cancelled). Once its last answer
// is out, its connection is closed this long after, time enough for the
// library to take up a request pipelined before the end.
constexpr auto kHalfClosedLinger = std::chrono::milliseconds(100);
// At the connection cap with no idle connection left, a request head that
// has been arriving longer than this yields to a new connection: a real
// client sends its head in one go.
constexpr auto kSlowHead = std::chrono::seconds(1);
// After the stop begins, open connections are kept this long, so that a
// request already on its way gets a 503 rather than a silent close.
constexpr auto kStopGrace = std::chrono::milliseconds(300);
// The header block (request line and header lines, counted as sent in the
// usual form: CRLF line ends, one space after each colon) must fit in this
// many bytes, and hold at most this many header lines; past either, 431.
// Node's HTTP server, which the official SDK's servers run on, takes as
// many bytes, Apache as many lines. Both bound what a head takes of the
// connection's memory (see kConnectionMemory): a head that fills it leaves
// no room for the answer, and the library would close the connection
// without a word.
constexpr std::size_t kHeaderBlockBytes = 16 * 1024;
constexpr std::size_t kHeaderLines = 100;
// The library's memory per connection holds the read buffer (half of it at
// first), a record of about 40 bytes per header, and the answer's head: room
// for a full block within both caps, and for the answer. A block of many
// more, tinier headers (some 350) fills the records first and gets the
// library's own 431. A pool of this size at most the library takes from
// malloc, warm from the last connection; a larger one it maps for each
// connection, zeroes as it goes (page faults) and unmaps at its close
// (every core's TLB flushed): with 128 KiB pools a new connection and its
// call cost 2-3 ms of CPU, against about 0.5 ms now. It also bounds what
// every connection may fill before its header block is checked (once it is
// read): the 4096 connections hold 128 MiB at most, and only for the 10 s a
// request may take to arrive.
constexpr std::size_t kConnectionMemory = 32 * 1024;
// The library grows a connection's read buffer, within its memory, before
// a read that could take less than this, as long as that leaves it an
// eighth of what is free: a body comes in reads of up to about 24 KiB
// rather than the 16 KiB the buffer starts with, and 60 bodies of 4 MiB
// sent at once arrive as fast as with 128 KiB of memory.
constexpr std::size_t kReadIncrement = 16 * 1024;
// The kernel's receive buffer of a connection, and so what one read of the
// library takes at most: about its read buffer.
constexpr int kReceiveBuffer = 16 * 1024;
// Connections kept alive after an answer at most (four for each session the
// program holds); past them an answer closes its connection. Bounds the
// pools kept between requests to 16 MiB.
constexpr std::size_t kWarmConnections = 512;
// The descriptors kept free of connections (backend channel, files, logs).
constexpr long kSpareFiles = 256;
// Connections kept open at most: past it, a new one makes room by closing
// the one idle longest (no request begun: new, or kept alive between
// requests), so that connections that never send cannot lock clients out.
constexpr long kMaxConnections = 4096;
// Past that cap, this many more sockets may be open: the newcomers whose
// arrival closes as many idle connections, while those are still closing.
// The accepter takes none past it (see `Server::accept_cap`).
constexpr long kRoomSlack = 64;
// Bodies held in memory at once, in all, as a multiple of the body cap:
// past it a large body is refused 503 rather than read.
constexpr std::size_t kBodiesInMemory = 64;
// After the cap, a body is read on (not kept) up to this many bytes more so
// that its client gets the 413 (a client still sending to a closed
// connection gets a reset instead); past it the connection is closed.
constexpr std::size_t kDiscardedBytes = 64 * 1024 * 1024;
// Large blocks (bodies past 256 KiB) go back to the system when freed (see
// the start), but smaller ones, and what was allocated while handling them,
// stay in malloc's heaps: once this many bytes of bodies have been freed,
// the watcher hands the heaps' free memory back, at most once a
// kTrimInterval. A trim walks every heap: on an event thread, or for every
// body, it would stall the serving.
constexpr std::size_t kTrimAfterFreed = 8 * 1024 * 1024;
constexpr auto kTrimInterval = std::chrono::seconds(1);
// Bodies up to this size never count against the budget of bodies in memory:
// a small request is never refused for large ones. What connections hold
// half-sent is bounded by the whole-request deadline.
constexpr std::size_t kSmallBody = 64 * 1024;

constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kStopping = MIRELON_HTTP_STOPPING_TEXT;

struct Server;
struct Exchange;

// How far the stop has come; it only moves forward. `quiesce`: the stop
// began, the listener is shut down (and closed once the accepter has
// ended) and a request begun from then on is answered 503. `drain`: what
// was begun is served until its answer is written. `stopped`: nothing
// waits any more; what is left is closed and the library stops. A second
// signal's `cut_short` only brings the end of the drain nearer
// (`Server::cut_short_by`).
enum class StopPhase : std::uint8_t { serving, quiesce, drain, stopped };

// One TCP connection, from its accept to its close, as the watcher sees it.
struct Peer {
  std::uint64_t id = 0;
  MHD_socket fd = MHD_INVALID_SOCKET;
  // The client hung up, or shut its sending side (the two look the same
  // until a write fails), and since when (`Clock`'s count, set first).
  std::atomic<bool> hung_up{false};
  std::atomic<Clock::rep> hung_up_since{0};
  // The connection was reset, or is shut both ways: the client is gone.
  std::atomic<bool> gone{false};

  std::mutex mutex;  // guards everything below
  bool closed = false;  // the library is closing `fd`: never touched again
  bool cut = false;     // shut down by the watch (see `cut`): closing
  std::weak_ptr<Exchange> exchange;  // the current request's
  // Between requests, a request begun (its line read) whose head is still
  // arriving, one whose head is read and body arriving, or one whole whose
  // answer is under way.
  enum class Phase : std::uint8_t { idle, arriving, body, answering } phase = Phase::idle;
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
  // `cut_off`: a chunked body past the cap, answered 413 on the socket the
  // moment it passed (it may never end); the rest is read and dropped, and
  // the connection closed at its end.
  enum class Refusal : std::uint8_t { none, early, too_large, busy, cut_off } refusal = Refusal::none;
  std::size_t discarded = 0;

  // ---- reading the head ----
  std::size_t target_bytes = 0;  // the request target as received

  MirelonHttpResponse answer{};
  bool answered = false;  // `answer` came from the program
  // The program's answer was pending at first: a call's, which a client
  // that only shut its sending side still waits for.
  bool awaited = false;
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
  // Bytes of bodies freed since the heaps were last trimmed.
  std::atomic<std::size_t> bodies_freed{0};

  // Connections kept alive after an answer, until they close.
  std::mutex warm_mutex;
  std::unordered_set<const MHD_Connection*> warm;

  // Exchanges begun and not completed. The event threads share nothing
  // else on the way of a request but the timers.
  std::atomic<std::size_t> live{0};
  // Exchanges suspended and not resumed: the library must not be stopped
  // while any is.
  std::atomic<std::size_t> suspended{0};
  // How far the stop has come.
  std::atomic<StopPhase> phase{StopPhase::serving};

  std::mutex mutex;  // guards the four below; `changed` also tells `live` fell to 0
  std::condition_variable changed;
  bool finished = false;  // the library is gone; `wait` returns
  bool left_running = false;  // the daemon could not be stopped: keep all it uses
  Clock::time_point quiesced_at{};
  // The stop was cut short: its drain ends by then at the latest.
  std::optional<Clock::time_point> cut_short_by;

  // The accepter thread takes the connections from `listener` and hands them
  // to the library, until the quiesce (`accept_event`) shuts the listener.
  std::thread accepter;
  int accept_event = -1;
  // Sockets accepted and not yet closed by the library: counted up by the
  // accepter, down by the library's close notice (`on_connection`). One it
  // drops because it cannot allocate the connection's memory gets no notice
  // and stays counted: out of memory only.
  std::atomic<std::size_t> sockets{0};
  // Sockets open at most: at it, new connections wait in the accept queue.
  std::size_t accept_cap = 0;

  // Every open connection, by id, for the watcher. Its epoll has each
  // connection's socket for a hang-up, and `watch_event` (id 0), which
  // tells it of an earlier timer or of the stop (`watch_quit`).
  std::mutex peers_mutex;  // guards the two below
  std::unordered_map<std::uint64_t, PeerRef> peers;
  std::uint64_t last_peer_id = 0;
  // Set at the start: past it, a new connection closes the one idle longest.
  std::size_t connection_cap = 0;
  int watch_fd = -1;
  int watch_event = -1;
  std::atomic<bool> watch_quit{false};
  std::thread watcher;

  // Connections whose client shut its sending side and whose answer has
  // just gone out, for the watcher to close once kHalfClosedLinger has
  // passed, if no request has begun on them meanwhile.
  std::mutex linger_mutex;  // guards the two below
  std::vector<std::pair<Clock::time_point, std::weak_ptr<Peer>>> lingering;
  Clock::time_point linger_checked_by = Clock::time_point::max();

  // Every parked exchange has an entry here until its time comes, when the
  // watcher wakes it (a wake may come earlier; the entry's then polls it
  // once more for nothing).
  std::mutex timer_mutex;  // guards the two below
  Timers timers;
  // When the watcher wakes next for the timers at the latest: an earlier
  // entry tells it through `watch_event`.
  Clock::time_point timers_checked_by = Clock::time_point::max();
};

// ---- the watch and parking (http_plugin_watch.cc) ----

// Shuts the connection down (its mutex held), unless it is closing already:
// the library then sees it closed and ends it.
void cut(Peer& peer);
// The answer is not to be written on: its connection was reset (a client
// that left answers a write with a reset), or, for a stream no call awaits
// (a session's), its client hung up or only shut its sending side, as it
// has nothing to answer to a client that sends no more.
bool client_gone(const Exchange& exchange);
// The last answer of a connection whose client shut its sending side is
// out: the connection is closed shortly unless a request pipelined before
// the end begins.
void close_when_done(Server& server, const PeerRef& peer);
// The program's wake, and a timer's: resumes the exchange if parked, else
// makes its next park poll again.
extern "C" void wake(void* exchange);
// Before each poll: a wake from now on counts.
void before_poll(Exchange& exchange);
// Suspends the connection until a wake or `wait_ms` from now. False when a
// wake came since the poll (poll again) or the server stops waiting.
bool park(const ExchangeRef& ref, long wait_ms);
// Wakes every parked exchange (the stop), whatever its time.
void resume_all(Server& server);
// Shuts down the open connections: all, or those with a request arriving.
void close_connections(Server& server, bool arriving_only);
// The watcher thread's loop, until `watch_quit`.
void run_watcher(Server& server);
void close_watch(Server& server);
// The library's word that a connection opens or closes.
extern "C" void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code);

// ---- the answers (http_plugin_answer.cc) ----

MHD_Result queue_text(MHD_Connection* connection, unsigned status, std::string_view text, bool close);
// Queues the program's answer (`exchange.answer`, decided).
MHD_Result queue_answer(ExchangeRef* holder);
// Polls a pending answer until it is decided (queued) or must wait (parked).
MHD_Result settle(ExchangeRef* holder);

// ---- request intake (http_plugin_intake.cc) ----

// The library's callbacks for a request: its start (request line read),
// every step of its reading and answering, and its end.
extern "C" void* start_exchange(void* cls, const char* target, MHD_Connection* connection);
extern "C" MHD_Result answer_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                     const char* version, const char* upload_data, size_t* upload_data_size,
                                     void** con_cls);
extern "C" void end_exchange(void* cls, MHD_Connection* connection, void** con_cls,
                             MHD_RequestTerminationCode toe);

}  // namespace mirelon_pay::http_plugin
