#include "shared/src/payment.h"

#include <fmt/format.h>

#include <utility>

namespace mirelon_pay_shared::payment {

using client::OutflowOutcome;

Error may_have_been_sent(Error cause, std::optional<std::int32_t> outflow_request_id) {
  std::string which = outflow_request_id ? fmt::format(" (outflow request {})", *outflow_request_id) : "";
  return std::move(cause).context(fmt::format(
      "the payment may have been sent{}; check `mirelon-pay pix history` before paying again", which));
}

Result<AcceptedOrder> order_payment(client::KeluClient& client, const PaymentOrder& order) {
  // Checked here as well as by every caller: no front end may order a
  // transfer of nothing or of a negative amount.
  if (order.amount_cents < 1) return fail("amount_cents must be greater than zero");
  auto response =
      client.request_stark_pix_outflow(order.consultation_id, order.amount_cents, order.note, order.idempotency_key);
  if (!response) {
    if (client::answered_without_acting(response.error())) return std::unexpected(std::move(response.error()));
    return std::unexpected(may_have_been_sent(std::move(response.error()), std::nullopt));
  }
  auto poll_id = client::outflow_poll_id(*response);
  if (!poll_id) {
    // An answer without an outcome does not say whether the order was taken.
    if (response->outcome == OutflowOutcome::none) {
      return std::unexpected(may_have_been_sent(std::move(poll_id.error()), std::nullopt));
    }
    return std::unexpected(std::move(poll_id.error()));
  }
  return AcceptedOrder{response->outcome, *poll_id};
}

Result<client::OutflowFinalStatus> follow_payment(client::KeluClient& client, std::int32_t outflow_request_id) {
  auto followed = client.follow_outflow(outflow_request_id);
  if (followed) return std::move(*followed);
  client::PollStop& stop = followed.error();
  switch (stop.reason) {
    case client::PollStopReason::denied_by_user:
    case client::PollStopReason::failed:
      return std::unexpected(std::move(stop.error));
    case client::PollStopReason::empty_status:
    case client::PollStopReason::timed_out:
    case client::PollStopReason::call_failed:
      break;
  }
  return std::unexpected(may_have_been_sent(std::move(stop.error), outflow_request_id));
}

}  // namespace mirelon_pay_shared::payment
