#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cli/src/commands.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::mcp {

/// The Claude Desktop entry that starts `mirelon-pay mcp serve --stdio` in
/// the given mode, with `env` holding MIRELON_PAY_OUTPUT = "json" and each
/// of MIRELON_PAY_AGENT_NAME, MIRELON_PAY_DEVICE_ID and MIRELON_PAY_JWT
/// whose value is given and not blank (the value as given, untrimmed). The
/// JWT is written in the clear: the client passes it to the server it
/// starts, and that is what `--jwt` asks for.
nlohmann::json build_claude_install_config(const std::optional<std::string>& jwt,
                                           const std::optional<std::string>& device_id,
                                           const std::optional<std::string>& agent_name, bool write);

/// `mcp install` and `setup-mcp`: prints the configuration, pretty, with a
/// final line feed, whatever `--output` and `--quiet` say. Fails only when
/// it cannot be serialised ("serialize mcp setup payload").
mirelon_pay_shared::Result<void> install(McpSetupArgs args);

}  // namespace mirelon_pay::commands::mcp
