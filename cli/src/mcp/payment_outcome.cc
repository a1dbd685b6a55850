#include "cli/src/mcp/payment_outcome.h"

#include <fmt/format.h>

namespace mirelon_pay::mcp {

std::string payment_outcome_line(const PaymentOutcome& outcome) {
  std::string line = fmt::format("payment outcome: request_id={}", to_compact_text(Json(outcome.request_id)));
  if (outcome.idempotency_key) {
    line += fmt::format(" idempotency_key={}", to_compact_text(Json(*outcome.idempotency_key)));
  }
  line += fmt::format(" jsonrpc_id={} amount_cents={}", to_compact_text(id_to_json(outcome.jsonrpc_id)),
                      outcome.amount_cents);
  if (outcome.outflow_request_id) line += fmt::format(" outflow_request_id={}", *outcome.outflow_request_id);
  // The answer is the server's own compact JSON: no line feed in it.
  line += " answer=";
  line += outcome.answer;
  return line;
}

}  // namespace mirelon_pay::mcp
