#include "cli/src/mcp/stdio.h"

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

enum class ReadStatus : std::uint8_t { line, too_long, end, failed };

// Reads lines from a descriptor, holding at most one line (up to the limit)
// and one read's worth of bytes: a peer that never sends a line feed costs
// no more memory than that.
class LineReader {
 public:
  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  ReadStatus next(std::string& line) {
    bool discarding = false;
    std::size_t search_from = start_;
    for (;;) {
      if (auto feed = buffer_.find('\n', search_from); feed != std::string::npos) {
        const std::size_t length = feed - start_;
        const bool too_long = discarding || length > max_line_;
        if (!too_long) line.assign(buffer_, start_, length);
        start_ = feed + 1;
        return too_long ? ReadStatus::too_long : ReadStatus::line;
      }
      if (buffer_.size() - start_ > max_line_) {
        discarding = true;
        buffer_.clear();
      } else {
        buffer_.erase(0, start_);
      }
      start_ = 0;
      search_from = buffer_.size();
      if (at_end_) {
        if (discarding) return ReadStatus::too_long;
        if (buffer_.empty()) return ReadStatus::end;
        line = std::move(buffer_);  // a last line without its line feed
        buffer_.clear();
        return ReadStatus::line;
      }
      char chunk[64 * 1024];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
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
  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread part of `buffer_` begins
  bool at_end_ = false;
  int error_ = 0;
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
                                                                   int output_fd) {
  std::signal(SIGPIPE, SIG_IGN);
  LineReader reader(input_fd, kMaxStdioMessageBytes);
  Writer writer(output_fd);
  Workers workers;
  std::optional<std::string> read_failure;

  for (;;) {
    std::string line;
    ReadStatus status = reader.next(line);
    if (status == ReadStatus::end) break;
    if (status == ReadStatus::failed) {
      read_failure = fmt::format("read standard input: {}", std::strerror(reader.error()));
      break;
    }
    if (status == ReadStatus::too_long) {
      writer.write_message(error_response(
          std::nullopt, {error_code::kInvalidRequest,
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

  server.cancel_all();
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
