/*
 * Describes the program's command tree for the declarative parser and turns the parsed Matches
 * into the typed Cli record. `record_process_args` must store argv before `Cli::parse` reads it.
 * `Cli::parse` derives the program name, looks up environment variables through the shared config,
 * and calls `parse_cli`. That function runs `args::parse` over the static tree, then walks the
 * matched levels with `to_command` to pick a Command. When the parser ends the run instead, the
 * Exit text is written and the process ends with its status.
 */
#include "cli/src/cli.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "shared/src/config.h"
#include "shared/src/text.h"

namespace mirelon_pay {

using args::CommandSpec;
using args::GroupSpec;
using args::OptionSpec;
using args::PositionalSpec;

namespace {

// Adapts a check that yields a boolean-convertible result with `error()` into a ValueCheck. A
// failure's error text becomes the reason shown to the user, and success becomes nullopt.
template <class Check>
args::ValueCheck reason_of(Check check) {
  return [check](std::string_view text) -> std::optional<std::string> {
    auto result = check(text);
    if (!result) return result.error();
    return std::nullopt;
  };
}

std::optional<std::string> check_port(std::string_view text) {
  // Rejecting empty text and any non-digit first means signs and blanks fail with the digit
  // message. For example, "-1" and " 80" never reach from_chars.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits) return std::string("invalid digit found in string");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow of unsigned shows up as a non-zero ec and gets the same range message as a fitting
  // value above 65535, e.g. "70000 is not in 0..=65535".
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return fmt::format("{} is not in 0..=65535", text);
  }
  return std::nullopt;
}

// Shared by the serve and setup specs. `mode_of` later treats only "write" as write, so any other
// value, or none, means readonly.
const std::vector<args::PossibleValue> kModes{{"readonly", ""}, {"write", ""}};

// One spec reused by signup and login, so both take -a/--agent-name and fall back to
// MIRELON_PAY_AGENT_NAME when it is not given.
OptionSpec agent_name_option() {
  return {.id = "agent_name",
          .short_name = 'a',
          .value_name = "NAME",
          .help = "Optional agent identity name (only used when explicitly provided)",
          .env = "MIRELON_PAY_AGENT_NAME",
          .check = reason_of(commands::parse_agent_name)};
}

// Used both for `mcp serve` and for the hidden legacy `mcp-serve`, so the two names accept exactly
// the same options. stdio and http exclude each other, and host and port are declared to require
// http.
CommandSpec mcp_serve_spec(std::string name, std::string about, bool hidden) {
  return CommandSpec{
      .name = std::move(name),
      .about = std::move(about),
      .hidden = hidden,
      .options = {
          {.id = "mode", .value_name = "MODE", .help = "Execution mode for high-risk commands",
           .default_value = "readonly", .possible_values = kModes},
          {.id = "stdio", .help = "Use stdio transport (default when neither --stdio nor --http is set)",
           .conflicts_with = {"http"}},
          {.id = "http", .help = "Use Streamable HTTP transport", .conflicts_with = {"stdio"}},
          {.id = "host", .value_name = "HOST", .help = "Host address for HTTP transport",
           .default_value = "127.0.0.1", .requires_ids = {"http"}},
          {.id = "port", .value_name = "PORT", .help = "Port for HTTP transport", .default_value = "8080",
           .check = check_port, .requires_ids = {"http"}},
          {.id = "device_id", .value_name = "DEVICE_ID", .help = "Optional device identifier override"},
      },
  };
}

// Backs both `mcp install` (alias setup) and the hidden `setup-mcp`. Only "claude" is accepted for
// client, and `setup_args` sets claude without reading the value.
CommandSpec mcp_setup_spec(std::string name, std::string about, std::vector<std::string> aliases,
                           bool hidden) {
  return CommandSpec{
      .name = std::move(name),
      .about = std::move(about),
      .aliases = std::move(aliases),
      .hidden = hidden,
      .options = {
          {.id = "client", .value_name = "CLIENT", .help = "MCP client target", .default_value = "claude",
           .possible_values = {{"claude", ""}}},
          {.id = "mode", .value_name = "MODE", .help = "Execution mode for high-risk commands",
           .default_value = "readonly", .possible_values = kModes},
          {.id = "jwt", .value_name = "JWT",
           .help = "Optional JWT override to embed in the generated MCP snippet. Usually unnecessary for "
                   "local agents because `mcp serve` reuses saved CLI credentials"},
          {.id = "device_id", .value_name = "DEVICE_ID",
           .help = "Optional device identifier override to embed in the generated MCP snippet"},
          {.id = "agent_name", .value_name = "AGENT_NAME",
           .help = "Optional agent name override to embed in the generated MCP snippet",
           .check = reason_of(commands::parse_agent_name)},
      },
  };
}

// The pay groups demand exactly one recipient (key or brcode) and exactly one amount (cents or
// BRL). The two amount forms carry separate checks, which `pix_command` repeats to get the
// converted value.
CommandSpec build_tree() {
  CommandSpec pix{
      .name = "pix",
      .about = "Pix operations (pay, keys, account, balance, deposit, brcode, history, limits)",
      .subcommands = {
          {.name = "pay",
           .about = "Send a PIX payment to a Pix key",
           .aliases = {"pagar"},
           .options = {
               {.id = "key", .short_name = 'k', .value_name = "KEY", .help = "Recipient Pix key"},
               {.id = "brcode", .short_name = 'b', .value_name = "BR_CODE", .help = "PIX Copia e Cola payload"},
               {.id = "amount_cents", .short_name = 'a', .value_name = "CENTS", .help = "Amount in cents",
                .check = reason_of(commands::parse_positive_cents)},
               {.id = "amount", .value_name = "BRL", .help = "Amount in BRL (e.g. 12.34 or 12,34)",
                .check = reason_of(commands::parse_amount_cents)},
               {.id = "note", .short_name = 'n', .value_name = "NOTE", .help = "Optional memo for the transfer"},
           },
           .groups = {{.id = "pix-recipient", .members = {"key", "brcode"}, .required = true},
                      {.id = "pix-amount", .members = {"amount_cents", "amount"}, .required = true}}},
          {.name = "keys", .about = "List Pix keys", .aliases = {"chaves"}},
          {.name = "brcode",
           .about = "Decode a Pix BR Code / Copia e Cola payload",
           .aliases = {"copia&cola", "copiacola"},
           .positionals = {{.id = "code", .value_name = "BRCODE", .help = "RAW BR Code / Copia e Cola string",
                            .required = true}}},
          {.name = "history",
           .about = "View compact and detailed transaction history",
           .aliases = {"extrato"},
           .options = {
               {.id = "limit", .short_name = 'l', .value_name = "COUNT",
                .help = "Maximum number of transactions to fetch (max 50). If omitted, defaults to 20",
                .default_value = "20", .check = reason_of(commands::parse_history_limit)},
               {.id = "offset", .short_name = 'o', .value_name = "OFFSET",
                .help = "Number of transactions to skip while paging backwards", .default_value = "0",
                .check = reason_of(commands::parse_history_offset)},
           },
           .positionals = {{.id = "id", .value_name = "TRANSACTION_ID",
                            .help = "Optional transaction id. When omitted, shows a compact list"}}},
          {.name = "limits", .about = "Show configured Pix limits"},
          {.name = "balance", .about = "Show current BRL balance", .aliases = {"saldo"}},
          {.name = "deposit", .about = "Show Pix keys for deposits", .aliases = {"depositar"}},
          {.name = "account", .about = "Show account details", .aliases = {"conta"}},
      },
  };

  CommandSpec mcp{
      .name = "mcp",
      .about = "MCP commands for local/remote agent integrations",
      .subcommands = {
          mcp_serve_spec("serve", "Run the MCP server for local agent integrations", false),
          mcp_setup_spec("install", "Generate MCP client config JSON (Claude Desktop-compatible)", {"setup"},
                         false),
      },
  };

  // output, verbose and quiet are global, so the parser collects them at the top level wherever
  // they are typed. `parse_cli` reads them from there. Setting version here enables -V/--version.
  return CommandSpec{
      .name = "mirelon-pay",
      .about = "CLI client for Kelu's mirelon-pay service",
      .long_about = "Interact with pix accounts via Kelu gRPC with MCP support for agent workflows.",
      .options = {
          {.id = "output", .short_name = 'f', .value_name = "OUTPUT",
           .help = "Output format for command responses", .default_value = "text",
           .env = "MIRELON_PAY_OUTPUT",
           .possible_values = {{"text", "Human-oriented output"}, {"json", "Machine-readable output"}},
           .global = true},
          {.id = "verbose", .short_name = 'v', .help = "Optional command line verbosity", .global = true},
          {.id = "quiet", .short_name = 'q', .help = "Silence all success/info output", .global = true},
      },
      .subcommands = {
          {.name = "signup",
           .about = "Start the account signup flow. [unimplemented]",
           .options = {
               {.id = "email", .short_name = 'e', .value_name = "EMAIL",
                .help = "Email used to begin registration and OTP flow"},
               {.id = "cpf", .short_name = 'c', .value_name = "CPF",
                .help = "CPF for registration (digits only; formatting is handled later)",
                .check = reason_of(commands::parse_digits)},
               {.id = "phone", .short_name = 'p', .value_name = "PHONE",
                .help = "Phone in international format, e.g. +5511999999999",
                .check = reason_of(commands::parse_digits)},
               agent_name_option(),
           }},
          {.name = "login",
           .about = "Authenticate with Mirelon Pay (OAuth by default, --pin for legacy)",
           .options = {
               {.id = "pin", .help = "Use legacy PIN-based login (requires separate `verify` step)"},
               {.id = "email", .short_name = 'e', .value_name = "EMAIL", .help = "Login email (only used with --pin)"},
               {.id = "phone", .short_name = 'p', .value_name = "PHONE",
                .help = "Login phone number (only used with --pin)", .check = reason_of(commands::parse_digits)},
               agent_name_option(),
           }},
          {.name = "verify",
           .about = "Complete PIN-based login by submitting the PIN received via email or phone",
           .positionals = {{.id = "pin", .value_name = "PIN",
                            .help = "PIN received via email or phone after running `mirelon-pay login --pin`",
                            .required = true}}},
          {.name = "logout", .about = "Clear stored credentials"},
          {.name = "whoami", .about = "Show current credential status"},
          std::move(pix),
          std::move(mcp),
          mcp_serve_spec("mcp-serve", "Legacy alias for `mcp serve`", true),
          mcp_setup_spec("setup-mcp", "Legacy alias for `mcp install`", {}, true),
      },
      .version = "0.1.0",
  };
}

// ---- typed records from the matches ----
// Every value below was checked by the parser, so the conversions succeed.

std::optional<std::string> digits_of(const args::Matches& m, const std::string& id) {
  auto raw = m.get(id);
  if (!raw) return std::nullopt;
  // The stored value is what parse_digits yields, not the raw typed text.
  return commands::parse_digits(*raw).value();
}

// T is the field's type: the checker's success value is converted to it. For example,
// parse_history_limit's result becomes a std::uint32_t.
template <class T, class Check>
std::optional<T> checked_of(const args::Matches& m, const std::string& id, Check check) {
  auto raw = m.get(id);
  if (!raw) return std::nullopt;
  return check(*raw).value();
}

McpMode mode_of(const args::Matches& m) {
  return m.get("mode") == "write" ? McpMode::write : McpMode::readonly;
}

// The value_or fallbacks repeat the spec defaults, so they only matter if the parser left an id
// out.
McpServeArgs serve_args(const args::Matches& m) {
  McpServeArgs out;
  out.mode = mode_of(m);
  out.stdio = m.flag("stdio");
  out.http = m.flag("http");
  // As typed: the server checks it and says what is wrong in the user's
  // own words.
  out.host = m.get("host").value_or("127.0.0.1");
  // check_port already limited the text to digits within 0..65535, so stoul cannot throw and the
  // cast to uint16_t loses nothing.
  out.port = static_cast<std::uint16_t>(std::stoul(m.get("port").value_or("8080")));
  out.device_id = m.get("device_id");
  return out;
}

McpSetupArgs setup_args(const args::Matches& m) {
  McpSetupArgs out;
  out.client = McpClient::claude;
  out.mode = mode_of(m);
  out.jwt = m.get("jwt");
  out.device_id = m.get("device_id");
  out.agent_name = m.get("agent_name");
  return out;
}

// Dispatches on the spec's canonical name, so aliases such as "pagar" or "extrato" arrive here as
// "pay" or "history".
Command pix_command(const args::Matches& m) {
  const std::string& name = m.command->name;
  if (name == "pay") {
    return command::PixPay{{.key = m.get("key"),
                            .brcode = m.get("brcode"),
                            .amount_cents = checked_of<std::int64_t>(m, "amount_cents", commands::parse_positive_cents),
                            .amount = checked_of<std::int64_t>(m, "amount", commands::parse_amount_cents),
                            .note = m.get("note")}};
  }
  if (name == "keys") return command::PixKeys{};
  if (name == "brcode") return command::PixBrcode{{.code = m.get("code").value_or("")}};
  if (name == "history") {
    return command::PixHistory{{.id = m.get("id"),
                                .limit = checked_of<std::uint32_t>(m, "limit", commands::parse_history_limit).value_or(20),
                                .offset = checked_of<std::uint32_t>(m, "offset", commands::parse_history_offset).value_or(0)}};
  }
  if (name == "limits") return command::PixLimits{};
  if (name == "balance") return command::PixBalance{};
  if (name == "deposit") return command::PixDeposit{};
  // Any name not matched above, in practice "account", ends here.
  return command::PixAccount{};
}

// For pix and mcp this dereferences `subcommand`, so those levels are expected to be matched
// together with one of their subcommands.
Command to_command(const args::Matches& m) {
  const std::string& name = m.command->name;
  if (name == "signup") {
    return command::Signup{{.email = m.get("email"), .cpf = digits_of(m, "cpf"), .phone = digits_of(m, "phone"),
                            .agent_name = m.get("agent_name")}};
  }
  if (name == "login") {
    return command::Login{{.pin = m.flag("pin"), .email = m.get("email"), .phone = digits_of(m, "phone"),
                           .agent_name = m.get("agent_name")}};
  }
  if (name == "verify") return command::Verify{{.pin = m.get("pin").value_or("")}};
  if (name == "logout") return command::Logout{};
  if (name == "whoami") return command::Whoami{};
  if (name == "pix") return pix_command(*m.subcommand);
  if (name == "mcp") {
    const args::Matches& sub = *m.subcommand;
    if (sub.command->name == "serve") return command::McpServe{serve_args(sub)};
    // Under mcp, anything other than serve is install, whichever of its names was typed.
    return command::McpInstall{setup_args(sub)};
  }
  if (name == "mcp-serve") return command::McpServe{serve_args(m)};
  // Reached only by the last remaining name, the hidden setup-mcp. Any new top-level command must
  // be handled above this fallback.
  return command::McpInstall{setup_args(m)};
}

// A function-local static, so `record_process_args` can fill it before `Cli::parse` reads it. If
// nothing was recorded, the list is empty: the default program name is used and no arguments are
// parsed.
std::vector<std::string>& process_args() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

// Built once on first use and kept for the whole run. Matches::command points into this tree, so
// it must outlive every Matches.
const CommandSpec& command_tree() {
  static const CommandSpec tree = build_tree();
  return tree;
}

// An Exit from the parser, such as help, version or an error, passes through unchanged. Only a
// full match becomes a Cli.
std::variant<Cli, args::Exit> parse_cli(const std::vector<std::string>& arguments,
                                        const std::string& bin_name, const args::EnvLookup& env) {
  auto parsed = args::parse(command_tree(), arguments, bin_name, env);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) return std::move(*exit);
  const args::Matches& top = std::get<args::Matches>(parsed);
  // output has the default "text" and the env fallback MIRELON_PAY_OUTPUT, and only "json" selects
  // JSON.
  return Cli{
      .command = to_command(*top.subcommand),
      .output = top.get("output") == "json" ? display::OutputFormat::json : display::OutputFormat::text,
      .verbose = top.flag("verbose"),
      .quiet = top.flag("quiet"),
  };
}

void record_process_args(int argc, char** argv) {
  process_args().assign(argv, argv + argc);
}

Cli Cli::parse() {
  const std::vector<std::string>& all = process_args();
  std::string bin_name = "mirelon-pay";
  if (!all.empty()) {
    // Only the last path component names the program in help and errors, e.g.
    // "/usr/local/bin/mirelon-pay" gives "mirelon-pay".
    std::string last = std::filesystem::path(all.front()).filename().string();
    // An empty or non-UTF-8 name keeps the default. A valid one has its control characters escaped
    // before it is written into usage texts.
    if (!last.empty() && mirelon_pay_shared::text::is_valid_utf8(last)) {
      bin_name = mirelon_pay_shared::text::escape_controls(last);
    }
  }
  std::vector<std::string> arguments;
  // argv[0] is dropped because `args::parse` expects the arguments without the program name.
  if (!all.empty()) arguments.assign(all.begin() + 1, all.end());
  auto parsed = parse_cli(arguments, bin_name, [](const std::string& name) {
    return mirelon_pay_shared::config::env_var(name.c_str());
  });
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const args::Exit& exit = std::get<args::Exit>(parsed);
  std::FILE* stream = exit.to_stdout ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  // The flush is required because std::_Exit ends the process without flushing stdio buffers or
  // running atexit handlers.
  std::fflush(stream);
  // Never returns on this path: help and version usually end with status 0, errors with the
  // parser's status.
  std::_Exit(exit.status);
}

}  // namespace mirelon_pay
