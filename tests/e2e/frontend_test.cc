// The whole program without a backend: start-up, the credentials file,
// whoami, pix brcode, the parser's exits and the error report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>


#include "tests/e2e/program.h"
#include "tests/file_size_limit.h"

namespace mirelon_pay::e2e {
namespace {

constexpr const char* kUuidV7 = "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FrontendTest, WhoamiOnAFreshMachineCreatesTheCredentialsFile) {
  TempHome home;
  RunResult r = run_program({"whoami"}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "> [WARN] no active session\n");
  EXPECT_EQ(r.err, "");

  std::string file = *home.read_credentials();
  const std::string id_key = "\"installation_id\": \"";
  const std::size_t id_at = file.find(id_key);
  ASSERT_NE(id_at, std::string::npos) << file;
  const std::string id = file.substr(id_at + id_key.size(), 36);
  EXPECT_THAT(id, ::testing::MatchesRegex(kUuidV7)) << file;
  EXPECT_EQ(file, "{\n  \"jwt\": null,\n  \"refresh_token\": null,\n  \"created_at\": null,\n"
                  "  \"jwt_expires_at\": null,\n  \"installation_id\": \"" + id + "\"\n}");
  EXPECT_EQ(mode_of(home.credentials()), 0600u);
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);

  // The installation id is kept from then on.
  run_program({"whoami"}, home.path());
  EXPECT_EQ(*home.read_credentials(), file);
}

TEST(FrontendTest, WhoamiReportsTheStoredSession) {
  struct Case {
    const char* credentials;
    std::vector<std::string> args;
    const char* out;
  };
  const Case cases[] = {
      {R"({"jwt":"expired.jwt","jwt_expires_at":"1","installation_id":"i"})", {"whoami"}, "> [INFO] session active\n"},
      {R"({"jwt":"  ","installation_id":"i"})", {"whoami"}, "> [WARN] no active session\n"},
      {R"({"jwt":"j","agent_name":" bot ","installation_id":"i"})", {"whoami"}, "> [INFO] session active (agent:  bot )\n"},
      {R"({"jwt":"j","agent_name":"  ","installation_id":"i"})", {"who"}, "> [INFO] session active\n"},
      {R"({"jwt":"j","agent_name":"\u001b[31mx","installation_id":"i"})", {"whoami"},
       "> [INFO] session active (agent: \\x1b[31mx)\n"},
      {R"({"installation_id":"i"})", {"whoami", "--output", "json"},
       "{\n  \"command\": \"whoami\",\n  \"data\": {\n    \"has_session\": false\n  }\n}\n"},
      {R"({"jwt":"j","agent_name":"a","installation_id":"i"})", {"-f", "json", "whoami"},
       "{\n  \"command\": \"whoami\",\n  \"data\": {\n    \"agent_name\": \"a\",\n    \"has_session\": true\n  }\n}\n"},
      {R"({"jwt":"j","installation_id":"i"})", {"whoami", "-q"}, ""},
      {R"({"jwt":"j","installation_id":"i"})", {"whoami", "-q", "-f", "json"}, ""},
  };
  for (const Case& c : cases) {
    TempHome home;
    home.write_credentials(c.credentials);
    RunResult r = run_program(c.args, home.path());
    EXPECT_EQ(r.status, 0) << c.credentials;
    EXPECT_EQ(r.out, c.out) << c.credentials;
    EXPECT_EQ(r.err, "");
    // Loading a file that has an installation id never rewrites it.
    EXPECT_EQ(*home.read_credentials(), c.credentials);
  }
}

TEST(FrontendTest, OutputFormatFromTheEnvironmentAndVerboseChangesNothing) {
  TempHome home;
  home.write_credentials(R"({"installation_id":"i"})");
  RunResult json_env = run_program({"whoami"}, home.path(), {{"MIRELON_PAY_OUTPUT", "json"}});
  EXPECT_NE(json_env.out.find("\"command\": \"whoami\""), std::string::npos);
  EXPECT_EQ(run_program({"whoami"}, home.path(), {{"MIRELON_PAY_OUTPUT", ""}}).out, "> [WARN] no active session\n");
  EXPECT_EQ(run_program({"-v", "whoami"}, home.path()).out, run_program({"whoami"}, home.path()).out);
  RunResult bad = run_program({"whoami"}, home.path(), {{"MIRELON_PAY_OUTPUT", "yaml"}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
}

TEST(FrontendTest, UsageErrorsTouchNoFile) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"pix", "history", "--limit", "99"},
                                             {"pix", "pay", "--key", "k"},
                                             {"nope"},
                                             {},
                                             {"pix"}}) {
    TempHome home;
    RunResult r = run_program(args, home.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(std::filesystem::exists(home.data_dir())) << "a usage error created the credentials folder";
  }
}

TEST(FrontendTest, HelpAndVersionExitZeroBeforeAnyFile) {
  TempHome home;
  RunResult version = run_program({"--version"}, home.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "mirelon-pay 0.1.0\n");
  RunResult help = run_program({"help", "pix"}, home.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: mirelon-pay pix"), std::string::npos);
  RunResult bare = run_program({}, home.path());
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Commands:"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

TEST(FrontendTest, CorruptCredentialsFailEveryCommandAndStayAsTheyWere) {
  for (const char* content : {"{not json", R"({"jwt":"a","jwt":"b"})", R"({"jwt_expires_at":42})", "[1]"}) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"whoami"}, {"pix", "brcode", "000201"}}) {
      TempHome home;
      home.write_credentials(content);
      RunResult r = run_program(args, home.path());
      EXPECT_EQ(r.status, 1) << content;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("Error: parse credentials json\n\nCaused by:\n    ")) << r.err;
      EXPECT_EQ(*home.read_credentials(), content);
    }
  }
}

TEST(FrontendTest, AFailedSaveLeavesThePreviousFileIntact) {
  TempHome home;
  // No installation id: loading must save, and the disk is full.
  const std::string original = R"({"jwt":"keep-me"})";
  home.write_credentials(original);
  RunResult r;
  {
    mirelon_pay_testing::ScopedFileSizeLimit full_disk(8);  // the program inherits it
    r = run_program({"whoami"}, home.path());
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: write " + (home.data_dir() / ".credentials.json.").string())) << r.err;
  EXPECT_EQ(*home.read_credentials(), original);
}

TEST(FrontendTest, BrcodeTextAndJson) {
  TempHome home;
  RunResult text = run_program({"pix", "brcode", " 62070503*** "}, home.path());
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out,
            " 62070503*** :\n  raw_length: 13\n  fields: 1\n  - [62] Additional Data Field Template\n"
            "    - 05: Field => ***\n    raw_value: 0503***\n");

  RunResult json = run_program({"pix", "copiacola", "62070503***", "-f", "json"}, home.path());
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\n  \"command\": \"brcode-decode\",\n  \"data\": {\n    \"field_count\": 1,\n    \"fields\": [\n"
            "      {\n        \"children\": [\n          {\n            \"tag\": \"05\",\n"
            "            \"value\": \"***\"\n          }\n        ],\n        \"tag\": \"62\",\n"
            "        \"value\": \"0503***\"\n      }\n    ],\n    \"raw\": \"62070503***\"\n  }\n}\n");

  EXPECT_EQ(run_program({"pix", "brcode", "000201", "-q", "-f", "json"}, home.path()).out, "");
}

TEST(FrontendTest, BrcodeErrorsAreReportedOnce) {
  TempHome home;
  RunResult blank = run_program({"pix", "brcode", "   "}, home.path());
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.out, "");
  EXPECT_EQ(blank.err, "Error: brcode payload cannot be empty\n");
  RunResult bad = run_program({"pix", "brcode", "0A0201"}, home.path());
  EXPECT_EQ(bad.err, "Error: invalid tag 0A at position 0\n");
  RunResult quiet = run_program({"pix", "brcode", "000501", "-q"}, home.path());
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "Error: invalid length for tag 00: expected 5 bytes\n");
}

TEST(FrontendTest, BackendCommandsLoadCredentialsFirst) {
  TempHome home;
  RunResult r = run_program({"pix", "balance"}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_TRUE(std::filesystem::exists(home.credentials()));
}

}  // namespace
}  // namespace mirelon_pay::e2e
