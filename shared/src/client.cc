/*
 * Talks to the backend's mobile gRPC service. A ChannelRecipe built from the configured endpoint
 * (plain text for http, TLS otherwise) yields a Channel whose user agent is fixed when it is made;
 * connect waits for it to become ready, while lazy_channel and from_channel do not. Each RPC
 * method builds its request message and hands it to rpc, which sends it through call. call
 * attaches fresh metadata, honours the cancellation signal and the time-out, and returns the raw
 * body with the server's metadata; decode then checks the bytes before parsing them. Answers are
 * copied into the library's own types, and answered_without_acting and outflow_poll_id help
 * callers judge a failed call and an outflow answer.
 */
#include "shared/src/client.h"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "kelu.pb.h"
#include "shared/src/status_text.h"
#include "shared/src/text.h"
#include "shared/src/tls.h"
#include "shared/src/uuid.h"
#include "shared/src/wire_check.h"

namespace mirelon_pay_shared::client {

// ---------------------------------------------------------------------------
// Channels

// How to build a channel to one endpoint; kept so that a client whose user
// agent differs from its channel's can get a channel of its own.
struct ChannelRecipe {
  std::string target;  // "host:port" for gRPC's resolver
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::optional<std::string> tls_server_name;
};

// Never changes once built: gRPC fixes the user agent per channel, so a different agent needs a
// new Channel made from the same recipe (see KeluClient::call).
class Channel {
 public:
  Channel(ChannelRecipe recipe, std::string user_agent);

  const ChannelRecipe& recipe() const { return recipe_; }
  const std::string& user_agent() const { return user_agent_; }
  const std::shared_ptr<grpc::Channel>& grpc() const { return channel_; }

 private:
  ChannelRecipe recipe_;
  std::string user_agent_;
  std::shared_ptr<grpc::Channel> channel_;
};

namespace {

// Used both as the channel's minimum reconnect backoff and, with 500 ms added, as connect's
// deadline for reaching the ready state.
constexpr int kConnectTimeoutMs = 10'000;
// Passed to SetMaxReceiveMessageSize, so an answer over 4 MiB ends the call with a status error
// instead of reaching decode.
constexpr int kMaxResponseBytes = 4 * 1024 * 1024;
// A dead connection is noticed by a ping every 30 s, dropped when it is not
// acknowledged within 10 s. Pings go out only while a call is in flight, as
// gRPC servers expect by default: they may close a connection pinged while
// idle with GOAWAY "too_many_pings".
constexpr int kKeepaliveTimeMs = 30'000;
constexpr int kKeepaliveTimeoutMs = 10'000;
using status_code::kCancelled;
using status_code::kInternal;

// Accepts only printable ASCII (0x20 through 0x7E). request_metadata leaves out any entry that
// fails this test, such as a JWT holding a line feed or a version string with non-ASCII letters,
// rather than sending it.
bool is_metadata_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

// Turns the configured endpoint into a recipe: plain-text credentials for the http scheme,
// otherwise TLS with the system trust roots plus a client certificate and key when the TLS
// settings carry them. Errors from endpoint parsing, the TLS settings or the trust roots are
// returned as they came.
Result<ChannelRecipe> channel_recipe(const config::ClientConfig& config) {
  // Checked again here, not only when loaded: whatever built the
  // configuration, no other scheme goes out in the clear.
  auto address = config::parse_endpoint(config.endpoint_source, config.endpoint);
  if (!address) return std::unexpected(std::move(address.error()));
  // gRPC's target: "host:port", an IPv6 address in its brackets.
  ChannelRecipe recipe{.target = fmt::format("{}:{}", address->host, address->port),
                       .credentials = nullptr,
                       .tls_server_name = std::nullopt};
  if (address->scheme == config::Scheme::http) {
    recipe.credentials = grpc::InsecureChannelCredentials();
    return recipe;
  }
  // The server name taken from the endpoint drives the TLS settings, which also supply any client
  // identity.
  auto settings = tls::client_tls_config(address->server_name());
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The settings are checked before any credentials object is built, so a rejected configuration
  // never produces a channel.
  if (auto checked = tls::check_tls_config(*settings); !checked) return std::unexpected(std::move(checked.error()));
  // Setting pem_root_certs makes gRPC verify the server against these system roots instead of its
  // own default set.
  auto roots = tls::system_trust_roots();
  if (!roots) return std::unexpected(std::move(roots.error()));
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(*roots);
  if (settings->identity) {
    options.pem_cert_chain = settings->identity->cert_chain_pem;
    options.pem_private_key = settings->identity->private_key_pem;
  }
  recipe.credentials = grpc::SslCredentials(options);
  if (!recipe.credentials) return fail("failed to configure TLS", "the TLS library refused the settings");
  recipe.tls_server_name = settings->server_name;
  return recipe;
}

// The user agent is the fixed prefix followed by mode and version, then the agent name when there
// is one. For example, mode mcp, version 1.2.0 and agent agent-7 give the prefix followed by
// /mcp/1.2.0/agent-7, and without an agent the string stops after /1.2.0.
std::string user_agent_for(ClientMode mode, const std::optional<std::string>& agent_name,
                           std::string_view version) {
  if (agent_name) return fmt::format("MirelonPay/{}/{}/{}", client_mode_name(mode), version, *agent_name);
  return fmt::format("MirelonPay/{}/{}", client_mode_name(mode), version);
}

// A missing or blank name becomes absent. Any other name is stripped to its allowed characters, so
// "!!!" stays present as an empty string.
std::optional<std::string> normalized_agent(const std::optional<std::string>& raw) {
  if (!raw || text::is_blank(*raw)) return std::nullopt;
  return normalize_agent_name(*raw);
}

// The user agent a channel is created with. KeluClient::user_agent builds the same string from the
// client's own mode and name, which is what lets call keep that channel.
std::string identity_user_agent(const CallerIdentity& identity) {
  return user_agent_for(identity.mode, normalized_agent(identity.agent_name), cli_version());
}

// Keeps the numeric code on the error so that answered_without_acting can inspect it later. The
// text comes from format_status with the details and the received metadata.
Error status_error(int code, std::string_view message, std::string_view details,
                   const std::vector<MetadataPair>& metadata) {
  return Error::from_status(code, format_status(code, message, details, metadata));
}

// An answer that came but cannot be read: worded as the Internal status gRPC
// would give, but of its own kind, since the request may have been acted on.
Error unreadable_answer(std::string_view problem, const std::vector<MetadataPair>& metadata) {
  return Error(format_status(kInternal, problem, "", metadata)).with_kind(ErrorKind::decoding, kInternal);
}

std::string to_string(const grpc::string_ref& ref) { return std::string(ref.data(), ref.size()); }

// A test seam, not an option: whole-program tests shorten the call time-out
// to see a stalled backend end. It can only shorten it.
std::chrono::milliseconds default_call_timeout() {
  auto text = config::env_var("MIRELON_PAY_TEST_CALL_TIMEOUT_SECONDS");
  if (!text) return KeluClient::kCallTimeout;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  // Only a whole number of seconds from 1 to kCallTimeout, with nothing after it, shortens the
  // time-out. For example, "5" gives 5 s, while "5s", "0" or a value above the limit all give the
  // default.
  if (ec != std::errc() || end != text->data() + text->size() || seconds < 1 ||
      seconds > KeluClient::kCallTimeout.count()) {
    return KeluClient::kCallTimeout;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

Channel::Channel(ChannelRecipe recipe, std::string user_agent)
    : recipe_(std::move(recipe)), user_agent_(std::move(user_agent)) {
  // Debian's abseil keeps its debug lock-order tracking on: every mutex gRPC
  // takes would also update one process-wide graph under one global lock,
  // which serializes the threads of a busy server. Set before gRPC starts.
  static std::once_flag quiet_locks;
  std::call_once(quiet_locks, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
  grpc::ChannelArguments args;
  // Bounds one connection attempt (TCP, TLS and HTTP/2 settings) to 10 s.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetMaxReceiveMessageSize(kMaxResponseBytes);
  // Identity only: compressed answers are neither asked for nor accepted.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  // gRPC sends one user agent per channel and appends its own version.
  if (!user_agent_.empty()) args.SetUserAgentPrefix(user_agent_);
  // Only TLS recipes carry a name, and the server's certificate is then checked against it rather
  // than against the host in the target.
  if (recipe_.tls_server_name) args.SetSslTargetNameOverride(*recipe_.tls_server_name);
  // Creating a channel does not connect it. connect drives the first connection itself, and a call
  // otherwise connects on demand.
  channel_ = grpc::CreateCustomChannel(recipe_.target, recipe_.credentials, args);
}

// ---------------------------------------------------------------------------
// Construction and settings

std::string_view client_mode_name(ClientMode mode) {
  // Any mode other than the two MCP modes is named "cli".
  switch (mode) {
    case ClientMode::mcp: return "mcp";
    case ClientMode::mcp_remote: return "mcp-remote";
    default: return "cli";
  }
}

// Keeps only ASCII letters, digits, hyphen, dot and underscore, dropping every other byte. For
// example, "my agent/1" becomes "myagent1", and every byte of a multibyte character is dropped.
std::string normalize_agent_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    if (keep) out += c;
  }
  return out;
}

// A fresh UUIDv7 on each call, used both as the x-client-request-id value and as the default
// outflow idempotency key.
std::string request_idempotency_key() { return new_uuid_v7(); }

std::string cli_version() {
  // An empty variable counts as unset, like every MIRELON_PAY_* variable.
  auto value = config::env_var("MIRELON_PAY_CLI_VERSION");
  // Invalid UTF-8 also falls back to the default. A valid non-ASCII value is kept here, but its
  // user-agent and version entries are then left out by is_metadata_value.
  if (!value || !text::is_valid_utf8(*value)) return "0.1.0";
  return *value;
}

// Installs handlers that discard every message, so gRPC and Protobuf log output is dropped.
void silence_library_logs() {
  gpr_set_log_function([](gpr_log_func_args*) {});
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
}

struct KeluClient::RawResponse {
  std::string body;
  std::vector<MetadataPair> metadata;
};

// The call time-out is read from the environment once, when the client is constructed.
KeluClient::KeluClient(std::string endpoint, std::shared_ptr<Channel> channel)
    : endpoint_(std::move(endpoint)), channel_(std::move(channel)), call_timeout_(default_call_timeout()) {}

KeluClient::KeluClient(KeluClient&&) noexcept = default;
KeluClient& KeluClient::operator=(KeluClient&&) noexcept = default;
KeluClient::~KeluClient() = default;

void KeluClient::set_jwt(std::optional<std::string> jwt) {
  // A different token, including a change to or from none, clears the accepted flag until a call
  // succeeds with it. Setting the same token again keeps the flag as it was.
  if (jwt != jwt_) token_accepted_->store(false, std::memory_order_relaxed);
  jwt_ = std::move(jwt);
}

// Builds the recipe and channel without trying to connect; the channel connects when it is first
// used.
Result<std::shared_ptr<Channel>> KeluClient::lazy_channel(const config::ClientConfig& config,
                                                         const CallerIdentity& identity) {
  auto recipe = channel_recipe(config);
  if (!recipe) return std::unexpected(std::move(recipe.error()));
  return std::make_shared<Channel>(std::move(*recipe), identity_user_agent(identity));
}

// Unlike lazy_channel, waits until the channel is ready or fails. Every state change is awaited
// against one overall deadline of 10.5 s, and the first TRANSIENT_FAILURE or SHUTDOWN ends the
// wait at once with a transport error.
Result<KeluClient> KeluClient::connect(const config::ClientConfig& config, const CallerIdentity& identity) {
  auto channel = lazy_channel(config, identity);
  if (!channel) return std::unexpected(std::move(channel.error()));
  const auto& grpc_channel = (*channel)->grpc();
  // WaitForConnected would sit out the deadline on a refused port; watching
  // the state reports TRANSIENT_FAILURE as soon as the attempt fails.
  auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs + 500);
  // Shown bounded: a URL may be any length.
  const std::string shown = config::shown_url(config.endpoint);
  const std::string target = config::shown_url((*channel)->recipe().target);
  // GetState(true) also asks an idle channel to start connecting; without it, the loop could sit
  // on IDLE until the deadline.
  auto state = grpc_channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(Error(fmt::format("transport error while connecting to {}", shown),
                                   {fmt::format("could not connect to {}", target)})
                                 .with_kind(ErrorKind::transport));
    }
    // False means the deadline passed with the state still unchanged.
    if (!grpc_channel->WaitForStateChange(state, deadline)) {
      return std::unexpected(
          Error(fmt::format("transport error while connecting to {}", shown),
                {fmt::format("connecting to {} timed out after 10 seconds", target)})
              .with_kind(ErrorKind::transport));
    }
    state = grpc_channel->GetState(true);
  }
  // Mode and agent name are copied onto the client as well, so its metadata user agent matches the
  // channel's and call keeps using this channel.
  KeluClient client(config.endpoint, std::move(*channel));
  client.set_client_mode(identity.mode);
  if (identity.agent_name) client.set_agent_name(*identity.agent_name);
  return client;
}

KeluClient KeluClient::from_channel(std::string endpoint, std::shared_ptr<Channel> channel) {
  return KeluClient(std::move(endpoint), std::move(channel));
}

// A client with no channel. call hands every request to the answer function, so no metadata is
// built and nothing goes over the network.
KeluClient KeluClient::answered_by(Answer answer) {
  KeluClient client("", nullptr);
  client.answer_ = std::move(answer);
  return client;
}

// A blank id, including one of only whitespace, leaves AttemptAuth without a device id.
void KeluClient::set_device_id(std::string_view device_id) {
  if (text::is_blank(device_id)) device_id_.reset();
  else device_id_ = std::string(device_id);
}

void KeluClient::set_agent_name(std::string_view agent_name) {
  agent_name_ = normalized_agent(std::string(agent_name));
}

void KeluClient::set_call_timeout(std::chrono::milliseconds timeout) {
  // Clamped to the range 1 ms through kCallTimeout: zero or a negative value becomes 1 ms, and a
  // longer value is cut to the maximum.
  call_timeout_ = std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(1), kCallTimeout);
}

std::string KeluClient::attempt_device_manufacturer() { return "mirelon-pay-cli"; }

// Fixed at compile time from the target platform, for example "linux x86_64". An unrecognised OS
// or architecture gives "unknown" for that part.
std::string KeluClient::attempt_device_model() {
#if defined(__APPLE__)
  constexpr std::string_view os = "macos";
#elif defined(__linux__)
  constexpr std::string_view os = "linux";
#elif defined(_WIN32)
  constexpr std::string_view os = "windows";
#else
  constexpr std::string_view os = "unknown";
#endif
#if defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("{} {}", os, arch);
}

std::string KeluClient::user_agent() const { return user_agent_for(client_mode_, agent_name_, cli_version()); }

// Builds a fresh set for each call, so every call carries a new x-client-request-id. The JWT is
// added only when present and not blank, and entries whose values are not printable ASCII are left
// out. call does not send the user-agent entry as metadata; it uses it to pick the channel.
std::vector<MetadataEntry> KeluClient::request_metadata() const {
  std::string request_id = request_idempotency_key();
  std::string version = cli_version();
  std::string mode(client_mode_name(client_mode_));
  std::vector<MetadataEntry> entries;
  auto add = [&](std::string key, std::string value) {
    if (is_metadata_value(value)) entries.push_back({std::move(key), std::move(value)});
  };
  if (jwt_ && !text::is_blank(*jwt_)) add("auth-user", *jwt_);
  add("user-agent", user_agent_for(client_mode_, agent_name_, version));
  add("x-mobile-platform", "cli");
  add("x-mobile-version", fmt::format("{}/1", version));
  add("x-client-mode", mode);
  if (agent_name_) add("x-agent-name", *agent_name_);
  add("x-client-request-id", std::move(request_id));
  return entries;
}

// ---------------------------------------------------------------------------
// The unary call path

Result<KeluClient::RawResponse> KeluClient::call(std::string_view method, const std::string& request) {
  // A test answer function takes the place of the network entirely. Its body or error comes back
  // unchanged with no metadata, and neither cancellation nor the time-out applies.
  if (answer_) {
    auto body = answer_(method, request);
    if (!body) return std::unexpected(std::move(body.error()));
    return RawResponse{.body = std::move(*body), .metadata = {}};
  }
  auto metadata = request_metadata();
  std::string agent;
  for (const auto& entry : metadata) {
    if (entry.key == "user-agent") agent = entry.value;
  }
  // gRPC fixes the user agent per channel. If the mode or agent name changed after the channel was
  // built, a new channel is made from the same recipe and kept for later calls; for example,
  // set_agent_name after connect replaces the channel on the next call.
  if (agent != channel_->user_agent()) channel_ = std::make_shared<Channel>(channel_->recipe(), agent);

  grpc::ClientContext context;
  // The deadline is counted from this moment for each call; when it passes, Finish reports a
  // deadline status.
  context.set_deadline(std::chrono::system_clock::now() + call_timeout_);
  for (const auto& entry : metadata) {
    if (entry.key != "user-agent") context.AddMetadata(entry.key, entry.value);
  }
  // Registered before the check below, so a cancel at any moment is seen:
  // before the check, the call is not made; after it, TryCancel ends the
  // call, or marks it to end as soon as it starts.
  CancelCallback cancel_call(cancellation_.get(), [&context] { context.TryCancel(); });
  if (cancellation_ && cancellation_->cancelled()) {
    return std::unexpected(status_error(kCancelled, "the call was cancelled before it was sent", "", {}));
  }
  grpc::Slice slice(request);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer response_buffer;
  grpc::Status status;
  {
    // The calling thread drives its own queue, as a blocking stub does: no
    // hand-off to gRPC's threads and back, which a server making thousands
    // of calls a second would feel in its latency.
    grpc::CompletionQueue queue;
    grpc::GenericStub stub(channel_->grpc());
    // The method path is the fixed service path followed by the name exactly as given, for example
    // "Balances".
    auto reader = stub.PrepareUnaryCall(&context, fmt::format("/kelu.Mobile/{}", method), request_buffer, &queue);
    reader->StartCall();
    // The status doubles as the completion tag, so the single event Next returns is recognised by
    // it.
    reader->Finish(&response_buffer, &status, &status);
    void* tag = nullptr;
    bool ok = false;
    // The only event is Finish's, which always comes (cancel and deadline
    // included); ok is always true for a client's Finish.
    queue.Next(&tag, &ok);
    // A completion queue must be shut down and drained before it is destroyed; this loop empties
    // it until Next returns false.
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
  }

  std::vector<MetadataPair> received;
  // Initial and trailing metadata are merged into one list, initial first. The list feeds error
  // messages and RawResponse.
  for (const auto& [key, value] : context.GetServerInitialMetadata()) received.emplace_back(to_string(key), to_string(value));
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) received.emplace_back(to_string(key), to_string(value));

  if (!status.ok()) {
    // The code and message pass through translate_library_status before formatting. The server's
    // error details and the received metadata are kept for the message.
    auto translated = translate_library_status({static_cast<int>(status.error_code()), status.error_message()});
    return std::unexpected(status_error(translated.code, translated.message, status.error_details(), received));
  }
  // Set on any OK status before the body is checked, so even an answer that cannot be read still
  // marks the token as accepted.
  token_accepted_->store(true, std::memory_order_relaxed);
  // OK without any message is a broken answer, unlike OK with an empty one.
  if (!response_buffer.Valid()) {
    return std::unexpected(unreadable_answer("Missing response message.", received));
  }
  std::vector<grpc::Slice> slices;
  // A buffer that cannot be dumped into slices is reported the same way as a missing message.
  if (!response_buffer.Dump(&slices).ok()) {
    return std::unexpected(unreadable_answer("Missing response message.", received));
  }
  RawResponse response{.body = {}, .metadata = std::move(received)};
  // Reserves the full length once, then appends each slice in order, so an answer split into
  // several slices is joined without reallocating.
  response.body.reserve(response_buffer.Length());
  for (const auto& piece : slices) response.body.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
  return response;
}

namespace {

// check_wire inspects the raw bytes against the message descriptor first and reports any problem
// it names; only then does Protobuf parse. Both kinds of failure become decoding errors that carry
// the answer's metadata, never status errors, so answered_without_acting treats them as possibly
// acted on.
template <class Message, class Raw>
Result<Message> decode(const Raw& raw) {
  if (auto problem = check_wire(*Message::descriptor(), raw.body)) {
    return std::unexpected(unreadable_answer(*problem, raw.metadata));
  }
  Message message;
  if (!message.ParseFromString(raw.body)) {
    return std::unexpected(unreadable_answer("failed to decode Protobuf message: invalid message", raw.metadata));
  }
  return message;
}

}  // namespace

// Serializes the request, sends it through call and decodes the answer as Response. A call error
// is returned as it came.
template <class Response>
Result<Response> KeluClient::rpc(std::string_view name, const google::protobuf::MessageLite& request) {
  auto raw = call(name, request.SerializeAsString());
  if (!raw) return std::unexpected(std::move(raw.error()));
  return decode<Response>(*raw);
}

namespace {

// Copies whichever amount variant is set; the text variant keeps 0 as its number. An unset variant
// yields a default Amount.
Amount to_amount(const kelu::Amount& amount) {
  switch (amount.amount_case()) {
    case kelu::Amount::kAmount1: return {Amount::Kind::amount_1, amount.amount_1(), {}};
    case kelu::Amount::kAmount2: return {Amount::Kind::amount_2, amount.amount_2(), {}};
    case kelu::Amount::kAmountText: return {Amount::Kind::amount_text, 0, amount.amount_text()};
    case kelu::Amount::kAmount4: return {Amount::Kind::amount_4, amount.amount_4(), {}};
    default: return {};
  }
}

// Uses the presence flag, so an unset message field becomes absent rather than a zero amount.
std::optional<Amount> optional_amount(bool present, const kelu::Amount& amount) {
  if (!present) return std::nullopt;
  return to_amount(amount);
}

// An absent key gives nothing. A present key with neither owned nor claimed set gives a default
// PixKey, not nothing.
std::optional<PixKey> to_key(bool present, const kelu::ListStarkPixKeysResponse::Key& key) {
  if (!present) return std::nullopt;
  switch (key.kind_case()) {
    case kelu::ListStarkPixKeysResponse::Key::kOwned: return PixKey{KeyKind::owned, key.owned().value()};
    case kelu::ListStarkPixKeysResponse::Key::kClaimed: return PixKey{KeyKind::claimed, key.claimed().value()};
    default: return PixKey{};
  }
}

// Maps the set status to a step, and only processing, rejected and survey carry extra data. An
// unset or unknown status leaves RegisterStatus's default step.
RegisterStatus to_register_status(const kelu::GetRegisterStatusResponse& response) {
  using R = kelu::GetRegisterStatusResponse;
  RegisterStatus status;
  switch (response.status_case()) {
    case R::kAcceptTerms: status.step = RegisterStep::accept_terms; break;
    case R::kEmail: status.step = RegisterStep::email; break;
    case R::kPhone: status.step = RegisterStep::phone; break;
    case R::kDocuments: status.step = RegisterStep::documents; break;
    case R::kFinancialInfo: status.step = RegisterStep::financial_info; break;
    case R::kAddress: status.step = RegisterStep::address; break;
    case R::kProcessing:
      status.step = RegisterStep::processing;
      status.processing_since = response.processing().processing_since();
      break;
    case R::kRejected:
      status.step = RegisterStep::rejected;
      if (response.rejected().has_reason()) status.rejected_reason = response.rejected().reason();
      break;
    case R::kApproved: status.step = RegisterStep::approved; break;
    case R::kDuplicate: status.step = RegisterStep::duplicate; break;
    case R::kInvitationCode: status.step = RegisterStep::invitation_code; break;
    case R::kSurvey:
      status.step = RegisterStep::survey;
      // Keeps only each option's title, in the order received.
      for (const auto& option : response.survey().options()) status.survey_options.push_back(option.title());
      break;
    case R::kOnlySelfie: status.step = RegisterStep::only_selfie; break;
    default: break;
  }
  return status;
}

// The state stays at its default when no status is set, but the amount and recipient fields are
// copied either way; description is copied only when present.
OutflowStatus to_outflow_status(const kelu::GetStarkPixOutflowRequestStatusResponse& response) {
  using R = kelu::GetStarkPixOutflowRequestStatusResponse;
  OutflowStatus status;
  switch (response.status_case()) {
    case R::kStarted: status.state = OutflowState::started; break;
    case R::kWaitingApproval: status.state = OutflowState::waiting_approval; break;
    case R::kDeniedByUser: status.state = OutflowState::denied_by_user; break;
    case R::kFailed: status.state = OutflowState::failed; break;
    case R::kManualReview: status.state = OutflowState::manual_review; break;
    case R::kSent: status.state = OutflowState::sent; break;
    default: break;
  }
  status.amount_cents = response.amount_cents();
  status.recipient_name = response.recipient_name();
  status.recipient_bank_name = response.recipient_bank_name();
  status.recipient_masked_document = response.recipient_masked_document();
  if (response.has_description()) status.description = response.description();
  return status;
}

// Only started, waiting approval and immediate scheduled carry an outflow request id, and only the
// two limit outcomes carry limit_cents. outflow_poll_id reads the fields according to this split.
OutflowResponse to_outflow_response(const kelu::RequestStarkPixOutflowResponse& response) {
  using R = kelu::RequestStarkPixOutflowResponse;
  OutflowResponse out;
  switch (response.outcome_case()) {
    case R::kStarted:
      out.outcome = OutflowOutcome::started;
      out.outflow_request_id = response.started();
      break;
    case R::kWaitingApproval:
      out.outcome = OutflowOutcome::waiting_approval;
      out.outflow_request_id = response.waiting_approval();
      break;
    case R::kScheduled: out.outcome = OutflowOutcome::scheduled; break;
    case R::kImmediateScheduled:
      out.outcome = OutflowOutcome::immediate_scheduled;
      out.outflow_request_id = response.immediate_scheduled().outflow_request_id();
      break;
    case R::kAmountExceedsMaxLimit:
      out.outcome = OutflowOutcome::amount_exceeds_max_limit;
      out.limit_cents = response.amount_exceeds_max_limit();
      break;
    case R::kNoLimitAvailable:
      out.outcome = OutflowOutcome::no_limit_available;
      out.limit_cents = response.no_limit_available();
      break;
    case R::kCannotSendToYourself: out.outcome = OutflowOutcome::cannot_send_to_yourself; break;
    case R::kInsufficientFunds: out.outcome = OutflowOutcome::insufficient_funds; break;
    case R::kInFlightOutflowExists: out.outcome = OutflowOutcome::in_flight_outflow_exists; break;
    case R::kDynamicBrcodeCannotBeScheduled: out.outcome = OutflowOutcome::dynamic_brcode_cannot_be_scheduled; break;
    case R::kScheduledDateTooFar: out.outcome = OutflowOutcome::scheduled_date_too_far; break;
    default: break;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// RPCs

Result<AttemptAuthSuccess> KeluClient::attempt_auth(bool is_email, std::string_view identifier) {
  // Sends either the email or the phone, never both, with fixed device info and the device id when
  // one is set. A backoff answer and an empty one both become plain failures; only success yields
  // the auth token and the seconds before a resend is allowed.
  kelu::AttemptAuthRequest request;
  if (is_email) request.set_email(std::string(identifier));
  else request.set_phone(std::string(identifier));
  request.mutable_device_info()->set_manufacturer(attempt_device_manufacturer());
  request.mutable_device_info()->set_model(attempt_device_model());
  if (device_id_) request.set_device_id(*device_id_);
  auto response = rpc<kelu::AttemptAuthResponse>("AttemptAuth", request);
  if (!response) return std::unexpected(std::move(response.error()));
  switch (response->outcome_case()) {
    case kelu::AttemptAuthResponse::kSuccess:
      return AttemptAuthSuccess{response->success().auth_token(), response->success().seconds_to_allow_resend()};
    case kelu::AttemptAuthResponse::kBackoff:
      return fail("attempt auth returned a backoff response");
    default:
      return fail("attempt auth returned an empty response");
  }
}

Result<AttemptAuthSuccess> KeluClient::attempt_auth_email(std::string_view email) { return attempt_auth(true, email); }

Result<AttemptAuthSuccess> KeluClient::attempt_auth_phone(std::string_view phone) { return attempt_auth(false, phone); }

// Only a valid outcome yields a session. Each refusal becomes a failure worded after its outcome,
// and an unset outcome becomes the empty-response failure.
Result<ValidAuth> KeluClient::validate_auth(std::string_view pin, std::string_view pending_auth_token) {
  kelu::ValidateAuthRequest request;
  request.set_pin(std::string(pin));
  request.set_pending_auth_token(std::string(pending_auth_token));
  auto response = rpc<kelu::ValidateAuthResponse>("ValidateAuth", request);
  if (!response) return std::unexpected(std::move(response.error()));
  using R = kelu::ValidateAuthResponse;
  switch (response->outcome_case()) {
    case R::kValid:
      return ValidAuth{response->valid().token(), response->valid().user_id(), response->valid().refresh_in()};
    case R::kInvalidPin: return fail("invalid pin");
    case R::kDeactivatedByCommercialDisagreement: return fail("account deactivated by commercial disagreement");
    case R::kDeactivated: return fail("account deactivated");
    case R::kFaceChallenge: return fail("face challenge required");
    case R::kAttemptsExhausted: return fail("authentication attempts exhausted");
    default: return fail("validate auth returned an empty response");
  }
}

// The request carries no fields, so the session to renew travels only as the auth-user metadata.
// refreshed is checked after denied and overrides it, and when neither is set the result keeps its
// default outcome.
Result<RefreshAuthResult> KeluClient::refresh_auth() {
  auto response = rpc<kelu::RefreshAuthResponse>("RefreshAuth", kelu::RefreshAuthRequest());
  if (!response) return std::unexpected(std::move(response.error()));
  RefreshAuthResult result;
  if (response->has_denied()) result.outcome = RefreshOutcome::denied;
  if (response->has_refreshed()) {
    result.outcome = RefreshOutcome::refreshed;
    result.token = response->refreshed().token();
    result.user_id = response->refreshed().user_id();
    result.refresh_in = response->refreshed().refresh_in();
  }
  return result;
}

// The answer's content is ignored: any answer that decodes counts as success.
Result<void> KeluClient::logout() {
  auto response = rpc<kelu::LogoutResponse>("Logout", kelu::LogoutRequest());
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

Result<UserProfile> KeluClient::load_user_cli() {
  auto response = rpc<kelu::LoadUserCliResponse>("LoadUserCli", kelu::LoadUserCliRequest());
  if (!response) return std::unexpected(std::move(response.error()));
  UserProfile profile{
      .user_id = response->user_id(),
      .owner_name = response->owner_name(),
      .document = response->document(),
      .status = response->status(),
      .stark_pix_account_branch = response->stark_pix_account_branch(),
      .stark_pix_account_number = response->stark_pix_account_number(),
      .stark_pix_keys = {},
  };
  // Keys are copied in the order received, as type and value pairs.
  for (const auto& key : response->stark_pix_keys()) profile.stark_pix_keys.push_back({key.key_type(), key.key()});
  return profile;
}

Result<RegisterStatus> KeluClient::get_register_status(bool flag) {
  kelu::GetRegisterStatusRequest request;
  request.set_flag(flag);
  auto response = rpc<kelu::GetRegisterStatusResponse>("GetRegisterStatus", request);
  if (!response) return std::unexpected(std::move(response.error()));
  return to_register_status(*response);
}

// Same request flag and answer mapping as get_register_status, sent under the registration method
// name.
Result<RegisterStatus> KeluClient::get_register_status_for_registration(bool flag) {
  kelu::GetRegisterStatusForRegistrationRequest request;
  request.set_flag(flag);
  auto response = rpc<kelu::GetRegisterStatusResponse>("GetRegisterStatusForRegistration", request);
  if (!response) return std::unexpected(std::move(response.error()));
  return to_register_status(*response);
}

Result<Balances> KeluClient::balances() {
  auto response = rpc<kelu::BalancesResponse>("Balances", kelu::BalancesRequest());
  if (!response) return std::unexpected(std::move(response.error()));
  return Balances{response->cents(), response->available_cents()};
}

// The two hours fields are copied only when present. The remaining fields read as zero when the
// server leaves them out.
Result<PixLimits> KeluClient::get_pix_limits() {
  auto response = rpc<kelu::GetPixLimitsResponse>("GetPixLimits", kelu::GetPixLimitsRequest());
  if (!response) return std::unexpected(std::move(response.error()));
  PixLimits limits;
  if (response->has_daily_limit_available_in_up_to_hours()) {
    limits.daily_limit_available_in_up_to_hours = response->daily_limit_available_in_up_to_hours();
  }
  if (response->has_nightly_limit_available_in_up_to_hours()) {
    limits.nightly_limit_available_in_up_to_hours = response->nightly_limit_available_in_up_to_hours();
  }
  limits.max_available_in_up_to_hours = response->max_available_in_up_to_hours();
  limits.min_available_in_up_to_hours = response->min_available_in_up_to_hours();
  limits.daily_limit_cents = response->daily_limit_cents();
  limits.nightly_limit_cents = response->nightly_limit_cents();
  return limits;
}

// The EVP key is a plain value. The other four go through to_key, so a present key with no kind
// set still shows up as a default PixKey.
Result<PixKeys> KeluClient::list_stark_pix_keys() {
  auto response = rpc<kelu::ListStarkPixKeysResponse>("ListStarkPixKeys", kelu::ListStarkPixKeysRequest());
  if (!response) return std::unexpected(std::move(response.error()));
  PixKeys keys;
  if (response->has_evp()) keys.evp = response->evp().value();
  keys.cpf = to_key(response->has_cpf(), response->cpf());
  keys.email = to_key(response->has_email(), response->email());
  keys.phone = to_key(response->has_phone(), response->phone());
  keys.cnpj = to_key(response->has_cnpj(), response->cnpj());
  return keys;
}

Result<KeyConsultation> KeluClient::consult_stark_pix_key(std::string_view key) {
  kelu::ConsultStarkPixKeyRequest request;
  request.set_key(std::string(key));
  // Every consultation gets a fresh request id, so two lookups of the same key never share one.
  request.set_request_id(request_idempotency_key());
  auto response = rpc<kelu::ConsultStarkPixKeyResponse>("ConsultStarkPixKey", request);
  if (!response) return std::unexpected(std::move(response.error()));
  using R = kelu::ConsultStarkPixKeyResponse;
  KeyConsultation result;
  // An unset outcome leaves result.outcome at its default, and only the found outcome fills
  // result.found.
  switch (response->outcome_case()) {
    case R::kNotFound: result.outcome = ConsultOutcome::not_found; break;
    case R::kLookupFailed: result.outcome = ConsultOutcome::lookup_failed; break;
    case R::kRateLimited: result.outcome = ConsultOutcome::rate_limited; break;
    case R::kFraudulent: result.outcome = ConsultOutcome::fraudulent; break;
    case R::kFound: {
      const auto& found = response->found();
      result.outcome = ConsultOutcome::found;
      result.found.stark_pix_key_consultation_id = found.stark_pix_key_consultation_id();
      result.found.document_masked = found.document_masked();
      if (found.has_bank_name()) result.found.bank_name = found.bank_name();
      if (found.has_name()) result.found.name = found.name();
      break;
    }
    default: break;
  }
  return result;
}

Result<OutflowResponse> KeluClient::request_stark_pix_outflow(std::int32_t consultation_id,
                                                              std::int64_t amount_cents, std::string_view note,
                                                              std::optional<std::string> idempotency_key) {
  // A caller's non-blank key is kept, so repeating the call with it sends the same key. A missing
  // or blank key is replaced by a fresh UUIDv7, so each such call sends a different key.
  std::string key = idempotency_key && !text::is_blank(*idempotency_key) ? std::move(*idempotency_key)
                                                                          : request_idempotency_key();
  // Checked locally before anything is sent; a zero amount passes.
  if (amount_cents < 0) return fail("amount_cents must be non-negative");
  kelu::RequestStarkPixOutflowRequest request;
  request.set_stark_pix_key_consultation_id(consultation_id);
  request.set_amount_cents(amount_cents);
  request.set_idempotency_key(std::move(key));
  // An empty note is left unset rather than sent as an empty string.
  if (!note.empty()) request.set_note(std::string(note));
  request.set_flag(true);
  auto response = rpc<kelu::RequestStarkPixOutflowResponse>("RequestStarkPixOutflow", request);
  if (!response) return std::unexpected(std::move(response.error()));
  return to_outflow_response(*response);
}

Result<OutflowStatus> KeluClient::get_stark_pix_outflow_request_status(std::int32_t outflow_request_id) {
  kelu::GetStarkPixOutflowRequestStatusRequest request;
  request.set_outflow_request_id(outflow_request_id);
  auto response = rpc<kelu::GetStarkPixOutflowRequestStatusResponse>("GetStarkPixOutflowRequestStatus", request);
  if (!response) return std::unexpected(std::move(response.error()));
  return to_outflow_status(*response);
}

Result<std::vector<TransactionItem>> KeluClient::list_compact_transactions(std::uint32_t limit,
                                                                          std::uint32_t offset) {
  kelu::ListCompactTransactionsRequest request;
  // Asks for at most 50 items whatever the caller passes: a limit of 200 is sent as 50. The offset
  // is sent unchanged.
  request.set_limit(std::min<std::uint32_t>(limit, 50));
  request.set_offset(offset);
  auto response = rpc<kelu::CompactTransactions>("ListCompactTransactions", request);
  if (!response) return std::unexpected(std::move(response.error()));
  std::vector<TransactionItem> items;
  for (const auto& item : response->items()) {
    items.push_back(TransactionItem{
        .id = item.id(),
        .timestamp = item.timestamp(),
        .status = item.status(),
        .title = item.title(),
        .credit = optional_amount(item.has_credit(), item.credit()),
        .debit = optional_amount(item.has_debit(), item.debit()),
    });
  }
  return items;
}

Result<TransactionDetail> KeluClient::get_detailed_transaction(std::string_view transaction_id) {
  kelu::GetDetailedTransactionRequest request;
  request.set_transaction_id(std::string(transaction_id));
  auto response = rpc<kelu::DetailedTransaction>("GetDetailedTransaction", request);
  if (!response) return std::unexpected(std::move(response.error()));
  const auto& detail = *response;
  TransactionDetail out{
      .id = detail.id(),
      .timestamp = detail.timestamp(),
      .status = detail.status(),
      .warning = detail.has_warning() ? std::optional(detail.warning()) : std::nullopt,
      .message = detail.has_message() ? std::optional(detail.message()) : std::nullopt,
      .title = detail.title(),
      .credit = optional_amount(detail.has_credit(), detail.credit()),
      .debit = optional_amount(detail.has_debit(), detail.debit()),
  };
  return out;
}

bool answered_without_acting(const Error& call_error) {
  // Codes that turn a request away before anything is done with it: the
  // backend's refusals, a method the server lacks, credentials refused. Every
  // other code may come from a request that was carried out before the
  // answer was lost (DeadlineExceeded, Unavailable, Internal, OutOfRange for
  // an answer too large, AlreadyExists for an order that exists, ...), and so
  // may every error that is not a call status (an unreadable answer).
  using namespace status_code;
  // An error without the status kind or a code returns false here, so the caller must treat it as
  // possibly carried out.
  if (call_error.kind() != ErrorKind::status || !call_error.status_code()) return false;
  switch (*call_error.status_code()) {
    case kInvalidArgument:
    case kNotFound:
    case kPermissionDenied:
    case kFailedPrecondition:
    case kUnimplemented:
    case kUnauthenticated: return true;
    default: return false;
  }
}

// Turns an outflow answer into what to poll. The three outcomes that carry an id return it,
// scheduled returns an empty optional, and each refusal becomes a worded failure; for example,
// amount_exceeds_max_limit with limit_cents 500000 gives "amount exceeds max limit (max: 500000
// cents)". none, or a value outside the enumerators, falls through to the empty-response failure.
Result<std::optional<std::int32_t>> outflow_poll_id(const OutflowResponse& response) {
  switch (response.outcome) {
    case OutflowOutcome::started:
    case OutflowOutcome::waiting_approval:
    case OutflowOutcome::immediate_scheduled:
      return std::optional(response.outflow_request_id);
    case OutflowOutcome::scheduled: return std::optional<std::int32_t>();
    case OutflowOutcome::amount_exceeds_max_limit:
      return fail(fmt::format("amount exceeds max limit (max: {} cents)", response.limit_cents));
    case OutflowOutcome::no_limit_available:
      return fail(fmt::format("no limit available (limit: {} cents)", response.limit_cents));
    case OutflowOutcome::cannot_send_to_yourself: return fail("cannot send pix to yourself");
    case OutflowOutcome::insufficient_funds: return fail("insufficient funds");
    case OutflowOutcome::in_flight_outflow_exists: return fail("there is already an in-flight outflow");
    case OutflowOutcome::dynamic_brcode_cannot_be_scheduled: return fail("dynamic brcode cannot be scheduled");
    case OutflowOutcome::scheduled_date_too_far: return fail("scheduled date is too far in the future");
    case OutflowOutcome::none: break;
  }
  return fail("empty response from pix outflow request");
}

}  // namespace mirelon_pay_shared::client
