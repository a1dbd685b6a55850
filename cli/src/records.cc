/*
 * Builds the output records from the backend client's records without side effects, so each
 * function depends only on its argument and build-time configuration. Transaction records take
 * their direction, cents, money text, status word and Brasília-time date from the history helpers,
 * so the list and the detail view format a transaction the same way. Keys are flattened from
 * per-slot optionals into one typed list, and the account's institution name and ISPB come from
 * the configuration rather than the profile.
 */
#include "cli/src/records.h"

#include <fmt/format.h>

#include "cli/src/history_values.h"
#include "shared/src/config.h"

namespace mirelon_pay::records {

namespace client = mirelon_pay_shared::client;
namespace history = mirelon_pay::commands::history;

BalanceOutput balance(const client::Balances& balances) {
  // A non-zero available amount wins; at 0 the ledger amount is used, e.g. available 0 with cents
  // 1500 gives 1500, while available 1200 gives 1200.
  return {balances.available_cents != 0 ? balances.available_cents : balances.cents};
}

LimitsOutput limits(const client::PixLimits& limits) {
  // Designated initializers must follow the declaration order of LimitsOutput's fields.
  return {
      .daily_limit_cents = limits.daily_limit_cents,
      .nightly_limit_cents = limits.nightly_limit_cents,
      .nightly_limit_available_in_up_to_hours = limits.nightly_limit_available_in_up_to_hours.value_or(0),
      .daily_limit_available_in_up_to_hours = limits.daily_limit_available_in_up_to_hours.value_or(0),
      .max_available_in_up_to_hours = limits.max_available_in_up_to_hours,
      .min_available_in_up_to_hours = limits.min_available_in_up_to_hours,
  };
}

AccountOutput account(const client::UserProfile& profile) {
  AccountOutput record{
      .user_id = std::to_string(profile.user_id),
      .owner_name = profile.owner_name,
      .document = profile.document,
      .status = profile.status,
      .stark_pix_account_branch = profile.stark_pix_account_branch,
      .stark_pix_account_number = profile.stark_pix_account_number,
      .kelu_name = mirelon_pay_shared::config::kelu_name(),
      .kelu_ispb = mirelon_pay_shared::config::kelu_ispb(),
      .stark_pix_keys = {},
  };
  // Keys are copied in the order the profile lists them, with only their type and value kept.
  record.stark_pix_keys.reserve(profile.stark_pix_keys.size());
  for (const auto& key : profile.stark_pix_keys) record.stark_pix_keys.push_back({key.key_type, key.key});
  return record;
}

std::optional<std::pair<std::string, std::string>> key_value_and_state(const client::PixKey& key) {
  // Each of the three kinds has a case; only `none` falls through to the empty result, which makes
  // callers skip the key.
  switch (key.kind) {
    case client::KeyKind::owned: return std::pair{key.value, std::string("owned")};
    case client::KeyKind::claimed: return std::pair{key.value, std::string("claimed")};
    case client::KeyKind::none: break;
  }
  return std::nullopt;
}

KeysOutput key_list(const client::PixKeys& keys) {
  KeysOutput out;
  // The evp slot holds a plain value with no state, so its type is just "evp" and it always comes
  // first.
  if (keys.evp) out.keys.push_back({*keys.evp, "evp"});
  // The fixed array sets the output order after evp and pairs each slot with its type prefix, e.g.
  // an owned cpf key is typed "cpf_owned".
  const std::pair<const std::optional<client::PixKey>*, const char*> slots[] = {
      {&keys.cpf, "cpf"}, {&keys.email, "email"}, {&keys.phone, "phone"}, {&keys.cnpj, "cnpj"}};
  for (const auto& [slot, name] : slots) {
    if (!*slot) continue;
    if (auto pair = key_value_and_state(**slot)) {
      out.keys.push_back({std::move(pair->first), fmt::format("{}_{}", name, pair->second)});
    }
  }
  return out;
}

TransactionListItemOutput transaction_row(const client::TransactionItem& item) {
  auto [direction, cents] = history::direction_and_amount(item.credit, item.debit);
  return {
      .transaction_id = item.id,
      .direction = std::string(history::direction_name(direction)),
      .amount_cents = cents,
      .amount_formatted = history::format_amount(cents, direction),
      .status = std::string(history::compact_status_name(item.status)),
      .timestamp = history::format_timestamp_brt(item.timestamp),
      .title = item.title,
  };
}

std::vector<TransactionListItemOutput> pix_transaction_rows(const std::vector<client::TransactionItem>& items) {
  std::vector<TransactionListItemOutput> rows;
  for (const auto& item : items) {
    // Rows are chosen by title alone and keep their order; status is not filtered, so pending and
    // failed transactions stay in the list.
    if (history::is_pix_title(item.title)) rows.push_back(transaction_row(item));
  }
  return rows;
}

TransactionDetailOutput transaction_detail(const client::TransactionDetail& detail) {
  auto [direction, cents] = history::direction_and_amount(detail.credit, detail.debit);
  std::optional<std::string> note;
  // An empty message counts as absent: message "" with warning "late" gives the note "late", and
  // both empty or absent give no note, written as JSON null.
  if (detail.message && !detail.message->empty()) {
    note = detail.message;
  } else if (detail.warning && !detail.warning->empty()) {
    note = detail.warning;
  }
  // `created_at` comes from the transaction's timestamp, while `updated_at` is always set to the
  // empty string.
  return {
      .transaction_id = detail.id,
      .title = detail.title,
      .direction = std::string(history::direction_name(direction)),
      .amount_cents = cents,
      .amount_formatted = history::format_amount(cents, direction),
      .status = std::string(history::detail_status_name(detail.status)),
      .note = std::move(note),
      .created_at = history::format_timestamp_brt(detail.timestamp),
      .updated_at = "",
  };
}

}  // namespace mirelon_pay::records
