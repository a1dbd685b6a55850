#include "cli/src/commands/mcp.h"

#include <nlohmann/json.hpp>

#include "cli/src/display.h"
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

}  // namespace mirelon_pay::commands::mcp
