#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cli/src/commands.h"
#include "shared/src/auth.h"
#include "shared/src/config.h"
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

/// The value of an environment variable when it is set, valid UTF-8 and
/// not blank; untrimmed.
std::optional<std::string> env_value(const char* name);

/// `mcp serve --http`: the streamable HTTP server (mcp/http.h), with no
/// stored credentials read; returns only a start-up failure.
mirelon_pay_shared::Result<void> serve_http(McpServeArgs args);

/// `mcp serve` and `mcp-serve` over standard input and output: connects the
/// backend client (mode "mcp"; device id from `--device-id`, else
/// MIRELON_PAY_DEVICE_ID, else the installation id; agent name from
/// MIRELON_PAY_AGENT_NAME, else the stored one), takes the session from
/// MIRELON_PAY_JWT as it is, or else from the store (checked, renewed when
/// expiring, and checked again before every tool call), and serves until
/// the client closes the input. A transport failure after the handshake
/// ends it normally, with its cause on standard error.
mirelon_pay_shared::Result<void> serve(McpServeArgs args, const mirelon_pay_shared::config::ClientConfig& config,
                                       mirelon_pay_shared::auth::CredentialsStore store);

}  // namespace mirelon_pay::commands::mcp
