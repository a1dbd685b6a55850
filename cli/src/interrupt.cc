#include "cli/src/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace mirelon_pay::interrupt {

using mirelon_pay_shared::Cancellation;
using mirelon_pay_shared::fail;
using mirelon_pay_shared::Result;

namespace {

constexpr std::array kSignals{SIGINT, SIGTERM};

// What the signal handler reads and writes: lock-free atomics only, since
// it may run on any thread at any moment.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// The pipe's write end while a watch is alive, else -1.
std::atomic<int> g_wake_fd{-1};
// The first signal of the watch alive; reset when a watch starts.
std::atomic<int> g_watch_signal{0};
// The signals the watch alive caught; reset when a watch starts.
std::atomic<int> g_watch_count{0};
// The how-manieth signal puts the default actions back: 1 for a command, 2
// for a server, whose second signal hurries its stop.
std::atomic<int> g_defaults_after{1};
// The first signal of any watch, for the exit status.
std::atomic<int> g_process_signal{0};
// Whether the watch alive counts its signal in the exit status.
std::atomic<bool> g_signal_is_failure{true};
// Which of `kSignals` the watch alive has its handler on.
std::array<std::atomic<bool>, kSignals.size()> g_handled{};
// Handlers running now, on any thread: the teardown waits for them before it
// sets the dispositions, so that none puts the defaults back after it.
std::atomic<int> g_handlers_running{0};

// Guards the rest, which only `start` and the teardown touch.
std::mutex g_mutex;
bool g_alive = false;
// The pipe is made once and kept for the process's life: a handler still
// running on another thread while a watch goes away may write to it, and
// must never hit a descriptor number that was closed and given to a file.
int g_read_fd = -1;
int g_write_fd = -1;

extern "C" void on_signal(int signo) {
  const int saved_errno = errno;
  g_handlers_running.fetch_add(1);
  int none = 0;
  if (g_watch_signal.compare_exchange_strong(none, signo)) {
    int first = 0;
    if (g_signal_is_failure.load()) g_process_signal.compare_exchange_strong(first, signo);
  }
  if (g_watch_count.fetch_add(1) + 1 == g_defaults_after.load()) {
    // The signals the work listens to have come; the next one must not wait
    // for it.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (g_handled[i].load()) ::sigaction(kSignals[i], &fallback, nullptr);
    }
  }
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
  }
  g_handlers_running.fetch_sub(1);
  errno = saved_errno;
}

// A zero byte tells the watch thread to end; signal numbers are never zero.
constexpr unsigned char kStop = 0;

// The first signal cancels `first`, any later one `second` (may be null).
void watch_loop(int read_fd, const std::shared_ptr<Cancellation>& first, const std::shared_ptr<Cancellation>& second) {
  bool seen = false;
  for (;;) {
    pollfd ready{read_fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
    unsigned char bytes[16];
    const ssize_t n = ::read(read_fd, bytes, sizeof bytes);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == kStop) return;
      if (!seen) {
        first->cancel();
      } else if (second) {
        second->cancel();
      }
      seen = true;
    }
  }
}

// Bytes a handler wrote after the last watch's thread had stopped reading.
void drain(int read_fd) {
  unsigned char bytes[64];
  while (::read(read_fd, bytes, sizeof bytes) > 0) {
  }
}

Result<void> open_pipe() {
  if (g_read_fd >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail("cannot watch for interrupts", std::string("create a pipe: ") + std::strerror(errno));
  }
  g_read_fd = fds[0];
  g_write_fd = fds[1];
  return {};
}

}  // namespace

struct Watch::State {
  std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
  std::shared_ptr<Cancellation> cut_short = std::make_shared<Cancellation>();
  std::thread thread;
  std::array<bool, kSignals.size()> handled{};
  std::array<struct sigaction, kSignals.size()> previous{};
  // A server's: once it is gone, the process is on its way out.
  bool leaves_ignored = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Called with `g_mutex` held.
  ~State() {
    // Dispositions first, so that no new handler starts once the thread is
    // told to end. A handler already running may still put the defaults
    // back: it is waited for (it never blocks).
    for (std::size_t i = 0; i < kSignals.size(); ++i) g_handled[i].store(false);
    while (g_handlers_running.load() != 0) std::this_thread::yield();
    // A server has stopped by now, and its exit status is its own: a signal
    // that comes while the process ends (the second of a client that stops
    // it twice, a moment late) must not end it instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (handled[i]) ::sigaction(kSignals[i], leaves_ignored ? &ignore : &previous[i], nullptr);
    }
    g_wake_fd.store(-1);
    if (thread.joinable()) {
      // The thread empties the pipe as it goes, so there is always room.
      while (::write(g_write_fd, &kStop, 1) < 0 && errno == EINTR) {
      }
      thread.join();
    }
    g_alive = false;
  }
};

Result<Watch> Watch::start(Ending ending) {
  std::unique_lock lock(g_mutex);
  if (g_alive) return fail("cannot watch for interrupts", "another watch is already running");
  if (auto opened = open_pipe(); !opened) return std::unexpected(std::move(opened.error()));
  drain(g_read_fd);

  auto state = std::make_unique<State>();
  state->leaves_ignored = ending == Ending::as_stop;
  g_alive = true;  // from here on the state's teardown clears it
  try {
    auto second = ending == Ending::as_stop ? state->cut_short : nullptr;
    state->thread = std::thread([read_fd = g_read_fd, first = state->cancellation, second] {
      watch_loop(read_fd, first, second);
    });
  } catch (const std::system_error& error) {
    state.reset();
    return fail("cannot watch for interrupts", std::string("start a thread: ") + error.what());
  }
  g_watch_signal.store(0);
  g_watch_count.store(0);
  g_defaults_after.store(ending == Ending::as_stop ? 2 : 1);
  g_signal_is_failure.store(ending == Ending::as_signal);
  g_wake_fd.store(g_write_fd);

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signo : kSignals) sigaddset(&action.sa_mask, signo);
  // Other threads' blocking calls go on as if nothing happened; the work
  // learns of the signal through the cancellation.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction found {};
    ::sigaction(kSignals[i], nullptr, &found);
    if (!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN) continue;
    g_handled[i].store(true);
    if (::sigaction(kSignals[i], &action, &state->previous[i]) != 0) {
      g_handled[i].store(false);
      continue;
    }
    state->handled[i] = true;
  }
  return Watch(std::move(state));
}

Watch::Watch(std::unique_ptr<State> state) : state_(std::move(state)) {}
Watch::Watch(Watch&&) noexcept = default;

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

Watch::~Watch() { reset(); }

void Watch::reset() {
  if (!state_) return;
  std::lock_guard lock(g_mutex);
  state_.reset();
}

const std::shared_ptr<Cancellation>& Watch::cancellation() const { return state_->cancellation; }

const std::shared_ptr<Cancellation>& Watch::cut_short() const { return state_->cut_short; }

int Watch::signal() const { return state_ ? g_watch_signal.load() : 0; }

int caught_signal() { return g_process_signal.load(); }

int failure_status() {
  const int signo = caught_signal();
  return signo != 0 ? 128 + signo : 1;
}

}  // namespace mirelon_pay::interrupt
