// `mcp install` and `setup-mcp`: the client configuration, printed the same
// whatever the output options say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {
namespace {

// The printed document for the given mode and `env` members (each line
// already indented and with its comma where one is due).
std::string config(const std::string& mode, const std::string& env_lines) {
  // Splices `mode` into the args array right after "--mode", and puts `env_lines` in front of
  // MIRELON_PAY_OUTPUT, which is always the last `env` member; that is why each caller's line ends
  // with a comma. With empty `env_lines`, `env` holds only MIRELON_PAY_OUTPUT. The expected keys
  // come in alphabetical order (args, command, env).
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"mirelon-pay\": {\n"
         "      \"args\": [\n"
         "        \"mcp\",\n"
         "        \"serve\",\n"
         "        \"--stdio\",\n"
         "        \"--mode\",\n"
         "        \"" + mode + "\"\n"
         "      ],\n"
         "      \"command\": \"mirelon-pay\",\n"
         "      \"env\": {\n" +
         env_lines +
         "        \"MIRELON_PAY_OUTPUT\": \"json\"\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}\n";
}

TEST(McpInstallTest, PrintsTheClientConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Global options before the command (`--output json`, `-q`) and `--client` leave the text
  // unchanged. Values that are empty or only spaces and tabs are dropped, while " a b " keeps its
  // spaces. A quote and a backslash come out escaped, so a"b\c prints as a\"b\\c.
  const Case cases[] = {
      {{"mcp", "install"}, config("readonly", "")},
      {{"setup-mcp"}, config("readonly", "")},
      {{"mcp", "setup", "--mode", "write"}, config("write", "")},
      {{"--output", "json", "mcp", "install", "--client", "claude"}, config("readonly", "")},
      {{"-q", "mcp", "install", "--mode", "readonly"}, config("readonly", "")},
      // Values as given; blank ones left out.
      {{"mcp", "install", "--jwt", "h.p.s", "--device-id", "dev", "--agent-name", "bot"},
       config("readonly",
              "        \"MIRELON_PAY_AGENT_NAME\": \"bot\",\n"
              "        \"MIRELON_PAY_DEVICE_ID\": \"dev\",\n"
              "        \"MIRELON_PAY_JWT\": \"h.p.s\",\n")},
      {{"setup-mcp", "--agent-name", " a b ", "--jwt", " \t", "--device-id", ""},
       config("readonly", "        \"MIRELON_PAY_AGENT_NAME\": \" a b \",\n")},
      {{"mcp", "install", "--mode", "write", "--jwt", "a\"b\\c"},
       config("write", "        \"MIRELON_PAY_JWT\": \"a\\\"b\\\\c\",\n")},
  };
  for (const Case& c : cases) {
    // A fresh home for each case, so nothing a run writes can reach the next one.
    TempHome home;
    RunResult r = run_program(c.args, home.path());
    // The case's last argument labels the failure, so a mismatch shows which case it came from.
    EXPECT_EQ(r.status, 0) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "");
  }
}

TEST(McpInstallTest, TheEnvironmentFillsNothingIn) {
  TempHome home;
  // These variables are set for the run, yet `env` stays empty and the mode stays readonly: only
  // flags feed the printed document.
  RunResult r = run_program({"mcp", "install"}, home.path(),
                            {{"MIRELON_PAY_JWT", "x.y.z"}, {"MIRELON_PAY_AGENT_NAME", "env-bot"},
                             {"MIRELON_PAY_DEVICE_ID", "env-dev"}, {"MIRELON_PAY_OUTPUT", "json"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, config("readonly", ""));
}

}  // namespace
}  // namespace mirelon_pay::e2e
