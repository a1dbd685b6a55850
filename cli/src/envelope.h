#pragma once

// What both front ends, the command line and the MCP tools, say the same
// way: the command names that label every result, the JSON envelope
// {"command": ..., "data": ...} and the text of an amount of money.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shared/src/error.h"

namespace mirelon_pay::envelope {

/// The command names that label every result.
enum class CommandName : std::uint8_t {
  Signup,
  Login,
  Verify,
  Logout,
  Whoami,
  Status,
  Account,
  Balance,
  Deposit,
  PixList,
  PixSend,
  BrcodeDecode,
  History,
  PixLookup,
  Limits,
  McpServe,
  SetupMcp,
};

/// The envelope's "command" text ("pix-send").
std::string_view json_text(CommandName command);
/// The title given to the text renderers ("mcp serve" for McpServe).
std::string_view text_title(CommandName command);

/// {"command": ..., "data": ...} with two-blank indentation, no final line
/// feed. Text that is not UTF-8 is replaced, never a failure.
mirelon_pay_shared::Result<std::string> write_envelope_pretty(CommandName command, const nlohmann::json& data);
/// The same without white space, appended to `out`.
mirelon_pay_shared::Result<void> write_envelope_compact(CommandName command, const nlohmann::json& data,
                                                        std::string& out);

/// A signed amount of cents split for display: its sign, and the reais and
/// centavos of its magnitude (taken unsigned, so the most negative amount
/// has one).
struct MoneyParts {
  bool negative = false;
  std::uint64_t reais = 0;
  unsigned centavos = 0;
};
MoneyParts money_parts(std::int64_t cents);

/// "R$ 12.34": two decimals, a point, no grouping, sign after the blank.
std::string cents_to_brl(std::int64_t cents);

}  // namespace mirelon_pay::envelope
