#pragma once

// The MCP server as agent applications use it: the official MCP TypeScript
// SDK client (tests/mcp_sdk/drive.mjs) spawns `mirelon-pay mcp serve` over
// stdio, or reaches a running `mcp serve --http`, and runs a plan of steps.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {

/// What the client saw: one JSON object per step, in the order the steps
/// settled, the last one {"step": "end", "exit": ..., "stderr": ...}.
struct SdkSession {
  RunResult driver;
  std::vector<nlohmann::json> lines;

  /// The line of the step tagged (or named, for untagged ones) `tag`.
  const nlohmann::json& step(const std::string& tag) const {
    for (const auto& line : lines) {
      if (line.value("step", "") == tag) return line;
    }
    static const nlohmann::json none;
    return none;
  }
  /// The text of a tool result's one content item, parsed.
  static nlohmann::json envelope(const nlohmann::json& line) {
    return nlohmann::json::parse(line["result"]["content"][0]["text"].get<std::string>());
  }
};

/// Runs the driver on `plan`, written to `home/plan_name`.
inline SdkSession run_sdk_plan(const std::filesystem::path& home, const nlohmann::json& plan,
                               const std::string& plan_name = "sdk-plan.json");

/// Runs `steps` against `mirelon-pay {args}` with the environment `env`
/// (HOME is the given one) through the SDK client.
inline SdkSession run_sdk_session(const std::filesystem::path& home, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env, const nlohmann::json& steps) {
  nlohmann::json server_env = {{"HOME", home.string()}, {"NO_PROXY", "127.0.0.1,localhost,::1"}};
  for (const auto& [k, v] : env) server_env[k] = v;
  nlohmann::json plan = {{"command", MIRELON_PAY_BINARY}, {"args", args}, {"env", server_env}, {"steps", steps}};
  return run_sdk_plan(home, plan);
}

/// Runs `steps` against the streamable HTTP server at `url` (".../mcp"),
/// each request carrying `headers` (the Authorization header).
inline SdkSession run_sdk_http_session(const std::filesystem::path& home, const std::string& url,
                                       const std::map<std::string, std::string>& headers,
                                       const nlohmann::json& steps, const std::string& plan_name = "sdk-plan.json") {
  nlohmann::json plan = {{"url", url}, {"headers", headers}, {"steps", steps}};
  return run_sdk_plan(home, plan, plan_name);
}

inline SdkSession run_sdk_plan(const std::filesystem::path& home, const nlohmann::json& plan,
                               const std::string& plan_name) {
  const std::filesystem::path plan_path = home / plan_name;
  std::ofstream(plan_path) << plan.dump();
  SdkSession session;
  session.driver = run_executable({NODE_EXECUTABLE, MCP_SDK_DRIVER, plan_path.string()}, home,
                                  {{"NO_PROXY", "127.0.0.1,localhost,::1"}});
  std::string_view out = session.driver.out;
  while (!out.empty()) {
    auto end = out.find('\n');
    session.lines.push_back(nlohmann::json::parse(out.substr(0, end)));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return session;
}

}  // namespace mirelon_pay::e2e
