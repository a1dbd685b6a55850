#pragma once

// The MCP server of one connection (stdio) or one session (HTTP): it takes
// in message texts and gives back the texts to send. It knows nothing of
// the transport: a transport reads messages, hands each to `receive`, runs
// the requests it gets back apart from its reader (`Workers`) and writes the
// answers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/mcp/backend.h"
#include "cli/src/mcp/jsonrpc.h"
#include "cli/src/mcp/payment_outcome.h"

namespace mirelon_pay::mcp {

struct ServerCore;

/// A request taken in by `MirelonPayServer::receive`, to be run by the
/// transport. Until it has run (or is destroyed) it counts as in progress:
/// a `notifications/cancelled` naming its id, or `cancel_all`, cancels it
/// and silences its answer (a payment's answer `cancel_all` leaves to the
/// transport). A request that needs the backend holds its place in the
/// backend's queue from the moment it was received.
class PendingRequest {
 public:
  PendingRequest(PendingRequest&&) noexcept;
  PendingRequest& operator=(PendingRequest&&) noexcept;
  ~PendingRequest();

  /// Runs the request to its end, which may take minutes (a payment follows
  /// its transfer), while other requests run on other threads. Returns the
  /// response text (one line of compact JSON), or nothing when the request
  /// was cancelled by its client or by `cancel_all`: such a request gets no
  /// answer. A payment's answer is returned after `cancel_all` too, for the
  /// transport to deliver if it still can. A call of a pay tool whose
  /// arguments passed the checks hands its outcome to the server's
  /// `PaymentOutcomeSink` here first, whatever happens to the answer then
  /// (its client cancelled it, went away, or reads it). Never throws.
  std::optional<std::string> run() &&;

  /// Runs the request here and now when nothing but the backend's answer
  /// can hold it up: it is not a payment, and it needs no backend or its
  /// server's backend is free with this request first in line (the lock is
  /// taken for it at once). Nothing, with the request untouched and still to
  /// `run`, otherwise. After an answer (the reply, or nothing when
  /// cancelled) the request is spent.
  std::optional<std::optional<std::string>> run_now();

  /// Hands the request to `ready`, to be `run`, once nothing but the
  /// backend's answer can hold it up, so that a request waiting for its turn
  /// holds no thread: at once when it needs no turn or its turn is there
  /// (the lock is then taken for it); else when its turn comes, or when it
  /// is cancelled or its server closes (it then runs to its cancelled
  /// answer without reaching the backend). `ready` may run on the thread
  /// that brings that about (one that frees the backend, cancels the
  /// request or closes the server), under that thread's locks: it must only
  /// hand the request elsewhere (`Workers::start_soon`), never run or drop
  /// it there.
  void when_ready(std::function<void(PendingRequest)> ready) &&;

  /// The request's cancellation, to cancel it from elsewhere (its HTTP
  /// client went away) before or while it runs: a request waiting for the
  /// backend leaves the queue, and none is answered.
  std::shared_ptr<Cancellation> cancellation() const;

 private:
  friend class MirelonPayServer;
  struct Impl;
  explicit PendingRequest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// What `receive` made of one message.
struct Incoming {
  /// A text to send at once: the error answer to an invalid message, or to
  /// a request refused before it ran (an id already in progress, too many
  /// requests in progress, a request before `initialize`), or the answer to
  /// the first `initialize`, which is answered before anything else is read.
  std::optional<std::string> reply;
  /// A request to run.
  std::optional<PendingRequest> request;
};

/// Where the MCP handshake stands.
enum class Initialization : std::uint8_t {
  /// No `initialize` request answered yet.
  awaiting_initialize,
  /// `initialize` answered, `notifications/initialized` not received yet.
  awaiting_initialized,
  /// `notifications/initialized` received.
  done,
};

/// The server: the backend behind its lock, the ten tools and the write
/// flag. Thread-safe: a transport calls `receive` from its reading thread
/// and runs the pending requests on any threads.
class MirelonPayServer {
 public:
  /// Requests in progress at most; more are answered -32000 at once.
  static constexpr std::size_t kMaxRequestsInProgress = 64;

  /// `write_mode`: payments are allowed (`--mode write`). `payment_outcomes`
  /// takes the outcome of every payment call the server runs (none: they
  /// are dropped); see `PendingRequest::run`.
  MirelonPayServer(std::unique_ptr<PixBackend> backend, bool write_mode, PaymentOutcomeSink payment_outcomes = {});
  ~MirelonPayServer();
  MirelonPayServer(const MirelonPayServer&) = delete;
  MirelonPayServer& operator=(const MirelonPayServer&) = delete;

  /// Takes in one message text (one JSON object, without the line feed).
  /// Notifications are handled here and now (`notifications/initialized`
  /// completes the handshake, `notifications/cancelled` cancels the named
  /// request); a request is registered and handed back to be run. Never
  /// throws.
  Incoming receive(std::string_view text);
  /// The same, for a message the transport has parsed already.
  Incoming receive(Message message);

  /// The transport is closing: cancels every request in progress and every
  /// later one. Their cancellations reach the backend calls, none of them is
  /// answered but payments, and no request reaches the backend any more. A
  /// payment's answer (never ordered, or may have been sent) still comes out
  /// of `run`, for the transport to write if it still can; its outcome goes
  /// to the sink in any case.
  void cancel_all();

  /// The transport is stopping (its input ended, or the process was asked
  /// to end): the requests in progress go on and are answered, except
  /// payments, which are cancelled: one not ordered yet is never ordered,
  /// one being followed stops following. Both are answered with an error
  /// that says so. A payment received later is cancelled the same way.
  void stop();

  /// A stop cut short (a second signal): cancels every request in progress
  /// and every later one, and answers each: a payment as under `stop` (never
  /// ordered, or "may have been sent"), any other call -32603 "request
  /// cancelled: the server is stopping" unless it finished first. Nothing
  /// reaches the backend any more.
  void cut_short();

  /// Requests received and not yet ended.
  std::size_t requests_in_progress() const;

  /// The backend has taken the token this server acts with
  /// (`PixBackend::token_accepted`).
  bool token_accepted() const;

  Initialization initialization() const;

 private:
  // Shared with the pending requests, which may outlive the server object.
  std::shared_ptr<ServerCore> core_;
};

}  // namespace mirelon_pay::mcp
