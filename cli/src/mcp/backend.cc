/*
 * Turns the MCP tool records into nlohmann JSON objects. Optional texts become null when absent.
 * The history result is written as either a wrapped list or a bare detail object, depending on
 * which alternative the variant holds.
 */
#include "cli/src/mcp/backend.h"

#include <nlohmann/json.hpp>

namespace mirelon_pay::mcp {

using json = nlohmann::json;

namespace {

// An empty string that is present stays "" and only an absent one becomes null, so the client can
// tell the two apart.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

// nlohmann's default object sorts its members by name, which is the order
// the tool results print them in.

json to_json_value(const StatusOutput& r) { return {{"status", r.status}, {"detail", optional_text(r.detail)}}; }

json to_json_value(const PixLookupOutput& r) {
  return {{"key", r.key}, {"owner_name", r.owner_name}, {"bank", r.bank}, {"key_type", r.key_type}};
}

// `note` is a plain string here, so a payment without a note is written as "" and never as null.
json to_json_value(const PayOutput& r) {
  return {
      {"key", r.key},
      {"owner_name", r.owner_name},
      {"key_type", r.key_type},
      {"request_id", r.request_id},
      {"status", r.status},
      {"amount_cents", r.amount_cents},
      {"amount_brl", r.amount_brl},
      {"note", r.note},
  };
}

json to_json_value(const HistoryTransaction& r) {
  return {
      {"transaction_id", r.transaction_id},
      {"direction", r.direction},
      {"amount_cents", r.amount_cents},
      {"status", r.status},
      {"timestamp", r.timestamp},
  };
}

json to_json_value(const HistoryDetail& r) {
  return {
      {"transaction_id", r.transaction_id},
      {"direction", r.direction},
      {"amount_cents", r.amount_cents},
      {"status", r.status},
      {"note", optional_text(r.note)},
      {"created_at", r.created_at},
      {"updated_at", r.updated_at},
  };
}

json to_json_value(const HistoryOutput& r) {
  // A single transaction is returned as the detail object itself, with no "transactions" wrapper.
  if (const auto* detail = std::get_if<HistoryDetail>(&r)) return to_json_value(*detail);
  // Starting from `json::array()` makes an empty history come out as {"transactions": []} rather
  // than null.
  json rows = json::array();
  for (const HistoryTransaction& row : std::get<std::vector<HistoryTransaction>>(r)) rows.push_back(to_json_value(row));
  return {{"transactions", std::move(rows)}};
}

}  // namespace mirelon_pay::mcp
