#pragma once

// Runs the built program as a user would: its own process, a private HOME,
// a chosen environment, and captured standard output and error.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirelon_pay::e2e {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// A temporary HOME, removed at the end of the test.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path credentials() const { return path_ / ".mirelon-pay" / "credentials.json"; }
  std::filesystem::path data_dir() const { return path_ / ".mirelon-pay"; }

  /// Writes `text` as the credentials file (mode 0600).
  void write_credentials(const std::string& text) const;
  std::optional<std::string> read_credentials() const;

 private:
  std::filesystem::path path_;
};

/// A signal sent to the running program once `ready` (asked every 10 ms)
/// says so. Not ready within 30 s: the program is killed (SIGKILL) instead.
struct SignalWhen {
  int signal = 0;
  std::function<bool()> ready;
  /// Not empty: also wait until standard output holds this text.
  std::string after_output;
  /// Standard input stays open, once written, until the program ends: it
  /// must stop because of the signal, not because its input ended (which,
  /// for an MCP server, would make the signal a second stop).
  bool input_open_until_signal = false;
};

/// Runs `mirelon-pay` with `args`. The environment holds only PATH, HOME and
/// `env` (so the caller's MIRELON_PAY_* variables never leak in); `stdin_text`
/// is fed to standard input.
RunResult run_program(const std::vector<std::string>& args, const std::filesystem::path& home,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& stdin_text = "", const std::optional<SignalWhen>& signal = std::nullopt);

/// The same for any executable: `argv[0]` is its absolute path.
RunResult run_executable(std::vector<std::string> argv, const std::filesystem::path& home,
                         const std::map<std::string, std::string>& env = {}, const std::string& stdin_text = "",
                         const std::optional<SignalWhen>& signal = std::nullopt);

std::string read_file(const std::filesystem::path& path);

/// A scripted test server (`kelu-test-backend`, `oauth-test-server`) as its
/// own process, serving `scenario_json` on loopback until the object goes
/// away. Every request it receives is recorded as one JSON line.
class ServerProcess {
 public:
  ServerProcess(const std::string& executable, const std::string& scenario_json);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// "http://127.0.0.1:{port}".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// The requests received so far, one JSON text each, in arrival order.
  std::vector<std::string> recorded() const;
  /// Waits until a request of `rpc` has been received, for at most 10 s;
  /// false when none came.
  bool wait_for_rpc(const std::string& rpc) const;
  /// How many requests of `rpc` it has received so far.
  int calls_of(const std::string& rpc) const;

 private:
  std::filesystem::path dir_;
  int pid_ = -1;
  int port_ = 0;
};

/// The scripted `kelu.Mobile` backend.
class BackendProcess : public ServerProcess {
 public:
  explicit BackendProcess(const std::string& scenario_json) : ServerProcess(KELU_TEST_BACKEND, scenario_json) {}
  /// For MIRELON_PAY_ENDPOINT.
  std::string endpoint() const { return url(); }
};

/// A HOME holding a credentials file and a backend serving a scenario; runs
/// the program against both.
struct ProgramWithBackend {
  TempHome home;
  BackendProcess backend;

  ProgramWithBackend(const std::string& credentials, const std::string& scenario) : backend(scenario) {
    home.write_credentials(credentials);
  }
  RunResult run(const std::vector<std::string>& args, const std::string& stdin_text = "") const {
    return run_program(args, home.path(), {{"MIRELON_PAY_ENDPOINT", backend.endpoint()}}, stdin_text);
  }
};

/// A loopback TCP port nobody listens on right now. Not for a server a test
/// starts: any client socket may take the port before that server binds it
/// (the tests that open thousands of connections make that likely); start
/// it on port 0 and read the port it names.
int free_port();

/// A pipe for a program's standard error, which the test reads as it likes
/// (or not at all): `write_fd` becomes the program's descriptor 2.
struct StderrPipe {
  int read_fd = -1;
  int write_fd = -1;
};

/// `mirelon-pay mcp serve --http --port {port} {extra}` with HOME `home` and
/// the backend at `endpoint`, running until the object goes away (then
/// killed). The constructor returns once the start-up line is out; with
/// port 0, `port()` is then the one that line names.
/// `program`: the built one unless another (an installed copy) is named.
/// `stderr_pipe`: standard error goes there instead of a file, and the
/// constructor reads the start-up line from it, nothing more.
class HttpServer {
 public:
  /// `open_files`, when not 0, is the process's limit on open files (soft
  /// and hard), set before it starts.
  HttpServer(const TempHome& home, const std::string& endpoint, int port, std::vector<std::string> extra = {},
             const std::string& program = MIRELON_PAY_BINARY,
             std::optional<StderrPipe> stderr_pipe = std::nullopt, long open_files = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// The exit status once the process ended within 10 s; -1 if it did not.
  int exit_status();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string stderr_text() const { return read_file(stderr_path_); }
  bool running() const;

 private:
  int port_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

/// A HOME, a backend serving a scenario, and `mcp serve --http` against it
/// on a port of its own, with `extra` options.
struct HttpServerWithBackend {
  TempHome home;
  BackendProcess backend;
  HttpServer server;

  explicit HttpServerWithBackend(const std::string& scenario, std::vector<std::string> extra = {})
      : backend(scenario), server(home, backend.endpoint(), 0, std::move(extra)) {}
};

/// `mirelon-pay {args}` with HOME `home`, only PATH, HOME, NO_PROXY and `env`
/// in its environment, and both its standard input and output left to the
/// test: for a client that writes without reading, or reads late. Standard
/// error goes to a file, or to `stderr_fd` when given. Killed (SIGKILL) if
/// still running when the object goes away.
class PipedProgram {
 public:
  PipedProgram(const std::vector<std::string>& args, const std::filesystem::path& home,
               const std::map<std::string, std::string>& env = {}, int stderr_fd = -1);
  ~PipedProgram();
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  /// Writes all of `text` to its input, blocking while the pipe is full;
  /// false once the input is closed or the program is gone.
  bool write(const std::string& text);
  /// Writes `line` (at most PIPE_BUF bytes, so never in part) only if its
  /// input has room now; false when it would have to wait.
  bool write_if_room(const std::string& line);
  /// The bytes it wrote that the test has not read.
  std::size_t output_unread() const;
  void close_input();
  /// The next line it wrote, without the line feed; nothing when it wrote
  /// no more within `timeout` or ended its output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Its exit status (128 + signal when killed) once it ended within
  /// `timeout`; -1 if it did not.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Its threads now, as /proc counts them.
  std::size_t thread_count() const;
  pid_t pid() const { return pid_; }
  std::string stderr_text() const { return read_file(stderr_path_); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string received_;
  std::filesystem::path stderr_path_;
  bool exited_ = false;
  int status_ = -1;
};

/// A process's resident memory as /proc reports it, in KiB.
struct ProcessMemory {
  std::size_t rss_kib = 0;   // VmRSS: now
  std::size_t peak_kib = 0;  // VmHWM: the most it ever held
};
std::optional<ProcessMemory> process_memory(pid_t pid);

/// The threads of process `pid` now, as /proc counts them.
std::size_t thread_count(pid_t pid);

/// Waits, reading /proc without pause, until process `pid` no longer has a
/// handler on `signo` or has ended: the moment a signal stops being caught
/// (the window between a program's last handler and its exit). False when
/// it still catches the signal after `limit`.
bool wait_until_not_caught(pid_t pid, int signo, std::chrono::milliseconds limit);

/// Seconds since the epoch from the clock the program reads. `std::time` reads
/// the kernel's coarse clock, which can still show the last second for a tick
/// after the program has seen the next one.
long long unix_seconds_now();

}  // namespace mirelon_pay::e2e
