#include <csignal>
#include <cstdio>

#include "cli/src/app.h"
#include "cli/src/cli.h"
#include "cli/src/interrupt.h"
#include "shared/src/client.h"
#include "shared/src/text.h"

int main(int argc, char** argv) {
  // A closed pipe makes writes fail instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  mirelon_pay::record_process_args(argc, argv);
  // Standard error carries the program's own report and nothing else.
  mirelon_pay_shared::client::silence_library_logs();

  auto result = mirelon_pay::async_main();
  if (result) return 0;
  // Error texts can carry text from outside (a server's message, a file's
  // content): never let it drive the terminal.
  std::string report =
      mirelon_pay_shared::text::escape_controls(result.error().report(), /*keep_line_feeds=*/true);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // A command cut short by Ctrl-C or SIGTERM ends as a shell expects of a
  // process that the signal ended.
  return mirelon_pay::interrupt::failure_status();
}
