#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "shared/src/error.h"

// Opening the authorization page in the user's browser.
namespace mirelon_pay::commands::login {

using mirelon_pay_shared::Result;

/// The `BROWSER` environment variable when set and not blank, else
/// "xdg-open".
std::string browser_program();

/// A started browser (or opener) process.
struct BrowserProcess {
  pid_t pid = -1;
  std::string program;
};

/// Runs `program` (looked up in PATH) with `url` as its one argument, never
/// through a shell, with its standard streams on /dev/null so it cannot
/// write into the program's output. Error: why it could not be started.
Result<BrowserProcess> spawn_browser(std::string_view program, const std::string& url);

/// Waits for the process to end: nothing when it exited with status 0, else
/// the reason ("xdg-open exited with status 3"), safe to show.
std::optional<std::string> wait_browser(const BrowserProcess& process);

}  // namespace mirelon_pay::commands::login
