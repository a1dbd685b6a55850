// The whole command line with its environment. The input is split at NUL
// bytes; a piece "$NAME=value" sets an environment variable, every other
// piece is an argument. A parse either ends the run (0 for help and version,
// 2 for a usage error, always with a text) or yields a command whose values
// passed their checks.
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/src/cli.h"
#include "fuzz/check.h"

namespace {

using namespace mirelon_pay;

void check_command(const Command& command) {
  if (const auto* pay = std::get_if<command::PixPay>(&command)) {
    const commands::PixSendArgs& args = pay->args;
    FUZZ_CHECK(args.key.has_value() != args.brcode.has_value());
    FUZZ_CHECK(args.amount_cents.has_value() != args.amount.has_value());
    FUZZ_CHECK(args.amount_cents.value_or(1) >= 1 && args.amount.value_or(1) >= 1);
  }
  if (const auto* history = std::get_if<command::PixHistory>(&command)) {
    FUZZ_CHECK(history->args.limit >= 1 && history->args.limit <= 50);
  }
  if (const auto* login = std::get_if<command::Login>(&command)) {
    if (login->args.phone) {
      for (char c : *login->args.phone) FUZZ_CHECK(c >= '0' && c <= '9');
    }
  }
  if (const auto* install = std::get_if<command::McpInstall>(&command)) {
    if (install->args.agent_name) FUZZ_CHECK(install->args.agent_name->size() <= 4 * commands::kMaxAgentNameChars);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view piece = input.substr(start, end - start);
    std::size_t equals = piece.find('=');
    if (piece.starts_with('$') && equals != std::string_view::npos) {
      environment[std::string(piece.substr(1, equals - 1))] = std::string(piece.substr(equals + 1));
    } else if (start < input.size()) {
      arguments.emplace_back(piece);
    }
    start = end + 1;
  }

  auto parsed = parse_cli(arguments, "mirelon-pay", [&](const std::string& name) -> std::optional<std::string> {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
  if (const auto* exit = std::get_if<args::Exit>(&parsed)) {
    FUZZ_CHECK(exit->status == 0 || exit->status == 2);
    FUZZ_CHECK(!exit->text.empty());
    FUZZ_CHECK(exit->to_stdout == (exit->status == 0));
    return 0;
  }
  check_command(std::get<Cli>(parsed).command);
  return 0;
}
