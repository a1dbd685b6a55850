#include "cli/src/mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "cli/src/mcp/jsonrpc.h"
#include "cli/src/mcp/workers.h"
#include "shared/src/file_io.h"

namespace mirelon_pay::mcp {

namespace {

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

// One message per line, written whole by one thread at a time. Once the
// peer stops reading, later messages are dropped: the transport ends when
// its input does.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}

  void write_message(std::string text) {
    text += '\n';
    std::lock_guard lock(mutex_);
    if (failure_) return;
    if (auto written = mirelon_pay_shared::file_io::write_all(fd_, text); !written) {
      failure_ = fmt::format("write standard output: {}", written.error().message());
    }
  }

  std::optional<std::string> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  std::mutex mutex_;
  int fd_;
  std::optional<std::string> failure_;
};

bool blank_line(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

std::unexpected<mirelon_pay_shared::Error> init_error(std::string_view reason) {
  return mirelon_pay_shared::fail(fmt::format("failed to initialize MCP server: {}", reason));
}

}  // namespace

mirelon_pay_shared::Result<std::optional<std::string>> serve_stdio(MirelonPayServer& server, int input_fd,
                                                                   int output_fd, Cancellation* stop,
                                                                   std::chrono::milliseconds stop_wait) {
  std::signal(SIGPIPE, SIG_IGN);
  StopPipe stop_pipe(stop);
  LineReader reader(input_fd, stop_pipe.read_fd(), kMaxStdioMessageBytes);
  Writer writer(output_fd);
  Workers workers;
  std::optional<std::string> read_failure;

  for (;;) {
    std::string line;
    std::optional<RequestId> long_line_id;
    ReadStatus status = reader.next(line, long_line_id);
    if (status == ReadStatus::end || status == ReadStatus::stopped) break;
    if (status == ReadStatus::failed) {
      read_failure = fmt::format("read standard input: {}", std::strerror(reader.error()));
      break;
    }
    if (status == ReadStatus::too_long) {
      // With its own id, the client's request fails at once instead of
      // waiting for its time-out.
      writer.write_message(error_response(
          long_line_id, {error_code::kInvalidRequest,
                         fmt::format("Invalid Request: message longer than {} bytes", kMaxStdioMessageBytes)}));
      continue;
    }
    if (blank_line(line)) continue;

    Incoming incoming = server.receive(line);
    if (incoming.reply) writer.write_message(std::move(*incoming.reply));
    if (incoming.request) {
      auto request = std::make_shared<PendingRequest>(std::move(*incoming.request));
      auto work = [request, &writer] {
        if (auto reply = std::move(*request).run()) writer.write_message(std::move(*reply));
      };
      // Without a thread to be had, the request runs here and reading waits.
      if (!workers.start(work)) work();
    }
  }

  // A stop: what was received runs and is answered, payments excepted,
  // within a bound; past it, what is left is cancelled unanswered.
  server.stop();
  if (!workers.wait_idle(std::chrono::steady_clock::now() + stop_wait)) server.cancel_all();
  workers.join_all();

  switch (server.initialization()) {
    case Initialization::done:
      return read_failure ? read_failure : writer.failure();
    case Initialization::awaiting_initialized:
      return init_error(read_failure.value_or("input closed before the initialized notification"));
    case Initialization::awaiting_initialize:
      break;
  }
  return init_error(read_failure.value_or("input closed before the initialize request"));
}

}  // namespace mirelon_pay::mcp
