/*
 * Implements the login prompts over the PromptIo interface, so a test can supply its own reader
 * and writer in place of the terminal. The terminal version writes through `write_all` and reads
 * standard input one byte at a time up to a line feed. `prompt` writes a label, reads a line and
 * checks it, and the login menu is built from three writes and three `prompt` calls, each error
 * passed up with its context.
 */
#include "cli/src/prompt.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/src/file_io.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands {

using mirelon_pay_shared::fail;
namespace text = mirelon_pay_shared::text;

namespace {

class TerminalIo final : public PromptIo {
 public:
  Result<void> write(std::string_view out) override { return mirelon_pay_shared::file_io::write_all(STDOUT_FILENO, out); }

  Result<std::optional<std::string>> read_line() override {
    std::string line;
    bool got_any = false;
    while (true) {
      char c = 0;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      // A read interrupted by a signal is retried, so a signal that arrives while the user types
      // does not end the prompt.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::strerror(errno));
      // `got_any` tells an empty line from the end of input: "\n" gives an empty string, immediate
      // end of input gives nothing, and "abc" then end of input gives "abc".
      if (n == 0) break;
      got_any = true;
      if (c == '\n') break;
      // One byte over the limit is enough to know the line is too long; the
      // rest is left unread.
      if (line.size() == kMaxAnswerBytes) return fail("line too long");
      line += c;
    }
    if (!got_any) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(line)};
  }
};

}  // namespace

PromptIo& terminal_io() {
  // A function-local static, built on first call and shared by every later caller.
  static TerminalIo io;
  return io;
}

Result<std::string> prompt(std::string_view label, PromptIo& io) {
  if (auto written = io.write(fmt::format("{} ", label)); !written) {
    return std::unexpected(std::move(written.error()).context("failed to flush stdout for prompt"));
  }
  auto line = io.read_line();
  if (!line) return std::unexpected(std::move(line.error()).context("failed to read user input"));
  // End of input without a line is reported as empty input, the same as a blank line.
  if (!*line) return fail("input cannot be empty");
  if (!text::is_valid_utf8(**line)) {
    return fail("failed to read user input", "stream did not contain valid UTF-8");
  }
  // Checked again because another PromptIo may return a line longer than the terminal reader
  // allows; the UTF-8 check comes first, so an invalid long line reports UTF-8.
  if ((*line)->size() > kMaxAnswerBytes) return fail("failed to read user input", "line too long");
  // Trimming comes after the length check, so surrounding blanks count toward the limit, and e.g.
  // "  1  " becomes "1".
  std::string_view answer = text::trim(**line);
  if (answer.empty()) return fail("input cannot be empty");
  return std::string(answer);
}

Result<LoginIdentifier> prompt_login_identifier(PromptIo& io) {
  for (std::string_view line : {"> Select login method:\n", "  1) Email\n", "  2) Phone\n"}) {
    if (auto written = io.write(line); !written) {
      return std::unexpected(std::move(written.error()).context("failed to flush stdout for prompt"));
    }
  }
  auto choice = prompt("Select [1/2]:", io);
  if (!choice) return std::unexpected(std::move(choice.error()));
  // The trimmed answer must match exactly, so "01" or "1." is an invalid selection.
  if (*choice != "1" && *choice != "2") return fail("invalid selection");

  if (*choice == "1") {
    auto email = prompt("Email:", io);
    if (!email) return std::unexpected(std::move(email.error()));
    return LoginIdentifier{.kind = LoginIdentifier::Kind::Email, .value = std::move(*email)};
  }
  // The typed number goes to the backend as typed (trimmed), separators
  // and all: the prompt accepts any text, unlike the --phone option.
  auto phone = prompt("Phone:", io);
  if (!phone) return std::unexpected(std::move(phone.error()));
  return LoginIdentifier{.kind = LoginIdentifier::Kind::Phone, .value = std::move(*phone)};
}

}  // namespace mirelon_pay::commands
