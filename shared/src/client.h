#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/cancel.h"
#include "shared/src/config.h"
#include "shared/src/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace mirelon_pay_shared::client {

// ---------------------------------------------------------------------------
// Records: what the program reads of the backend's answers. Field names
// follow the backend's messages; amounts are integer cents.

/// `AttemptAuth` answered with a PIN sent.
struct AttemptAuthSuccess {
  std::string auth_token;
  std::int64_t seconds_to_allow_resend = 0;
};

/// `ValidateAuth` answered with a session.
struct ValidAuth {
  std::string token;
  std::int32_t user_id = 0;
  std::uint32_t refresh_in = 0;  // seconds the token lives
};

enum class RefreshOutcome { none, denied, refreshed };

/// The answer of `RefreshAuth`; `token`, `user_id` and `refresh_in` are
/// meaningful only when `outcome` is `refreshed`.
struct RefreshAuthResult {
  RefreshOutcome outcome = RefreshOutcome::none;
  std::string token;
  std::int32_t user_id = 0;
  std::uint32_t refresh_in = 0;  // seconds the token lives
};

struct StarkPixKey {
  std::string key_type;
  std::string key;
};

/// The answer of `LoadUserCli`.
struct UserProfile {
  std::int32_t user_id = 0;
  std::string owner_name;
  std::string document;
  std::string status;
  std::string stark_pix_account_branch;
  std::string stark_pix_account_number;
  std::vector<StarkPixKey> stark_pix_keys;  // in the order received
};

/// The two amounts of `Balances` that the program reads.
struct Balances {
  std::int64_t cents = 0;
  std::int64_t available_cents = 0;
};

/// The answer of `GetPixLimits`. The two hour counts with explicit presence
/// stay optional; readers treat absent as 0.
struct PixLimits {
  std::optional<std::uint32_t> daily_limit_available_in_up_to_hours;
  std::optional<std::uint32_t> nightly_limit_available_in_up_to_hours;
  std::uint32_t max_available_in_up_to_hours = 0;
  std::uint32_t min_available_in_up_to_hours = 0;
  std::int64_t daily_limit_cents = 0;
  std::int64_t nightly_limit_cents = 0;
};

enum class KeyKind { none, owned, claimed };

/// One key slot: its state (`none` when the backend sent the slot without a
/// state) and the key text of that state.
struct PixKey {
  KeyKind kind = KeyKind::none;
  std::string value;
};

/// The answer of `ListStarkPixKeys`: five slots, each absent when the
/// account has no such key.
struct PixKeys {
  std::optional<std::string> evp;  // the random key's text
  std::optional<PixKey> cpf;
  std::optional<PixKey> email;
  std::optional<PixKey> phone;
  std::optional<PixKey> cnpj;
};

enum class ConsultOutcome { none, not_found, lookup_failed, rate_limited, found, fraudulent };

/// The owner of a looked-up key. Absent and empty names differ.
struct FoundKey {
  std::int32_t stark_pix_key_consultation_id = 0;
  std::string document_masked;
  std::optional<std::string> bank_name;
  std::optional<std::string> name;
};

/// The answer of `ConsultStarkPixKey`; `found` is meaningful only when
/// `outcome` is `found`.
struct KeyConsultation {
  ConsultOutcome outcome = ConsultOutcome::none;
  FoundKey found;
};

enum class OutflowOutcome {
  none,
  started,
  waiting_approval,
  scheduled,
  immediate_scheduled,
  amount_exceeds_max_limit,
  no_limit_available,
  cannot_send_to_yourself,
  insufficient_funds,
  in_flight_outflow_exists,
  dynamic_brcode_cannot_be_scheduled,
  scheduled_date_too_far,
};

/// The answer of `RequestStarkPixOutflow`.
struct OutflowResponse {
  OutflowOutcome outcome = OutflowOutcome::none;
  /// The id to poll: `started`, `waiting_approval`, `immediate_scheduled`.
  std::int32_t outflow_request_id = 0;
  /// The limit in cents: `amount_exceeds_max_limit`, `no_limit_available`.
  std::uint32_t limit_cents = 0;
};

enum class OutflowState { none, started, waiting_approval, denied_by_user, failed, manual_review, sent };

/// The answer of `GetStarkPixOutflowRequestStatus`.
struct OutflowStatus {
  OutflowState state = OutflowState::none;
  std::int64_t amount_cents = 0;
  std::string recipient_name;
  std::string recipient_bank_name;
  std::string recipient_masked_document;
  std::optional<std::string> description;
};

/// A transaction amount: one of three integers (cents) or a text, or none.
struct Amount {
  enum class Kind { none, amount_1, amount_2, amount_text, amount_4 };
  Kind kind = Kind::none;
  std::int64_t value = 0;  // the integer members
  std::string text;        // `amount_text`, exactly as sent
};

/// One row of `ListCompactTransactions`.
struct TransactionItem {
  std::string id;
  std::int64_t timestamp = 0;  // Unix seconds
  std::int32_t status = 0;     // 1 pending, 2 approved, 3 rejected, 4 blocked, 5 released
  std::string title;
  std::optional<Amount> credit;
  std::optional<Amount> debit;
};

/// The answer of `GetDetailedTransaction` (the fields the program reads).
struct TransactionDetail {
  std::string id;
  std::int64_t timestamp = 0;  // Unix seconds
  std::int32_t status = 0;     // 0 pending, 1 succeeded, 2 failed
  std::optional<std::string> warning;
  std::optional<std::string> message;
  std::string title;
  std::optional<Amount> credit;
  std::optional<Amount> debit;
};

enum class RegisterStep {
  none,
  accept_terms,
  email,
  phone,
  documents,
  financial_info,
  address,
  processing,
  rejected,
  approved,
  duplicate,
  invitation_code,
  survey,
  only_selfie,
};

/// The answer of `GetRegisterStatus` and `GetRegisterStatusForRegistration`.
struct RegisterStatus {
  RegisterStep step = RegisterStep::none;
  std::string processing_since;                // `processing`
  std::optional<std::string> rejected_reason;  // `rejected`; absent and empty differ
  std::vector<std::string> survey_options;     // `survey`: option titles in order
};

// ---------------------------------------------------------------------------
// Client

enum class ClientMode { cli, mcp, mcp_remote };

/// "cli", "mcp" or "mcp-remote": the word sent in the metadata.
std::string_view client_mode_name(ClientMode mode);

/// A gRPC channel to the backend, shared by the clients built on it; calls
/// from several clients on one channel multiplex over one connection. Opaque.
class Channel;

/// One request metadata entry.
struct MetadataEntry {
  std::string key;
  std::string value;
  bool operator==(const MetadataEntry&) const = default;
};

/// Who is calling: applied before the channel is built, because gRPC fixes
/// the user agent per channel.
struct CallerIdentity {
  ClientMode mode = ClientMode::cli;
  /// Raw; normalised as by `KeluClient::set_agent_name`.
  std::optional<std::string> agent_name;
};

/// The handle on the `kelu.Mobile` backend. One client serves one call at a
/// time; each method blocks until its call ends, at the latest after the
/// call time-out (DeadlineExceeded). Every call carries the metadata of
/// `request_metadata`. A failed call is an Error whose message is "status:
/// {}, message: {}, details: {}, metadata: {}"; its kind is `status` with
/// the code, or `decoding` for an answer that cannot be read.
class KeluClient {
 public:
  /// The longest a call may take, from sending to the whole answer.
  static constexpr std::chrono::seconds kCallTimeout{30};

  /// Builds a channel for `config.endpoint` and connects it at once (at most
  /// 10 s). Errors: those of `config::parse_endpoint` ("{source}:
  /// unsupported scheme …", "{source}: missing host …", "{source}: invalid
  /// endpoint url"…) with `config.endpoint_source` for the source, "reading
  /// {path}" (client identity files), "failed to configure TLS", "transport
  /// error while connecting to {endpoint}" (`config::shown_url`).
  static Result<KeluClient> connect(const config::ClientConfig& config, const CallerIdentity& identity = {});

  /// The same checks as `connect`, without connecting: the channel connects
  /// on the first call, which reports any failure.
  static Result<std::shared_ptr<Channel>> lazy_channel(const config::ClientConfig& config,
                                                       const CallerIdentity& identity = {});

  /// A client over `channel` with mode "cli" and no device id, agent name or
  /// JWT. When the client's user agent (mode, agent name, version) differs
  /// from the one the channel was built with, the client's first call moves
  /// it to a channel of its own with the right user agent.
  static KeluClient from_channel(std::string endpoint, std::shared_ptr<Channel> channel);

  /// Stands in for the backend: given the method name and the encoded
  /// request, the response bytes, or the call's failure.
  using Answer = std::function<Result<std::string>(std::string_view method, const std::string& request)>;
  /// A client whose calls go to `answer` instead of a channel; what comes
  /// back is checked and decoded as a real answer is. For in-process decoding
  /// checks, which need no server.
  static KeluClient answered_by(Answer answer);

  KeluClient(KeluClient&&) noexcept;
  KeluClient& operator=(KeluClient&&) noexcept;
  ~KeluClient();

  const std::string& endpoint() const { return endpoint_; }

  ClientMode client_mode() const { return client_mode_; }
  void set_client_mode(ClientMode mode) { client_mode_ = mode; }

  /// Kept untrimmed when not blank; a blank value clears it.
  void set_device_id(std::string_view device_id);
  const std::optional<std::string>& device_id() const { return device_id_; }

  /// Kept as `normalize_agent_name` of the value when not blank (possibly
  /// empty then); a blank value clears it.
  void set_agent_name(std::string_view agent_name);
  const std::optional<std::string>& agent_name() const { return agent_name_; }

  /// The session token sent as auth-user; stored and sent untrimmed.
  /// Another token is not taken by the backend until it answers a call.
  void set_jwt(std::optional<std::string> jwt);
  const std::optional<std::string>& jwt() const { return jwt_; }

  /// True once the backend has answered a call made with the current token
  /// (status OK, its message readable or not): the backend took the token.
  /// Nothing else proves it: a refusal (Unauthenticated) does not, and no
  /// other failure either, since the library makes some up itself
  /// (Unavailable, DeadlineExceeded, Cancelled) and a backend may judge a
  /// request before its token. Safe to read from any thread while a call
  /// runs.
  bool token_accepted() const { return token_accepted_->load(std::memory_order_relaxed); }

  /// The time-out of each call: `kCallTimeout`, or less when the test-only
  /// MIRELON_PAY_TEST_CALL_TIMEOUT_SECONDS (1 to 30) was set when the client
  /// was built. The setter can only shorten it: values are kept within 1 ms
  /// and `kCallTimeout`.
  void set_call_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds call_timeout() const { return call_timeout_; }

  /// Ties the calls to `cancellation` (nullptr unties them). Once it is
  /// cancelled, a call in flight ends at once and a new call fails without
  /// sending anything, both with the status Cancelled.
  void set_cancellation(std::shared_ptr<Cancellation> cancellation) { cancellation_ = std::move(cancellation); }
  const std::shared_ptr<Cancellation>& cancellation() const { return cancellation_; }

  /// The metadata of the next request, in order: auth-user (when the JWT is
  /// not blank), user-agent, x-mobile-platform, x-mobile-version,
  /// x-client-mode, x-agent-name (when set), x-client-request-id (fresh).
  /// An entry whose value has a byte outside 0x20-0x7E is left out: gRPC
  /// aborts the process on such a value.
  std::vector<MetadataEntry> request_metadata() const;

  static std::string attempt_device_manufacturer();  // "mirelon-pay-cli"
  static std::string attempt_device_model();         // "{os} {arch}", e.g. "linux x86_64"

  // --- RPCs -----------------------------------------------------------------

  /// Sends a PIN. Errors: the call's, "attempt auth returned a backoff
  /// response", "attempt auth returned an empty response".
  Result<AttemptAuthSuccess> attempt_auth_email(std::string_view email);
  Result<AttemptAuthSuccess> attempt_auth_phone(std::string_view phone);

  /// Exchanges the PIN for a session. Errors: the call's, "invalid pin",
  /// "account deactivated by commercial disagreement", "account
  /// deactivated", "face challenge required", "authentication attempts
  /// exhausted", "validate auth returned an empty response".
  Result<ValidAuth> validate_auth(std::string_view pin, std::string_view pending_auth_token);

  /// Renews the session named by the current JWT.
  Result<RefreshAuthResult> refresh_auth();
  Result<void> logout();
  Result<UserProfile> load_user_cli();
  Result<RegisterStatus> get_register_status(bool flag = true);
  Result<RegisterStatus> get_register_status_for_registration(bool flag = true);
  Result<Balances> balances();
  Result<PixLimits> get_pix_limits();
  Result<PixKeys> list_stark_pix_keys();

  /// Looks `key` up (sent unchanged) under a fresh request id.
  Result<KeyConsultation> consult_stark_pix_key(std::string_view key);

  /// Orders a payment. The idempotency key is the given one when not blank
  /// (sent untrimmed), else a fresh one. A negative amount fails with
  /// "amount_cents must be non-negative" and sends nothing; an empty note is
  /// not sent.
  Result<OutflowResponse> request_stark_pix_outflow(std::int32_t consultation_id, std::int64_t amount_cents,
                                                    std::string_view note,
                                                    std::optional<std::string> idempotency_key = std::nullopt);

  /// One status call; the polling policy is `payment::follow_outflow`.
  Result<OutflowStatus> get_stark_pix_outflow_request_status(std::int32_t outflow_request_id);

  /// One page of history; `limit` is capped at 50.
  Result<std::vector<TransactionItem>> list_compact_transactions(std::uint32_t limit, std::uint32_t offset);
  Result<TransactionDetail> get_detailed_transaction(std::string_view transaction_id);

 private:
  struct RawResponse;
  KeluClient(std::string endpoint, std::shared_ptr<Channel> channel);
  /// Sends the encoded request to "/kelu.Mobile/{method}" and returns the
  /// response bytes, or the status as an Error.
  Result<RawResponse> call(std::string_view method, const std::string& request);
  /// `call`, then the answer decoded strictly as `Response`. Defined and
  /// used in client.cc only.
  template <class Response>
  Result<Response> rpc(std::string_view name, const google::protobuf::MessageLite& request);
  std::string user_agent() const;
  Result<AttemptAuthSuccess> attempt_auth(bool is_email, std::string_view identifier);

  std::string endpoint_;
  std::shared_ptr<Channel> channel_;
  ClientMode client_mode_ = ClientMode::cli;
  std::optional<std::string> device_id_;
  std::optional<std::string> agent_name_;
  std::optional<std::string> jwt_;
  std::chrono::milliseconds call_timeout_;
  std::shared_ptr<Cancellation> cancellation_;
  // Shared so that the client stays movable; never null.
  std::shared_ptr<std::atomic<bool>> token_accepted_ = std::make_shared<std::atomic<bool>>(false);
  Answer answer_;
};

/// Keeps ASCII letters, digits, "-", "." and "_" in order; drops the rest.
std::string normalize_agent_name(std::string_view name);

/// A fresh UUID version 7, lower-case and hyphenated (36 characters).
std::string request_idempotency_key();

/// MIRELON_PAY_CLI_VERSION when set, not empty and UTF-8, else "0.1.0".
std::string cli_version();

/// True when `call_error`, the error of a failed RPC of this client, is the
/// backend's definite answer that it did not carry the request out: a
/// refusal status (InvalidArgument, NotFound, PermissionDenied,
/// FailedPrecondition, Unimplemented, Unauthenticated). False for everything
/// else (transport failures, time-outs, Unavailable, Internal, unreadable or
/// missing answers, any text not recognised): the request may then have
/// reached the backend and been carried out.
bool answered_without_acting(const Error& call_error);

/// What to poll after ordering a payment: the outflow request id, nothing
/// (scheduled), or an Error with the refusal's text.
Result<std::optional<std::int32_t>> outflow_poll_id(const OutflowResponse& response);

/// Silences the log lines that gRPC and protobuf write on stderr, so that
/// stderr carries only the program's own report. Call once, early in main.
void silence_library_logs();

}  // namespace mirelon_pay_shared::client
