// The login prompts against scripted input: what is asked, what is answered,
// and how empty lines, the end of the input and bad input end.
#include "cli/src/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelon_pay::commands {
namespace {

using mirelon_pay_shared::fail;

// Input given as one text; output collected.
class ScriptedIo : public PromptIo {
 public:
  // Stores the whole scripted input. Reading starts at its first byte.
  explicit ScriptedIo(std::string input) : input_(std::move(input)) {}

  // With `fail_writes_` set, nothing is appended and the write fails with "Broken pipe".
  Result<void> write(std::string_view text) override {
    if (fail_writes_) return fail("Broken pipe");
    output += text;
    return {};
  }

  // End of input returns an empty optional, which is distinct from an empty line. The '\n' is
  // dropped but '\r' is kept, so trimming is left to the prompt. For example, "a\nb" yields "a",
  // then "b", then no line.
  Result<std::optional<std::string>> read_line() override {
    if (fail_reads_) return fail("Input/output error");
    if (pos_ >= input_.size()) return std::optional<std::string>{};
    std::size_t end = input_.find('\n', pos_);
    std::string line = input_.substr(pos_, end == std::string::npos ? std::string::npos : end - pos_);
    pos_ = end == std::string::npos ? input_.size() : end + 1;
    return std::optional<std::string>{line};
  }

  // Everything the prompt wrote, compared whole by the tests.
  std::string output;
  bool fail_writes_ = false;
  bool fail_reads_ = false;

 private:
  std::string input_;
  // Offset of the next unread byte; it equals `input_.size()` once the input is used up.
  std::size_t pos_ = 0;
};

// The menu as printed before any answer. `Refusals` uses its length to tell whether a second
// question followed.
const std::string kMenu = "> Select login method:\n  1) Email\n  2) Phone\nSelect [1/2]: ";

// The label is followed by one space, and the answer loses leading and trailing spaces, tabs and
// the '\r'.
TEST(PromptTest, AsksWithTheLabelAndTrims) {
  ScriptedIo io(" \t ana@example.com \r\n");
  auto answer = prompt("Email:", io);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "ana@example.com");
  EXPECT_EQ(io.output, "Email: ");
}

TEST(PromptTest, Failures) {
  struct Case {
    std::string input;
    std::string message;
  };
  // End of input and blank lines give the same message. Bytes the reader cannot take, and an
  // answer one byte over `kMaxAnswerBytes`, fail as unreadable.
  const std::vector<Case> cases{
      {"", "input cannot be empty"},  // end of input
      {"\n", "input cannot be empty"},
      {"  \t\r\n", "input cannot be empty"},
      {"\xff\xfe\n", "failed to read user input"},
      {std::string(kMaxAnswerBytes + 1, 'a') + "\n", "failed to read user input"},
  };
  for (const Case& c : cases) {
    ScriptedIo io(c.input);
    auto answer = prompt("Email:", io);
    ASSERT_FALSE(answer) << c.input;
    EXPECT_EQ(answer.error().message(), c.message) << c.input;
  }
  // A failed write ends the prompt before any read.
  ScriptedIo closed_output("a\n");
  closed_output.fail_writes_ = true;
  auto unwritten = prompt("Email:", closed_output);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().message(), "failed to flush stdout for prompt");
  // A failed read keeps the reader's own error as the single cause.
  ScriptedIo broken_input("a\n");
  broken_input.fail_reads_ = true;
  auto unread = prompt("Email:", broken_input);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "failed to read user input");
  EXPECT_EQ(unread.error().causes(), std::vector<std::string>{"Input/output error"});
}

TEST(LoginIdentifierPromptTest, Choices) {
  struct Case {
    std::string input;
    LoginIdentifier identifier;
    std::string output;
  };
  // " 2 " selects phone after trimming, and "\r\n" endings work. A phone is kept as typed, even
  // "abc". The last line is read even without a final newline.
  const std::vector<Case> cases{
      {"1\nana@example.com\n", {LoginIdentifier::Kind::Email, "ana@example.com"}, kMenu + "Email: "},
      {" 2 \n11987654321\n", {LoginIdentifier::Kind::Phone, "11987654321"}, kMenu + "Phone: "},
      // A typed number is sent as typed, trimmed: separators are kept and
      // nothing is checked (the --phone option has its own rule).
      {"2\r\n+55 (11) 98765 4321\r\n", {LoginIdentifier::Kind::Phone, "+55 (11) 98765 4321"}, kMenu + "Phone: "},
      {"2\n +55 11 98765-4321 \n", {LoginIdentifier::Kind::Phone, "+55 11 98765-4321"}, kMenu + "Phone: "},
      {"2\nabc\n", {LoginIdentifier::Kind::Phone, "abc"}, kMenu + "Phone: "},
      {"1\n  ana@example.com", {LoginIdentifier::Kind::Email, "ana@example.com"}, kMenu + "Email: "},
  };
  for (const Case& c : cases) {
    ScriptedIo io(c.input);
    auto identifier = prompt_login_identifier(io);
    ASSERT_TRUE(identifier) << c.input << ": " << identifier.error().message();
    EXPECT_EQ(*identifier, c.identifier) << c.input;
    EXPECT_EQ(io.output, c.output) << c.input;
  }
}

TEST(LoginIdentifierPromptTest, Refusals) {
  struct Case {
    std::string input;
    std::string message;
    bool asked_for_the_address;
  };
  // Only "1" or "2" after trimming select a method, so "12", "01" and words are refused. An empty
  // menu answer fails before the address is asked, while "1" followed by a blank or missing line
  // fails after it.
  const std::vector<Case> cases{
      {"12\nana@example.com\n", "invalid selection", false},
      {"one\n", "invalid selection", false},
      {"01\n", "invalid selection", false},
      {"\xc3\xa9\n", "invalid selection", false},
      {"", "input cannot be empty", false},
      {"\n", "input cannot be empty", false},
      {"1\n", "input cannot be empty", true},
      {"1\n \n", "input cannot be empty", true},
      {"2\n \t\n", "input cannot be empty", true},
  };
  for (const Case& c : cases) {
    ScriptedIo io(c.input);
    auto identifier = prompt_login_identifier(io);
    ASSERT_FALSE(identifier) << c.input;
    EXPECT_EQ(identifier.error().message(), c.message) << c.input;
    // The output is longer than the menu only if the "Email: " or "Phone: " label was also
    // written; for example, "1\n" gives kMenu plus "Email: ".
    EXPECT_EQ(io.output.size() > kMenu.size(), c.asked_for_the_address) << c.input;
  }
}

}  // namespace
}  // namespace mirelon_pay::commands
