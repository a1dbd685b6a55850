#include "cli/src/commands/mcp.h"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "cli/src/display.h"
#include "cli/src/interrupt.h"
#include "cli/src/mcp/http.h"
#include "cli/src/mcp/payment_outcome.h"
#include "cli/src/mcp/real_backend.h"
#include "cli/src/mcp/server.h"
#include "cli/src/mcp/stdio.h"
#include "cli/src/session.h"
#include "shared/src/client.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::mcp {

using json = nlohmann::json;

json build_claude_install_config(const std::optional<std::string>& jwt, const std::optional<std::string>& device_id,
                                 const std::optional<std::string>& agent_name, bool write) {
  json env = json::object();
  env["MIRELON_PAY_OUTPUT"] = "json";
  auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (value && !mirelon_pay_shared::text::is_blank(*value)) env[name] = *value;
  };
  add("MIRELON_PAY_JWT", jwt);
  add("MIRELON_PAY_DEVICE_ID", device_id);
  add("MIRELON_PAY_AGENT_NAME", agent_name);

  json server = json::object();
  server["command"] = "mirelon-pay";
  server["args"] = json::array({"mcp", "serve", "--stdio", "--mode", write ? "write" : "readonly"});
  server["env"] = std::move(env);
  json config = json::object();
  config["mcpServers"]["mirelon-pay"] = std::move(server);
  return config;
}

mirelon_pay_shared::Result<void> install(McpSetupArgs args) {
  json config = build_claude_install_config(args.jwt, args.device_id, args.agent_name, args.mode == McpMode::write);
  std::string text;
  try {
    // Strict: a value that is not UTF-8 must not reach the client altered.
    text = config.dump(2);
  } catch (const json::exception& e) {
    return mirelon_pay_shared::fail("serialize mcp setup payload", e.what());
  }
  display::write_stdout(text + "\n");
  return {};
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!mirelon_pay_shared::text::is_valid_utf8(text) || mirelon_pay_shared::text::is_blank(text)) return std::nullopt;
  return text;
}

namespace {

using mirelon_pay_shared::Result;
using mirelon_pay_shared::auth::CredentialsStore;
using mirelon_pay_shared::client::KeluClient;
using mirelon_pay_shared::config::ClientConfig;

// The agent name the server's calls carry: the environment's, else the
// stored one. A name too long to send would get every call refused.
Result<std::optional<std::string>> agent_name(const CredentialsStore& store) {
  if (auto name = env_value("MIRELON_PAY_AGENT_NAME")) {
    if (!parse_agent_name(*name)) {
      return mirelon_pay_shared::fail(
          fmt::format("MIRELON_PAY_AGENT_NAME is longer than {} characters; set a shorter one", kMaxAgentNameChars));
    }
    return name;
  }
  auto stored = store.agent_name();
  if (stored && !parse_agent_name(*stored)) {
    return mirelon_pay_shared::fail(
        fmt::format("The stored agent name is longer than {} characters. Run `mirelon-pay login --agent-name "
                    "<NAME>` with a shorter name, or an empty one to clear it.",
                    kMaxAgentNameChars));
  }
  return stored;
}

Result<std::unique_ptr<mirelon_pay::mcp::PixBackend>> stdio_backend(const McpServeArgs& args,
                                                                    const ClientConfig& config,
                                                                    CredentialsStore store) {
  using mirelon_pay::mcp::RealBackend;
  auto name = agent_name(store);
  if (!name) return std::unexpected(std::move(name.error()));
  auto client = KeluClient::connect(
      config, {.mode = mirelon_pay_shared::client::ClientMode::mcp, .agent_name = *name});
  if (!client) return std::unexpected(std::move(client.error()));

  std::optional<std::string> device_id = args.device_id;
  if (!device_id) device_id = env_value("MIRELON_PAY_DEVICE_ID");
  if (!device_id) device_id = store.credentials().installation_id.value_or("");
  client->set_device_id(*device_id);
  if (*name) client->set_agent_name(**name);

  if (auto jwt = env_value("MIRELON_PAY_JWT")) {
    // A token given by the environment is used as it is: the stored session
    // is neither used nor changed.
    client->set_jwt(std::move(*jwt));
    return std::make_unique<RealBackend>(config, std::move(*client));
  }
  if (!store.has_jwt()) {
    return mirelon_pay_shared::fail(
        "No active session. Run `mirelon-pay login` first or set MIRELON_PAY_JWT for MCP auth.");
  }
  if (auto checked = session::ensure_session(config, *client, store); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!client->jwt() || mirelon_pay_shared::text::is_blank(*client->jwt())) {
    return mirelon_pay_shared::fail(
        "an active Mirelon Pay session is required for MCP server; run `mirelon-pay login` or set "
        "`MIRELON_PAY_JWT`");
  }
  return RealBackend::with_stored_credentials(config, std::move(*client), std::move(store));
}

// One line per payment, whole, from the thread that ran it and before its
// answer goes out: the log holds every outcome, whatever the client made of
// the answer. A standard error nobody reads holds that payment's call up
// for `display::kStderrWait` at most; the line then waits in the queue.
void log_payment_outcome(const mirelon_pay::mcp::PaymentOutcome& outcome) {
  display::write_stderr(fmt::format("mirelon-pay: {}\n", mirelon_pay::mcp::payment_outcome_line(outcome)));
}

}  // namespace

Result<void> serve_http(McpServeArgs args) {
  auto config = ClientConfig::load();
  if (!config) return std::unexpected(std::move(config.error()));
  // SIGTERM and Ctrl-C stop the server, which answers what it took in
  // first; a second one cuts that short.
  auto watch = interrupt::Watch::start(interrupt::Watch::Ending::as_stop);
  auto served = mirelon_pay::mcp::serve_http(
      *config, args.host, args.port, args.mode == McpMode::write,
      [](std::string_view line) { display::write_stderr(fmt::format("{}\n", line)); }, log_payment_outcome,
      watch ? watch->cancellation() : nullptr, watch ? watch->cut_short() : nullptr);
  // What is still queued gets its moment before the process ends, no more.
  display::flush_stderr();
  return served;
}

Result<void> serve(McpServeArgs args, const ClientConfig& config, CredentialsStore store) {
  if (args.http) return serve_http(std::move(args));
  auto backend = stdio_backend(args, config, std::move(store));
  if (!backend) return std::unexpected(std::move(backend.error()));
  mirelon_pay::mcp::MirelonPayServer server(std::move(*backend), args.mode == McpMode::write, log_payment_outcome);
  // SIGTERM and Ctrl-C stop the server as the end of its input does, and a
  // second stop cuts the first short; without a watch they end the process
  // as they always would.
  auto watch = interrupt::Watch::start(interrupt::Watch::Ending::as_stop);
  auto end = mirelon_pay::mcp::serve_stdio(server, STDIN_FILENO, STDOUT_FILENO,
                                           watch ? watch->cancellation().get() : nullptr,
                                           watch ? watch->cut_short().get() : nullptr);
  if (end.result && *end.result) display::write_stderr(fmt::format("mirelon-pay: MCP transport ended: {}\n", **end.result));
  display::flush_stderr();
  if (!end.result) return std::unexpected(std::move(end.result.error()));
  return {};
}

}  // namespace mirelon_pay::commands::mcp
