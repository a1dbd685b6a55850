/*
 * Maps each tool name to an operation and a result command, builds the sorted tool list, and runs
 * a tools/call in two phases. prepare_call finds the tool, then decodes and checks its arguments,
 * and yields either a finished answer or a BackendStep. with_backend then takes the backend lock,
 * from the caller's queued ticket when there is one, and runs the step. The step's record becomes
 * a compact envelope through tool_result. reaches_backend runs only the preparation, so it and
 * call_tool agree on which calls wait for the lock.
 */
#include "cli/src/mcp/tools.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "cli/src/mcp/inputs.h"
#include "shared/src/payment.h"
#include "shared/src/text.h"

namespace mirelon_pay::mcp {

namespace {

using envelope::CommandName;

// Chooses both the backend method and the input schema; mirelonpay_pay and mirelonpay_pix_send
// share pay.
enum class Operation : std::uint8_t { whoami, status, account, balance, history, deposit, limits, pix_lookup, pay };

struct Tool {
  std::string_view name;
  std::string_view description;
  Operation operation;
  CommandName command;
};

// In the order of registration; `tools/list` sorts them by name.
constexpr Tool kTools[] = {
    {"mirelonpay_whoami", "Show current session status.", Operation::whoami, CommandName::Whoami},
    {"mirelonpay_status", "Read registration status.", Operation::status, CommandName::Status},
    {"mirelonpay_account", "Read account profile and metadata.", Operation::account, CommandName::Account},
    {"mirelonpay_balance", "Read available balance in cents.", Operation::balance, CommandName::Balance},
    {"mirelonpay_history", "Read transaction history, optionally by id.", Operation::history, CommandName::History},
    {"mirelonpay_deposit", "List deposit PIX keys.", Operation::deposit, CommandName::Deposit},
    {"mirelonpay_limits", "Read transfer risk limits.", Operation::limits, CommandName::Limits},
    {"mirelonpay_pix_lookup", "Resolve PIX key metadata.", Operation::pix_lookup, CommandName::PixLookup},
    {"mirelonpay_pay", "Create a PIX transfer.", Operation::pay, CommandName::PixSend},
    {"mirelonpay_pix_send", "Alias for mirelonpay_pay.", Operation::pay, CommandName::PixSend},
};

// Linear search over the ten entries; the returned pointer points into the static table, so it
// stays valid for the whole run.
const Tool* find_tool(std::string_view name) {
  for (const Tool& tool : kTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// Only history, pix_lookup and pay take arguments; every other operation gets the empty schema.
const Json& input_schema(Operation operation) {
  switch (operation) {
    case Operation::history: return history_input_schema();
    case Operation::pix_lookup: return pix_lookup_input_schema();
    case Operation::pay: return pay_input_schema();
    default: return empty_input_schema();
  }
}

Json description_of(const Tool& tool) {
  return {{"name", std::string(tool.name)},
          {"description", std::string(tool.description)},
          {"inputSchema", input_schema(tool.operation)}};
}

// Returned as std::unexpected so that it converts to any std::expected<T, RpcError> as well as to
// Answer.
std::unexpected<RpcError> invalid_params(std::string message) {
  return std::unexpected(RpcError{error_code::kInvalidParams, std::move(message)});
}

template <class T>
std::expected<T, RpcError> decoded(Decoded<T> input) {
  // For example, a decode error "x" becomes -32602 "failed to deserialize parameters: x".
  if (!input) return invalid_params("failed to deserialize parameters: " + input.error());
  return std::move(*input);
}

using Answer = std::expected<Json, RpcError>;

// What a call does at the backend, its arguments decoded and checked.
struct BackendStep {
  CommandName command;
  // Built by step(); its lambda is mutable because the decoded input it captured is moved into the
  // backend call.
  std::function<Answer(PixBackend&, Cancellation&)> operate;
};

// A call's step at the backend; or its answer, when it never reaches the
// backend (arguments that do not decode or pass the checks, a payment on a
// read-only server).
using Prepared = std::expected<BackendStep, Answer>;

// Puts a finished Answer, which may itself be a result or an RpcError, on Prepared's error side,
// meaning no backend step.
std::unexpected<Answer> answered(Answer answer) { return std::unexpected(std::move(answer)); }

template <class Operate>
BackendStep step(CommandName command, Operate operate) {
  // Captures the command so the envelope names it; both pay tools use PixSend, so the alias
  // answers under the same command.
  return {command, [command, operate = std::move(operate)](PixBackend& backend, Cancellation& cancel) mutable -> Answer {
            auto record = operate(backend, cancel);
            // A backend failure becomes -32603 carrying only its outermost message.
            if (!record) return std::unexpected(backend_error(record.error()));
            return tool_result(command, to_json_value(*record));
          }};
}

// The step under the lock, held until the result is built.
Answer with_backend(ToolContext& context, BackendStep& step) {
  // A hold the caller already took is reused. Otherwise the ticket is moved out and reset so it
  // cannot be spent twice, and it keeps the call's place from arrival.
  if (!context.hold) {
    if (context.ticket) {
      BackendLock::Ticket ticket = std::move(*context.ticket);
      context.ticket.reset();
      context.hold = context.lock.acquire(std::move(ticket), context.cancel);
    } else {
      context.hold = context.lock.acquire(context.cancel);
    }
  }
  // No hold means the wait was cancelled. A payment then reports kNothingSent, so the client knows
  // no transfer went out.
  if (!context.hold) {
    const bool payment = step.command == CommandName::PixSend;
    return std::unexpected(
        RpcError{error_code::kInternalError, payment ? std::string(mirelon_pay_shared::payment::kNothingSent) : "request cancelled"});
  }
  // The hold stays in the context after this returns, so the lock lasts as long as the context's
  // owner keeps it.
  return step.operate(context.backend, context.cancel);
}

// The body of both pay tools. The refusal and the checks come before the
// lock: a call that cannot pay never waits behind a payment. A call that
// passed them is noted in `payment` (when given), which the backend's
// transfer id joins once ordered.
Prepared prepare_pay(bool write_mode, PayInput input, std::optional<PaymentOutcome>* payment) {
  // The read-only refusal is a tool result marked isError, not a JSON-RPC error.
  if (!write_mode) {
    Json item = {{"type", "text"}, {"text", "pay is disabled in readonly mode"}};
    return answered(Json{{"content", Json::array({std::move(item)})}, {"isError", true}});
  }
  // Zero and negative amounts are refused here, before any lock is taken.
  if (input.amount_cents < 1) return answered(invalid_params("amount_cents must be greater than zero"));
  if (mirelon_pay_shared::text::is_blank(input.request_id)) return answered(invalid_params("request_id is required"));
  // A blank idempotency key is treated as no key.
  if (input.idempotency_key && mirelon_pay_shared::text::is_blank(*input.idempotency_key)) {
    input.idempotency_key.reset();
  }
  if (payment != nullptr) {
    // The payment is noted before the lock is taken, so the note exists even when the call is
    // cancelled while it waits for its turn.
    payment->emplace(PaymentOutcome{.request_id = input.request_id,
                                    .idempotency_key = input.idempotency_key,
                                    .amount_cents = input.amount_cents});
  }
  return step(CommandName::PixSend,
              [input = std::move(input), payment](PixBackend& backend, Cancellation& cancel) mutable {
                // Takes the note's place when the caller gave none, as from reaches_backend;
                // whatever the backend puts in it is dropped.
                std::optional<std::int32_t> unnoted;
                return backend.pay(std::move(input), cancel,
                                   payment != nullptr ? (*payment)->outflow_request_id : unnoted);
              });
}

// Arguments are decoded only for history, pix_lookup and pay; the other operations ignore
// call.arguments.
Prepared prepare_tool(const Tool& tool, const ToolCall& call, bool write_mode,
                      std::optional<PaymentOutcome>* payment) {
  switch (tool.operation) {
    case Operation::whoami:
      return step(tool.command, [](PixBackend& b, Cancellation& c) { return b.whoami(c); });
    case Operation::status:
      return step(tool.command, [](PixBackend& b, Cancellation& c) { return b.status(c); });
    case Operation::account:
      return step(tool.command, [](PixBackend& b, Cancellation& c) { return b.account(c); });
    case Operation::balance:
      return step(tool.command, [](PixBackend& b, Cancellation& c) { return b.balance(c); });
    case Operation::deposit:
      return step(tool.command, [](PixBackend& b, Cancellation& c) { return b.deposit(c); });
    case Operation::limits:
      return step(tool.command, [](PixBackend& b, Cancellation& c) { return b.limits(c); });
    case Operation::history: {
      auto input = decoded(decode_history_input(call.arguments));
      // The decode failure's RpcError becomes the finished answer.
      if (!input) return answered(std::unexpected(std::move(input.error())));
      return step(tool.command, [input = std::move(*input)](PixBackend& b, Cancellation& c) mutable {
        return b.history(std::move(input), c);
      });
    }
    case Operation::pix_lookup: {
      auto input = decoded(decode_pix_lookup_input(call.arguments));
      if (!input) return answered(std::unexpected(std::move(input.error())));
      return step(tool.command, [input = std::move(*input)](PixBackend& b, Cancellation& c) mutable {
        return b.pix_lookup(std::move(input), c);
      });
    }
    case Operation::pay: {
      auto input = decoded(decode_pay_input(call.arguments));
      if (!input) return answered(std::unexpected(std::move(input.error())));
      return prepare_pay(write_mode, std::move(*input), payment);
    }
  }
  // Reached only for a value outside the enum's listed operations.
  return answered(std::unexpected(RpcError{error_code::kInternalError, "unknown operation"}));
}

Prepared prepare_call(const ToolCall& call, bool write_mode, std::optional<PaymentOutcome>* payment = nullptr) {
  const Tool* tool = find_tool(call.name);
  // The task check comes before the tool check: task parameters on a known tool give -32602, and
  // on an unknown name -32603.
  if (call.task) {
    if (tool != nullptr) return answered(invalid_params("Tool does not support task-based invocation"));
    return answered(std::unexpected(RpcError{error_code::kInternalError, "Task processing not implemented"}));
  }
  if (tool == nullptr) return answered(invalid_params("tool not found"));
  return prepare_tool(*tool, call, write_mode, payment);
}

}  // namespace

const Json& tool_list() {
  // A function-local static, built once on first use; C++ guarantees that initialization happens
  // once, even with concurrent callers.
  static const Json tools = [] {
    std::vector<const Tool*> sorted;
    for (const Tool& tool : kTools) sorted.push_back(&tool);
    // Sorted by name, so the order in tools/list does not follow the registration order in kTools.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Tool* a, const Tool* b) { return a->name < b->name; });
    Json list = Json::array();
    for (const Tool* tool : sorted) list.push_back(description_of(*tool));
    return list;
  }();
  return tools;
}

// True only for mirelonpay_pay and mirelonpay_pix_send; an unknown name is false.
bool runs_long(std::string_view tool_name) {
  const Tool* tool = find_tool(tool_name);
  return tool != nullptr && tool->operation == Operation::pay;
}

std::expected<Json, RpcError> call_tool(const ToolCall& call, ToolContext& context) {
  Prepared prepared = prepare_call(call, context.write_mode, context.payment);
  // A prepared answer, whether a refusal result or an error, is returned as it is, without
  // touching the lock.
  if (!prepared) return std::move(prepared.error());
  return with_backend(context, *prepared);
}

// Passes no payment note, so asking this records nothing.
bool reaches_backend(const ToolCall& call, bool write_mode) { return prepare_call(call, write_mode).has_value(); }

std::expected<Json, RpcError> tool_result(CommandName command, const Json& data) {
  std::string text;
  text.reserve(128);
  // A failure to write the envelope is answered like a backend failure, with -32603.
  if (auto written = envelope::write_envelope_compact(command, data, text); !written) {
    return std::unexpected(backend_error(written.error()));
  }
  Json item = {{"type", "text"}, {"text", std::move(text)}};
  return Json{{"content", Json::array({std::move(item)})}, {"isError", false}};
}

// Only the outermost message is kept; the causes never reach the client.
RpcError backend_error(const mirelon_pay_shared::Error& error) {
  return {error_code::kInternalError, error.message()};
}

}  // namespace mirelon_pay::mcp
