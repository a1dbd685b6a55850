/*
 * Runs a Pix payment over one KeluClient: the amount is checked, the key is consulted and its
 * outcome turned into a recipient or an error, one transfer is ordered, and the outflow request it
 * returns is polled until a final status. The client's cancellation is checked after a failed
 * lookup, just before the order and between polls, so that a stop before the order reads as
 * nothing sent. Each failure after the order that the backend has not settled is wrapped by
 * may_have_been_sent, worded for the command line or for MCP.
 */
#include "shared/src/payment.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

namespace mirelon_pay_shared::payment {

using client::ConsultOutcome;
using client::OutflowOutcome;
using client::OutflowState;

namespace {

// Checked before the lookup and again before the order: no front end may
// order a transfer of nothing or of a negative amount.
Result<void> check_amount(std::int64_t amount_cents) {
  // One cent is the smallest amount taken; zero and any negative value fail before any call is
  // made.
  if (amount_cents < 1) return fail("amount_cents must be greater than zero");
  return {};
}

// The program's own stops on a cancel carry the status a cancelled call
// has, so that a caller tells every cancelled payment apart the same way.
Error cancelled(std::string message) { return Error::from_status(status_code::kCancelled, std::move(message)); }

// Used only on paths where no transfer request has gone out, so its text may promise that nothing
// was sent.
Error nothing_sent() { return cancelled(std::string(kNothingSent)); }

bool cancel_requested(const client::KeluClient& client) {
  // A client without a cancellation can never be cancelled, so this is false for it.
  return client.cancellation() && client.cancellation()->cancelled();
}

// An error and its causes on one line, outermost first.
std::string one_line(const Error& error) {
  // With message "a" and causes "b" and "c" this gives "a: b: c".
  std::string out = error.message();
  for (const std::string& cause : error.causes()) out += ": " + cause;
  return out;
}

}  // namespace

Result<client::FoundKey> check_consultation(const client::KeyConsultation& consultation, std::string_view key,
                                            Wording wording) {
  const bool mcp = wording == Wording::mcp;
  // Only found yields a recipient; none, and any value outside the named outcomes, leaves the
  // switch and falls to the empty-response error below.
  switch (consultation.outcome) {
    case ConsultOutcome::found: return consultation.found;
    case ConsultOutcome::not_found:
      return fail(mcp ? "recipient key was not found" : fmt::format("pix key not found: {}", key));
    case ConsultOutcome::lookup_failed:
      return fail(mcp ? "recipient key lookup failed" : fmt::format("pix key consultation failed for: {}", key));
    case ConsultOutcome::rate_limited:
      return fail(mcp ? "recipient key lookup was rate-limited"
                      : "too many pix key consultation requests; try again later");
    case ConsultOutcome::fraudulent:
      return fail(mcp ? "recipient key is flagged as fraudulent" : fmt::format("pix key flagged as fraudulent: {}", key));
    case ConsultOutcome::none: break;
  }
  return fail(mcp ? "recipient key response was empty" : "empty response from pix key consultation");
}

Error may_have_been_sent(Error cause, std::optional<std::int32_t> outflow_request_id, Wording wording) {
  // Empty when no outflow request id is known, as for a failed order; an id of 7 gives " (outflow
  // request 7)".
  std::string which = outflow_request_id ? fmt::format(" (outflow request {})", *outflow_request_id) : "";
  if (wording == Wording::mcp) {
    // An agent tells a time-out from an outage only by what it is shown.
    std::string message = fmt::format(
        "the payment may have been sent{}; check `mirelonpay_history` before paying again; cause: {}", which,
        one_line(cause));
    return std::move(cause).context(std::move(message));
  }
  // The command line keeps the cause in the error's chain rather than in the message.
  return std::move(cause).context(fmt::format(
      "the payment may have been sent{}; check `mirelon-pay pix history` before paying again", which));
}

Result<AcceptedOrder> order_payment(client::KeluClient& client, const PaymentOrder& order) {
  if (auto checked = check_amount(order.amount_cents); !checked) return std::unexpected(std::move(checked.error()));
  // The last moment a cancel can keep the money where it is.
  if (cancel_requested(client)) return std::unexpected(nothing_sent());
  auto response =
      client.request_stark_pix_outflow(order.consultation_id, order.amount_cents, order.note, order.idempotency_key);
  if (!response) {
    // Failures that answered_without_acting accepts are passed on unchanged; every other call
    // failure, a cancel mid-call included, is reported as possibly sent, with no id since none
    // came back.
    if (client::answered_without_acting(response.error())) return std::unexpected(std::move(response.error()));
    return std::unexpected(may_have_been_sent(std::move(response.error()), std::nullopt, order.wording));
  }
  auto poll_id = client::outflow_poll_id(*response);
  if (!poll_id) {
    // An answer without an outcome does not say whether the order was taken.
    if (response->outcome == OutflowOutcome::none) {
      return std::unexpected(may_have_been_sent(std::move(poll_id.error()), std::nullopt, order.wording));
    }
    return std::unexpected(std::move(poll_id.error()));
  }
  // The outcome is kept so a caller can tell a scheduled order, which carries no id, from one to
  // follow.
  return AcceptedOrder{response->outcome, *poll_id};
}

PollWait cancellable_wait(std::shared_ptr<Cancellation> cancellation) {
  // With no cancellation the wait is a plain sleep that always reports the full pause.
  if (!cancellation) {
    return [](std::chrono::milliseconds pause) {
      std::this_thread::sleep_for(pause);
      return true;
    };
  }
  // The lambda owns a copy of the shared pointer, so the cancellation lives as long as the wait
  // does.
  return [cancellation = std::move(cancellation)](std::chrono::milliseconds pause) {
    return cancellation->wait_for(pause);
  };
}

std::expected<OutflowFinalStatus, PollStop> follow_outflow(client::KeluClient& client,
                                                           std::int32_t outflow_request_id, const PollWait& wait) {
  auto stop = [](PollStopReason reason, Error error) { return std::unexpected(PollStop{reason, std::move(error)}); };
  const PollWait pause = wait ? wait : cancellable_wait(client.cancellation());
  // Each round waits first and then calls once, so with the default wait the first status call
  // comes after 2 s and the 90th, the last, after at least 180 s of waiting.
  for (int round = 1;; ++round) {
    if (!pause(kPollInterval)) return stop(PollStopReason::cancelled, cancelled("payment follow-up was cancelled"));
    auto status = client.get_stark_pix_outflow_request_status(outflow_request_id);
    if (!status) {
      // A cancel that ends the status call in flight is ours, not the backend's:
      // say so the same way as a cancel between polls, whichever came first.
      if (cancel_requested(client)) {
        return stop(PollStopReason::cancelled, cancelled("payment follow-up was cancelled"));
      }
      return stop(PollStopReason::call_failed, std::move(status.error()));
    }
    switch (status->state) {
      case OutflowState::started:
      case OutflowState::waiting_approval:
        // A payment still started or waiting for approval at round 90 times out; every other state
        // ends the loop at once.
        if (round >= kMaxStatusPolls) {
          return stop(PollStopReason::timed_out,
                      Error("pix payment timed out after polling; check history for status"));
        }
        break;
      case OutflowState::denied_by_user: return stop(PollStopReason::denied_by_user, Error("payment denied by user"));
      case OutflowState::failed: return stop(PollStopReason::failed, Error("pix payment failed"));
      // Manual review ends the follow-up as a final status, not an error, with the last answer
      // moved into the result.
      case OutflowState::manual_review: return OutflowFinalStatus{FinalStatus::manual_review, std::move(*status)};
      case OutflowState::sent: return OutflowFinalStatus{FinalStatus::sent, std::move(*status)};
      case OutflowState::none:
        return stop(PollStopReason::empty_status, Error("empty status response while polling"));
    }
  }
}

Result<OutflowFinalStatus> follow_payment(client::KeluClient& client, std::int32_t outflow_request_id,
                                          Wording wording, const PollWait& wait) {
  auto followed = follow_outflow(client, outflow_request_id, wait);
  if (followed) return std::move(*followed);
  PollStop& stop = followed.error();
  // Only a denial or a failure is the backend's word that nothing was sent, so only those keep
  // their plain error; the rest get the id and the history hint.
  switch (stop.reason) {
    case PollStopReason::denied_by_user:
    case PollStopReason::failed:
      return std::unexpected(std::move(stop.error));
    case PollStopReason::empty_status:
    case PollStopReason::timed_out:
    case PollStopReason::call_failed:
    case PollStopReason::cancelled:
      break;
  }
  return std::unexpected(may_have_been_sent(std::move(stop.error), outflow_request_id, wording));
}

Result<PaymentOutcome> send_payment(client::KeluClient& client, const PaymentRequest& request,
                                    const PaymentHooks& hooks) {
  auto report = [&](PaymentEvent event) {
    if (hooks.progress) hooks.progress(event);
  };
  // A refused amount costs no lookup.
  if (auto checked = check_amount(request.amount_cents); !checked) return std::unexpected(std::move(checked.error()));

  // Reported before the lookup call, so a front end can show progress while it runs.
  report(LookingUp{request.key});
  auto consultation = client.consult_stark_pix_key(request.key);
  if (!consultation) {
    // A lookup is no order: a cancel that ended it left the money where it is.
    if (cancel_requested(client)) return std::unexpected(nothing_sent());
    return std::unexpected(std::move(consultation.error()));
  }
  auto found = check_consultation(*consultation, request.key, request.wording);
  if (!found) return std::unexpected(std::move(found.error()));
  report(RecipientFound{*found});

  // order_payment checks the amount again and is the last place where a cancel stops the payment
  // with nothing sent.
  auto order = order_payment(client, {.consultation_id = found->stark_pix_key_consultation_id,
                                      .amount_cents = request.amount_cents,
                                      .note = request.note,
                                      .idempotency_key = request.idempotency_key,
                                      .wording = request.wording});
  if (!order) return std::unexpected(std::move(order.error()));
  report(Ordered{*order});

  PaymentOutcome outcome{.recipient = std::move(*found), .order = *order, .final_status = std::nullopt};
  // A scheduled order brings no id: the outcome is returned with no final status, so scheduled()
  // is true.
  if (!order->outflow_request_id) return outcome;
  auto final_status = follow_payment(client, *order->outflow_request_id, request.wording, hooks.wait);
  // From here on every error comes from follow_payment, already worded for request.wording.
  if (!final_status) return std::unexpected(std::move(final_status.error()));
  outcome.final_status = std::move(*final_status);
  return outcome;
}

}  // namespace mirelon_pay_shared::payment
