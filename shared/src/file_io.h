#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/src/error.h"

// Small file primitives for files the program keeps for the user: reading
// one that may have been replaced by something that is not a file, and
// writing a buffer whole.
namespace mirelon_pay_shared::file_io {

/// Owns an open descriptor and closes it on every path out of a file
/// operation.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  /// Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

/// Reads the whole file at `path` (links followed). Refuses, before reading
/// a byte, anything that is not a regular file ("not a regular file": a FIFO
/// would block the open or the read, a device may never end) and a file
/// larger than `max_bytes` ("file is larger than 1 MiB" for 1 MiB); a file
/// that grows past the limit while it is read is refused the same way. The
/// open never blocks. Other failures carry the system's text. The caller adds
/// the context naming the file.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

/// Writes all of `data` to `fd`, retrying interrupted and partial writes. A
/// write that accepts no bytes is a failure; errors carry the system's text.
Result<void> write_all(int fd, std::string_view data);

/// How `write_all_until_woken` ended.
enum class WriteEnd : std::uint8_t { written, failed, woken };

/// Writes all of `data` to `fd` without ever blocking in `write` on a pipe
/// nobody reads: each piece waits for room with a poll that `wake_fd`
/// becoming readable also ends (`woken`, the rest unwritten), and a piece of
/// at most PIPE_BUF bytes fits in a pipe that has room. `failed` leaves the
/// system's error number in `error`.
WriteEnd write_all_until_woken(int fd, std::string_view data, int wake_fd, int& error);

/// "1 MiB", "4 KiB" or "100 bytes": a size limit as people read it.
std::string size_text(std::size_t bytes);

}  // namespace mirelon_pay_shared::file_io
