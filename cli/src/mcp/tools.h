#pragma once

// The ten tools: their registry, the routing of a `tools/call` and the
// shape of its answer.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/envelope.h"
#include "cli/src/mcp/backend.h"
#include "cli/src/mcp/backend_lock.h"
#include "cli/src/mcp/jsonrpc.h"
#include "cli/src/mcp/payment_outcome.h"
#include "shared/src/error.h"

namespace mirelon_pay::mcp {

/// What one tool call works with: its server's backend, lock and mode, and
/// the request's cancellation.
struct ToolContext {
  PixBackend& backend;
  BackendLock& lock;
  bool write_mode = false;
  Cancellation& cancel;
  /// The lock, when the caller took it for this call already.
  std::optional<BackendLock::Hold> hold;
  /// The call's place in the lock's queue, taken when it arrived; without
  /// one, a place is taken when the call needs the backend.
  std::optional<BackendLock::Ticket> ticket;
  /// Where `call_tool` notes a call of a pay tool whose arguments passed the
  /// checks (on a server that may pay), before it reaches the backend: what
  /// its outcome tells besides the answer and the JSON-RPC id, which the
  /// caller adds. May be null.
  std::optional<PaymentOutcome>* payment = nullptr;
};

/// The parameters of a `tools/call` that the routing reads.
struct ToolCall {
  std::string name;
  /// The arguments member by member; null when the request has none.
  const std::vector<Member>* arguments = nullptr;
  /// The request asks for task-based invocation, which no tool supports.
  bool task = false;
};

/// The ten descriptions ({"description","inputSchema","name"} each) sorted
/// by name: the `tools` of the `tools/list` result. Built once.
const Json& tool_list();

/// True for a tool that may keep the backend for minutes: a payment, which
/// follows its transfer to the end.
bool runs_long(std::string_view tool_name);

/// Routes and runs one call. The answer is a tool result
/// ({"content":[{"type":"text","text":...}],"isError":...}) or a JSON-RPC
/// error: -32602 for an unknown tool, task parameters or arguments that do
/// not decode ("failed to deserialize parameters: ..."), -32603 for a
/// backend failure (its outermost message). A payment on a read-only server
/// is a result marked `isError`. The backend is reached only under
/// `context.lock`, waited for in turn; a request cancelled before its turn
/// never reaches the backend (-32603 "request cancelled", or for a payment
/// `payment::kNothingSent`). Notes a payment that passed its checks in
/// `context.payment`, whatever its end.
std::expected<Json, RpcError> call_tool(const ToolCall& call, ToolContext& context);

/// True when `call_tool` would take the backend's lock for this call: the
/// tool exists and its arguments decode and pass the checks made before the
/// lock. Only such a call needs to wait for its turn.
bool reaches_backend(const ToolCall& call, bool write_mode);

/// The tool result of a successful call: the compact envelope
/// {"command":...,"data":...} as its one text item, `isError` false.
std::expected<Json, RpcError> tool_result(envelope::CommandName command, const Json& data);

/// -32603 with the error's outermost message; the causes stay out.
RpcError backend_error(const mirelon_pay_shared::Error& error);

}  // namespace mirelon_pay::mcp
