#pragma once

// A bare HTTP/1.1 client over loopback TCP, for tests that must send what no
// well-behaved client would (endless bodies, endless headers, one byte at a
// time) and see exactly what comes back, and when. Every call waits at most
// until the deadline it is given.

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirelon_pay::e2e::raw_http {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

/// One piece of a chunked body, with the time it had arrived whole.
struct Piece {
  Clock::time_point at;
  std::string data;
};

struct Answer {
  /// 0 when no status line came: see `closed` and `timed_out`.
  int status = 0;
  Headers headers;
  /// The whole body, chunks joined.
  std::string body;
  /// The chunks of a chunked body, in order (the final empty one left out).
  std::vector<Piece> pieces;
  /// The peer closed (or reset) the connection before the answer was whole.
  bool closed = false;
  /// The deadline passed before the answer was whole.
  bool timed_out = false;

  /// The first value of header `name` (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

/// Where a deliberately long send stopped.
enum class SendEnd {
  all_sent,
  /// Bytes of an answer arrived before everything was sent.
  answered_early,
  /// The peer closed or reset the connection.
  closed,
  timed_out,
};

/// One TCP connection to 127.0.0.1:port (non-blocking underneath); the
/// connect waits at most 2 s.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }

  /// Sends all of `data`; false when the peer closed first or the deadline
  /// passed.
  bool send(std::string_view data, Clock::time_point deadline);
  /// Sends what `next` gives, piece after piece, until it gives nothing,
  /// and stops early when an answer starts to arrive or the connection ends.
  SendEnd send_watching(const std::function<std::optional<std::string>()>& next, Clock::time_point deadline);
  /// Reads one answer (status line, headers, body by Content-Length, chunks,
  /// or up to the close).
  Answer read_answer(Clock::time_point deadline);
  /// Reads only the status line and headers of an answer (of an event
  /// stream, say); its body stays unread.
  Answer read_head(Clock::time_point deadline);
  /// Reads the body of an answer whose head `read_head` gave, as
  /// `read_answer` does: `closed` or `timed_out` set when it did not end.
  Answer read_body(Answer head, Clock::time_point deadline);
  /// True when the peer has closed (or reset) the connection; waits at most
  /// until `deadline` for that, and drops whatever arrives meanwhile.
  bool closed_by_peer(Clock::time_point deadline);
  /// Shuts only the sending side, as `nc -N` does at the end of its input:
  /// the peer reads the end, and answers may still be read.
  void shutdown_sending();
  /// Closes the connection now.
  void close();

 private:
  enum class Fill { more, closed, timed_out };
  // Reads what has arrived into `inbox_`, waiting until the deadline.
  Fill fill(Clock::time_point deadline);
  // Reads until `inbox_` holds `pattern`; its end offset, or nothing.
  std::optional<std::size_t> read_until(std::string_view pattern, Clock::time_point deadline, Fill* end);
  // Reads until `inbox_` holds at least `size` bytes.
  bool read_at_least(std::size_t size, Clock::time_point deadline, Fill* end);
  // `answer`, cut short by the close or the deadline.
  static Answer unfinished(Answer answer, Fill end);

  int fd_ = -1;
  std::string inbox_;
};

/// Raises this process's soft limit on open files towards `needed` (as far
/// as the hard limit allows) for its life, for tests that hold thousands of
/// connections.
class OpenFiles {
 public:
  explicit OpenFiles(rlim_t needed);
  ~OpenFiles();
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;
  /// True when the limit reached `needed`.
  bool ok() const { return available_ >= needed_; }
  /// The soft limit in force.
  rlim_t available() const { return available_; }

 private:
  rlimit before_{};
  rlim_t needed_;
  rlim_t available_ = 0;
};

/// The request line and `headers` of a request whose body (not included)
/// has `body_size` bytes, with "Content-Length" when that is not 0 (or the
/// method is POST) unless `headers` name a Transfer-Encoding.
std::string request_head(std::string_view method, std::string_view path, const Headers& headers,
                         std::size_t body_size);
/// The head, then `body`.
std::string request_text(std::string_view method, std::string_view path, const Headers& headers,
                         std::string_view body);

/// `data` as one chunk of a chunked body ("" gives the final chunk).
std::string chunk(std::string_view data);

}  // namespace mirelon_pay::e2e::raw_http
