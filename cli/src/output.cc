/*
 * Converts each output record into a nlohmann JSON object, one overload per record type. Vectors
 * of records go through `array_of`, which calls the matching overload for each element, so a
 * record nested in another (an account's keys, a BR Code field's children) is written exactly as
 * it would be on its own. An optional member is handled in one of two ways: left out of the object
 * (`children`, `agent_name`) or written as null (`note`).
 */
#include "cli/src/output.h"

#include <nlohmann/json.hpp>

namespace mirelon_pay {

using json = nlohmann::json;

namespace {

template <class Record>
json array_of(const std::vector<Record>& records) {
  // Starting from an explicit array makes an empty vector come out as `[]` rather than null.
  json out = json::array();
  for (const Record& record : records) out.push_back(to_json_value(record));
  return out;
}

}  // namespace

// Each inner brace pair is a string and a value, which nlohmann turns into an object member rather
// than a nested array.
json to_json_value(const PixKeyOutput& r) { return {{"key", r.key}, {"key_type", r.key_type}}; }

json to_json_value(const KeysOutput& r) { return {{"keys", array_of(r.keys)}}; }

json to_json_value(const BalanceOutput& r) { return {{"available_cents", r.available_cents}}; }

json to_json_value(const LimitsOutput& r) {
  return {
      {"daily_limit_cents", r.daily_limit_cents},
      {"nightly_limit_cents", r.nightly_limit_cents},
      {"nightly_limit_available_in_up_to_hours", r.nightly_limit_available_in_up_to_hours},
      {"daily_limit_available_in_up_to_hours", r.daily_limit_available_in_up_to_hours},
      {"max_available_in_up_to_hours", r.max_available_in_up_to_hours},
      {"min_available_in_up_to_hours", r.min_available_in_up_to_hours},
  };
}

json to_json_value(const AccountKeyOutput& r) { return {{"key_type", r.key_type}, {"key", r.key}}; }

json to_json_value(const AccountOutput& r) {
  return {
      {"user_id", r.user_id},
      {"owner_name", r.owner_name},
      {"document", r.document},
      {"status", r.status},
      {"stark_pix_account_branch", r.stark_pix_account_branch},
      {"stark_pix_account_number", r.stark_pix_account_number},
      {"kelu_name", r.kelu_name},
      {"kelu_ispb", r.kelu_ispb},
      {"stark_pix_keys", array_of(r.stark_pix_keys)},
  };
}

json to_json_value(const BrcodeFieldOutput& r) {
  json out = {{"tag", r.tag}, {"value", r.value}};
  // Recursion through array_of follows the nesting to any depth; absent children add no member,
  // while present but empty children are written as `[]`.
  if (r.children) out["children"] = array_of(*r.children);
  return out;
}

json to_json_value(const BrcodeOutput& r) {
  // `field_count` is copied as given, not recomputed from the size of `fields`.
  return {{"raw", r.raw}, {"field_count", r.field_count}, {"fields", array_of(r.fields)}};
}

json to_json_value(const PixSendOutput& r) {
  return {{"status", r.status}, {"amount", r.amount}, {"recipient", r.recipient}};
}

json to_json_value(const TransactionListItemOutput& r) {
  return {
      {"transaction_id", r.transaction_id},
      {"direction", r.direction},
      {"amount_cents", r.amount_cents},
      {"amount_formatted", r.amount_formatted},
      {"status", r.status},
      {"timestamp", r.timestamp},
      {"title", r.title},
  };
}

json to_json_value(const TransactionListOutput& r) {
  return {{"transactions", array_of(r.transactions)}};
}

json to_json_value(const TransactionDetailOutput& r) {
  return {
      {"transaction_id", r.transaction_id},
      {"title", r.title},
      {"direction", r.direction},
      {"amount_cents", r.amount_cents},
      {"amount_formatted", r.amount_formatted},
      {"status", r.status},
      {"note", r.note ? json(*r.note) : json(nullptr)},
      {"created_at", r.created_at},
      {"updated_at", r.updated_at},
  };
}

json to_json_value(const LogoutOutput& r) { return {{"session_cleared", r.session_cleared}}; }

json to_json_value(const WhoamiOutput& r) {
  // `has_session` is always written, even when false; only the agent name depends on presence.
  json out = {{"has_session", r.has_session}};
  if (r.agent_name) out["agent_name"] = *r.agent_name;
  return out;
}

}  // namespace mirelon_pay
