#include "cli/src/mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli/src/mcp/jsonrpc.h"
#include "cli/src/mcp/workers.h"
#include "shared/src/file_io.h"

namespace mirelon_pay::mcp {

namespace {

namespace file_io = mirelon_pay_shared::file_io;
using file_io::WriteEnd;

enum class ReadStatus : std::uint8_t { line, too_long, end, failed, stopped };

// Reads lines from a descriptor, holding at most one line (up to the limit)
// and one read's worth of bytes: a peer that never sends a line feed costs
// no more memory than that. A line past the limit is passed over, its id
// kept when it has one. Reading stops early when `wake_fd` becomes readable.
class LineReader {
 public:
  LineReader(int fd, int wake_fd, std::size_t max_line) : fd_(fd), wake_fd_(wake_fd), max_line_(max_line) {}

  ReadStatus next(std::string& line, std::optional<RequestId>& long_line_id) {
    bool discarding = false;
    IdScanner scanner;
    std::size_t search_from = start_;
    for (;;) {
      if (auto feed = buffer_.find('\n', search_from); feed != std::string::npos) {
        const std::size_t length = feed - start_;
        if (length > max_line_) discarding = true;
        if (discarding) {
          scanner.feed(std::string_view(buffer_).substr(start_, length));
          long_line_id = scanner.id();
        } else {
          line.assign(buffer_, start_, length);
        }
        start_ = feed + 1;
        return discarding ? ReadStatus::too_long : ReadStatus::line;
      }
      if (discarding || buffer_.size() - start_ > max_line_) {
        discarding = true;
        scanner.feed(std::string_view(buffer_).substr(start_));
        buffer_.clear();
      } else {
        buffer_.erase(0, start_);
      }
      start_ = 0;
      search_from = buffer_.size();
      if (at_end_) {
        if (discarding) {
          long_line_id = scanner.id();
          return ReadStatus::too_long;
        }
        if (buffer_.empty()) return ReadStatus::end;
        line = std::move(buffer_);  // a last line without its line feed
        buffer_.clear();
        return ReadStatus::line;
      }
      if (auto woken = wait_readable(); woken != ReadStatus::line) return woken;
      char chunk[64 * 1024];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        error_ = errno;
        return ReadStatus::failed;
      }
      if (n == 0) at_end_ = true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int error() const { return error_; }

 private:
  // `line` once the input has something to read (or has ended), `stopped`
  // once the wake descriptor has.
  ReadStatus wait_readable() {
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN}, {.fd = wake_fd_, .events = POLLIN}};
    for (;;) {
      int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error_ = errno;
        return ReadStatus::failed;
      }
      if (wake_fd_ >= 0 && fds[1].revents != 0) return ReadStatus::stopped;
      return ReadStatus::line;
    }
  }

  int fd_;
  int wake_fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread part of `buffer_` begins
  bool at_end_ = false;
  int error_ = 0;
};

// A pipe made readable when `stop` is cancelled, for the reader's poll.
class StopPipe {
 public:
  explicit StopPipe(Cancellation* stop) {
    if (stop == nullptr || ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    const int write_fd = fds_[1];
    callback_.emplace(stop, [write_fd] {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(write_fd, &byte, 1);
    });
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  ~StopPipe() {
    callback_.reset();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::optional<mirelon_pay_shared::CancelCallback> callback_;
};

// Whether the peer closed its end of `fd`, unread bytes or not: a pipe's
// last writer went away, or a socket's peer shut its writing down (Node's
// child processes get sockets for their standard streams).
bool peer_closed(int fd) {
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
}

// The answers on their way out, and the requests whose answers are still to
// come. One thread writes, one message per line, in the order they were
// ready. A client that stops reading leaves them waiting here, and the
// reader waits for room before it takes the next message, so such a client
// costs neither a thread nor memory per request. Once the peer is gone (a
// failed write), later answers are dropped: the transport ends when its
// input does. (A payment's outcome reached the log before its answer came
// here.)
class Outbox {
 public:
  explicit Outbox(int fd) : fd_(fd), wake_(&abandon_) {
    writer_ = std::thread([this] { write_loop(); });
  }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  // What is still unwritten is given up.
  ~Outbox() { abandon(); }

  // A request was handed out to run; `ended` follows.
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }

  void ended(std::optional<std::string> reply) {
    std::lock_guard lock(mutex_);
    --running_;
    if (reply) queue(std::move(*reply));
    changed_.notify_all();
  }

  // An answer of the reader's own (an error, the handshake's answer).
  void post(std::string reply) {
    std::lock_guard lock(mutex_);
    queue(std::move(reply));
    changed_.notify_all();
  }

  // Wakes the waits below to look at their `give_up` again.
  void wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  // Waits while the reader must not take in another message: while answers
  // wait to be written (the client is not reading, or not yet) and the
  // requests running and the answers waiting together reach the cap. With
  // no answer waiting there is no wait: the server's own cap on requests in
  // progress answers the excess. False when `give_up` came first.
  bool wait_for_room(const std::function<bool()>& give_up) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return give_up() || unwritten_.empty() ||
             running_ + unwritten_.size() < MirelonPayServer::kMaxRequestsInProgress;
    });
    return !give_up();
  }

  // Waits until every request handed out has ended and every answer is
  // written (or dropped), until `deadline`, or until `give_up`. True when
  // nothing is left.
  bool wait_done(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& give_up) {
    std::unique_lock lock(mutex_);
    auto done = [&] { return running_ == 0 && unwritten_.empty(); };
    changed_.wait_until(lock, deadline, [&] { return done() || give_up(); });
    return done();
  }

  // Gives up the answers not written yet, once the writer has ended; how
  // many there were. One it had begun counts, and is kept, as not written;
  // one it had finished does not.
  std::size_t abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    abandon_.cancel();
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
    std::lock_guard lock(mutex_);
    const std::size_t left = unwritten_.size();
    unwritten_.clear();
    return left;
  }

  std::optional<std::string> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  // Under `mutex_`: an answer that can no longer be written is dropped.
  void queue(std::string reply) {
    if (failure_ || abandoned_) return;
    reply += '\n';
    unwritten_.push_back(std::move(reply));
  }

  void write_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !unwritten_.empty() || abandoned_; });
      if (unwritten_.empty() || abandoned_) return;
      // Only this thread takes from the queue, and a deque's elements stay
      // put as others are added: the front stays queued, and counted, while
      // it is written.
      const std::string& text = unwritten_.front();
      lock.unlock();
      // Never blocked for good on a client that stops reading: the wait for
      // room also ends once the outbox is abandoned.
      int error = 0;
      const WriteEnd end = file_io::write_all_until_woken(fd_, text, wake_.read_fd(), error);
      lock.lock();
      if (end == WriteEnd::woken) return;
      if (end == WriteEnd::failed) {
        failure_ = fmt::format("write standard output: {}", std::strerror(error));
        unwritten_.clear();
      } else {
        unwritten_.pop_front();
      }
      changed_.notify_all();
    }
  }

  int fd_;
  mirelon_pay_shared::Cancellation abandon_;
  StopPipe wake_;  // readable once abandoned, for the writer's poll
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::string> unwritten_;  // each with its line feed
  std::size_t running_ = 0;
  std::optional<std::string> failure_;
  bool abandoned_ = false;
  std::thread writer_;
};

bool blank_line(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

std::unexpected<mirelon_pay_shared::Error> init_error(std::string_view reason) {
  return mirelon_pay_shared::fail(fmt::format("failed to initialize MCP server: {}", reason));
}

// Why serving ended before the handshake was made.
std::string handshake_cut(const std::optional<std::string>& read_failure, bool signalled, std::string_view missing) {
  if (read_failure) return *read_failure;
  return fmt::format("{} before the {}", signalled ? "stopped by a signal" : "input closed", missing);
}

}  // namespace

StdioEnd serve_stdio(MirelonPayServer& server, int input_fd, int output_fd, Cancellation* stop, Cancellation* cut_short,
                     std::chrono::milliseconds stop_wait) {
  std::signal(SIGPIPE, SIG_IGN);
  StopPipe stop_pipe(stop);
  LineReader reader(input_fd, stop_pipe.read_fd(), kMaxStdioMessageBytes);
  Outbox outbox(output_fd);
  // The signals as flags that the outbox's waits read under its own lock.
  std::atomic<bool> stop_asked{false};
  std::atomic<bool> cut_short_signalled{false};
  mirelon_pay_shared::CancelCallback on_stop(stop, [&] {
    stop_asked = true;
    outbox.wake();
  });
  mirelon_pay_shared::CancelCallback on_cut_short(cut_short, [&] {
    cut_short_signalled = true;
    outbox.wake();
  });
  Workers workers;  // ends before the outbox, which its work writes to
  std::optional<std::string> read_failure;
  bool stopped = false;
  // The input may have ended unseen while the reader waited for room.
  bool stopped_waiting = false;

  for (;;) {
    if (!outbox.wait_for_room([&] { return stop_asked.load(); })) {
      stopped = stopped_waiting = true;
      break;
    }
    std::string line;
    std::optional<RequestId> long_line_id;
    ReadStatus status = reader.next(line, long_line_id);
    if (status == ReadStatus::end) break;
    if (status == ReadStatus::stopped) {
      stopped = true;
      break;
    }
    if (status == ReadStatus::failed) {
      read_failure = fmt::format("read standard input: {}", std::strerror(reader.error()));
      break;
    }
    if (status == ReadStatus::too_long) {
      // With its own id, the client's request fails at once instead of
      // waiting for its time-out.
      outbox.post(error_response(
          long_line_id, {error_code::kInvalidRequest,
                         fmt::format("Invalid Request: message longer than {} bytes", kMaxStdioMessageBytes)}));
      continue;
    }
    if (blank_line(line)) continue;

    Incoming incoming = server.receive(line);
    if (incoming.reply) outbox.post(std::move(*incoming.reply));
    if (incoming.request) {
      auto request = std::make_shared<PendingRequest>(std::move(*incoming.request));
      outbox.started();
      auto work = [request, &outbox] { outbox.ended(std::move(*request).run()); };
      // Without a thread to be had, the request runs here and reading waits.
      if (!workers.start(work)) work();
    }
  }

  // A stop: what was received runs and is answered, payments excepted,
  // within a bound; past it, what is left is cancelled unanswered. The end
  // of the input is a stop of its own, so a signal after it is the second
  // (an MCP client closes a server by closing its input, then sends
  // SIGTERM). A reader that was waiting for room could not see the end: the
  // input counts as ended then if its writer is gone, lines unread or not.
  const bool input_ended = !stopped || (stopped_waiting && peer_closed(input_fd));
  auto cut_short_asked = [&] { return cut_short_signalled.load() || (input_ended && stop_asked.load()); };
  server.stop();
  bool done = outbox.wait_done(std::chrono::steady_clock::now() + stop_wait, cut_short_asked);
  if (!done && cut_short_asked()) {
    // Every call is cancelled and answered, and the answers get a moment
    // to go out.
    server.cut_short();
    done = outbox.wait_done(std::chrono::steady_clock::now() + kCutShortWait, [] { return false; });
  }
  if (!done) server.cancel_all();
  workers.join_all();
  const std::size_t unwritten = outbox.abandon();

  StdioEnd end;
  std::optional<std::string> write_failure = outbox.failure();
  if (!write_failure && unwritten > 0) {
    write_failure = fmt::format("write standard output: {} answers not written: the client stopped reading", unwritten);
  }
  // The reading stopped for the signal, not for the input's end (a signal
  // after it is only a second stop).
  const bool signalled = stopped && !input_ended;
  switch (server.initialization()) {
    case Initialization::done:
      end.result = read_failure ? read_failure : write_failure;
      break;
    case Initialization::awaiting_initialized:
      end.result = init_error(handshake_cut(read_failure, signalled, "initialized notification"));
      break;
    case Initialization::awaiting_initialize:
      end.result = init_error(handshake_cut(read_failure, signalled, "initialize request"));
      break;
  }
  return end;
}

}  // namespace mirelon_pay::mcp
