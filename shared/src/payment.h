#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay_shared::payment {

// The part of a Pix payment that every front end shares: ordering the
// transfer and following it to a final status. Both steps word their
// failures so that nobody is led to pay twice: whenever the order may have
// reached the backend and no final status says otherwise, the error says the
// payment may have been sent and sends the user to the history.

/// A transfer to a recipient found by `KeluClient::consult_stark_pix_key`.
struct PaymentOrder {
  std::int32_t consultation_id = 0;
  std::int64_t amount_cents = 0;
  std::string note;  // empty: no note is sent
  /// Blank or absent: a fresh key, so the order is new.
  std::optional<std::string> idempotency_key;
};

/// The backend took the order.
struct AcceptedOrder {
  /// `started`, `waiting_approval`, `scheduled` or `immediate_scheduled`.
  client::OutflowOutcome outcome = client::OutflowOutcome::none;
  /// What to follow; absent for `scheduled`, which has nothing to follow.
  std::optional<std::int32_t> outflow_request_id;
};

/// Sends one `RequestStarkPixOutflow`, never more. Errors:
/// "amount_cents must be greater than zero" (nothing sent); the backend's
/// refusals as `outflow_poll_id` words them; a refusal status of the call,
/// unchanged; otherwise (transport failure, time-out, an answer without an
/// outcome) `may_have_been_sent` over the cause.
Result<AcceptedOrder> order_payment(client::KeluClient& client, const PaymentOrder& order);

/// Polls the accepted order until it is sent or under manual review
/// (`KeluClient::poll_outflow_status`). A denial or a failed payment is
/// returned unchanged; any other end (a failed status call, no status, the
/// poll limit) is `may_have_been_sent` with the id over the cause.
Result<client::OutflowFinalStatus> follow_payment(client::KeluClient& client, std::int32_t outflow_request_id);

/// "the payment may have been sent[ (outflow request {id})]; check
/// `mirelon-pay pix history` before paying again", with `cause` and its
/// chain kept below it.
Error may_have_been_sent(Error cause, std::optional<std::int32_t> outflow_request_id);

}  // namespace mirelon_pay_shared::payment
