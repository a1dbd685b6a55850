#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/src/cancel.h"
#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay_shared::payment {

// A Pix payment as every front end runs it: look the key up, order one
// transfer, follow it to a final status. Nothing here prints; progress is
// reported through a callback. Failures are worded so that nobody is led to
// pay twice: whenever the order may have reached the backend and no final
// status says otherwise, the error says the payment may have been sent and
// sends the user to the history.
//
// A payment is tied to the client's cancellation (`KeluClient::
// set_cancellation`): a cancel ends the call in flight and the wait between
// status polls at once, and a payment cancelled before its order never
// reaches the transfer request.

/// The error of a payment cancelled before its transfer was requested.
inline constexpr std::string_view kNothingSent =
    "payment cancelled before the transfer was requested; nothing was sent";

// --- The lookup -------------------------------------------------------------

/// Whose words a failure is reported in. A refused lookup: the command line
/// names the key, the MCP tools name nothing of the request. A payment that
/// may have been sent: the command line sends the user to `mirelon-pay pix
/// history` and keeps the cause below; the MCP tools name the history tool
/// and put the cause in the one message an agent gets.
enum class Wording { command_line, mcp };

/// The recipient of a consultation, or the error text of its outcome:
///
///   outcome        command line                                      MCP
///   not found      "pix key not found: {key}"                        "recipient key was not found"
///   lookup failed  "pix key consultation failed for: {key}"          "recipient key lookup failed"
///   rate limited   "too many pix key consultation requests; try      "recipient key lookup was rate-limited"
///                  again later"
///   fraudulent     "pix key flagged as fraudulent: {key}"            "recipient key is flagged as fraudulent"
///   none           "empty response from pix key consultation"        "recipient key response was empty"
Result<client::FoundKey> check_consultation(const client::KeyConsultation& consultation, std::string_view key,
                                            Wording wording);

// --- The order --------------------------------------------------------------

/// A transfer to a recipient found by `KeluClient::consult_stark_pix_key`.
struct PaymentOrder {
  std::int32_t consultation_id = 0;
  std::int64_t amount_cents = 0;
  std::string note;  // empty: no note is sent
  /// Blank or absent: a fresh key, so the order is new.
  std::optional<std::string> idempotency_key;
  Wording wording = Wording::command_line;
};

/// The backend took the order.
struct AcceptedOrder {
  /// `started`, `waiting_approval`, `scheduled` or `immediate_scheduled`.
  client::OutflowOutcome outcome = client::OutflowOutcome::none;
  /// What to follow; absent for `scheduled`, which has nothing to follow.
  std::optional<std::int32_t> outflow_request_id;
};

/// Sends one `RequestStarkPixOutflow`, never more. Errors, the first two
/// with nothing sent: "amount_cents must be greater than zero"; "payment
/// cancelled before the transfer was requested; nothing was sent" (the
/// client's cancellation was cancelled; status Cancelled); the backend's
/// refusals as `outflow_poll_id` words them; a refusal status of the call,
/// unchanged; otherwise (transport failure, time-out, a cancelled call, an
/// answer without an outcome) `may_have_been_sent` over the cause.
Result<AcceptedOrder> order_payment(client::KeluClient& client, const PaymentOrder& order);

// --- The follow-up ----------------------------------------------------------

inline constexpr int kMaxStatusPolls = 90;
inline constexpr std::chrono::milliseconds kPollInterval{2000};

/// Waits before a status poll. Returns false when the wait was cut short
/// because the payment's work was cancelled.
using PollWait = std::function<bool(std::chrono::milliseconds)>;

/// The wait of a real payment: the whole time, or until `cancellation` (may
/// be null) is cancelled.
PollWait cancellable_wait(std::shared_ptr<Cancellation> cancellation);

enum class FinalStatus { sent, manual_review };

/// Where the follow-up stopped, with the last status answer.
struct OutflowFinalStatus {
  FinalStatus status = FinalStatus::sent;
  client::OutflowStatus last;
};

/// Why the follow-up ended without a final status. Only `denied_by_user`
/// and `failed` are the backend's word that the payment was not sent; after
/// the others the payment may still complete.
enum class PollStopReason { denied_by_user, failed, empty_status, timed_out, call_failed, cancelled };

struct PollStop {
  PollStopReason reason = PollStopReason::call_failed;
  Error error;
};

/// Polls until the payment is sent or under manual review: up to 90 rounds,
/// each `wait(2 s)` and then one status call. Stops with, as `PollStop::
/// error`: the call's error (at once, no retry), "payment denied by user",
/// "pix payment failed", "empty status response while polling", "pix payment
/// timed out after polling; check history for status", or "payment
/// follow-up was cancelled" (a wait was cut short; status Cancelled). An
/// empty `wait` is `cancellable_wait(client.cancellation())`.
std::expected<OutflowFinalStatus, PollStop> follow_outflow(client::KeluClient& client,
                                                           std::int32_t outflow_request_id,
                                                           const PollWait& wait = {});

/// `follow_outflow` worded for the user: a denial or a failed payment is
/// returned unchanged; any other end is `may_have_been_sent` with the id
/// over the cause.
Result<OutflowFinalStatus> follow_payment(client::KeluClient& client, std::int32_t outflow_request_id,
                                          Wording wording, const PollWait& wait = {});

/// The error of a payment whose order may have reached the backend, over
/// `cause` (its chain kept below, its kind kept):
///
///   command line  "the payment may have been sent[ (outflow request {id})];
///                 check `mirelon-pay pix history` before paying again"
///   MCP           "the payment may have been sent[ (outflow request {id})];
///                 check `mirelonpay_history` before paying again; cause:
///                 {cause}", the cause's message and its own causes joined
///                 by ": ", since a tool error carries one message only
Error may_have_been_sent(Error cause, std::optional<std::int32_t> outflow_request_id, Wording wording);

// --- The whole payment ------------------------------------------------------

struct PaymentRequest {
  std::string key;  // the recipient's Pix key, sent unchanged
  std::int64_t amount_cents = 0;
  std::string note;  // empty: no note is sent
  /// Blank or absent: a fresh one, so the order is new.
  std::optional<std::string> idempotency_key;
  Wording wording = Wording::command_line;
};

/// Progress of a payment, reported in this order, each at most once.
struct LookingUp {
  std::string key;
};
struct RecipientFound {
  client::FoundKey recipient;
};
struct Ordered {
  AcceptedOrder order;
};
using PaymentEvent = std::variant<LookingUp, RecipientFound, Ordered>;

struct PaymentHooks {
  /// Called on the paying thread as the payment goes; may be empty.
  std::function<void(const PaymentEvent&)> progress;
  /// The wait before each status poll; empty: `cancellable_wait` on the
  /// client's cancellation.
  PollWait wait;
};

/// How a payment ended well.
struct PaymentOutcome {
  client::FoundKey recipient;
  AcceptedOrder order;
  /// The final status with the last status answer; absent when the payment
  /// was scheduled, which has nothing to follow.
  std::optional<OutflowFinalStatus> final_status;

  bool scheduled() const { return !final_status; }
};

/// The whole payment: checks the amount (before any call), looks the key
/// up, checks the consultation, orders the transfer (`order_payment`) and
/// follows it (`follow_payment`), all worded in `request.wording`. Errors:
/// the amount's and the lookup's (nothing ordered), the lookup call's
/// unchanged (but "payment cancelled before the transfer was requested;
/// nothing was sent" when the client's cancellation ended it), then those
/// of `order_payment` and `follow_payment`.
Result<PaymentOutcome> send_payment(client::KeluClient& client, const PaymentRequest& request,
                                    const PaymentHooks& hooks = {});

}  // namespace mirelon_pay_shared::payment
