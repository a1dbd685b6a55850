#pragma once

#include <cstdint>
#include <memory>

#include "shared/src/cancel.h"
#include "shared/src/error.h"

namespace mirelon_pay::interrupt {

/// Catches SIGINT and SIGTERM from `start` until it is destroyed, and turns
/// the first one caught into a cancel of `cancellation()`, so that work tied
/// to it ends at once and can say what state it left. For a command
/// (`Ending::as_signal`) that first signal puts both back to their default
/// action: a second Ctrl-C ends the process at once. For a server
/// (`Ending::as_stop`), whose first signal starts a stop that may wait for
/// calls in flight, a second one cancels `cut_short()` instead, to cut that stop
/// short, and only then are the defaults put back. A signal the process
/// ignored when the watch started (a job a script put in the background)
/// stays ignored. Destroying a command's watch puts back the dispositions it
/// found; destroying a server's leaves both ignored, since the server has
/// stopped and the process is on its way out with a status of its own.
/// Either stops the watch's thread.
///
/// Only a command that makes a watch catches signals; nothing is set up
/// before. One watch at a time per process.
class Watch {
 public:
  /// How a command that fails after a signal exits.
  enum class Ending : std::uint8_t {
    /// With 128 + the signal (`failure_status`): the signal cut it short.
    as_signal,
    /// By the command's own rules: the signal is its ordinary stop (a
    /// server that finishes what it took in), and a second signal asks it
    /// to cut the stop short.
    as_stop,
  };

  /// Fails when another watch is alive, or when its pipe or its thread
  /// cannot be made; nothing is caught then.
  static mirelon_pay_shared::Result<Watch> start(Ending ending = Ending::as_signal);

  Watch(Watch&&) noexcept;
  Watch& operator=(Watch&&) noexcept;
  ~Watch();

  /// Cancelled by the watch's own thread once a signal is caught (never
  /// from inside the signal handler). Stays usable after the watch is gone.
  const std::shared_ptr<mirelon_pay_shared::Cancellation>& cancellation() const;

  /// Cancelled by the watch's thread once a second signal is caught; never
  /// by a watch started `as_signal`, which has no second one. Stays usable
  /// after the watch is gone.
  const std::shared_ptr<mirelon_pay_shared::Cancellation>& cut_short() const;

  /// The first signal this watch caught (SIGINT or SIGTERM), 0 while none.
  int signal() const;

 private:
  struct State;
  explicit Watch(std::unique_ptr<State> state);
  void reset();
  std::unique_ptr<State> state_;
};

/// The first signal any watch of this process caught, 0 when none (a watch
/// started `as_stop` counts none).
int caught_signal();

/// The exit status of a run whose command failed: 128 + the signal a watch
/// caught (130 for SIGINT, 143 for SIGTERM), as a shell reports a process
/// ended by it; otherwise 1.
int failure_status();

}  // namespace mirelon_pay::interrupt
