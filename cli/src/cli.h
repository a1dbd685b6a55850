#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/src/args.h"
#include "cli/src/commands.h"
#include "cli/src/display.h"

namespace mirelon_pay {

// One variant per runnable command; the pix and mcp subcommands are flat.
namespace command {
struct Signup { commands::SignupArgs args; };
struct Login { commands::LoginArgs args; };
struct Verify { commands::VerifyArgs args; };
struct Logout {};
struct Whoami {};
struct PixPay { commands::PixSendArgs args; };
struct PixKeys {};
struct PixBrcode { commands::BrcodeArgs args; };
struct PixHistory { commands::HistoryArgs args; };
struct PixLimits {};
struct PixBalance {};
struct PixDeposit {};
struct PixAccount {};
/// `mcp serve`, and the legacy `mcp-serve`.
struct McpServe { McpServeArgs args; };
/// `mcp install`, and the legacy `setup-mcp`.
struct McpInstall { McpSetupArgs args; };
}  // namespace command

using Command = std::variant<command::Signup, command::Login, command::Verify, command::Logout,
                             command::Whoami, command::PixPay, command::PixKeys, command::PixBrcode,
                             command::PixHistory, command::PixLimits, command::PixBalance,
                             command::PixDeposit, command::PixAccount, command::McpServe,
                             command::McpInstall>;

/// One parsed invocation.
struct Cli {
  Command command;
  display::OutputFormat output = display::OutputFormat::text;
  bool verbose = false;  // accepted, read by nothing
  bool quiet = false;

  /// Parses the process arguments recorded by `record_process_args`. Help,
  /// version and every usage error end the process here (0 or 2).
  static Cli parse();
};

/// Keeps the process arguments for `Cli::parse`; called once by main().
void record_process_args(int argc, char** argv);

/// The whole command tree.
const args::CommandSpec& command_tree();

/// Parses `arguments` (without the program name); the seam `Cli::parse`
/// and the tests share.
std::variant<Cli, args::Exit> parse_cli(const std::vector<std::string>& arguments,
                                        const std::string& bin_name, const args::EnvLookup& env);

}  // namespace mirelon_pay
