// The program as `cmake --install` lays it out: installed into a prefix of
// its own, it runs from there and finds both of its plugins, with nothing of
// the build tree in reach.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/oauth_server.h"
#include "tests/e2e/program.h"
#include "tests/e2e/mcp_raw.h"
#include "tests/e2e/raw_http.h"

namespace mirelon_pay::e2e {
namespace {

namespace fs = std::filesystem;

// A JWT's shape (header.payload.signature); the server checks nothing more
// before the first backend call.
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJpbnN0YWxsLXRlc3QifQ.c2lnbmF0dXJl";

std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(InstallTest, TheInstalledProgramRunsAndFindsItsPlugins) {
  TempHome home;  // removed with everything installed into it
  const fs::path prefix = home.path() / "prefix";
  RunResult install =
      run_executable({CMAKE_COMMAND, "--install", MIRELON_PAY_BUILD_DIR, "--prefix", prefix.string()}, home.path());
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(files_under(prefix), (std::vector<std::string>{"bin/mirelon-pay", "bin/mirelon-pay-callback.so",
                                                           "bin/mirelon-pay-mcp-http.so"}));
  // The plugins are loaded, never run: no execute bits, so they do not show
  // up as commands on the PATH.
  for (const char* plugin : {"mirelon-pay-callback.so", "mirelon-pay-mcp-http.so"}) {
    EXPECT_EQ(fs::status(prefix / "bin" / plugin).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
        << plugin;
  }
  const std::string program = (prefix / "bin" / "mirelon-pay").string();

  RunResult version = run_executable({program, "--version"}, home.path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "mirelon-pay 0.1.0\n");

  // The MCP HTTP plugin: one initialize answered (no backend needed), then
  // SIGTERM ends the server.
  {
    HttpServer server(home, "http://127.0.0.1:1", 0, {}, program);
    ASSERT_EQ(server.stderr_text(), "MCP HTTP server listening on 127.0.0.1:" + std::to_string(server.port()) + "\n");
    raw_http::Answer answer =
        mcp_raw::exchange(server.port(), "POST", mcp_raw::headers(kJwt), mcp_raw::initialize_body("install-test"));
    ASSERT_FALSE(answer.closed);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.header("mcp-session-id").has_value());
    EXPECT_NE(answer.body.find(R"("serverInfo":{"name":"mirelon-pay")"), std::string::npos) << answer.body;
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.exit_status(), 0) << server.stderr_text();
  }

  // The callback plugin: a browser sign-in against the OAuth test server.
  BackendProcess backend("{}");
  OAuthServerProcess oauth;
  RunResult login = run_executable({program, "login"}, home.path(),
                                   {{"MIRELON_PAY_ENDPOINT", backend.endpoint()},
                                    {"MIRELON_PAY_OAUTH_ENDPOINT", oauth.base_url()},
                                    {"BROWSER", FAKE_BROWSER},
                                    {"MIRELON_PAY_TEST_LOGIN_WAIT_SECONDS", "30"}});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_TRUE(login.out.ends_with("> [OK] Authenticated via OAuth! token_type=Bearer expires_in=3600s\n")) << login.out;
}

}  // namespace
}  // namespace mirelon_pay::e2e
