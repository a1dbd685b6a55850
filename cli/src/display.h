#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/src/envelope.h"
#include "cli/src/output.h"
#include "shared/src/error.h"

namespace mirelon_pay::display {

using mirelon_pay_shared::Error;
using mirelon_pay_shared::Result;

enum class OutputFormat : std::uint8_t { text, json };

/// The colour of a status line.
enum class StatusLevel : std::uint8_t { Success, Warning, Info, Error };

using envelope::CommandName;
using envelope::json_text;
using envelope::text_title;

// Escape sequences of the text output.
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kReset = "\x1b[0m";
std::string_view colour(StatusLevel level);

/// Whether standard output is a terminal, asked afresh at every call.
bool stdout_is_terminal();

/// Writes `text` to standard output in one write, under the output lock.
/// Output errors (a closed pipe) are ignored: the run's result decides the
/// exit status, never a failed print.
void write_stdout(std::string_view text);
/// How long a caller of `write_stderr` waits at most for its text.
inline constexpr std::chrono::milliseconds kStderrWait{2000};

/// Writes `text` to standard error whole, escaped for the terminal (line
/// feeds kept), never mixed with another thread's text, in the order given.
/// For the few notices that are not results: a long-running server reports
/// there what ended it, and the outcome of every payment it ran. One thread
/// writes for every caller (`LineWriter`), so a standard error nobody reads
/// holds up only the callers waiting for their own text, each for its
/// `wait` at most: the text then stays queued and goes out when standard
/// error takes it, or is lost if the process ends first. True when written.
bool write_stderr(std::string_view text, std::chrono::milliseconds wait = kStderrWait);

/// Waits until every text given to `write_stderr` so far is written, `wait`
/// at most; true when it is. Before the process ends.
bool flush_stderr(std::chrono::milliseconds wait = kStderrWait);

/// "> [TAG] message", coloured on a terminal. Prints unconditionally.
void emit_status(std::string_view tag, std::string_view message, StatusLevel level);
/// "> text", dimmed on a terminal. Prints unconditionally.
void emit_line(std::string_view text);

using envelope::cents_to_brl;
using envelope::money_parts;
using envelope::MoneyParts;

/// At most `max` characters; a cut text ends with U+2026.
std::string truncate_chars(std::string_view text, std::size_t max);

/// Keeps the first agent name given, sanitised for display, for the life of
/// the process. A name that sanitises to nothing is ignored.
void set_agent_name(std::string_view name);
std::optional<std::string> current_agent_name();
/// The display form of an agent name; empty when nothing is left.
std::string sanitize_agent_name(std::string_view name);

// ---- JSON envelope and result emission ----

using envelope::write_envelope_compact;
using envelope::write_envelope_pretty;

/// Prints a converted record: the pretty envelope with `json`, otherwise the
/// receipt (pix-send) or the key-value list. Callers handle quiet.
Result<void> emit_value(CommandName command, const nlohmann::json& data, bool json);

/// Prints one output record: converted to JSON, then as `emit_value` does;
/// nothing (not even the conversion) under `quiet`.
Result<void> emit(CommandName command, const KeysOutput& record, bool json, bool quiet);
Result<void> emit(CommandName command, const BalanceOutput& record, bool json, bool quiet);
Result<void> emit(CommandName command, const LimitsOutput& record, bool json, bool quiet);
Result<void> emit(CommandName command, const AccountOutput& record, bool json, bool quiet);
Result<void> emit(CommandName command, const BrcodeOutput& record, bool json, bool quiet);
Result<void> emit(CommandName command, const PixSendOutput& record, bool json, bool quiet);
Result<void> emit(CommandName command, const TransactionListOutput& record, bool json, bool quiet);
Result<void> emit(CommandName command, const TransactionDetailOutput& record, bool json, bool quiet);
Result<void> emit(CommandName command, const LogoutOutput& record, bool json, bool quiet);
Result<void> emit(CommandName command, const WhoamiOutput& record, bool json, bool quiet);

/// A result that is one sentence: the envelope with the text as "data", or
/// the green OK status line.
Result<void> emit_message(CommandName command, std::string_view message, bool json, bool quiet);

// ---- text renderers ----

/// A short display text of a JSON value: strings bare, small scalar arrays
/// inline, "[n items]", "{n fields}".
std::string value_to_text(const nlohmann::json& value);
/// "key: value" lines, keys padded to the longest (at least 4).
std::string render_kv(std::string_view title, const nlohmann::json& object);
std::vector<std::pair<std::string, std::string>> receipt_rows(const nlohmann::json& object);
/// A boxed two-column table under the banner "MIRELON.PAY // TITLE".
std::string render_receipt(std::string_view title, const nlohmann::json& object);

}  // namespace mirelon_pay::display
