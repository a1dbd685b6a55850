#pragma once

// The outcome of one payment call as the server reports it apart from the
// answer: the host's log holds one line per payment, whatever the client
// made of the answer, so that what money did is never known only to a
// client that may have gone.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli/src/mcp/jsonrpc.h"

namespace mirelon_pay::mcp {

/// One call of a pay tool whose arguments passed the checks, with its
/// answer. Never holds the token.
struct PaymentOutcome {
  /// The call's `request_id` as sent, and its `idempotency_key` unless it
  /// had none or a blank one.
  std::string request_id;
  std::optional<std::string> idempotency_key;
  RequestId jsonrpc_id;
  std::int64_t amount_cents = 0;
  /// The backend's id of the transfer, once it was ordered and named one.
  std::optional<std::int32_t> outflow_request_id;
  /// The JSON-RPC answer as compact JSON, without a line feed.
  std::string answer;
};

/// Takes each payment's outcome once, when it is decided and before the
/// answer is handed to the transport, on the thread that ran the payment:
/// a sink that waits delays that payment's call only. May be called from
/// any thread; must not throw.
using PaymentOutcomeSink = std::function<void(const PaymentOutcome& outcome)>;

/// The outcome as one line, without the line feed:
///   payment outcome: request_id="r-1" idempotency_key="k" jsonrpc_id=7
///   amount_cents=500 outflow_request_id=9001 answer={...}
/// `idempotency_key` and `outflow_request_id` only when there is one. Every
/// value is JSON (texts quoted and escaped), so no value can end the line
/// or forge another field.
std::string payment_outcome_line(const PaymentOutcome& outcome);

}  // namespace mirelon_pay::mcp
