#include "cli/src/line_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shared/src/file_io.h"

namespace mirelon_pay {

namespace file_io = mirelon_pay_shared::file_io;

LineWriter::LineWriter(int fd, std::size_t max_queued_bytes) : fd_(fd), max_queued_bytes_(max_queued_bytes) {
  // Without its pipe the writer cannot be stopped in a write: it then
  // writes nothing, and every text counts as dropped.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  thread_ = std::thread([this] { write_loop(); });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool LineWriter::write(std::string text, std::chrono::milliseconds wait) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = queue(std::move(text));
  }
  if (number == 0) return false;
  changed_.notify_all();
  return wait_for(number, wait);
}

bool LineWriter::flush(std::chrono::milliseconds wait) {
  std::uint64_t last = 0;
  {
    std::lock_guard lock(mutex_);
    last = last_queued_;
  }
  return wait_for(last, wait);
}

std::uint64_t LineWriter::queue(std::string text) {
  const bool fits = queued_.empty() || queued_bytes_ + text.size() <= max_queued_bytes_;
  if (!fits || !thread_.joinable() || stopping_) {
    ++dropped_;
    return 0;
  }
  if (dropped_ > 0) {
    std::string note =
        fmt::format("mirelon-pay: {} lines for standard error were dropped: it was not being read\n", dropped_);
    dropped_ = 0;
    queued_bytes_ += note.size();
    queued_.push_back(std::move(note));
    ++last_queued_;
  }
  queued_bytes_ += text.size();
  queued_.push_back(std::move(text));
  return ++last_queued_;
}

bool LineWriter::wait_for(std::uint64_t number, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return last_done_ >= number; });
}

void LineWriter::write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queued_.empty() || stopping_; });
    if (stopping_) return;
    // Only this thread takes from the queue, and a deque's elements stay
    // put as others are added: the front can be written unlocked.
    const std::string& text = queued_.front();
    lock.unlock();
    // A failed write (a closed descriptor) gives the text up: nothing else
    // could be done with it.
    int error = 0;
    const auto end = file_io::write_all_until_woken(fd_, text, wake_[0], error);
    lock.lock();
    if (end == file_io::WriteEnd::woken) return;
    queued_bytes_ -= queued_.front().size();
    queued_.pop_front();
    ++last_done_;
    changed_.notify_all();
  }
}

}  // namespace mirelon_pay
