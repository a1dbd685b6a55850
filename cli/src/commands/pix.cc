/*
 * Carries out the `pix pay` command: checks the amount and key, hands them to send_payment and
 * turns its progress events and final result into status lines or one JSON record. The progress
 * callback prints only when neither json nor quiet is set, so text mode shows each step as it
 * happens while JSON mode prints only the closing envelope. Key, recipient name and bank pass
 * through safe before they reach the terminal.
 */
#include "cli/src/commands/pix.h"

#include <fmt/format.h>

#include "cli/src/display.h"
#include "cli/src/output.h"
#include "shared/src/payment.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::pix {

namespace {
// Names, banks and keys come from outside: never terminal controls.
std::string safe(std::string_view text) { return mirelon_pay_shared::text::escape_controls(text); }
}  // namespace

using mirelon_pay_shared::fail;
using mirelon_pay_shared::Result;
using mirelon_pay_shared::client::KeluClient;
using mirelon_pay_shared::client::OutflowOutcome;
using display::StatusLevel;
namespace payment = mirelon_pay_shared::payment;

namespace {

// A recipient's name or bank as shown: "unknown" when the lookup had none.
std::string shown_or_unknown(const std::optional<std::string>& text) { return text.value_or("unknown"); }

// The status lines of a payment under way, one or two per step.
void print_progress(const payment::PaymentEvent& event, std::string_view key, std::string_view amount_text) {
  if (std::holds_alternative<payment::LookingUp>(event)) {
    display::emit_status("PIX", fmt::format("looking up {}", safe(key)), StatusLevel::Info);
  } else if (const auto* found = std::get_if<payment::RecipientFound>(&event)) {
    display::emit_status("FOUND",
                         fmt::format("{} ({})", safe(shown_or_unknown(found->recipient.name)),
                                     safe(shown_or_unknown(found->recipient.bank_name))),
                         StatusLevel::Success);
    // amount_text is already formatted by cents_to_brl, so only the key needs escaping on this
    // line.
    display::emit_line(fmt::format("sending {} to {}", amount_text, safe(key)));
  } else if (const auto* ordered = std::get_if<payment::Ordered>(&event)) {
    // Outcomes outside these four fall to default and print nothing; the closing SENT or REVIEW
    // line comes from run, not from here.
    switch (ordered->order.outcome) {
      case OutflowOutcome::started: display::emit_status("STARTED", "payment in flight", StatusLevel::Info); break;
      case OutflowOutcome::waiting_approval:
        display::emit_status("APPROVAL", "waiting for user approval in app", StatusLevel::Warning);
        break;
      case OutflowOutcome::immediate_scheduled:
        display::emit_status("SCHEDULED", "immediate scheduled payment", StatusLevel::Success);
        break;
      case OutflowOutcome::scheduled: display::emit_status("SCHEDULED", "payment scheduled", StatusLevel::Success); break;
      default: break;
    }
  }
}

}  // namespace

Result<void> run(PixSendArgs args, KeluClient& client, bool json, bool quiet, const payment::PollWait& wait) {
  const bool shown = !json && !quiet;
  if (!args.amount && !args.amount_cents) return fail("an amount is required; pass --amount or --amount-cents");
  // When both flags are given, --amount wins and --amount-cents is ignored; either way the number
  // is passed on as amount_cents.
  const std::int64_t amount = args.amount ? *args.amount : *args.amount_cents;
  // Refused before the lookup: a bad amount costs no backend call at all.
  if (amount < 1) return fail("amount must be greater than zero");
  if (!args.key) return fail("a pix key is required; pass --key");
  const std::string& key = *args.key;
  const std::string amount_text = display::cents_to_brl(amount);

  // Captures key and amount_text by reference; both outlive the send_payment call that receives
  // this callback.
  auto progress = [&](const payment::PaymentEvent& event) {
    if (shown) print_progress(event, key, amount_text);
  };
  auto paid = payment::send_payment(client,
                                    {.key = key,
                                     .amount_cents = amount,
                                     .note = args.note.value_or(""),
                                     .idempotency_key = std::nullopt,
                                     .wording = payment::Wording::command_line},
                                    {.progress = progress, .wait = wait});
  // A failure is returned unchanged and nothing is printed here; the error text is send_payment's
  // own.
  if (!paid) return std::unexpected(std::move(paid.error()));

  // A scheduled payment has no final status to read: in text mode the SCHEDULED line from the
  // progress callback is the whole report, so only JSON mode has more to print.
  if (paid->scheduled()) {
    if (!json) return {};
    PixSendOutput record{"scheduled", amount_text, fmt::format("{} ({})", shown_or_unknown(paid->recipient.name), key)};
    return display::emit(display::CommandName::PixSend, record, true, quiet);
  }
  // final_status is read only on this path, where the payment was not scheduled; any status other
  // than sent is reported as manual review.
  const std::string& recipient_name = paid->final_status->last.recipient_name;
  const bool sent = paid->final_status->status == payment::FinalStatus::sent;
  if (shown) {
    if (sent) {
      display::emit_status("SENT", amount_text, StatusLevel::Success);
      display::emit_line(fmt::format("to: {} ({})", safe(recipient_name), safe(key)));
    } else {
      display::emit_status("REVIEW", "payment is under manual review", StatusLevel::Warning);
    }
  }
  if (!json) return {};
  // The JSON record keeps name and key unescaped, as the envelope encodes them; json is true here,
  // so quiet alone decides whether anything is printed.
  PixSendOutput record{sent ? "sent" : "manual_review", amount_text, fmt::format("{} ({})", recipient_name, key)};
  return display::emit(display::CommandName::PixSend, record, true, quiet);
}

}  // namespace mirelon_pay::commands::pix
