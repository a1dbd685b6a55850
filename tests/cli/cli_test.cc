// The command tree: prefixes, aliases, global options at every level,
// environment fallbacks, groups, conflicts and the parser's exits.
#include "cli/src/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace mirelon_pay {
namespace {

using Env = std::map<std::string, std::string>;

// Splitting on whitespace cannot produce an empty word or a word containing spaces, so those cases
// go through the vector overloads instead. An empty line gives no arguments at all.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The lookup treats an empty value as unset, so {"NAME", ""} behaves exactly like a missing
// variable.
std::variant<Cli, args::Exit> run(const std::vector<std::string>& arguments, const Env& env = {}) {
  return parse_cli(arguments, "mirelon-pay", [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  });
}

// When parsing exits instead of succeeding, the failure is recorded and a placeholder Whoami
// command is returned, so the remaining checks in the test can still run.
Cli ok(const std::string& line, const Env& env = {}) {
  auto parsed = run(split(line), env);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) {
    ADD_FAILURE() << line << " failed: " << exit->text;
    return Cli{.command = command::Whoami{}};
  }
  return std::get<Cli>(std::move(parsed));
}

// The mirror of ok: when parsing succeeds, the failure is recorded and a default Exit is returned.
args::Exit exit_of(const std::vector<std::string>& arguments, const Env& env = {}) {
  auto parsed = run(arguments, env);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) return *exit;
  ADD_FAILURE() << "parsed without exit";
  return {};
}

args::Exit exit_of(const std::string& line, const Env& env = {}) { return exit_of(split(line), env); }

// The variant index names the command; compare with the type wanted.
template <class T>
bool is(const Cli& cli) {
  return std::holds_alternative<T>(cli.command);
}

TEST(CommandTreeTest, SelectsByNameAliasAndUniquePrefix) {
  struct Case {
    const char* line;
    std::size_t index;
  };
  // Each expected index comes from building a Command holding that alternative, so the cases do
  // not depend on the variant's order. The cases cover unique prefixes and aliases (saldo,
  // extrato, copia&cola, setup), prefixes of aliases (sal, ext), and prefixes at two levels ("p
  // l"). They also cover the top-level names mcp-serve and setup-mcp and the prefix "mcp-", which
  // matches only mcp-serve.
  const Case cases[] = {
      {"whoami", Command(command::Whoami{}).index()},
      {"who", Command(command::Whoami{}).index()},
      {"ver 1", Command(command::Verify{}).index()},
      {"logi", Command(command::Login{}).index()},
      {"logou", Command(command::Logout{}).index()},
      {"pix pagar -k k -a 1", Command(command::PixPay{}).index()},
      {"pix copia&cola 000201", Command(command::PixBrcode{}).index()},
      {"pix copiacola 000201", Command(command::PixBrcode{}).index()},
      {"pix extrato", Command(command::PixHistory{}).index()},
      {"pix ext", Command(command::PixHistory{}).index()},
      {"pix saldo", Command(command::PixBalance{}).index()},
      {"pix sal", Command(command::PixBalance{}).index()},
      {"pix bal", Command(command::PixBalance{}).index()},
      {"pix ba", Command(command::PixBalance{}).index()},
      {"pix depositar", Command(command::PixDeposit{}).index()},
      {"pix conta", Command(command::PixAccount{}).index()},
      {"pix chaves", Command(command::PixKeys{}).index()},
      {"pix limits", Command(command::PixLimits{}).index()},
      {"p l", Command(command::PixLimits{}).index()},
      {"mcp setup", Command(command::McpInstall{}).index()},
      {"mcp serve", Command(command::McpServe{}).index()},
      {"mcp-", Command(command::McpServe{}).index()},
      {"mcp-serve", Command(command::McpServe{}).index()},
      {"setup-mcp", Command(command::McpInstall{}).index()},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(c.line).command.index(), c.index) << c.line;
}

TEST(CommandTreeTest, AmbiguousOrUnknownSubcommandsAreUsageErrors) {
  struct Case {
    const char* line;
    const char* expected;
  };
  // A prefix that matches several names lists them in the tip, and hidden names such as setup-mcp
  // and help count among them. A name with no match at all gets no tip.
  const Case cases[] = {
      {"lo", "error: unrecognized subcommand 'lo'\n\n  tip: some similar subcommands exist: 'login', 'logout'"},
      {"s", "error: unrecognized subcommand 's'\n\n  tip: some similar subcommands exist: 'signup', 'setup-mcp'"},
      {"pix b", "error: unrecognized subcommand 'b'\n\n  tip: some similar subcommands exist: 'brcode', 'balance'"},
      {"pix h", "error: unrecognized subcommand 'h'\n\n  tip: some similar subcommands exist: 'history', 'help'"},
      {"nope", "error: unrecognized subcommand 'nope'\n"},
  };
  for (const Case& c : cases) {
    args::Exit exit = exit_of(c.line);
    EXPECT_EQ(exit.status, 2) << c.line;
    EXPECT_FALSE(exit.to_stdout);
    EXPECT_TRUE(exit.text.starts_with(c.expected)) << exit.text;
    EXPECT_NE(exit.text.find("For more information, try '--help'."), std::string::npos);
  }
}

TEST(CommandTreeTest, GlobalOptionsAtEveryLevel) {
  // Global options work before, between and after subcommands, in these forms: separate values,
  // attached short values (-fjson), `=` forms, and short flags bundled with a valued one (-qf
  // json).
  for (const char* line : {"--output json pix balance", "pix --output json balance", "pix balance --output json",
                           "-f json pix balance", "pix balance -fjson", "pix balance -f=json",
                           "pix balance --output=json", "-qf json pix balance"}) {
    EXPECT_EQ(ok(line).output, display::OutputFormat::json) << line;
  }
  Cli cli = ok("-v pix -q balance");
  EXPECT_TRUE(cli.verbose);
  EXPECT_TRUE(cli.quiet);
  EXPECT_EQ(ok("whoami").output, display::OutputFormat::text);
  EXPECT_FALSE(ok("whoami").quiet);
  // Once per level; the deepest value wins.
  EXPECT_EQ(ok("-f text pix -f json balance").output, display::OutputFormat::json);
  // The same flag twice at one level is refused, whether given separately or bundled as -vv.
  EXPECT_TRUE(exit_of("-v -v whoami").text.starts_with(
      "error: the argument '--verbose' cannot be used multiple times\n"));
  EXPECT_EQ(exit_of("whoami -vv").status, 2);
}

TEST(CommandTreeTest, OutputFromTheEnvironment) {
  // MIRELON_PAY_OUTPUT is used only when --output is absent. A bad value in it is an error only
  // when it would be used, since an explicit --output overrides it. Values are case-sensitive, so
  // JSON is refused.
  EXPECT_EQ(ok("whoami", {{"MIRELON_PAY_OUTPUT", "json"}}).output, display::OutputFormat::json);
  EXPECT_EQ(ok("whoami --output text", {{"MIRELON_PAY_OUTPUT", "json"}}).output, display::OutputFormat::text);
  EXPECT_EQ(ok("whoami", {{"MIRELON_PAY_OUTPUT", ""}}).output, display::OutputFormat::text);
  args::Exit bad = exit_of("whoami", {{"MIRELON_PAY_OUTPUT", "xml"}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.text.starts_with("error: invalid value 'xml' for '--output <OUTPUT>'\n  [possible values: text, json]"))
      << bad.text;
  EXPECT_EQ(ok("whoami --output text", {{"MIRELON_PAY_OUTPUT", "xml"}}).output, display::OutputFormat::text);
  EXPECT_EQ(exit_of("whoami --output JSON").status, 2);
}

TEST(CommandTreeTest, InvalidValuesCarryTheReasonText) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  };
  // The first line of each error quotes the value, the option with its placeholder, and the
  // validator's reason. The limit must be 1 to 50. A leading blank is refused, hence the doubled
  // space in that reason. "--offset=-1" passes -1 as a value and is refused. 4294967296, which is
  // 2^32, is too large for an offset. Ports must lie in 0..=65535.
  const Case cases[] = {
      {{"pix", "history", "--limit", "51"}, "error: invalid value '51' for '--limit <COUNT>': history limit cannot exceed 50"},
      {{"pix", "history", "-l", "0"}, "error: invalid value '0' for '--limit <COUNT>': history limit must be greater than zero"},
      {{"pix", "history", "--limit", " 5"}, "error: invalid value ' 5' for '--limit <COUNT>':  5 is not a valid history limit"},
      {{"pix", "history", "--offset=-1"}, "error: invalid value '-1' for '--offset <OFFSET>': -1 is not a valid offset"},
      {{"pix", "history", "-o", "4294967296"}, "error: invalid value '4294967296' for '--offset <OFFSET>': 4294967296 is not a valid offset"},
      {{"login", "--phone", "11-9999"}, "error: invalid value '11-9999' for '--phone <PHONE>': must contain only digits and common separators (+, ., spaces, parentheses)"},
      {{"signup", "--cpf", "()"}, "error: invalid value '()' for '--cpf <CPF>': must contain at least one digit"},
      {{"pix", "pay", "-k", "k", "--amount", "1.234"}, "error: invalid value '1.234' for '--amount <BRL>': 1.234 has too many decimal digits; use at most 2 (e.g. 12.34)"},
      {{"pix", "pay", "-k", "k", "--amount-cents=-5"}, "error: invalid value '-5' for '--amount-cents <CENTS>': amount must be greater than zero"},
      {{"pix", "pay", "-k", "k", "--amount-cents", "12.5"}, "error: invalid value '12.5' for '--amount-cents <CENTS>': 12.5 is not a valid amount in cents"},
      {{"mcp", "serve", "--http", "--port", "70000"}, "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535"},
      {{"mcp", "install", "--client", "cursor"}, "error: invalid value 'cursor' for '--client <CLIENT>'"},
      {{"mcp", "install", "--mode", "WRITE"}, "error: invalid value 'WRITE' for '--mode <MODE>'"},
  };
  for (const Case& c : cases) {
    args::Exit exit = exit_of(c.args);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.text.substr(0, exit.text.find('\n')), c.first_line);
    EXPECT_NE(exit.text.find("\nUsage: mirelon-pay "), std::string::npos) << exit.text;
  }
}

TEST(CommandTreeTest, GroupsConflictsAndRequirements) {
  struct Case {
    const char* line;
    const char* expected;
  };
  // pay needs exactly one of --key and --brcode, and exactly one of --amount-cents and --amount.
  // --port and --host need --http. With a blank instead of '=', "-1" after --offset reads as a
  // flag, so the value is missing. --pin takes no value. A global flag alone does not stand in for
  // a required subcommand, and -V exists only at the top level.
  const Case cases[] = {
      {"pix pay --key k", "error: the following required arguments were not provided:\n  <--amount-cents <CENTS>|--amount <BRL>>\n"},
      {"pix pay --amount 5", "error: the following required arguments were not provided:\n  <--key <KEY>|--brcode <BR_CODE>>\n"},
      {"pix pay --key k --brcode b --amount 5", "error: the argument '--key <KEY>' cannot be used with '--brcode <BR_CODE>'\n"},
      {"pix pay --key k --amount 5 --amount-cents 5", "error: the argument '--amount-cents <CENTS>' cannot be used with '--amount <BRL>'\n"},
      {"mcp serve --stdio --http", "error: the argument '--stdio' cannot be used with '--http'\n"},
      {"mcp serve --port 9000", "error: the following required arguments were not provided:\n  --http\n"},
      {"mcp-serve --host 0.0.0.0", "error: the following required arguments were not provided:\n  --http\n"},
      {"verify", "error: the following required arguments were not provided:\n  <PIN>\n"},
      {"pix brcode", "error: the following required arguments were not provided:\n  <BRCODE>\n"},
      {"pix --key k", "error: unexpected argument '--key' found\n"},
      {"whoami extra", "error: unexpected argument 'extra' found\n"},
      {"pix history --limit", "error: a value is required for '--limit <COUNT>' but none was supplied\n"},
      {"pix history --offset -1", "error: a value is required for '--offset <OFFSET>' but none was supplied\n"},
      {"login --pin=yes", "error: unexpected value 'yes' for '--pin' found; no more were expected\n"},
      {"pix -q", "error: 'mirelon-pay pix' requires a subcommand but one was not provided\n"},
      {"whoami -V", "error: unexpected argument '-V' found\n"},
  };
  for (const Case& c : cases) {
    args::Exit exit = exit_of(c.line);
    EXPECT_EQ(exit.status, 2) << c.line;
    EXPECT_TRUE(exit.text.starts_with(c.expected)) << c.line << "\n" << exit.text;
  }
}

TEST(CommandTreeTest, RecordsAreFilled) {
  // "12,34" with a comma parses to 1234 cents, and amount_cents stays empty when --amount is used.
  // In pay, -a is --amount-cents, while in login -a is the agent name.
  auto pay = std::get<command::PixPay>(ok("pix pay --key abc --amount 12,34 -n hi").command).args;
  EXPECT_EQ(pay.key, "abc");
  EXPECT_EQ(pay.amount, 1234);
  EXPECT_FALSE(pay.amount_cents);
  EXPECT_EQ(pay.note, "hi");
  auto by_cents = std::get<command::PixPay>(ok("pix pay -b code -a 1234").command).args;
  EXPECT_EQ(by_cents.brcode, "code");
  EXPECT_EQ(by_cents.amount_cents, 1234);

  // With no options, limit is 20 and offset is 0. A leading '+' as in "+7" is accepted, though a
  // leading blank is not.
  auto history = std::get<command::PixHistory>(ok("pix history").command).args;
  EXPECT_FALSE(history.id);
  EXPECT_EQ(history.limit, 20u);
  EXPECT_EQ(history.offset, 0u);
  history = std::get<command::PixHistory>(ok("pix history tx-1 -l +7 -o 3").command).args;
  EXPECT_EQ(history.id, "tx-1");
  EXPECT_EQ(history.limit, 7u);
  EXPECT_EQ(history.offset, 3u);

  // The PIN stays a string, so leading zeros survive, and "--" lets "-12" be taken as the PIN
  // rather than as a flag.
  EXPECT_EQ(std::get<command::Verify>(ok("verify 00123").command).args.pin, "00123");
  EXPECT_EQ(std::get<command::Verify>(ok("verify -- -12").command).args.pin, "-12");

  // The phone keeps only its digits: "+55(11)9.9" becomes "551199".
  auto login = std::get<command::Login>(ok("login --pin --phone +55(11)9.9").command).args;
  EXPECT_TRUE(login.pin);
  EXPECT_EQ(login.phone, "551199");
  EXPECT_FALSE(login.email);

  auto serve = std::get<command::McpServe>(ok("mcp serve").command).args;
  EXPECT_EQ(serve.mode, McpMode::readonly);
  EXPECT_FALSE(serve.stdio);
  EXPECT_FALSE(serve.http);
  EXPECT_EQ(serve.host, "127.0.0.1");
  EXPECT_EQ(serve.port, 8080);
  serve = std::get<command::McpServe>(ok("mcp-serve --http --port 9000 --mode write --device-id d").command).args;
  EXPECT_TRUE(serve.http);
  EXPECT_EQ(serve.port, 9000);
  EXPECT_EQ(serve.mode, McpMode::write);
  EXPECT_EQ(serve.device_id, "d");
  // Kept as typed, for the server's errors to quote.
  for (std::string host : {"::1", "[::1]", "localhost", "127.0.0.1:8080"}) {
    EXPECT_EQ(std::get<command::McpServe>(ok("mcp serve --http --host " + host).command).args.host, host);
  }

  auto setup = std::get<command::McpInstall>(ok("setup-mcp --jwt j --agent-name a").command).args;
  EXPECT_EQ(setup.jwt, "j");
  EXPECT_EQ(setup.agent_name, "a");
}

TEST(CommandTreeTest, AgentNameFromTheEnvironment) {
  // The environment fills the agent name for login and signup only when -a is absent. mcp install
  // does not read it, and an empty value counts as unset.
  Env env{{"MIRELON_PAY_AGENT_NAME", "bot"}};
  EXPECT_EQ(std::get<command::Login>(ok("login", env).command).args.agent_name, "bot");
  EXPECT_EQ(std::get<command::Login>(ok("login -a me", env).command).args.agent_name, "me");
  EXPECT_EQ(std::get<command::Signup>(ok("signup", env).command).args.agent_name, "bot");
  EXPECT_FALSE(std::get<command::McpInstall>(ok("mcp install", env).command).args.agent_name);
  EXPECT_FALSE(std::get<command::Login>(ok("login", {{"MIRELON_PAY_AGENT_NAME", ""}}).command).args.agent_name);
}

TEST(CommandTreeTest, OverlongAgentNamesAreUsageErrors) {
  // Every option that takes an agent name, and the environment fallback,
  // refuses a name that would be stored and then sent with every call.
  const std::string long_name(65, 'a');
  const std::string reason = "agent name cannot be longer than 64 characters";
  // The cases cover the long option, short -a after other options, the `=` form, mcp install, and
  // its top-level name setup-mcp.
  const std::vector<std::vector<std::string>> given{{"login", "--agent-name", long_name},
                                                    {"login", "--pin", "-e", "a@b.c", "-a", long_name},
                                                    {"signup", "--agent-name=" + long_name},
                                                    {"mcp", "install", "--agent-name", long_name},
                                                    {"setup-mcp", "--agent-name", long_name}};
  for (const auto& arguments : given) {
    args::Exit exit = exit_of(arguments);
    EXPECT_EQ(exit.status, 2) << arguments[0];
    EXPECT_NE(exit.text.find(reason), std::string::npos) << exit.text;
  }
  for (const char* command : {"login", "signup"}) {
    args::Exit exit = exit_of(std::vector<std::string>{command}, {{"MIRELON_PAY_AGENT_NAME", long_name}});
    EXPECT_EQ(exit.status, 2) << command;
    EXPECT_NE(exit.text.find(reason), std::string::npos) << exit.text;
  }
  // Exactly 64 characters is the longest accepted, whether from -a or from the environment.
  const std::string longest(64, 'a');
  EXPECT_EQ(std::get<command::Login>(ok("login -a " + longest).command).args.agent_name, longest);
  EXPECT_EQ(std::get<command::Login>(ok("login", {{"MIRELON_PAY_AGENT_NAME", longest}}).command).args.agent_name,
            longest);
}

TEST(CommandTreeTest, HelpAndVersion) {
  // --help prints the long description and -h the short one. Both exit 0 to stdout, and the short
  // help lists the visible commands while hiding mcp-serve and setup-mcp.
  args::Exit long_help = exit_of("--help");
  EXPECT_EQ(long_help.status, 0);
  EXPECT_TRUE(long_help.to_stdout);
  EXPECT_TRUE(long_help.text.starts_with("Interact with pix accounts via Kelu gRPC with MCP support for agent workflows.\n"));

  args::Exit short_help = exit_of("-h");
  EXPECT_EQ(short_help.status, 0);
  EXPECT_TRUE(short_help.text.starts_with("CLI client for Kelu's mirelon-pay service\n\nUsage: mirelon-pay [OPTIONS] <COMMAND>\n"));
  for (const char* name : {"signup", "login", "verify", "logout", "whoami", "pix", "mcp", "help"}) {
    EXPECT_NE(short_help.text.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(short_help.text.find("mcp-serve"), std::string::npos);
  EXPECT_EQ(short_help.text.find("setup-mcp"), std::string::npos);

  // The version text is the program name passed to parse_cli followed by the version, and -V is
  // its short form.
  args::Exit version = exit_of("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.text, "mirelon-pay 0.1.0\n");
  EXPECT_EQ(exit_of("-V").text, "mirelon-pay 0.1.0\n");

  // `help pix` shows pix's own usage without aliases, and `pix help balance` prints the same text
  // as `pix balance --help`.
  args::Exit pix_help = exit_of("help pix");
  EXPECT_EQ(pix_help.status, 0);
  EXPECT_NE(pix_help.text.find("Usage: mirelon-pay pix [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_EQ(pix_help.text.find("saldo"), std::string::npos);  // aliases stay out of help
  EXPECT_EQ(exit_of("pix help balance").text, exit_of("pix balance --help").text);
  EXPECT_EQ(exit_of("pix balance -h").status, 0);
  EXPECT_NE(exit_of("pix pay -h").text.find(
                "Usage: mirelon-pay pix pay [OPTIONS] <--key <KEY>|--brcode <BR_CODE>> <--amount-cents <CENTS>|--amount <BRL>>"),
            std::string::npos);
}

TEST(CommandTreeTest, BareLevelsPrintTheirHelpAsAnError) {
  // No arguments, or a bare group, prints that level's help with its command list, but to stderr
  // and with status 2, as a usage error.
  for (const char* line : {"", "pix", "mcp"}) {
    args::Exit exit = exit_of(line);
    EXPECT_EQ(exit.status, 2) << line;
    EXPECT_FALSE(exit.to_stdout);
    EXPECT_NE(exit.text.find("Usage: mirelon-pay"), std::string::npos);
    EXPECT_NE(exit.text.find("Commands:"), std::string::npos);
  }
}

TEST(CommandTreeTest, InvalidUtf8ArgumentIsAUsageError) {
  // The bytes 0xff and 0xfe never form valid UTF-8, so the argument is refused before any
  // subcommand looks at it.
  args::Exit exit = exit_of(std::vector<std::string>{"pix", "brcode", "\xff\xfe"});
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.text.starts_with("error: invalid UTF-8 was detected in one or more arguments"));
}

TEST(CommandTreeTest, ControlCharactersInErrorsAreEscaped) {
  // The ESC byte in an unknown subcommand name appears in the error as the four characters \x1b,
  // so the terminal never receives the raw byte.
  args::Exit exit = exit_of(std::vector<std::string>{"\x1b[31mred"});
  EXPECT_EQ(exit.text.find('\x1b'), std::string::npos);
  EXPECT_NE(exit.text.find("\\x1b[31mred"), std::string::npos);
}

}  // namespace
}  // namespace mirelon_pay
