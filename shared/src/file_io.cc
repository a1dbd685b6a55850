/*
 * Implements the file primitives: a bounded whole-file read that checks type and size on the
 * opened descriptor before reading any byte, two loops that write a buffer whole, and the size
 * text used in limit messages.
 */
#include "shared/src/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <system_error>

#include <fmt/format.h>

namespace mirelon_pay_shared::file_io {
namespace {

// Wraps an errno value in an Error whose message is the system's description of that number.
std::unexpected<Error> system_failure(int error_number) {
  return std::unexpected(Error(std::error_code(error_number, std::system_category()).message()));
}

}  // namespace

// A negative value means the descriptor was never opened or was handed off by release, so nothing
// is closed.
FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  // Picks the largest unit that divides exactly: 1048576 gives "1 MiB", 4096 gives "4 KiB", 1500
  // gives "1500 bytes", and zero stays "0 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking so that a FIFO (no writer) or a device cannot hold up the
  // open itself; the type is checked on what was actually opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return system_failure(errno);
  // Owned from here so every early return below closes the descriptor.
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_failure(errno);
  // A folder gets the system's own word for it.
  if (S_ISDIR(info.st_mode)) return system_failure(EISDIR);
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  // Built once so the up-front size check and the growth check inside the loop give the same
  // message.
  const std::string too_large = fmt::format("file is larger than {}", size_text(max_bytes));
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return fail(too_large);
  int flags = ::fcntl(fd, F_GETFL);
  // Blocking mode is restored for the read loop, which retries only EINTR.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return system_failure(errno);

  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (got == 0) break;
    // The size was checked before; a file still growing is cut off here.
    if (content.size() + static_cast<std::size_t>(got) > max_bytes) return fail(too_large);
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return content;
}

WriteEnd write_all_until_woken(int fd, std::string_view data, int wake_fd, int& error) {
  while (!data.empty()) {
    // Rebuilt on each pass because poll fills in revents.
    pollfd fds[2] = {{.fd = fd, .events = POLLOUT}, {.fd = wake_fd, .events = POLLIN}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return WriteEnd::failed;
    }
    // A wake wins even when fd is also writable, so stopping takes priority over sending more.
    if (fds[1].revents != 0) return WriteEnd::woken;
    ssize_t n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (n < 0) {
      // EAGAIN goes back to poll, which waits for room again instead of spinning on write.
      if (errno == EINTR || errno == EAGAIN) continue;
      error = errno;
      return WriteEnd::failed;
    }
    // As in `write_all`: a write that takes nothing would be retried forever.
    if (n == 0) {
      error = EIO;
      return WriteEnd::failed;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return WriteEnd::written;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Unlike write_all_until_woken, each call offers the whole remainder and may block for as long
    // as fd does.
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (written == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace mirelon_pay_shared::file_io
