#include "cli/src/commands/pix.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/commands/terminal_text.h"
#include "cli/src/display.h"
#include "cli/src/output.h"
#include "shared/src/payment.h"

namespace mirelon_pay::commands::pix {

using mirelon_pay_shared::fail;
using mirelon_pay_shared::Result;
using mirelon_pay_shared::client::ConsultOutcome;
using mirelon_pay_shared::client::FinalStatus;
using mirelon_pay_shared::client::FoundKey;
using mirelon_pay_shared::client::KeluClient;
using mirelon_pay_shared::client::KeyConsultation;
using mirelon_pay_shared::client::OutflowOutcome;
using display::StatusLevel;
using terminal_text::safe;

Result<FoundKey> check_consultation(const KeyConsultation& consultation, std::string_view key) {
  switch (consultation.outcome) {
    case ConsultOutcome::found: return consultation.found;
    case ConsultOutcome::not_found: return fail(fmt::format("pix key not found: {}", key));
    case ConsultOutcome::lookup_failed: return fail(fmt::format("pix key consultation failed for: {}", key));
    case ConsultOutcome::rate_limited: return fail("too many pix key consultation requests; try again later");
    case ConsultOutcome::fraudulent: return fail(fmt::format("pix key flagged as fraudulent: {}", key));
    case ConsultOutcome::none: break;
  }
  return fail("empty response from pix key consultation");
}

Result<void> run(PixSendArgs args, KeluClient& client, bool json, bool quiet) {
  const bool shown = !json && !quiet;
  if (!args.amount && !args.amount_cents) return fail("an amount is required; pass --amount or --amount-cents");
  const std::int64_t amount = args.amount ? *args.amount : *args.amount_cents;
  // Refused before the lookup: a bad amount costs no backend call at all.
  if (amount < 1) return fail("amount must be greater than zero");
  if (!args.key) return fail("a pix key is required; pass --key");
  const std::string& key = *args.key;
  const std::string amount_text = display::cents_to_brl(amount);

  if (shown) display::emit_status("PIX", fmt::format("looking up {}", safe(key)), StatusLevel::Info);
  auto consultation = client.consult_stark_pix_key(key);
  if (!consultation) return std::unexpected(std::move(consultation.error()));
  auto found = check_consultation(*consultation, key);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string name = found->name.value_or("unknown");
  const std::string bank = found->bank_name.value_or("unknown");
  if (shown) {
    display::emit_status("FOUND", fmt::format("{} ({})", safe(name), safe(bank)), StatusLevel::Success);
    display::emit_line(fmt::format("sending {} to {}", amount_text, safe(key)));
  }

  auto order = mirelon_pay_shared::payment::order_payment(
      client, {.consultation_id = found->stark_pix_key_consultation_id,
               .amount_cents = amount,
               .note = args.note.value_or(""),
               .idempotency_key = std::nullopt});
  if (!order) return std::unexpected(std::move(order.error()));

  if (!order->outflow_request_id) {
    if (shown) display::emit_status("SCHEDULED", "payment scheduled", StatusLevel::Success);
    if (!json) return {};
    PixSendOutput record{"scheduled", amount_text, fmt::format("{} ({})", name, key)};
    return display::emit(display::CommandName::PixSend, record, true, quiet);
  }
  if (shown) {
    switch (order->outcome) {
      case OutflowOutcome::started: display::emit_status("STARTED", "payment in flight", StatusLevel::Info); break;
      case OutflowOutcome::waiting_approval:
        display::emit_status("APPROVAL", "waiting for user approval in app", StatusLevel::Warning);
        break;
      case OutflowOutcome::immediate_scheduled:
        display::emit_status("SCHEDULED", "immediate scheduled payment", StatusLevel::Success);
        break;
      default: break;
    }
  }

  auto final_status = mirelon_pay_shared::payment::follow_payment(client, *order->outflow_request_id);
  if (!final_status) return std::unexpected(std::move(final_status.error()));
  const std::string& recipient_name = final_status->last.recipient_name;
  const bool sent = final_status->status == FinalStatus::sent;
  if (shown) {
    if (sent) {
      display::emit_status("SENT", amount_text, StatusLevel::Success);
      display::emit_line(fmt::format("to: {} ({})", safe(recipient_name), safe(key)));
    } else {
      display::emit_status("REVIEW", "payment is under manual review", StatusLevel::Warning);
    }
  }
  if (!json) return {};
  PixSendOutput record{sent ? "sent" : "manual_review", amount_text, fmt::format("{} ({})", recipient_name, key)};
  return display::emit(display::CommandName::PixSend, record, true, quiet);
}

std::optional<std::pair<std::string, std::string>> extract_key_value(
    const mirelon_pay_shared::client::PixKey& key) {
  using mirelon_pay_shared::client::KeyKind;
  switch (key.kind) {
    case KeyKind::owned: return std::pair{key.value, std::string("owned")};
    case KeyKind::claimed: return std::pair{key.value, std::string("claimed")};
    case KeyKind::none: break;
  }
  return std::nullopt;
}

}  // namespace mirelon_pay::commands::pix
