/*
 * Declares the plain data records that commands emit and one `to_json_value` overload per record,
 * defined in the matching source file. Records hold values only: money as signed 64-bit cents next
 * to its formatted text, hour counts as unsigned 32-bit, and every numeric or boolean field
 * defaults to zero or false, so a record built without them converts to zeros. A record that
 * contains others holds them in vectors, and its converter calls the overload for the contained
 * type, so adding a nested record needs its own overload declared here.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirelon_pay {

// The records that commands emit. Each converts to a JSON object whose
// members are named as the fields; nlohmann's default object sorts them.

struct PixKeyOutput {
  std::string key;
  std::string key_type;
};

struct KeysOutput {
  std::vector<PixKeyOutput> keys;
};

struct BalanceOutput {
  // Cents of the account's currency, signed so that the type also fits amounts elsewhere, e.g.
  // 1500 means 15.00.
  std::int64_t available_cents = 0;
};

struct LimitsOutput {
  std::int64_t daily_limit_cents = 0;
  std::int64_t nightly_limit_cents = 0;
  // Counts of hours, left at 0 when the source carries none.
  std::uint32_t nightly_limit_available_in_up_to_hours = 0;
  std::uint32_t daily_limit_available_in_up_to_hours = 0;
  std::uint32_t max_available_in_up_to_hours = 0;
  std::uint32_t min_available_in_up_to_hours = 0;
};

struct AccountKeyOutput {
  std::string key_type;
  std::string key;
};

struct AccountOutput {
  std::string user_id;
  std::string owner_name;
  std::string document;
  std::string status;
  // Branch and number are kept as text, so leading zeros survive.
  std::string stark_pix_account_branch;
  std::string stark_pix_account_number;
  std::string kelu_name;
  std::string kelu_ispb;
  std::vector<AccountKeyOutput> stark_pix_keys;
};

struct BrcodeFieldOutput {
  std::string tag;
  std::string value;
  /// Present only when the value itself parses as one or more fields.
  std::optional<std::vector<BrcodeFieldOutput>> children;

  // The defaulted comparison compares tag, value and children, recursing through nested fields.
  bool operator==(const BrcodeFieldOutput&) const = default;
};

struct BrcodeOutput {
  std::string raw;
  // Kept apart from `fields` and written as given, so it need not equal the number of entries in
  // `fields`.
  std::uint64_t field_count = 0;
  std::vector<BrcodeFieldOutput> fields;
};

struct PixSendOutput {
  std::string status;
  // Amount here is text, unlike the cents fields of the other records.
  std::string amount;
  std::string recipient;
};

struct TransactionListItemOutput {
  std::string transaction_id;
  std::string direction;
  std::int64_t amount_cents = 0;
  std::string amount_formatted;
  std::string status;
  std::string timestamp;
  std::string title;
};

struct TransactionListOutput {
  std::vector<TransactionListItemOutput> transactions;
};

struct TransactionDetailOutput {
  std::string transaction_id;
  std::string title;
  std::string direction;
  std::int64_t amount_cents = 0;
  std::string amount_formatted;
  std::string status;
  /// Written as null when absent.
  std::optional<std::string> note;
  // Timestamps are strings already formatted by whoever builds the record.
  std::string created_at;
  std::string updated_at;
};

struct LogoutOutput {
  bool session_cleared = false;
};

struct WhoamiOutput {
  bool has_session = false;
  /// Left out of the JSON when absent.
  std::optional<std::string> agent_name;
};

// These overloads must all be visible where array_of is instantiated, since it picks the converter
// for each element type by overload resolution.
nlohmann::json to_json_value(const PixKeyOutput& record);
nlohmann::json to_json_value(const KeysOutput& record);
nlohmann::json to_json_value(const BalanceOutput& record);
nlohmann::json to_json_value(const LimitsOutput& record);
nlohmann::json to_json_value(const AccountKeyOutput& record);
nlohmann::json to_json_value(const AccountOutput& record);
nlohmann::json to_json_value(const BrcodeFieldOutput& record);
nlohmann::json to_json_value(const BrcodeOutput& record);
nlohmann::json to_json_value(const PixSendOutput& record);
nlohmann::json to_json_value(const TransactionListItemOutput& record);
nlohmann::json to_json_value(const TransactionListOutput& record);
nlohmann::json to_json_value(const TransactionDetailOutput& record);
nlohmann::json to_json_value(const LogoutOutput& record);
nlohmann::json to_json_value(const WhoamiOutput& record);

}  // namespace mirelon_pay
