// The outcome line of a payment: what it names, and that no value can end
// it or forge another field.
#include "cli/src/mcp/payment_outcome.h"

#include <gtest/gtest.h>

namespace mirelon_pay::mcp {
namespace {

TEST(PaymentOutcomeLine, NamesThePaymentWithJsonValues) {
  struct Case {
    PaymentOutcome outcome;
    const char* line;
  };
  const Case cases[] = {
      {{.request_id = "r-1", .idempotency_key = "own", .jsonrpc_id = std::int64_t{7}, .amount_cents = 500,
        .outflow_request_id = 9001, .answer = R"({"id":7})"},
       R"(payment outcome: request_id="r-1" idempotency_key="own" jsonrpc_id=7 amount_cents=500 outflow_request_id=9001 answer={"id":7})"},
      // No key of its own, no transfer named, a text id.
      {{.request_id = "r-2", .jsonrpc_id = std::string("a b"), .amount_cents = 1, .answer = "{}"},
       R"(payment outcome: request_id="r-2" jsonrpc_id="a b" amount_cents=1 answer={})"},
      {{.request_id = "r-3", .jsonrpc_id = std::uint64_t{18446744073709551615u}, .amount_cents = 2, .answer = "{}"},
       R"(payment outcome: request_id="r-3" jsonrpc_id=18446744073709551615 amount_cents=2 answer={})"},
      // A request id that tries to end the line and forge another one.
      {{.request_id = "x\" amount_cents=1\nmirelon-pay: payment outcome: request_id=\"y\r",
        .jsonrpc_id = std::string("\n"),
        .amount_cents = 3,
        .answer = "{}"},
       R"(payment outcome: request_id="x\" amount_cents=1\nmirelon-pay: payment outcome: request_id=\"y\r" jsonrpc_id="\n" amount_cents=3 answer={})"},
      {{.request_id = "almoço", .jsonrpc_id = std::int64_t{-1}, .amount_cents = 4, .answer = "{}"},
       R"(payment outcome: request_id="almoço" jsonrpc_id=-1 amount_cents=4 answer={})"},
  };
  for (const Case& c : cases) {
    const std::string line = payment_outcome_line(c.outcome);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace mirelon_pay::mcp
