// Opening the browser: the URL reaches the program as its one argument,
// untouched by any shell, and failures say why.
#include "cli/src/commands/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mirelon_pay::commands::login {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fresh directory for the recording script and the file it writes, so tests
// never see each other's output.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "browser-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX suffix inside pattern's own buffer, which is why the name is
    // read back from pattern afterwards; a null return means no directory exists and the test
    // stops there.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A browser that writes its argument count and arguments, one per line.
  fs::path recording_browser() {
    fs::path script = dir_ / "browser";
    // printf '%s\n' writes each argument verbatim, so nothing in an argument is read as a format;
    // the first line is the argument count, which lets the test tell one argument from several.
    std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \""
                          << (dir_ / "args").string() << "\"\n";
    ::chmod(script.c_str(), 0700);
    return script;
  }

  std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(BrowserTest, TheUrlIsOneArgumentAndNeverInterpreted) {
  // The URL holds a command substitution, quotes, a pipe, `&` and `;`. Any shell that saw it would
  // split it or run `touch pwned` in the working directory, which is what the last check looks
  // for.
  const std::string url = "http://127.0.0.1:1/oauth/authorize?a=1&b=$(touch pwned);c='x' \"y\"|z";
  auto process = spawn_browser(recording_browser().string(), url);
  ASSERT_TRUE(process) << process.error().message();
  EXPECT_EQ(wait_browser(*process), std::nullopt);
  // "1\n" followed by the exact URL shows a single argument arriving byte for byte.
  EXPECT_EQ(read(dir_ / "args"), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(BrowserTest, FailuresSayWhy) {
  // A path that does not exist fails in spawn_browser itself, and the message carries the system's
  // error text after the program path.
  auto missing = spawn_browser((dir_ / "no-such-browser").string(), "http://x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot run " + (dir_ / "no-such-browser").string() + ": No such file or directory");

  // `false` is found by name and starts, so spawning succeeds; its exit status 1 shows up only
  // when wait_browser reports the failure.
  auto failing = spawn_browser("false", "http://x");
  ASSERT_TRUE(failing);
  EXPECT_EQ(wait_browser(*failing), "false exited with status 1");
}

TEST_F(BrowserTest, ProgramComesFromBrowserOrIsXdgOpen) {
  // BROWSER is process-wide, so its old value is kept and put back at the end. A blank value falls
  // back to xdg-open, just as an unset one does.
  const char* saved = std::getenv("BROWSER");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("BROWSER", "/opt/firefox/firefox", 1);
  EXPECT_EQ(browser_program(), "/opt/firefox/firefox");
  ::setenv("BROWSER", "  ", 1);
  EXPECT_EQ(browser_program(), "xdg-open");
  ::unsetenv("BROWSER");
  EXPECT_EQ(browser_program(), "xdg-open");
  if (restore) ::setenv("BROWSER", restore->c_str(), 1);
}

}  // namespace
}  // namespace mirelon_pay::commands::login
