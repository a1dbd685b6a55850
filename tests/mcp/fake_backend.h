#pragma once

// A backend for the MCP server's tests: canned records, a log of the calls
// it received, failures on demand, and operations that block until the test
// lets them go (or their request is cancelled).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/src/mcp/backend.h"
#include "cli/src/mcp/server.h"

namespace mirelon_pay::mcp::fake {

using mirelon_pay_shared::Error;

/// What the test and the backend share; the server owns the backend itself.
struct FakeState {
  std::mutex mutex;
  std::condition_variable changed;
  /// Operations in the order they started: "balance", "pay", "client_name:x".
  std::vector<std::string> calls;
  std::vector<PayInput> pays;
  std::vector<HistoryInput> histories;
  std::vector<PixLookupInput> lookups;
  /// Operations that saw their cancellation while blocked.
  std::vector<std::string> cancelled;
  /// Every operation fails with this error when set.
  std::optional<Error> failure;
  /// Tokens the backend refuses: every operation of a backend acting with
  /// one fails Unauthenticated.
  std::set<std::string> refused_tokens;
  /// Operations that wait, once started, until `release` (or a cancel).
  std::set<std::string> blocking;
  /// How long a blocked operation takes to return once cancelled, as a
  /// backend call that answers late.
  std::chrono::milliseconds late_after_cancel{0};
  std::optional<HistoryOutput> history;
  /// The transfer id a payment reports as soon as it starts.
  std::optional<std::int32_t> outflow_request_id;

  void release(const std::string& operation) {
    std::lock_guard lock(mutex);
    blocking.erase(operation);
    changed.notify_all();
  }

  /// Waits until `count` operations have started; false after 10 s.
  bool wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= count; });
  }

  std::vector<std::string> call_log() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

/// The payment outcomes a server hands its `PaymentOutcomeSink`.
struct OutcomeLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PaymentOutcome> outcomes;

  /// A sink that keeps `log` alive as long as any copy of it.
  static PaymentOutcomeSink sink(const std::shared_ptr<OutcomeLog>& log) {
    return [log](const PaymentOutcome& outcome) {
      std::lock_guard lock(log->mutex);
      log->outcomes.push_back(outcome);
      log->changed.notify_all();
    };
  }

  std::vector<PaymentOutcome> all() {
    std::lock_guard lock(mutex);
    return outcomes;
  }

  /// The answers of the outcomes so far, in order.
  std::vector<std::string> answers() {
    std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (const PaymentOutcome& outcome : outcomes) found.push_back(outcome.answer);
    return found;
  }

  /// Waits until `count` outcomes came; false after 10 s.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return outcomes.size() >= count; });
  }
};

class FakeBackend : public PixBackend {
 public:
  /// `token`: the token it acts with, as the backend sees it.
  explicit FakeBackend(std::shared_ptr<FakeState> state, std::string token = "")
      : state_(std::move(state)), token_(std::move(token)) {}

  void set_mcp_client_name(std::string name) override { record("client_name:" + name); }
  void set_jwt(std::string token) override { record("jwt:" + token); }
  /// As the real backend: once an operation has succeeded.
  bool token_accepted() const override { return accepted_; }

  Result<WhoamiOutput> whoami(Cancellation& cancel) override {
    return run<WhoamiOutput>("whoami", cancel, [] { return WhoamiOutput{.has_session = true}; });
  }
  Result<StatusOutput> status(Cancellation& cancel) override {
    return run<StatusOutput>("status", cancel, [] { return StatusOutput{.status = "approved"}; });
  }
  Result<AccountOutput> account(Cancellation& cancel) override {
    return run<AccountOutput>("account", cancel, [] {
      return AccountOutput{.user_id = "-42", .owner_name = "Ana", .stark_pix_keys = {{"cpf", "123"}}};
    });
  }
  Result<BalanceOutput> balance(Cancellation& cancel) override {
    return run<BalanceOutput>("balance", cancel, [] { return BalanceOutput{1500}; });
  }
  Result<HistoryOutput> history(HistoryInput input, Cancellation& cancel) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->histories.push_back(input);
    }
    return run<HistoryOutput>("history", cancel, [this] {
      std::lock_guard lock(state_->mutex);
      return state_->history.value_or(HistoryOutput{});
    });
  }
  Result<DepositOutput> deposit(Cancellation& cancel) override {
    return run<DepositOutput>("deposit", cancel, [] { return DepositOutput{{{"k1", "evp"}}}; });
  }
  Result<LimitsOutput> limits(Cancellation& cancel) override {
    return run<LimitsOutput>("limits", cancel, [] { return LimitsOutput{.daily_limit_cents = 100}; });
  }
  Result<PixLookupOutput> pix_lookup(PixLookupInput input, Cancellation& cancel) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->lookups.push_back(input);
    }
    return run<PixLookupOutput>("pix_lookup", cancel, [key = input.key] {
      return PixLookupOutput{.key = key, .owner_name = "Bia", .bank = "B", .key_type = "pix"};
    });
  }
  Result<PayOutput> pay(PayInput input, Cancellation& cancel,
                        std::optional<std::int32_t>& outflow_request_id) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->pays.push_back(input);
      outflow_request_id = state_->outflow_request_id;
    }
    return run<PayOutput>("pay", cancel, [input] {
      return PayOutput{.key = input.key,
                       .owner_name = "Bia",
                       .key_type = "pix",
                       .request_id = input.request_id,
                       .status = "sent",
                       .amount_cents = input.amount_cents,
                       .amount_brl = "R$ 0.01",
                       .note = input.note.value_or("")};
    });
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(std::move(call));
    state_->changed.notify_all();
  }

  template <class Record, class Make>
  Result<Record> run(const std::string& operation, Cancellation& cancel, Make make) {
    record(operation);
    // Block while the test holds the operation back; a cancel ends the wait.
    // The flag, not `cancel.cancelled()`, is read under our lock: the
    // callback takes our lock under the cancellation's.
    bool cancelled = false;
    mirelon_pay_shared::CancelCallback wake(&cancel, [this, &cancelled] {
      std::lock_guard lock(state_->mutex);
      cancelled = true;
      state_->changed.notify_all();
    });
    {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->blocking.contains(operation) || cancelled; });
      if (cancelled) {
        state_->cancelled.push_back(operation);
        state_->changed.notify_all();
        const auto late = state_->late_after_cancel;
        lock.unlock();
        std::this_thread::sleep_for(late);
        return std::unexpected(Error("cancelled"));
      }
      if (state_->refused_tokens.contains(token_)) {
        return std::unexpected(
            Error::from_status(mirelon_pay_shared::status_code::kUnauthenticated, "status: Unauthenticated"));
      }
      if (state_->failure) return std::unexpected(*state_->failure);
    }
    accepted_ = true;
    return make();
  }

  std::shared_ptr<FakeState> state_;
  const std::string token_;
  std::atomic<bool> accepted_ = false;
};

}  // namespace mirelon_pay::mcp::fake
