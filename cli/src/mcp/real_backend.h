#pragma once

// The backend behind the MCP tools: the account of the signed-in user, over
// the backend client, with the same session check, records and payment flow
// as the command line.

#include <memory>
#include <optional>

#include "cli/src/mcp/backend.h"
#include "shared/src/auth.h"
#include "shared/src/client.h"
#include "shared/src/config.h"

namespace mirelon_pay::mcp {

/// The registration status as the tools report it: "processing" with
/// "since {}", "rejected" with the reason, "survey" with the option titles
/// joined by ", ", "unknown" for no status, the step's name otherwise.
StatusOutput status_record(const mirelon_pay_shared::client::RegisterStatus& status);

class RealBackend final : public PixBackend {
 public:
  /// Serves the session stored in `store`: every operation first runs the
  /// session check, which may renew the session and save the file.
  static std::unique_ptr<RealBackend> with_stored_credentials(mirelon_pay_shared::config::ClientConfig config,
                                                              mirelon_pay_shared::client::KeluClient client,
                                                              mirelon_pay_shared::auth::CredentialsStore store);

  /// Serves the token already in `client` as it is, with no stored session.
  RealBackend(mirelon_pay_shared::config::ClientConfig config, mirelon_pay_shared::client::KeluClient client);

  void set_mcp_client_name(std::string name) override;
  void set_jwt(std::string token) override;
  bool token_accepted() const override;

  Result<WhoamiOutput> whoami(Cancellation& cancel) override;
  Result<StatusOutput> status(Cancellation& cancel) override;
  Result<AccountOutput> account(Cancellation& cancel) override;
  Result<BalanceOutput> balance(Cancellation& cancel) override;
  Result<HistoryOutput> history(HistoryInput input, Cancellation& cancel) override;
  Result<DepositOutput> deposit(Cancellation& cancel) override;
  Result<LimitsOutput> limits(Cancellation& cancel) override;
  Result<PixLookupOutput> pix_lookup(PixLookupInput input, Cancellation& cancel) override;
  Result<PayOutput> pay(PayInput input, Cancellation& cancel,
                        std::optional<std::int32_t>& outflow_request_id) override;

 private:
  class CallScope;
  /// Runs `operation` with the client's calls tied to `cancel`, after the
  /// session check when a store is held (which may renew the session, under
  /// the credentials lock, re-reading the file, and save it).
  template <class Operation>
  auto guarded(Cancellation& cancel, Operation operation) -> decltype(operation());

  mirelon_pay_shared::config::ClientConfig config_;
  mirelon_pay_shared::client::KeluClient client_;
  std::optional<mirelon_pay_shared::auth::CredentialsStore> store_;
};

}  // namespace mirelon_pay::mcp
