// The credentials file shared by program runs at once, and credentials
// paths that are not plain files.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "tests/e2e/oauth_server.h"
#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;

TEST(CredentialsTest, TwoRunsAtOnceRenewAnExpiringSessionOnce) {
  // The token endpoint rotates refresh tokens: had both runs sent the stored
  // one, the later would be refused and sign the user out.
  ExpiringOAuthSession session;
  const auto& home = session.home;
  const auto env = session.env();
  RunResult runs[2];
  std::thread other([&] { runs[1] = run_program({"pix", "balance"}, home.path(), env); });
  runs[0] = run_program({"pix", "balance"}, home.path(), env);
  other.join();

  for (const RunResult& r : runs) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "> [BALANCE] R$ 7.00\n");
  }
  EXPECT_EQ(session.refresh_grants(), 1);
  json file = json::parse(*home.read_credentials());
  EXPECT_EQ(file["jwt"], "access-token-1");
  EXPECT_EQ(file["refresh_token"], "refresh-token-1");
  EXPECT_EQ(file["oauth_client_id"], "cid");
  for (const std::string& line : session.backend.recorded()) {
    EXPECT_EQ(json::parse(line)["metadata"]["auth-user"], "access-token-1");
  }
}

TEST(CredentialsTest, ACredentialsPathThatIsNotAFileIsRefusedAtOnce) {
  // A FIFO would block the open, /dev/zero would be read for ever.
  struct Case {
    const char* name;
    void (*plant)(const std::filesystem::path& path);
  };
  const Case cases[] = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    TempHome home;
    std::filesystem::create_directories(home.data_dir());
    c.plant(home.credentials());
    RunResult r = run_program({"whoami"}, home.path());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "Error: read " + home.credentials().string() + "\n\nCaused by:\n    not a regular file\n")
        << c.name;
  }
}

}  // namespace
}  // namespace mirelon_pay::e2e
