#pragma once

// What the MCP tools ask of the account: the inputs they decode, the records
// they get back and the interface of the backend that answers them. The tool
// layer never talks to the payments service itself; a backend does, and a
// test gives the tools a fake one.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/src/output.h"
#include "shared/src/cancel.h"
#include "shared/src/error.h"

namespace mirelon_pay::mcp {

using mirelon_pay_shared::Cancellation;
using mirelon_pay_shared::Result;

// ---- inputs (texts exactly as the client sent them, never trimmed) ----

struct PayInput {
  std::string key;
  std::int64_t amount_cents = 0;
  std::optional<std::string> note;
  std::string request_id;
  std::optional<std::string> idempotency_key;

  bool operator==(const PayInput&) const = default;
};

struct HistoryInput {
  /// Absent asks for the list; present (even empty) asks for one transaction.
  std::optional<std::string> id;

  bool operator==(const HistoryInput&) const = default;
};

struct PixLookupInput {
  std::string key;

  bool operator==(const PixLookupInput&) const = default;
};

// ---- records: the command line's where they are the same ----

using mirelon_pay::AccountOutput;
using mirelon_pay::BalanceOutput;
using mirelon_pay::LimitsOutput;
using mirelon_pay::WhoamiOutput;
/// {"keys": [{"key", "key_type"}...]}: the command line's key listing.
using DepositOutput = mirelon_pay::KeysOutput;

/// The registration status.
struct StatusOutput {
  std::string status;
  /// Written as null when absent.
  std::optional<std::string> detail;
};

struct PixLookupOutput {
  std::string key;
  std::string owner_name;
  std::string bank;
  std::string key_type;
};

struct PayOutput {
  std::string key;
  std::string owner_name;
  std::string key_type;
  std::string request_id;
  /// "sent", "manual_review" or "scheduled".
  std::string status;
  std::int64_t amount_cents = 0;
  /// "R$ 12.34".
  std::string amount_brl;
  /// Empty when the payment had no note; never null.
  std::string note;
};

/// One row of the transaction list.
struct HistoryTransaction {
  std::string transaction_id;
  std::string direction;
  std::int64_t amount_cents = 0;
  std::string status;
  std::string timestamp;
};

/// One transaction in detail.
struct HistoryDetail {
  std::string transaction_id;
  std::string direction;
  std::int64_t amount_cents = 0;
  std::string status;
  /// Written as null when absent.
  std::optional<std::string> note;
  std::string created_at;
  std::string updated_at;
};

/// The list (written {"transactions": [...]}) or one transaction (written
/// as the detail object itself).
using HistoryOutput = std::variant<std::vector<HistoryTransaction>, HistoryDetail>;

nlohmann::json to_json_value(const StatusOutput& record);
nlohmann::json to_json_value(const PixLookupOutput& record);
nlohmann::json to_json_value(const PayOutput& record);
nlohmann::json to_json_value(const HistoryTransaction& record);
nlohmann::json to_json_value(const HistoryDetail& record);
nlohmann::json to_json_value(const HistoryOutput& record);

// ---- the interface ----

/// The account as the tools see it. The server calls the operations one at a
/// time (under its backend lock), from whichever thread runs the request, so
/// an implementation needs no locking of its own but must not rely on
/// thread-bound state.
///
/// Every query and the payment get the request's cancellation: it fires when
/// the client cancels the request or the transport closes. An operation
/// should stop waiting as soon as it can (a payment that has not ordered its
/// transfer yet must not order it) and return an error; the server sends no
/// answer for a cancelled request. Errors are reported to the client with
/// their outermost message.
class PixBackend {
 public:
  virtual ~PixBackend() = default;

  /// The MCP client's name from `initialize` (never empty). Cannot fail.
  virtual void set_mcp_client_name(std::string name) = 0;
  /// Replaces the session token. Cannot fail.
  virtual void set_jwt(std::string token) = 0;
  /// True once the backend has taken the session token: a call made with it
  /// was answered, not refused. Read from any thread, without the lock,
  /// while an operation runs.
  virtual bool token_accepted() const = 0;

  virtual Result<WhoamiOutput> whoami(Cancellation& cancel) = 0;
  virtual Result<StatusOutput> status(Cancellation& cancel) = 0;
  virtual Result<AccountOutput> account(Cancellation& cancel) = 0;
  virtual Result<BalanceOutput> balance(Cancellation& cancel) = 0;
  virtual Result<HistoryOutput> history(HistoryInput input, Cancellation& cancel) = 0;
  virtual Result<DepositOutput> deposit(Cancellation& cancel) = 0;
  virtual Result<LimitsOutput> limits(Cancellation& cancel) = 0;
  virtual Result<PixLookupOutput> pix_lookup(PixLookupInput input, Cancellation& cancel) = 0;
  /// Called only in write mode, with `amount_cents` at least 1, a
  /// `request_id` that is not blank and an `idempotency_key` that is absent
  /// or not blank. May take minutes: it follows the transfer to a final
  /// status. Sets `outflow_request_id` as soon as the transfer is ordered
  /// under an id the backend named (a scheduled one has none), so that the
  /// id is known whatever the payment's end.
  virtual Result<PayOutput> pay(PayInput input, Cancellation& cancel,
                                std::optional<std::int32_t>& outflow_request_id) = 0;
};

}  // namespace mirelon_pay::mcp
