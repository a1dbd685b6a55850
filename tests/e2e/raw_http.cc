/*
 * Implements a loopback HTTP/1.1 client for tests. A Connection connects while the socket is still
 * blocking, with a 2 s send timeout, then switches the socket to non-blocking, so each later send
 * or read loops on poll until the caller's deadline. Received bytes collect in inbox_. fill
 * appends one recv at a time, read_until and read_at_least call it until a pattern or size is
 * present, and read_head and read_body consume from the front, so bytes past one answer stay for
 * the next. The free functions build request text and chunk framing, and OpenFiles puts back the
 * earlier open-file limit when destroyed.
 */
#include "tests/e2e/raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace mirelon_pay::e2e::raw_http {

namespace {

// The four-iterator std::equal also compares lengths, so strings of different length are unequal;
// the cast to unsigned char keeps tolower defined for bytes above 127.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Milliseconds left until `deadline`, for poll(); never negative.
int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline gives 0, so poll returns at once; a far deadline gives at most one minute
  // per wait, and the callers' loops check the deadline again.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// errno values meaning the peer closed or reset the connection, unlike EAGAIN or EINTR, which only
// mean wait.
bool gone(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

}  // namespace

OpenFiles::OpenFiles(rlim_t needed) : needed_(needed) {
  ::getrlimit(RLIMIT_NOFILE, &before_);
  rlimit raised = before_;
  // Raised to needed but never past the hard limit and never lowered: soft 1024, hard 4096, needed
  // 10000 gives 4096.
  raised.rlim_cur = std::max(before_.rlim_cur, std::min(needed, before_.rlim_max));
  // If setrlimit fails, available_ keeps the earlier soft limit, so ok() is false when that is
  // below needed.
  available_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? raised.rlim_cur : before_.rlim_cur;
}

OpenFiles::~OpenFiles() { ::setrlimit(RLIMIT_NOFILE, &before_); }

std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

Connection::Connection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // fd_ stays -1, so connected() is false and the sends and reads return closed or false.
  if (fd < 0) return;
  // Bounds a connect that waits for room in the accept queue.
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  fd_ = fd;
}

Connection::~Connection() { close(); }

// The moved-from connection gets -1, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), inbox_(std::move(other.inbox_)) {}

void Connection::shutdown_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::send(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (fd_ < 0 || Clock::now() >= deadline) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE rather than SIGPIPE.
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    // A zero return, EAGAIN or EINTR waits for writability; poll's result is ignored because the
    // loop head checks the deadline.
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, millis_until(deadline));
  }
  return true;
}

SendEnd Connection::send_watching(const std::function<std::optional<std::string>()>& next,
                                  Clock::time_point deadline) {
  if (fd_ < 0) return SendEnd::closed;
  // Whether the peer has answered (bytes waiting) or only closed; nothing
  // while it has done neither.
  auto peer_state = [&]() -> std::optional<SendEnd> {
    char byte = 0;
    // MSG_PEEK leaves the byte in the socket, so a later read still gets the whole answer.
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return SendEnd::answered_early;
    if (n == 0 || gone(errno)) return SendEnd::closed;
    return std::nullopt;
  };
  std::string pending;
  std::size_t offset = 0;
  while (true) {
    if (Clock::now() >= deadline) return SendEnd::timed_out;
    // A new piece is taken only after the previous one is fully written; an empty piece leaves
    // offset equal to size, so the next is fetched at once.
    if (offset == pending.size()) {
      auto piece = next();
      if (!piece) return SendEnd::all_sent;
      pending = std::move(*piece);
      offset = 0;
      continue;
    }
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    // A timeout or poll error goes back to the deadline check.
    if (::poll(&p, 1, millis_until(deadline)) <= 0) continue;
    // Readability is checked before writing, so an early answer stops the send even when the
    // socket is writable too; if the peek finds neither data nor a close, sending goes on.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (auto state = peer_state()) return *state;
    }
    if (p.revents & POLLOUT) {
      ssize_t sent = ::send(fd_, pending.data() + offset, pending.size() - offset, MSG_NOSIGNAL);
      if (sent > 0) {
        offset += static_cast<std::size_t>(sent);
      } else if (sent < 0 && gone(errno)) {
        return peer_state().value_or(SendEnd::closed);
      }
    }
  }
}

Connection::Fill Connection::fill(Clock::time_point deadline) {
  if (fd_ < 0) return Fill::closed;
  char buffer[65536];
  // One read at least (what has arrived counts even at the deadline), then
  // the deadline before each wait.
  while (true) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      inbox_.append(buffer, static_cast<std::size_t>(n));
      return Fill::more;
    }
    // A zero return is an orderly close; any error other than EAGAIN or EINTR also counts as
    // closed.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return Fill::closed;
    if (Clock::now() >= deadline) return Fill::timed_out;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, millis_until(deadline));
  }
}

std::optional<std::size_t> Connection::read_until(std::string_view pattern, Clock::time_point deadline, Fill* end) {
  std::size_t from = 0;
  while (true) {
    auto at = inbox_.find(pattern, from);
    if (at != std::string::npos) return at + pattern.size();
    // The next search starts pattern.size()-1 bytes before the old end, so a pattern split between
    // reads is found: with 10 bytes and a 4-byte pattern, from is 7.
    from = inbox_.size() < pattern.size() ? 0 : inbox_.size() - pattern.size() + 1;
    // A peer that never stops sending must not hold the reader past the
    // deadline either.
    if (Fill f = Clock::now() >= deadline ? Fill::timed_out : fill(deadline); f != Fill::more) {
      *end = f;
      return std::nullopt;
    }
  }
}

bool Connection::read_at_least(std::size_t size, Clock::time_point deadline, Fill* end) {
  while (inbox_.size() < size) {
    if (Fill f = Clock::now() >= deadline ? Fill::timed_out : fill(deadline); f != Fill::more) {
      *end = f;
      return false;
    }
  }
  return true;
}

// Fill::closed sets only closed and Fill::timed_out only timed_out.
Answer Connection::unfinished(Answer answer, Fill end) {
  answer.closed = end == Fill::closed;
  answer.timed_out = end == Fill::timed_out;
  return answer;
}

Answer Connection::read_head(Clock::time_point deadline) {
  Answer answer;
  Fill end = Fill::more;
  auto head_end = read_until("\r\n\r\n", deadline, &end);
  if (!head_end) return unfinished(std::move(answer), end);
  // The view leaves out the blank line's CRLFCRLF, so the last header line has no CRLF after it.
  std::string_view head(inbox_.data(), *head_end - 4);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // The status digits sit at offsets 9 to 11, as in "HTTP/1.1 200 OK"; a shorter or non-HTTP line,
  // or non-digits there, leaves status 0.
  if (status_line.size() >= 12 && status_line.starts_with("HTTP/1.")) {
    std::from_chars(status_line.data() + 9, status_line.data() + 12, answer.status);
  }
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    // Lines without a colon are skipped; names keep their letter case, and values lose surrounding
    // spaces and tabs.
    if (colon == std::string_view::npos) continue;
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // Only the head is consumed; body bytes that came in the same reads stay in inbox_.
  inbox_.erase(0, *head_end);
  return answer;
}

Answer Connection::read_answer(Clock::time_point deadline) {
  Answer answer = read_head(deadline);
  // Status 0 means no usable head, so no body is read.
  if (answer.status == 0) return answer;
  return read_body(std::move(answer), deadline);
}

Answer Connection::read_body(Answer answer, Clock::time_point deadline) {
  Fill end = Fill::more;
  auto encoding = answer.header("transfer-encoding");
  // Chunked framing wins over any Content-Length.
  if (encoding && equals_ignoring_case(*encoding, "chunked")) {
    while (true) {
      auto size_end = read_until("\r\n", deadline, &end);
      if (!size_end) return unfinished(std::move(answer), end);
      std::size_t size = 0;
      // The size is parsed as hex from the line start and stops at the first non-hex character;
      // unparsable text leaves 0, which ends the body.
      std::from_chars(inbox_.data(), inbox_.data() + *size_end, size, 16);
      inbox_.erase(0, *size_end);
      if (size == 0) {
        // With no trailers, the next CRLF is the empty line that closes the body.
        if (!read_until("\r\n", deadline, &end)) return unfinished(std::move(answer), end);  // no trailers expected
        return answer;
      }
      // size + 2 includes the CRLF after the chunk data, which is erased with it.
      if (!read_at_least(size + 2, deadline, &end)) return unfinished(std::move(answer), end);
      // The time is when the chunk was whole in inbox_; chunks that arrived in one read get nearly
      // the same time.
      answer.pieces.push_back({Clock::now(), inbox_.substr(0, size)});
      answer.body += answer.pieces.back().data;
      inbox_.erase(0, size + 2);
    }
  }
  if (auto length = answer.header("content-length")) {
    std::size_t size = 0;
    std::from_chars(length->data(), length->data() + length->size(), size);
    if (!read_at_least(size, deadline, &end)) return unfinished(std::move(answer), end);
    answer.body = inbox_.substr(0, size);
    inbox_.erase(0, size);
    return answer;
  }
  // With neither chunking nor a length, 1xx, 204 and 304 answers have no body.
  if (answer.status == 204 || answer.status == 304 || answer.status < 200) return answer;
  // Delimited by the close.
  while (Clock::now() < deadline && (end = fill(deadline)) == Fill::more) {
  }
  // The loop ends with more only when the deadline passed.
  if (end == Fill::more) end = Fill::timed_out;
  if (end == Fill::timed_out) answer.timed_out = true;
  answer.body = std::move(inbox_);
  inbox_.clear();
  return answer;
}

bool Connection::closed_by_peer(Clock::time_point deadline) {
  while (true) {
    Fill f = fill(deadline);
    // Arrivals are dropped each round, so a peer that keeps sending does not grow inbox_.
    inbox_.clear();
    if (f != Fill::more) return f == Fill::closed;
    if (Clock::now() >= deadline) return false;
  }
}

std::string request_head(std::string_view method, std::string_view path, const Headers& headers,
                         std::size_t body_size) {
  std::string text;
  // The Host header is always the loopback address and comes before the caller's headers.
  text.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    text.append(name).append(": ").append(value).append("\r\n");
    if (equals_ignoring_case(name, "transfer-encoding")) chunked = true;
  }
  // A POST with an empty body still gets "Content-Length: 0"; a Transfer-Encoding header of any
  // value leaves the length out.
  if (!chunked && (body_size > 0 || method == "POST")) {
    text.append("Content-Length: " + std::to_string(body_size) + "\r\n");
  }
  return text.append("\r\n");
}

std::string request_text(std::string_view method, std::string_view path, const Headers& headers,
                         std::string_view body) {
  return request_head(method, path, headers, body.size()).append(body);
}

std::string chunk(std::string_view data) {
  char size[32];
  // Size in hex: 26 bytes give "1a"; empty data gives "0\r\n\r\n", the final chunk.
  auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  std::string text(size, end);
  text.append("\r\n").append(data).append("\r\n");
  return text;
}

}  // namespace mirelon_pay::e2e::raw_http
