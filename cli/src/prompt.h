#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/src/error.h"

// The questions the PIN login asks on the terminal. They print no colours and
// ignore --output and --quiet: an answer is needed whatever the output mode.
namespace mirelon_pay::commands {

using mirelon_pay_shared::Result;

/// Where a prompt writes its question and reads its answer.
class PromptIo {
 public:
  virtual ~PromptIo() = default;
  /// Writes `text` out at once (no buffering is left behind).
  virtual Result<void> write(std::string_view text) = 0;
  /// One line without its line feed, or nothing at the end of the input.
  virtual Result<std::optional<std::string>> read_line() = 0;
};

/// Standard output and standard input. Input is read a byte at a time so
/// nothing past the answered line is consumed.
PromptIo& terminal_io();

/// Answers longer than this are refused rather than read without bound.
inline constexpr std::size_t kMaxAnswerBytes = 4096;

/// The identifier to which a login PIN is sent.
struct LoginIdentifier {
  enum class Kind { Email, Phone };
  Kind kind = Kind::Email;
  std::string value;

  /// "email" or "phone", the word of the PIN-sent message.
  std::string_view word() const { return kind == Kind::Email ? "email" : "phone"; }
  bool operator==(const LoginIdentifier&) const = default;
};

/// Prints "{label} ", reads one line and returns it trimmed. Errors:
/// "failed to flush stdout for prompt", "failed to read user input" (a read
/// error, text that is not UTF-8, a line over kMaxAnswerBytes), "input cannot
/// be empty" (a blank line or the end of the input).
Result<std::string> prompt(std::string_view label, PromptIo& io = terminal_io());

/// The login method menu, then the address or number, returned trimmed and
/// otherwise unchanged (any non-blank text is accepted). Errors: those of
/// `prompt`, "invalid selection".
Result<LoginIdentifier> prompt_login_identifier(PromptIo& io = terminal_io());

}  // namespace mirelon_pay::commands
