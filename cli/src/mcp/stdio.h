#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "cli/src/mcp/server.h"
#include "shared/src/error.h"

namespace mirelon_pay::mcp {

/// A message line longer than this is skipped and answered with an error.
inline constexpr std::size_t kMaxStdioMessageBytes = 4 * 1024 * 1024;

/// How long a stop waits for the calls already received: a few seconds
/// beyond the 30 s deadline of a backend call.
inline constexpr std::chrono::milliseconds kStopWait{35000};

/// How long a stop cut short waits for the calls' answers to be written.
inline constexpr std::chrono::milliseconds kCutShortWait{500};

/// How serving over stdio ended.
struct StdioEnd {
  /// Nothing for a plain end after the handshake; the transport's failure
  /// when one ended it (a read error, an output the peer stopped reading or
  /// closed). Before the handshake: the error "failed to initialize MCP
  /// server: {}" with what stopped it and what was missing.
  mirelon_pay_shared::Result<std::optional<std::string>> result;
};

/// Serves `server` over the MCP stdio transport: one JSON message per line
/// on `input_fd`, one per line on `output_fd`, nothing else written there.
/// Requests run apart from the reader (`Workers`), so a payment that follows
/// its transfer for minutes does not hold up a ping or the calls queued
/// behind it; answers are written whole, one at a time, as they are ready,
/// by one thread that never blocks for good on a client that stops reading.
/// While answers wait to be written, the reader takes no further message
/// once the requests running and the answers unwritten reach
/// `MirelonPayServer::kMaxRequestsInProgress`: threads and memory stay
/// bounded, and reading goes on as the client reads.
/// Blank lines are skipped; a line longer than `kMaxStdioMessageBytes` is
/// passed over and answered -32600, with its id when one can be found.
/// Ignores SIGPIPE for the process: a peer that went away must not kill it.
///
/// Serving stops when `input_fd` ends (end of file, a read error, or its
/// writer gone while the reader waited for room) or when `stop` (may be
/// null; the process was asked to end by a signal) is cancelled. Reading
/// stops; every request already received runs and is answered, except
/// payments (`MirelonPayServer::stop`); those still running after
/// `stop_wait` are cancelled unanswered, and answers still unwritten then
/// are given up: counted in the failure "write standard output: {} answers
/// not written: the client stopped reading". A payment's outcome does not
/// depend on any of this: the server hands it to its `PaymentOutcomeSink`
/// before the answer reaches this transport. `cut_short` (may be null) cuts
/// the stop short, and so does
/// `stop` when the input had ended: every call still running is cancelled
/// and answered (`MirelonPayServer::cut_short`), and the answers get
/// `kCutShortWait` to be written.
/// The end counts as normal once the client sent
/// `notifications/initialized`. The file descriptors are neither closed nor
/// owned.
StdioEnd serve_stdio(MirelonPayServer& server, int input_fd = 0, int output_fd = 1, Cancellation* stop = nullptr,
                     Cancellation* cut_short = nullptr, std::chrono::milliseconds stop_wait = kStopWait);

}  // namespace mirelon_pay::mcp
