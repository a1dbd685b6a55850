#include "cli/src/envelope.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace mirelon_pay::envelope {

using json = nlohmann::json;

namespace {

struct CommandNames {
  std::string_view json;
  std::string_view title;
};

constexpr std::array<CommandNames, 17> kCommandNames{{
    {"signup", "signup"},
    {"login", "login"},
    {"verify", "verify"},
    {"logout", "logout"},
    {"whoami", "whoami"},
    {"status", "status"},
    {"account", "account"},
    {"balance", "balance"},
    {"deposit", "deposit"},
    {"pix-list", "pix-list"},
    {"pix-send", "pix-send"},
    {"brcode-decode", "brcode-decode"},
    {"history", "history"},
    {"pix-lookup", "pix-lookup"},
    {"limits", "limits"},
    {"mcp-serve", "mcp serve"},
    {"setup-mcp", "setup mcp"},
}};

json envelope(CommandName command, const json& data) {
  // The default object sorts its members, and "command" sorts before "data".
  json doc = json::object();
  doc["command"] = json_text(command);
  doc["data"] = data;
  return doc;
}

// JSON that never throws: text from outside that is not UTF-8 is replaced
// rather than aborting the result.
std::string dump(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string_view json_text(CommandName command) { return kCommandNames[static_cast<std::size_t>(command)].json; }

std::string_view text_title(CommandName command) { return kCommandNames[static_cast<std::size_t>(command)].title; }

mirelon_pay_shared::Result<std::string> write_envelope_pretty(CommandName command, const json& data) {
  try {
    return dump(envelope(command, data), 2);
  } catch (const json::exception& e) {
    return mirelon_pay_shared::fail("serialize json envelope", e.what());
  }
}

mirelon_pay_shared::Result<void> write_envelope_compact(CommandName command, const json& data, std::string& out) {
  try {
    out += dump(envelope(command, data), -1);
    return {};
  } catch (const json::exception& e) {
    return mirelon_pay_shared::fail("serialize json envelope", e.what());
  }
}

MoneyParts money_parts(std::int64_t cents) {
  // Integer arithmetic gives the exact amount for every value; the magnitude
  // is taken in unsigned so the most negative value does not overflow.
  const std::uint64_t magnitude =
      cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  return {.negative = cents < 0, .reais = magnitude / 100, .centavos = static_cast<unsigned>(magnitude % 100)};
}

std::string cents_to_brl(std::int64_t cents) {
  const MoneyParts money = money_parts(cents);
  return fmt::format("R$ {}{}.{:02}", money.negative ? "-" : "", money.reais, money.centavos);
}

}  // namespace mirelon_pay::envelope
