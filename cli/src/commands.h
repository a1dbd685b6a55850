#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirelon_pay {

enum class McpMode : std::uint8_t { readonly, write };
enum class McpClient : std::uint8_t { claude };

/// Options of `mcp serve` and the legacy `mcp-serve`.
struct McpServeArgs {
  McpMode mode = McpMode::readonly;
  bool stdio = false;
  bool http = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::optional<std::string> device_id;
};

/// Options of `mcp install` and the legacy `setup-mcp`.
struct McpSetupArgs {
  McpClient client = McpClient::claude;
  McpMode mode = McpMode::readonly;
  std::optional<std::string> jwt;
  std::optional<std::string> device_id;
  std::optional<std::string> agent_name;
};

}  // namespace mirelon_pay

namespace mirelon_pay::commands {

struct SignupArgs {
  std::optional<std::string> email;
  std::optional<std::string> cpf;    // digits only, after parse_digits
  std::optional<std::string> phone;  // digits only, after parse_digits
  std::optional<std::string> agent_name;
};

struct LoginArgs {
  bool pin = false;
  std::optional<std::string> email;
  std::optional<std::string> phone;  // digits only, after parse_digits
  std::optional<std::string> agent_name;
};

struct VerifyArgs {
  std::string pin;
};

struct BrcodeArgs {
  std::string code;
};

struct HistoryArgs {
  std::optional<std::string> id;
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
};

/// Exactly one of key/brcode and exactly one of amount_cents/amount are set
/// (the parser enforces both groups). Both amounts are in cents.
struct PixSendArgs {
  std::optional<std::string> key;
  std::optional<std::string> brcode;
  std::optional<std::int64_t> amount_cents;
  std::optional<std::int64_t> amount;
  std::optional<std::string> note;
};

// Value checks of the options: the typed value, or the reason text that the
// parser reports as an invalid value (exit status 2).
template <class T>
using Checked = std::expected<T, std::string>;

/// 1 to 50.
Checked<std::uint32_t> parse_history_limit(std::string_view text);
/// 0 to 4294967295.
Checked<std::uint32_t> parse_history_offset(std::string_view text);
/// Agent names longer than this, in characters, are refused: the name goes
/// into the metadata of every backend call, and a long one gets every call
/// refused.
inline constexpr std::size_t kMaxAgentNameChars = 64;
/// An agent name as given (unchanged), at most kMaxAgentNameChars
/// characters; a blank one is accepted (it clears the stored name).
Checked<std::string> parse_agent_name(std::string_view text);
/// The ASCII digits of a CPF or phone written with +, ., blanks, parentheses.
Checked<std::string> parse_digits(std::string_view text);
/// A BRL amount ("12.34", "12,34") in cents, at least 1.
Checked<std::int64_t> parse_amount_cents(std::string_view text);
/// A count of cents, at least 1.
Checked<std::int64_t> parse_positive_cents(std::string_view text);

}  // namespace mirelon_pay::commands
