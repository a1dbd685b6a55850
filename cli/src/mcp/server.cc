#include "cli/src/mcp/server.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cli/src/mcp/backend_lock.h"
#include "cli/src/mcp/jsonrpc.h"
#include "cli/src/mcp/tools.h"
#include "shared/src/text.h"

namespace mirelon_pay::mcp {

namespace text = mirelon_pay_shared::text;

// A request in progress, as those who may cancel it see it.
struct RequestState {
  std::shared_ptr<Cancellation> cancel = std::make_shared<Cancellation>();
  bool payment = false;
  // Cancelled by its client, or (not a payment) by the transport closing:
  // nobody wants the answer. A payment's answer is kept for a transport
  // that closes: it may still reach its client.
  bool silenced = false;  // guarded by ServerCore::mutex
};

struct ServerCore {
  ServerCore(std::unique_ptr<PixBackend> backend_in, bool write_mode_in, PaymentOutcomeSink payment_outcomes_in)
      : backend(std::move(backend_in)),
        write_mode(write_mode_in),
        payment_outcomes(payment_outcomes_in ? std::move(payment_outcomes_in) : [](const PaymentOutcome&) {}) {}

  const std::unique_ptr<PixBackend> backend;
  BackendLock lock;
  const bool write_mode;
  const PaymentOutcomeSink payment_outcomes;
  std::atomic<Initialization> initialization{Initialization::awaiting_initialize};

  std::mutex mutex;  // guards `in_progress`, `closing`, `quiesced`; written under it: `cut_short`
  std::map<RequestId, std::shared_ptr<RequestState>> in_progress;
  bool closing = false;
  // The stop has begun (`stop`): calls go on, payments are stopped.
  bool quiesced = false;
  // The stop was cut short: every request is cancelled, and answered.
  std::atomic<bool> cut_short{false};
};

namespace {

constexpr std::string_view kProtocolVersion = "2025-06-18";

using Answer = std::expected<Json, RpcError>;

std::unexpected<RpcError> invalid_params(std::string message) {
  return std::unexpected(RpcError{error_code::kInvalidParams, std::move(message)});
}

// Read at every initialize. Unlike the version the client sends in its
// request metadata, an empty value is used as it is.
std::string server_version() {
  const char* value = std::getenv("MIRELON_PAY_CLI_VERSION");
  if (value == nullptr || !text::is_valid_utf8(value)) return "0.1.0";
  return value;
}

// What a request brings to the backend's lock: its place in the queue, or
// the lock itself when the transport took it already.
struct LockState {
  std::optional<BackendLock::Hold> hold;
  std::optional<BackendLock::Ticket> ticket;
};

const Json* protocol_version(const Json& params) {
  if (!params.is_object()) return nullptr;
  auto it = params.find("protocolVersion");
  return it != params.end() && it->is_string() ? &*it : nullptr;
}

// The client's name an initialize tells the backend; nothing when it has
// none to tell.
const std::string* client_name(const Json& params) {
  auto info = params.find("clientInfo");
  if (info == params.end() || !info->is_object()) return nullptr;
  auto name = info->find("name");
  if (name == info->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return nullptr;
  return &name->get_ref<const std::string&>();
}

Answer initialize(ServerCore& core, const Json& params, Cancellation& cancel, LockState& lock) {
  const Json* requested = protocol_version(params);
  if (requested == nullptr) return invalid_params("Invalid params: protocolVersion must be a string");

  if (const std::string* name = client_name(params)) {
    if (!lock.hold) {
      lock.hold = lock.ticket ? core.lock.acquire(std::exchange(lock.ticket, std::nullopt).value(), cancel)
                              : core.lock.acquire(cancel);
    }
    if (!lock.hold) return std::unexpected(RpcError{error_code::kInternalError, "request cancelled"});
    core.backend->set_mcp_client_name(*name);
  }

  // An older client gets its own version back; a newer or unknown one, ours.
  const auto& version = requested->get_ref<const std::string&>();
  std::string answered = version < kProtocolVersion ? version : std::string(kProtocolVersion);

  auto expected = Initialization::awaiting_initialize;
  core.initialization.compare_exchange_strong(expected, Initialization::awaiting_initialized);

  Json result = Json::object();
  result["capabilities"] = {{"tools", Json::object()}};
  result["protocolVersion"] = std::move(answered);
  result["serverInfo"] = {{"name", "mirelon-pay"}, {"version", server_version()}};
  return result;
}

std::expected<ToolCall, RpcError> read_tool_call(const Message& message) {
  const Json& params = message.params;
  auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end()) return invalid_params("Invalid params: missing field `name`");
  if (!name->is_string()) return invalid_params("Invalid params: name must be a string");
  auto arguments = params.find("arguments");
  const bool has_arguments = arguments != params.end() && !arguments->is_null();
  if (has_arguments && !arguments->is_object()) return invalid_params("Invalid params: arguments must be an object");
  auto task = params.find("task");
  return ToolCall{
      .name = name->get<std::string>(),
      .arguments = has_arguments && message.arguments ? &*message.arguments : nullptr,
      .task = task != params.end() && !task->is_null(),
  };
}

// `payment`: set for a call of a pay tool that passed its checks.
Answer call_tool_request(ServerCore& core, const Message& message, Cancellation& cancel, LockState& lock,
                         std::optional<PaymentOutcome>& payment) {
  auto call = read_tool_call(message);
  if (!call) return std::unexpected(std::move(call.error()));
  ToolContext context{.backend = *core.backend,
                      .lock = core.lock,
                      .write_mode = core.write_mode,
                      .cancel = cancel,
                      .hold = std::move(lock.hold),
                      .ticket = std::move(lock.ticket),
                      .payment = &payment};
  lock.hold.reset();
  lock.ticket.reset();
  return call_tool(*call, context);
}

Json empty_list(const char* member) {
  Json result = Json::object();
  result[member] = Json::array();
  return result;
}

// What is wrong with a request's params whatever its method.
std::optional<RpcError> params_error(const Message& message) {
  if (!message.params.is_null() && !message.params.is_object()) {
    return RpcError{error_code::kInvalidParams, "Invalid params: params must be an object"};
  }
  if (message.repeated_param) {
    return RpcError{error_code::kInvalidParams,
                    fmt::format("Invalid params: duplicate field `{}`", text::cut_bytes(*message.repeated_param, 64))};
  }
  return std::nullopt;
}

Answer dispatch(ServerCore& core, const Message& message, Cancellation& cancel, LockState& lock,
               std::optional<PaymentOutcome>& payment) {
  if (auto wrong = params_error(message)) return std::unexpected(std::move(*wrong));
  const std::string& method = message.method;
  if (method == "initialize") return initialize(core, message.params, cancel, lock);
  if (method == "ping") return Json::object();
  // One page with every tool, whatever cursor was sent.
  if (method == "tools/list") return Json{{"tools", tool_list()}};
  if (method == "tools/call") return call_tool_request(core, message, cancel, lock, payment);
  if (method == "prompts/list") return empty_list("prompts");
  if (method == "resources/list") return empty_list("resources");
  if (method == "resources/templates/list") return empty_list("resourceTemplates");
  if (method == "completion/complete") {
    Json result = Json::object();
    result["completion"] = empty_list("values");
    return result;
  }
  return std::unexpected(RpcError{error_code::kMethodNotFound, method});
}

// Notifications change state and are never answered.
void handle_notification(ServerCore& core, const Message& message) {
  if (message.method == "notifications/initialized") {
    // It completes only a handshake whose `initialize` was answered: sent
    // first, it would open the tools to a client that never initialized.
    auto expected = Initialization::awaiting_initialized;
    core.initialization.compare_exchange_strong(expected, Initialization::done);
    return;
  }
  if (message.method != "notifications/cancelled" || !message.params.is_object()) return;
  auto id = message.params.find("requestId");
  if (id == message.params.end()) return;
  auto target = id_from_json(*id);
  if (!target) return;
  std::lock_guard lock(core.mutex);
  if (auto it = core.in_progress.find(*target); it != core.in_progress.end()) {
    it->second->silenced = true;
    it->second->cancel->cancel();
  }
}

// A call of one of the pay tools.
bool is_payment(const Message& message) {
  if (message.method != "tools/call" || !message.params.is_object()) return false;
  auto name = message.params.find("name");
  return name != message.params.end() && name->is_string() && runs_long(name->get_ref<const std::string&>());
}

// Requests that may reach the backend, and so take their place in its
// queue as they arrive.
bool needs_backend(const Message& message) {
  return message.method == "tools/call" || message.method == "initialize";
}

// A request that will take the backend's lock when it runs: one refused
// before (its params wrong, a tool call that does not decode or pass its
// checks, an initialize with no client name to tell) needs no turn.
bool needs_turn(const ServerCore& core, const Message& message) {
  if (params_error(message)) return false;
  if (message.method == "initialize") return protocol_version(message.params) && client_name(message.params);
  auto call = read_tool_call(message);
  return call && reaches_backend(*call, core.write_mode);
}

// Enters a request among those in progress, or says why it cannot be.
std::optional<RpcError> register_request(ServerCore& core, const RequestId& id,
                                         const std::shared_ptr<RequestState>& state) {
  std::lock_guard lock(core.mutex);
  // Ids name requests for cancelling: two at once could not be told apart.
  if (core.in_progress.contains(id)) {
    return RpcError{error_code::kInvalidRequest, "Invalid Request: id already in use by a request in progress"};
  }
  if (core.in_progress.size() >= MirelonPayServer::kMaxRequestsInProgress) {
    return RpcError{error_code::kServerBusy, "too many requests in progress"};
  }
  if (core.closing) {
    state->silenced = !state->payment;
    state->cancel->cancel();
  } else if (core.cut_short || (core.quiesced && state->payment)) {
    state->cancel->cancel();
  }
  core.in_progress.emplace(id, state);
  return std::nullopt;
}

// A call that a cut-short stop ended says so in one word for all, whatever
// its backend call gave back once cancelled. A payment keeps its own words,
// which tell whether it was sent.
bool cut_short_here(const ServerCore& core, const RequestState& state) {
  return !state.payment && core.cut_short && state.cancel->cancelled();
}

RpcError cut_short_error() { return {error_code::kInternalError, "request cancelled: the server is stopping"}; }

}  // namespace

// ---- PendingRequest ----

struct PendingRequest::Impl {
  Impl(std::shared_ptr<ServerCore> core_in, Message message_in, std::shared_ptr<RequestState> state_in)
      : core(std::move(core_in)), message(std::move(message_in)), state(std::move(state_in)) {}
  // One Impl per registered request: a copy would unregister it twice.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // A request dropped unrun (or replaced by a move) still leaves the
  // requests in progress.
  ~Impl() {
    if (!finished) finish();
  }

  std::shared_ptr<ServerCore> core;
  Message message;
  std::shared_ptr<RequestState> state;
  LockState lock;
  bool finished = false;

  // Runs it to its end; see PendingRequest::run.
  std::optional<std::string> run();

  // Leaves the requests in progress (and the backend's queue, when it never
  // needed its place); true when its answer is not wanted any more.
  bool finish() {
    lock = {};
    std::lock_guard guard(core->mutex);
    finished = true;
    auto it = core->in_progress.find(*message.id);
    if (it != core->in_progress.end() && it->second == state) core->in_progress.erase(it);
    return state->silenced;
  }
};

PendingRequest::PendingRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PendingRequest::PendingRequest(PendingRequest&&) noexcept = default;
PendingRequest& PendingRequest::operator=(PendingRequest&&) noexcept = default;

PendingRequest::~PendingRequest() = default;

std::shared_ptr<Cancellation> PendingRequest::cancellation() const { return impl_->state->cancel; }

std::optional<std::string> PendingRequest::run() && { return impl_->run(); }

std::optional<std::optional<std::string>> PendingRequest::run_now() {
  Impl& request = *impl_;
  if (request.state->payment) return std::nullopt;
  if (request.lock.ticket) {
    auto hold = request.core->lock.try_acquire(*request.lock.ticket);
    if (!hold) return std::nullopt;
    request.lock.ticket.reset();
    request.lock.hold = std::move(hold);
  }
  return request.run();
}

void PendingRequest::when_ready(std::function<void(PendingRequest)> ready) && {
  Impl& request = *impl_;
  std::optional<BackendLock::Ticket>& ticket = request.lock.ticket;
  if (ticket) {
    if (auto hold = request.core->lock.try_acquire(*ticket)) {
      ticket.reset();
      request.lock.hold = std::move(hold);
    } else if (!needs_turn(*request.core, request.message)) {
      ticket.reset();  // answered without the backend: the calls behind need not wait for it
    } else {
      BackendLock::Ticket place = std::move(*ticket);
      ticket.reset();
      BackendLock& lock = request.core->lock;
      std::shared_ptr<Cancellation> cancel = request.state->cancel;
      // The waiting request is kept by the lock's queue, which tells it once.
      lock.when_turn(std::move(place), std::move(cancel),
                     [self = std::move(*this), ready = std::move(ready)](std::optional<BackendLock::Hold> hold) mutable {
                       LockState& lock = self.impl_->lock;
                       // Refused (cancelled, or the server closing): a spent
                       // place, which gives no turn when it runs.
                       if (hold) {
                         lock.hold = std::move(hold);
                       } else {
                         lock.ticket.emplace();
                       }
                       ready(std::move(self));
                     });
      return;
    }
  }
  ready(std::move(*this));
}

std::optional<std::string> PendingRequest::Impl::run() {
  Impl& request = *this;
  std::optional<std::string> reply;
  std::optional<PaymentOutcome> payment;
  try {
    Answer answer = dispatch(*request.core, request.message, *request.state->cancel, request.lock, payment);
    if (!answer && cut_short_here(*request.core, *request.state)) answer = std::unexpected(cut_short_error());
    reply = answer ? result_response(*request.message.id, *answer)
                   : error_response(request.message.id, answer.error());
  } catch (...) {
    // Whatever went wrong ends this request only.
    reply = error_response(request.message.id, {error_code::kInternalError, "internal error"});
  }
  if (payment) {
    // Before the transport has the answer, and whatever it or the client
    // makes of it: no transport can always tell whether an answer was read,
    // so every payment's outcome is told here once.
    payment->jsonrpc_id = *request.message.id;
    payment->answer = *reply;
    try {
      request.core->payment_outcomes(*payment);
    } catch (...) {
    }
  }
  if (request.finish()) return std::nullopt;
  return reply;
}

// ---- MirelonPayServer ----

MirelonPayServer::MirelonPayServer(std::unique_ptr<PixBackend> backend, bool write_mode,
                                   PaymentOutcomeSink payment_outcomes)
    : core_(std::make_shared<ServerCore>(std::move(backend), write_mode, std::move(payment_outcomes))) {}

MirelonPayServer::~MirelonPayServer() { cancel_all(); }

Incoming MirelonPayServer::receive(std::string_view input) {
  try {
    auto parsed = parse_message(input);
    if (!parsed) return {.reply = error_response(parsed.error().id, parsed.error().error)};
    return receive(std::move(*parsed));
  } catch (...) {
    return {.reply = error_response(std::nullopt, {error_code::kInternalError, "internal error"})};
  }
}

Incoming MirelonPayServer::receive(Message message) {
  try {
    if (message.kind == MessageKind::response) return {};
    if (message.kind == MessageKind::notification) {
      handle_notification(*core_, message);
      return {};
    }

    // The handshake comes first: before it, nothing but `initialize` and
    // `ping` is served, and nothing reaches the backend.
    const bool first_initialize =
        message.method == "initialize" && core_->initialization == Initialization::awaiting_initialize;
    if (core_->initialization == Initialization::awaiting_initialize && !first_initialize && message.method != "ping") {
      return {.reply = error_response(message.id, {error_code::kInvalidRequest,
                                                   "Invalid Request: expected an initialize request first"})};
    }

    auto state = std::make_shared<RequestState>();
    state->payment = is_payment(message);
    if (auto refused = register_request(*core_, *message.id, state)) {
      return {.reply = error_response(message.id, *refused)};
    }
    auto impl = std::make_unique<PendingRequest::Impl>(core_, std::move(message), std::move(state));
    if (needs_backend(impl->message)) impl->lock.ticket.emplace(core_->lock.enqueue());
    // Answered before the next message is read, so that the calls behind it
    // find the handshake made, whichever thread runs them.
    if (first_initialize) return {.reply = impl->run()};
    return {.request = PendingRequest(std::move(impl))};
  } catch (...) {
    return {.reply = error_response(std::nullopt, {error_code::kInternalError, "internal error"})};
  }
}

void MirelonPayServer::cancel_all() {
  std::lock_guard lock(core_->mutex);
  core_->closing = true;
  // Closing the lock first: cancelling the holder frees the lock, and a
  // waiter not cancelled yet would otherwise get its turn.
  core_->lock.close();
  for (auto& [id, state] : core_->in_progress) {
    // A payment's answer tells whether money moved: it still comes out.
    if (!state->payment) state->silenced = true;
    state->cancel->cancel();
  }
}

void MirelonPayServer::stop() {
  // No payment may take its turn between two of these cancels.
  BackendLock::Pause pause(core_->lock);
  std::lock_guard lock(core_->mutex);
  core_->quiesced = true;
  for (auto& [id, state] : core_->in_progress) {
    if (state->payment) state->cancel->cancel();
  }
}

void MirelonPayServer::cut_short() {
  // Paused, as in `stop`: no waiter may take its turn between two cancels.
  // Each is cancelled before the lock lets it go, so that it knows why.
  BackendLock::Pause pause(core_->lock);
  std::lock_guard lock(core_->mutex);
  core_->quiesced = true;
  core_->cut_short = true;
  for (auto& [id, state] : core_->in_progress) state->cancel->cancel();
  core_->lock.close();
}

std::size_t MirelonPayServer::requests_in_progress() const {
  std::lock_guard lock(core_->mutex);
  return core_->in_progress.size();
}

bool MirelonPayServer::token_accepted() const { return core_->backend->token_accepted(); }

Initialization MirelonPayServer::initialization() const { return core_->initialization.load(); }

}  // namespace mirelon_pay::mcp
