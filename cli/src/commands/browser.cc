/*
 * Opens a URL in a browser during login. browser_program picks the program, and spawn_browser
 * starts it in its own process group with the standard streams on /dev/null. wait_browser later
 * reaps that pid and turns how it ended into an error text, or into nothing on success. The caller
 * keeps the BrowserProcess between the spawn and the wait.
 */
#include "cli/src/commands/browser.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/src/config.h"
#include "shared/src/text.h"

// environ is passed to posix_spawnp, so the browser inherits this process's environment.
extern char** environ;

namespace mirelon_pay::commands::login {

using mirelon_pay_shared::fail;
namespace text = mirelon_pay_shared::text;

namespace {

// Program names may come from the environment, so error texts cut them to 200 bytes and escape
// their controls.
std::string shown(std::string_view program) { return text::escape_controls(text::cut_bytes(program, 200)); }

}  // namespace

std::string browser_program() {
  auto browser = mirelon_pay_shared::config::env_var("BROWSER");
  // A BROWSER that is set but blank counts as unset and falls back to xdg-open.
  if (browser && !text::is_blank(*browser)) return *browser;
  return "xdg-open";
}

Result<BrowserProcess> spawn_browser(std::string_view program, const std::string& url) {
  std::string program_text(program);
  std::string url_text(url);
  // argv needs mutable char pointers, so the program and URL are copied into local strings that
  // outlive the spawn call.
  char* argv[] = {program_text.data(), url_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    // The browser's own output goes to /dev/null and cannot mix with the CLI's.
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Its own process group: a Ctrl-C meant for the sign-in does not reach a
  // browser that this run started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program_text.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns its error number rather than setting errno, so rc is what goes to
  // strerror.
  if (rc != 0) return fail(fmt::format("cannot run {}: {}", shown(program), std::strerror(rc)));
  return BrowserProcess{.pid = pid, .program = std::move(program_text)};
}

std::optional<std::string> wait_browser(const BrowserProcess& process) {
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(process.pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return fmt::format("cannot follow {}: {}", shown(process.program), std::strerror(errno));
  // Only a normal exit with status 0 is success; nullopt here means no error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status)) return fmt::format("{} exited with status {}", shown(process.program), WEXITSTATUS(status));
  return fmt::format("{} was ended by signal {}", shown(process.program), WTERMSIG(status));
}

}  // namespace mirelon_pay::commands::login
