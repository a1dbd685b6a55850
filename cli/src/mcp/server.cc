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

struct ServerCore {
  ServerCore(std::unique_ptr<PixBackend> backend_in, bool write_mode_in)
      : backend(std::move(backend_in)), write_mode(write_mode_in) {}

  const std::unique_ptr<PixBackend> backend;
  BackendLock lock;
  const bool write_mode;
  std::atomic<Initialization> initialization{Initialization::awaiting_initialize};

  std::mutex mutex;  // guards `in_progress` and `closing`
  std::map<RequestId, std::shared_ptr<Cancellation>> in_progress;
  bool closing = false;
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

Answer initialize(ServerCore& core, const Json& params, Cancellation& cancel, bool lock_held) {
  const Json* requested = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) requested = &*it;
  }
  if (requested == nullptr) return invalid_params("Invalid params: protocolVersion must be a string");

  if (auto info = params.find("clientInfo"); info != params.end() && info->is_object()) {
    auto name = info->find("name");
    if (name != info->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      std::optional<BackendLock::Hold> hold = lock_held ? std::nullopt : core.lock.acquire(cancel);
      if (!lock_held && !hold) return std::unexpected(RpcError{error_code::kInternalError, "request cancelled"});
      core.backend->set_mcp_client_name(name->get<std::string>());
    }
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

Answer call_tool_request(ServerCore& core, const Message& message, Cancellation& cancel, bool lock_held) {
  const Json& params = message.params;
  auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end()) return invalid_params("Invalid params: missing field `name`");
  if (!name->is_string()) return invalid_params("Invalid params: name must be a string");
  auto arguments = params.find("arguments");
  const bool has_arguments = arguments != params.end() && !arguments->is_null();
  if (has_arguments && !arguments->is_object()) return invalid_params("Invalid params: arguments must be an object");
  auto task = params.find("task");

  ToolCall call{
      .name = name->get<std::string>(),
      .arguments = has_arguments && message.arguments ? &*message.arguments : nullptr,
      .task = task != params.end() && !task->is_null(),
  };
  ToolContext context{
      .backend = *core.backend, .lock = core.lock, .write_mode = core.write_mode, .cancel = cancel, .lock_held = lock_held};
  return call_tool(call, context);
}

Json empty_list(const char* member) {
  Json result = Json::object();
  result[member] = Json::array();
  return result;
}

// `lock_held`: the caller holds the backend lock for this request already.
Answer dispatch(ServerCore& core, const Message& message, Cancellation& cancel, bool lock_held) {
  if (!message.params.is_null() && !message.params.is_object()) {
    return invalid_params("Invalid params: params must be an object");
  }
  if (message.repeated_param) {
    return invalid_params(fmt::format("Invalid params: duplicate field `{}`", text::cut_bytes(*message.repeated_param, 64)));
  }
  const std::string& method = message.method;
  if (method == "initialize") return initialize(core, message.params, cancel, lock_held);
  if (method == "ping") return Json::object();
  // One page with every tool, whatever cursor was sent.
  if (method == "tools/list") return Json{{"tools", tool_list()}};
  if (method == "tools/call") return call_tool_request(core, message, cancel, lock_held);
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
    core.initialization = Initialization::done;
    return;
  }
  if (message.method != "notifications/cancelled" || !message.params.is_object()) return;
  auto id = message.params.find("requestId");
  if (id == message.params.end()) return;
  auto target = id_from_json(*id);
  if (!target) return;
  std::lock_guard lock(core.mutex);
  if (auto it = core.in_progress.find(*target); it != core.in_progress.end()) it->second->cancel();
}

// Enters a request among those in progress, or says why it cannot be.
std::optional<RpcError> register_request(ServerCore& core, const RequestId& id,
                                         const std::shared_ptr<Cancellation>& cancel) {
  std::lock_guard lock(core.mutex);
  // Ids name requests for cancelling: two at once could not be told apart.
  if (core.in_progress.contains(id)) {
    return RpcError{error_code::kInvalidRequest, "Invalid Request: id already in use by a request in progress"};
  }
  if (core.in_progress.size() >= MirelonPayServer::kMaxRequestsInProgress) {
    return RpcError{error_code::kServerBusy, "too many requests in progress"};
  }
  if (core.closing) cancel->cancel();
  core.in_progress.emplace(id, cancel);
  return std::nullopt;
}

}  // namespace

// ---- PendingRequest ----

struct PendingRequest::Impl {
  Impl(std::shared_ptr<ServerCore> core_in, Message message_in, std::shared_ptr<Cancellation> cancel_in)
      : core(std::move(core_in)), message(std::move(message_in)), cancel(std::move(cancel_in)) {}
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
  std::shared_ptr<Cancellation> cancel;
  bool finished = false;

  // Runs it to its end; see PendingRequest::run.
  std::optional<std::string> run(bool lock_held);

  // Leaves the requests in progress; true when it was cancelled meanwhile.
  bool finish() {
    std::lock_guard lock(core->mutex);
    finished = true;
    auto it = core->in_progress.find(*message.id);
    if (it != core->in_progress.end() && it->second == cancel) core->in_progress.erase(it);
    return cancel->cancelled();
  }
};

PendingRequest::PendingRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PendingRequest::PendingRequest(PendingRequest&&) noexcept = default;
PendingRequest& PendingRequest::operator=(PendingRequest&&) noexcept = default;

PendingRequest::~PendingRequest() = default;

std::shared_ptr<Cancellation> PendingRequest::cancellation() const { return impl_->cancel; }

std::optional<std::string> PendingRequest::run() && { return impl_->run(false); }

std::optional<std::optional<std::string>> PendingRequest::run_now() {
  Impl& request = *impl_;
  const Message& message = request.message;
  if (message.method != "tools/call" && message.method != "initialize") return request.run(false);
  if (message.method == "tools/call" && message.params.is_object()) {
    auto name = message.params.find("name");
    if (name != message.params.end() && name->is_string() && runs_long(name->get_ref<const std::string&>())) {
      return std::nullopt;
    }
  }
  auto hold = request.core->lock.try_acquire();
  if (!hold) return std::nullopt;
  return request.run(true);
}

std::optional<std::string> PendingRequest::Impl::run(bool lock_held) {
  Impl& request = *this;
  std::optional<std::string> reply;
  try {
    Answer answer = dispatch(*request.core, request.message, *request.cancel, lock_held);
    reply = answer ? result_response(*request.message.id, *answer)
                   : error_response(request.message.id, answer.error());
  } catch (...) {
    // Whatever went wrong ends this request only.
    reply = error_response(request.message.id, {error_code::kInternalError, "internal error"});
  }
  if (request.finish()) return std::nullopt;
  return reply;
}

// ---- MirelonPayServer ----

MirelonPayServer::MirelonPayServer(std::unique_ptr<PixBackend> backend, bool write_mode)
    : core_(std::make_shared<ServerCore>(std::move(backend), write_mode)) {}

MirelonPayServer::~MirelonPayServer() { cancel_all(); }

Incoming MirelonPayServer::receive(std::string_view input) {
  try {
    auto parsed = parse_message(input);
    if (!parsed) {
      return {.kind = Incoming::Kind::invalid, .reply = error_response(parsed.error().id, parsed.error().error)};
    }
    return receive(std::move(*parsed));
  } catch (...) {
    return {.kind = Incoming::Kind::invalid,
            .reply = error_response(std::nullopt, {error_code::kInternalError, "internal error"})};
  }
}

Incoming MirelonPayServer::receive(Message message) {
  try {
    if (message.kind == MessageKind::response) return {.kind = Incoming::Kind::response};
    if (message.kind == MessageKind::notification) {
      handle_notification(*core_, message);
      return {.kind = Incoming::Kind::notification, .method = std::move(message.method)};
    }

    auto cancel = std::make_shared<Cancellation>();
    if (auto refused = register_request(*core_, *message.id, cancel)) {
      return {.kind = Incoming::Kind::request,
              .method = std::move(message.method),
              .reply = error_response(message.id, *refused)};
    }
    std::string method = message.method;
    auto impl = std::make_unique<PendingRequest::Impl>(core_, std::move(message), std::move(cancel));
    return {.kind = Incoming::Kind::request, .method = std::move(method), .request = PendingRequest(std::move(impl))};
  } catch (...) {
    return {.kind = Incoming::Kind::invalid,
            .reply = error_response(std::nullopt, {error_code::kInternalError, "internal error"})};
  }
}

void MirelonPayServer::cancel_all() {
  std::lock_guard lock(core_->mutex);
  core_->closing = true;
  // Closing the lock first: cancelling the holder frees the lock, and a
  // waiter not cancelled yet would otherwise get its turn.
  core_->lock.close();
  for (auto& [id, cancel] : core_->in_progress) cancel->cancel();
}

Initialization MirelonPayServer::initialization() const { return core_->initialization.load(); }

std::size_t MirelonPayServer::requests_in_progress() const {
  std::lock_guard lock(core_->mutex);
  return core_->in_progress.size();
}

}  // namespace mirelon_pay::mcp
