/*
 * Writes every user-facing line of the command line tool. Standard output goes through one mutex
 * so whole writes from several threads never interleave, standard error through a LineWriter given
 * a bounded wait; status lines get colour only when standard output is a terminal. Command results
 * arrive as records, become JSON, and leave as the pretty envelope or as text: a key/value list,
 * or a boxed receipt for pix sends.
 */
#include "cli/src/display.h"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/box_table.h"
#include "cli/src/line_writer.h"
#include "shared/src/file_io.h"
#include "shared/src/text.h"

namespace mirelon_pay::display {

namespace text = mirelon_pay_shared::text;
using json = nlohmann::json;

namespace {

// Held for the length of one write_all, so each call's text reaches standard output in one piece
// relative to other write_stdout calls.
std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a thread may still write while the process ends, and a
// writer stuck on a standard error nobody reads must not hold the exit up.
LineWriter& stderr_writer() {
  static LineWriter* const writer = new LineWriter(STDERR_FILENO);
  return *writer;
}

// Set once for the life of the process; readers see nothing or the whole name.
struct AgentNameCell {
  std::once_flag once;
  std::mutex mutex;
  std::optional<std::string> value;
};

AgentNameCell& agent_name_cell() {
  static AgentNameCell cell;
  return cell;
}

// Pretty JSON that never throws: text from outside that is not UTF-8 is
// replaced rather than aborting the result.
std::string dump(const json& value, int indent) {
  // Indent comes from the caller (-1 is compact); ensure_ascii false keeps non-ASCII letters as
  // UTF-8, and replace swaps bad bytes for U+FFFD instead of throwing.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string_view colour(StatusLevel level) {
  static constexpr std::array<std::string_view, 4> kColours{"\x1b[32m", "\x1b[33m", "\x1b[36m",
                                                            "\x1b[31m"};
  // Indexed by the level's underlying value, so StatusLevel values must stay within these four
  // entries and in this order.
  return kColours[static_cast<std::size_t>(level)];
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

void write_stdout(std::string_view text) {
  std::lock_guard lock(stdout_mutex());
  (void)mirelon_pay_shared::file_io::write_all(STDOUT_FILENO, text);
}

bool write_stderr(std::string_view text, std::chrono::milliseconds wait) {
  // Control characters are escaped before the text reaches the writer, which gets at most wait to
  // take it; its result is returned as is.
  return stderr_writer().write(mirelon_pay_shared::text::escape_controls(text, true), wait);
}

bool flush_stderr(std::chrono::milliseconds wait) { return stderr_writer().flush(wait); }

void emit_status(std::string_view tag, std::string_view message, StatusLevel level) {
  if (stdout_is_terminal()) {
    // Terminal form: colour, bold tag, reset, then the message; piped output gets the plain form
    // with no escape codes added.
    write_stdout(fmt::format("> {}{}[{}]{} {}\n", colour(level), kBold, tag, kReset, message));
  } else {
    write_stdout(fmt::format("> [{}] {}\n", tag, message));
  }
}

void emit_line(std::string_view line) {
  if (stdout_is_terminal()) {
    write_stdout(fmt::format("> {}{}{}\n", kDim, line, kReset));
  } else {
    write_stdout(fmt::format("> {}\n", line));
  }
}

std::string truncate_chars(std::string_view input, std::size_t max) {
  // Example: "abcdefg" with max 5 keeps four characters and adds the ellipsis, "abcd…"; text that
  // fits is returned whole, and max 1 gives the ellipsis alone.
  if (max == 0) return {};
  if (text::char_count(input) <= max) return std::string(input);
  if (max == 1) return "\u2026";
  std::size_t pos = 0;
  for (std::size_t i = 0; i + 1 < max && pos < input.size(); ++i) {
    // A byte that does not decode steps one position and counts as one character, so the cut never
    // lands inside a valid sequence.
    if (!text::decode_utf8(input, pos)) ++pos;
  }
  return std::string(input.substr(0, pos)) + "\u2026";
}

std::string sanitize_agent_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto c = text::decode_utf8(name, pos);
    if (!c) {
      // Not UTF-8: keep the byte as it is, like any other character.
      out += name[pos++];
      continue;
    }
    // Example: "\tmy/agent\n" becomes "-my_agent-" here and "my_agent" after the trim below;
    // slashes and backslashes become '_', controls and whitespace '-'.
    if (*c == '/' || *c == '\\') {
      out += '_';
    } else if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || text::is_unicode_whitespace(*c)) {
      out += '-';
    } else {
      text::append_utf8(out, *c);
    }
  }
  // The trim removes every leading and trailing '-', including ones in the name itself; a name
  // made only of such characters yields empty.
  std::size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  std::size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

void set_agent_name(std::string_view name) {
  std::string sanitized = sanitize_agent_name(name);
  // An empty result returns before call_once, so it does not use up the one setting and a later
  // valid name can still be stored.
  if (sanitized.empty()) return;
  AgentNameCell& cell = agent_name_cell();
  // Only the first non-empty name is kept; later calls do nothing. The mutex is still needed
  // because current_agent_name reads without going through call_once.
  std::call_once(cell.once, [&] {
    std::lock_guard lock(cell.mutex);
    cell.value = std::move(sanitized);
  });
}

std::optional<std::string> current_agent_name() {
  AgentNameCell& cell = agent_name_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

// ---- JSON envelope and result emission ----

Result<void> emit_value(CommandName command, const json& data, bool json_output) {
  if (json_output) {
    // JSON output goes out as one envelope line; a failure building it is returned and nothing is
    // written.
    auto text = write_envelope_pretty(command, data);
    if (!text) return std::unexpected(std::move(text.error()));
    write_stdout(*text + "\n");
    return {};
  }
  if (data.is_object()) {
    // Objects become text: pix sends as a boxed receipt, every other command as a key/value list.
    std::string rendered = command == CommandName::PixSend
                               ? render_receipt(text_title(command), data)
                               : render_kv(text_title(command), data);
    write_stdout(rendered + "\n");
    return {};
  }
  // Anything that is not an object falls through to pretty JSON; an exception from dump becomes an
  // error result.
  try {
    write_stdout(dump(data, 2) + "\n");
  } catch (const json::exception& e) {
    return mirelon_pay_shared::fail("serialize json value", e.what());
  }
  return {};
}

namespace {

template <class Record>
Result<void> emit_record(CommandName command, const Record& record, bool json_output, bool quiet) {
  // quiet is checked before the record is converted, so a quiet run does no JSON work at all.
  if (quiet) return {};
  return emit_value(command, to_json_value(record), json_output);
}

}  // namespace

// One overload per output record type, each forwarding to emit_record so the quiet and format
// handling lives in one place.
Result<void> emit(CommandName command, const KeysOutput& record, bool json_output, bool quiet) {
  return emit_record(command, record, json_output, quiet);
}
Result<void> emit(CommandName command, const BalanceOutput& record, bool json_output, bool quiet) {
  return emit_record(command, record, json_output, quiet);
}
Result<void> emit(CommandName command, const LimitsOutput& record, bool json_output, bool quiet) {
  return emit_record(command, record, json_output, quiet);
}
Result<void> emit(CommandName command, const AccountOutput& record, bool json_output, bool quiet) {
  return emit_record(command, record, json_output, quiet);
}
Result<void> emit(CommandName command, const BrcodeOutput& record, bool json_output, bool quiet) {
  return emit_record(command, record, json_output, quiet);
}
Result<void> emit(CommandName command, const PixSendOutput& record, bool json_output, bool quiet) {
  return emit_record(command, record, json_output, quiet);
}
Result<void> emit(CommandName command, const TransactionListOutput& record, bool json_output, bool quiet) {
  return emit_record(command, record, json_output, quiet);
}
Result<void> emit(CommandName command, const TransactionDetailOutput& record, bool json_output, bool quiet) {
  return emit_record(command, record, json_output, quiet);
}
Result<void> emit(CommandName command, const LogoutOutput& record, bool json_output, bool quiet) {
  return emit_record(command, record, json_output, quiet);
}
Result<void> emit(CommandName command, const WhoamiOutput& record, bool json_output, bool quiet) {
  return emit_record(command, record, json_output, quiet);
}

Result<void> emit_message(CommandName command, std::string_view message, bool json_output,
                          bool quiet) {
  if (quiet) return {};
  // In JSON mode the message becomes a JSON string inside the envelope; in text mode it is an OK
  // status line.
  if (json_output) return emit_value(command, json(std::string(message)), true);
  emit_status("OK", message, StatusLevel::Success);
  return {};
}

// ---- text renderers ----

namespace {

bool is_scalar(const json& value) {
  return value.is_null() || value.is_boolean() || value.is_number() || value.is_string();
}

std::string pad_right(std::string_view s, std::size_t width) {
  // Pads by character count, not bytes: "ação" is 4 characters, so with width 6 it gets two
  // spaces.
  std::size_t count = text::char_count(s);
  std::string out(s);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string upper_title(std::string_view title) {
  // Titles are the fixed command names: ASCII upper-casing is the whole mapping.
  std::string out(title);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string value_to_text(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return dump(value, -1);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    if (value.empty()) return "[]";
    // Arrays of up to four scalars are spelled out: [1,"a",null] shows as "[1, a, null]"; five
    // elements, or any nested array or object, give "[n items]".
    bool inline_list = value.size() <= 4;
    for (const json& element : value) inline_list = inline_list && is_scalar(element);
    if (!inline_list) return fmt::format("[{} items]", value.size());
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      out += value_to_text(value[i]);
    }
    return out + "]";
  }
  // Objects are never expanded: an object with three members shows as "{3 fields}".
  return fmt::format("{{{} fields}}", value.size());
}

std::string render_kv(std::string_view title, const json& object) {
  if (object.empty()) return fmt::format("{}: no data", title);
  // The key column is at least 4 wide and grows to the longest key in bytes: keys "id" and
  // "amount" give 6, so "id" is padded with four spaces.
  std::size_t width = 4;
  for (const auto& [key, value] : object.items()) width = std::max(width, key.size());
  std::string out;
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    std::string key_part = pad_right(key, width);
    if (stdout_is_terminal()) key_part = fmt::format("{}{}{}{}", kBold, "\x1b[36m", key_part, kReset);
    std::string value_part = value_to_text(value);
    if (stdout_is_terminal()) value_part = fmt::format("{}{}{}", "\x1b[32m", value_part, kReset);
    if (!first) out += '\n';
    first = false;
    out += fmt::format("{}: {}", key_part, value_part);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> receipt_rows(const json& object) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [key, value] : object.items()) rows.emplace_back(key, value_to_text(value));
  return rows;
}

std::string render_receipt(std::string_view title, const json& object) {
  using box_table::Align;
  auto rows = receipt_rows(object);
  std::string banner = "MIRELON.PAY // " + upper_title(title);
  // Widths are byte lengths, padding counts characters: a column holding
  // letters outside ASCII comes out wider than its text, but every cell and
  // border of it alike, so the box stays closed.
  std::size_t first = std::max<std::size_t>(12, banner.size());
  // The value column is at least 12 wide; both widths are then raised to the longest key and
  // value, in bytes.
  std::size_t second = 12;
  for (const auto& [key, value] : rows) {
    first = std::max(first, key.size());
    second = std::max(second, value.size());
  }
  const std::size_t widths[] = {first, second};
  const box_table::Row head[] = {{{banner, Align::centre}, {"VALUE", Align::centre}},
                                 {{"FIELD", Align::centre}, {"CONTENT", Align::centre}}};
  std::vector<box_table::Row> body;
  body.reserve(rows.size());
  for (const auto& [key, value] : rows) body.push_back({{key}, {value}});
  return box_table::render(widths, head, body, text::char_count);
}

}  // namespace mirelon_pay::display
