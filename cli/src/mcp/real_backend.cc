/*
 * Serves the MCP tools' operations over the backend client. Each operation goes through `guarded`,
 * which ties the client's calls to the request's cancellation through a `CallScope`. When a
 * credentials store is held, `guarded` first runs the session check; the operation then makes its
 * client calls and maps the results to tool records through `mapped`, passing every error through
 * unchanged. The client has one cancellation slot, set for the length of one operation and cleared
 * after it. `pay` runs the shared payment flow and reports the transfer id through an out
 * parameter as soon as the order names it.
 */
#include "cli/src/mcp/real_backend.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "cli/src/envelope.h"
#include "cli/src/records.h"
#include "cli/src/session.h"
#include "shared/src/payment.h"
#include "shared/src/text.h"

namespace mirelon_pay::mcp {

namespace client = mirelon_pay_shared::client;
namespace payment = mirelon_pay_shared::payment;
namespace text = mirelon_pay_shared::text;
using client::RegisterStep;

// For the length of one operation the client's calls and the payment's waits
// answer to the request's cancellation: a cancelled tool call ends its call
// in flight, and a payment not yet ordered is never ordered. The client only
// borrows the signal, which the request owns and outlives the operation.
class RealBackend::CallScope {
 public:
  // The aliasing constructor with an empty owner makes a pointer to `cancel` that owns nothing.
  // The client never frees the signal, and holding the pointer does not keep it alive.
  CallScope(client::KeluClient& client, Cancellation& cancel) : client_(client) {
    client_.set_cancellation(std::shared_ptr<Cancellation>(std::shared_ptr<Cancellation>(), &cancel));
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  // Cleared on every exit, errors and exceptions included, so the client keeps no pointer to a
  // signal that the finished request may free.
  ~CallScope() { client_.set_cancellation(nullptr); }

 private:
  client::KeluClient& client_;
};

namespace {

// A call's record mapped to the tools' record, or the call's error unchanged.
template <class T, class Map>
auto mapped(Result<T> result, Map map) -> Result<decltype(map(*result))> {
  // The error is moved out as it is. `map` gets the value by reference, and its return type
  // decides the record type of the result.
  if (!result) return std::unexpected(std::move(result.error()));
  return map(*result);
}

}  // namespace

// For example, survey options "a" and "b" give the detail "a, b". `none`, and any value the switch
// does not name, fall through to "unknown".
StatusOutput status_record(const client::RegisterStatus& status) {
  switch (status.step) {
    case RegisterStep::accept_terms: return {"accept_terms", std::nullopt};
    case RegisterStep::email: return {"email", std::nullopt};
    case RegisterStep::phone: return {"phone", std::nullopt};
    case RegisterStep::documents: return {"documents", std::nullopt};
    case RegisterStep::financial_info: return {"financial_info", std::nullopt};
    case RegisterStep::address: return {"address", std::nullopt};
    case RegisterStep::processing: return {"processing", fmt::format("since {}", status.processing_since)};
    case RegisterStep::rejected: return {"rejected", status.rejected_reason};
    case RegisterStep::approved: return {"approved", std::nullopt};
    case RegisterStep::duplicate: return {"duplicate", std::nullopt};
    case RegisterStep::invitation_code: return {"invitation_code", std::nullopt};
    case RegisterStep::survey: return {"survey", fmt::format("{}", fmt::join(status.survey_options, ", "))};
    case RegisterStep::only_selfie: return {"only_selfie", std::nullopt};
    case RegisterStep::none: break;
  }
  return {"unknown", std::nullopt};
}

// The store is added after construction, so having a store is the only thing that turns on the
// session check.
std::unique_ptr<RealBackend> RealBackend::with_stored_credentials(mirelon_pay_shared::config::ClientConfig config,
                                                                  client::KeluClient client,
                                                                  mirelon_pay_shared::auth::CredentialsStore store) {
  auto backend = std::make_unique<RealBackend>(std::move(config), std::move(client));
  backend->store_.emplace(std::move(store));
  return backend;
}

RealBackend::RealBackend(mirelon_pay_shared::config::ClientConfig config, client::KeluClient client)
    : config_(std::move(config)), client_(std::move(client)) {}

// The client's name is not sent anywhere.
void RealBackend::set_mcp_client_name(std::string) {}

void RealBackend::set_jwt(std::string token) { client_.set_jwt(std::move(token)); }

bool RealBackend::token_accepted() const { return client_.token_accepted(); }

// The scope is opened before the session check, so the check's own client calls also answer to the
// cancellation. A failed check returns its error, and the operation never runs.
template <class Operation>
auto RealBackend::guarded(Cancellation& cancel, Operation operation) -> decltype(operation()) {
  CallScope scope(client_, cancel);
  if (store_) {
    if (auto checked = session::ensure_session(config_, client_, *store_); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return operation();
}

Result<WhoamiOutput> RealBackend::whoami(Cancellation& cancel) {
  // No backend call is made here. A session is reported only when the client holds a token that is
  // not blank, read after any renewal by the session check; `agent_name` is always empty.
  return guarded(cancel, [&]() -> Result<WhoamiOutput> {
    const auto& jwt = client_.jwt();
    return WhoamiOutput{.has_session = jwt && !text::is_blank(*jwt), .agent_name = std::nullopt};
  });
}

Result<StatusOutput> RealBackend::status(Cancellation& cancel) {
  return guarded(cancel, [&] {
    auto status = client_.get_register_status(true);
    // The registration flavour of the question answers accounts still being
    // opened, for which the first may fail; its error is the one reported.
    if (!status) status = client_.get_register_status_for_registration(true);
    return mapped(std::move(status), status_record);
  });
}

Result<AccountOutput> RealBackend::account(Cancellation& cancel) {
  return guarded(cancel, [&] { return mapped(client_.load_user_cli(), records::account); });
}

Result<BalanceOutput> RealBackend::balance(Cancellation& cancel) {
  return guarded(cancel, [&] { return mapped(client_.balances(), records::balance); });
}

Result<HistoryOutput> RealBackend::history(HistoryInput input, Cancellation& cancel) {
  return guarded(cancel, [&]() -> Result<HistoryOutput> {
    // An id turns the call into a detail lookup; the record is then copied field by field into the
    // tool's detail shape.
    if (input.id) {
      // Any transaction, Pix or not: an agent asking by id gets what it asked.
      return mapped(client_.get_detailed_transaction(*input.id), [](const client::TransactionDetail& detail) {
        TransactionDetailOutput record = records::transaction_detail(detail);
        return HistoryOutput(HistoryDetail{
            .transaction_id = std::move(record.transaction_id),
            .direction = std::move(record.direction),
            .amount_cents = record.amount_cents,
            .status = std::move(record.status),
            .note = std::move(record.note),
            .created_at = std::move(record.created_at),
            .updated_at = std::move(record.updated_at),
        });
      });
    }
    // One page of the newest twenty, every item kept whatever its title.
    return mapped(client_.list_compact_transactions(20, 0), [](const std::vector<client::TransactionItem>& items) {
      std::vector<HistoryTransaction> rows;
      rows.reserve(items.size());
      for (const auto& item : items) {
        TransactionListItemOutput row = records::transaction_row(item);
        rows.push_back({.transaction_id = std::move(row.transaction_id),
                        .direction = std::move(row.direction),
                        .amount_cents = row.amount_cents,
                        .status = std::move(row.status),
                        .timestamp = std::move(row.timestamp)});
      }
      return HistoryOutput(std::move(rows));
    });
  });
}

Result<DepositOutput> RealBackend::deposit(Cancellation& cancel) {
  return guarded(cancel, [&] { return mapped(client_.list_stark_pix_keys(), records::key_list); });
}

Result<LimitsOutput> RealBackend::limits(Cancellation& cancel) {
  return guarded(cancel, [&] { return mapped(client_.get_pix_limits(), records::limits); });
}

Result<PixLookupOutput> RealBackend::pix_lookup(PixLookupInput input, Cancellation& cancel) {
  return guarded(cancel, [&]() -> Result<PixLookupOutput> {
    // There are two ways to fail, both passed on unchanged: the lookup call itself, then the
    // shared check of what it returned. A missing name or bank becomes an empty string, and the
    // key is echoed as it was sent.
    auto consultation = client_.consult_stark_pix_key(input.key);
    if (!consultation) return std::unexpected(std::move(consultation.error()));
    auto found = payment::check_consultation(*consultation, input.key, payment::Wording::mcp);
    if (!found) return std::unexpected(std::move(found.error()));
    return PixLookupOutput{.key = std::move(input.key),
                           .owner_name = found->name.value_or(""),
                           .bank = found->bank_name.value_or(""),
                           .key_type = "pix"};
  });
}

Result<PayOutput> RealBackend::pay(PayInput input, Cancellation& cancel,
                                   std::optional<std::int32_t>& outflow_request_id) {
  // `outflow_request_id` is set by the progress callback when the order is placed. It is not
  // cleared afterwards, so the caller still learns the transfer id when a later step of the
  // payment fails.
  return guarded(cancel, [&]() -> Result<PayOutput> {
    // Without its own key, a call repeated with the same request id repeats
    // the same order rather than making a second one.
    std::string idempotency_key = input.idempotency_key && !text::is_blank(*input.idempotency_key)
                                      ? *input.idempotency_key
                                      : input.request_id;
    // A missing note is sent and echoed back as an empty text.
    std::string note = input.note.value_or("");
    auto paid = payment::send_payment(client_, {.key = input.key,
                                                .amount_cents = input.amount_cents,
                                                .note = note,
                                                .idempotency_key = std::move(idempotency_key),
                                                .wording = payment::Wording::mcp},
                                        {.progress = [&](const payment::PaymentEvent& event) {
                                          if (const auto* ordered = std::get_if<payment::Ordered>(&event)) {
                                            outflow_request_id = ordered->order.outflow_request_id;
                                          }
                                        }});
    if (!paid) return std::unexpected(std::move(paid.error()));
    // Without a final status the payment is reported as "scheduled". With one, `sent` gives "sent"
    // and every other final status gives "manual_review", and the owner name then comes from the
    // final status's last record instead of the key lookup.
    std::string status = "scheduled";
    std::string owner_name = paid->recipient.name.value_or("");
    if (paid->final_status) {
      status = paid->final_status->status == payment::FinalStatus::sent ? "sent" : "manual_review";
      owner_name = paid->final_status->last.recipient_name;
    }
    return PayOutput{.key = std::move(input.key),
                     .owner_name = std::move(owner_name),
                     .key_type = "pix",
                     .request_id = std::move(input.request_id),
                     .status = std::move(status),
                     .amount_cents = input.amount_cents,
                     .amount_brl = envelope::cents_to_brl(input.amount_cents),
                     .note = std::move(note)};
  });
}

}  // namespace mirelon_pay::mcp
