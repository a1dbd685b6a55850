#pragma once

// What the two test-server executables share: reading the scenario file and
// serving until SIGTERM or SIGINT.

#include <signal.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace mirelon_pay_testing {

/// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> read_scenario_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return std::nullopt;
  return text.str();
}

/// Blocks the stop signals in this thread and every thread started after it,
/// so that only `wait_for_stop_signal` sees them. Call before the server
/// starts its threads.
inline sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

inline void wait_for_stop_signal(const sigset_t& stop_signals) {
  int received = 0;
  sigwait(&stop_signals, &received);
}

}  // namespace mirelon_pay_testing
