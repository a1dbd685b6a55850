/*
 * Starts the program under test and its helper servers as child processes with posix_spawn,
 * connects their standard streams to pipes or files, and reads their state from /proc.
 * run_executable writes standard input and drains both outputs in one poll loop. It can send a
 * signal once a condition holds, then reaps the child. ServerProcess and HttpServer learn their
 * port from the child's first output line. PipedProgram keeps its pipe ends so the test drives
 * input and output itself, and reaps the child in wait or kills it in the destructor. TempHome
 * gives each test a private HOME that is deleted when the object goes away.
 */
#include "tests/e2e/program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace mirelon_pay::e2e {

namespace {

// A program's arguments and environment as posix_spawn takes them. The
// environment is a minimal one (PATH, HOME, NO_PROXY), then `env`.
class SpawnArgs {
 public:
  // Builds both arrays from strings this object owns. The pointers in argv_ and envp_ point into
  // argv_strings_ and env_strings_, so those vectors must not change after construction.
  SpawnArgs(std::vector<std::string> argv, const std::filesystem::path& home,
            const std::map<std::string, std::string>& env)
      : argv_strings_(std::move(argv)) {
    std::map<std::string, std::string> all_env{{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()},
                                               {"NO_PROXY", "127.0.0.1,localhost,::1"}};
    // Assigning rather than inserting lets a caller's PATH, HOME or NO_PROXY replace the default.
    // The map then orders the environment by name.
    for (const auto& [k, v] : env) all_env[k] = v;
    for (const auto& [k, v] : all_env) env_strings_.push_back(k + "=" + v);
    for (std::string& s : argv_strings_) argv_.push_back(s.data());
    // posix_spawn expects both arrays to end in a null pointer.
    argv_.push_back(nullptr);
    for (std::string& s : env_strings_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
  }
  // Copying is deleted because a copy's pointer arrays would still point into this object's
  // strings.
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> argv_strings_;
  std::vector<std::string> env_strings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Polls child `pid` until it has exited or `timeout` passes: its exit
// status (128 + the signal when killed), or nothing meanwhile.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once the child has ended,
    // which also reaps it. A second call for the same pid cannot succeed, so callers remember that
    // it exited. For example, a SIGKILL (9) gives 137.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mirelon-pay-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside pattern's own buffer and creates the directory with mode
  // 0700.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempHome::~TempHome() {
  // Errors go into ec, so the destructor never throws; whatever cannot be removed is left behind.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A directory needs read, write and search permission before its entries can be listed and
    // removed.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

void TempHome::write_credentials(const std::string& text) const {
  // The directory is narrowed to 0700 before the file is written into it.
  std::filesystem::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0700);
  // The temporary stream is flushed and closed at the end of this statement, so the chmod below
  // applies to the complete file.
  std::ofstream(credentials(), std::ios::binary) << text;
  ::chmod(credentials().c_str(), 0600);
}

std::optional<std::string> TempHome::read_credentials() const {
  // Only a missing file gives nothing; a file that exists but cannot be read gives an empty
  // string.
  if (!std::filesystem::exists(credentials())) return std::nullopt;
  return read_file(credentials());
}

std::string read_file(const std::filesystem::path& path) {
  // If the file cannot be opened, no characters are copied and the result is empty.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

RunResult run_program(const std::vector<std::string>& args, const std::filesystem::path& home,
                      const std::map<std::string, std::string>& env, const std::string& stdin_text,
                      const std::optional<SignalWhen>& signal) {
  // MIRELON_PAY_BINARY becomes argv[0], which is also the path that is executed.
  std::vector<std::string> argv{MIRELON_PAY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_executable(std::move(argv), home, env, stdin_text, signal);
}

RunResult run_executable(std::vector<std::string> argv_strings, const std::filesystem::path& home,
                         const std::map<std::string, std::string>& env, const std::string& stdin_text,
                         const std::optional<SignalWhen>& signal) {
  SpawnArgs spawn(std::move(argv_strings), home, env);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these descriptors out of the child. The dup2 actions below place fresh copies,
  // without that flag, at 0, 1 and 2.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the file.
  int rc = posix_spawn(&pid, spawn.argv()[0], &actions, nullptr, spawn.argv(), spawn.envp());
  // The parent then drops the child's pipe ends. Without that, the output pipes would never reach
  // end of file, because the parent would still hold a writer.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");

  // Feed stdin and drain both outputs together so no pipe fills up.
  std::size_t written = 0;
  // Empty input is closed at once, so the child reads end of file immediately. Otherwise the write
  // end is made nonblocking, so a large input goes in piece by piece and the loop never stalls on
  // a full pipe.
  if (stdin_text.empty()) {
    ::close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  RunResult result;
  bool out_open = true, err_open = true;
  bool signal_pending = signal.has_value();
  // The 30 s limit for the signal condition counts from the start of draining.
  const auto signal_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[65536];
  // Runs until both standard output and standard error have reached end of file, which normally
  // happens when the child exits.
  while (out_open || err_open) {
    if (signal_pending) {
      // Only output already read from the pipe counts, so the signal follows the text's arrival in
      // result.out.
      const bool output_seen =
          signal->after_output.empty() || result.out.find(signal->after_output) != std::string::npos;
      if (output_seen && (!signal->ready || signal->ready())) {
        ::kill(pid, signal->signal);
        signal_pending = false;
      } else if (std::chrono::steady_clock::now() > signal_deadline) {
        ::kill(pid, SIGKILL);
        signal_pending = false;
      }
    }
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    // Input is polled only while bytes remain. When input_open_until_signal keeps it open after
    // the last byte, it stays open but idle until the close after the loop.
    if (in_pipe[1] >= 0 && written < stdin_text.size()) fds.push_back({in_pipe[1], POLLOUT, 0});
    // A 10 ms timeout while a signal is pending makes the loop recheck the condition that often.
    // Otherwise poll waits up to 60 s.
    const int ready = ::poll(fds.data(), fds.size(), signal_pending ? 10 : 60000);
    if (ready == 0 && signal_pending) continue;
    // A 60 s silence or a poll error stops draining; the blocking waitpid below then waits for the
    // child.
    if (ready <= 0) break;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_pipe[1]) {
        ssize_t n = ::write(in_pipe[1], stdin_text.data() + written, stdin_text.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        const bool keep_open = signal && signal->input_open_until_signal;
        // A failed write, or a completed one with no reason to keep input open, closes the pipe so
        // the child sees end of input.
        if (n < 0 || (written == stdin_text.size() && !keep_open)) {
          ::close(in_pipe[1]);
          in_pipe[1] = -1;
        }
        continue;
      }
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      // Zero (end of file, including a hang-up after the child exits) or an error marks that
      // stream finished.
      if (n <= 0) {
        (p.fd == out_pipe[0] ? out_open : err_open) = false;
        continue;
      }
      (p.fd == out_pipe[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (in_pipe[1] >= 0) ::close(in_pipe[1]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Decoded the same way as in wait_exit: an exit code, or 128 plus the signal number.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ServerProcess::ServerProcess(const std::string& executable, const std::string& scenario_json) {
  std::string pattern = (std::filesystem::temp_directory_path() / "scripted-server-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // The scenario goes into a directory of this object's own, and the child is given its path. The
  // child is also told where to write the request log that recorded() reads.
  std::ofstream(dir_ / "scenario.json") << scenario_json;
  std::vector<std::string> argv_strings{executable, "--scenario", (dir_ / "scenario.json").string(),
                                        "--record", (dir_ / "requests.jsonl").string()};
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = 0;
  // Unlike SpawnArgs, the child gets the test process's whole environment. Only its standard
  // output is redirected.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + executable);
  // pid_ is set only once the spawn has succeeded.
  pid_ = pid;
  // The first line on its standard output is the port.
  std::string line;
  char c = 0;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out_pipe[0]);
  // atoi gives 0 for text that is not a number, which the check below reports together with that
  // text.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error(executable + " did not start: " + line);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> ServerProcess::recorded() const {
  std::vector<std::string> lines;
  // If the log file does not exist yet, read_file gives an empty string and the result is an empty
  // list.
  std::istringstream in(read_file(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool ServerProcess::wait_for_rpc(const std::string& rpc) const {
  auto seen = [&] {
    for (const std::string& line : recorded()) {
      if (nlohmann::json::parse(line, nullptr, false).value("rpc", "") == rpc) return true;
    }
    return false;
  };
  // 1000 checks 10 ms apart, about 10 s, plus one last check after the final pause.
  for (int i = 0; i < 1000; ++i) {
    if (seen()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return seen();
}

int ServerProcess::calls_of(const std::string& rpc) const {
  int count = 0;
  for (const std::string& line : recorded()) {
    // With exceptions off, a line that does not parse gives a discarded value. It is not an
    // object, so it is not counted.
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    count += request.is_object() && request.value("rpc", "") == rpc ? 1 : 0;
  }
  return count;
}

int free_port() {
  // Binding port 0 makes the kernel choose a free port; getsockname reads the choice back, and
  // closing the socket releases it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

HttpServer::HttpServer(const TempHome& home, const std::string& endpoint, int port, std::vector<std::string> extra,
                       const std::string& program, std::optional<StderrPipe> stderr_pipe, long open_files)
    : port_(port), stderr_path_(home.path() / "server-stderr.txt") {
  std::vector<std::string> args{program, "mcp", "serve", "--http", "--port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  if (open_files > 0) {
    // util-linux's prlimit sets the limit, then runs the program in its place
    // (the same process).
    const std::string limit = std::to_string(open_files);
    // prlimit is put in front of the command, so it is argv[0] and the file spawned. For example,
    // open_files 256 gives "--nofile=256:256".
    args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
  }
  SpawnArgs spawn(std::move(args), home.path(),
                  {{"MIRELON_PAY_ENDPOINT", endpoint},
                   // Ignored over HTTP: each session acts with its own token.
                   {"MIRELON_PAY_JWT", "env.jwt.ignored"},
                   {"MIRELON_PAY_AGENT_NAME", "ignored-agent"}});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderr_pipe) {
    posix_spawn_file_actions_adddup2(&actions, stderr_pipe->write_fd, 2);
  } else {
    // Without a pipe, standard error goes to a truncated file in HOME, which stderr_text() reads.
    // Standard output is discarded.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, spawn.argv()[0], &actions, nullptr, spawn.argv(), spawn.envp());
  posix_spawn_file_actions_destroy(&actions);
  // Left at -1, the pid would make the destructor's kill signal every
  // process the user may signal.
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  // Up once the start-up line is out (the socket listens from the bind).
  std::string first_line;
  if (stderr_pipe) {
    // Byte by byte: nothing after the line is taken from the pipe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // A 100 ms poll lets the loop check the 10 s deadline even while the child is silent. The
      // read stops at a line feed, at end of file or on an error.
      pollfd p{.fd = stderr_pipe->read_fd, .events = POLLIN};
      if (::poll(&p, 1, 100) != 1) continue;
      if (::read(stderr_pipe->read_fd, &c, 1) != 1 || c == '\n') break;
      first_line += c;
    }
  } else {
    // Up to 1000 checks 10 ms apart for a complete line. The text read may extend past it and is
    // cut at the first line feed below.
    for (int i = 0; i < 1000 && stderr_text().find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    first_line = stderr_text();
  }
  if (port_ == 0) {
    // "MCP HTTP server listening on {host}:{port}"
    const std::string text = first_line;
    const std::string line = text.substr(0, text.find('\n'));
    port_ = std::atoi(line.c_str() + line.rfind(':') + 1);
  }
}

HttpServer::~HttpServer() {
  // Killed and reaped unless exit_status already reaped it, so no zombie is left.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int HttpServer::exit_status() {
  std::optional<int> status = wait_exit(pid_, std::chrono::seconds(10));
  if (!status) return -1;
  // wait_exit has reaped the child, so the destructor must not signal that pid again.
  exited_ = true;
  return *status;
}

bool HttpServer::running() const {
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so exit_status can still collect it. si_pid stays 0
  // while no change of state is pending, and a zombie counts as not running.
  return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

PipedProgram::PipedProgram(const std::vector<std::string>& args, const std::filesystem::path& home,
                           const std::map<std::string, std::string>& env, int stderr_fd)
    : stderr_path_(home / "program-stderr.txt") {
  std::vector<std::string> argv_strings{MIRELON_PAY_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  SpawnArgs spawn(std::move(argv_strings), home, env);

  // A program that is gone makes `write` fail, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // If the second pipe fails, the first one is closed before throwing.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (stderr_fd >= 0) {
    // The caller's descriptor is copied, so the caller keeps and closes its own.
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  const int rc = posix_spawn(&pid_, spawn.argv()[0], &actions, nullptr, spawn.argv(), spawn.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  // The parent keeps only the write end of the child's input and the read end of its output.
  input_ = in_pipe[1];
  output_ = out_pipe[0];
}

PipedProgram::~PipedProgram() {
  // Input is closed first, then output. The kill follows only if wait has not reaped the child.
  close_input();
  if (output_ >= 0) ::close(output_);
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool PipedProgram::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    if (input_ < 0) return false;
    ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    // An interrupted write is retried. Any other error or a zero-byte write gives false, as does
    // EPIPE once the program is gone, since SIGPIPE is ignored.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool PipedProgram::write_if_room(const std::string& line) {
  // A pipe that polls writable has a free page: a line of at most PIPE_BUF
  // bytes goes in whole without waiting.
  pollfd p{.fd = input_, .events = POLLOUT, .revents = 0};
  // A zero timeout makes this a check of the moment. A closed input, no room, or a short write all
  // give false.
  if (input_ < 0 || ::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  return ::write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::size_t PipedProgram::output_unread() const {
  int unread = 0;
  // FIONREAD counts the bytes still in the pipe, not those already buffered in received_. If the
  // call fails, the result is 0.
  return ::ioctl(output_, FIONREAD, &unread) == 0 ? static_cast<std::size_t>(unread) : 0;
}

void PipedProgram::close_input() {
  if (input_ >= 0) ::close(input_);
  // Safe to call more than once. Afterwards write and write_if_room return false.
  input_ = -1;
}

std::optional<std::string> PipedProgram::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Bytes after the first line feed stay for the next call; for example, "a\nb" returns "a" and
    // keeps "b".
    if (auto feed = received_.find('\n'); feed != std::string::npos) {
      std::string line = received_.substr(0, feed);
      received_.erase(0, feed + 1);
      return line;
    }
    // The time left is recomputed on each pass, so all waiting together stays within timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = output_, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(output_, buffer, sizeof buffer);
    // At end of file or on error, a partial line without a line feed stays in received_ and is not
    // returned.
    if (n <= 0) return std::nullopt;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
}

int PipedProgram::wait(std::chrono::milliseconds timeout) {
  // The cached status is returned, because the child cannot be reaped a second time.
  if (exited_) return status_;
  std::optional<int> status = wait_exit(pid_, timeout);
  if (!status) return -1;
  exited_ = true;
  status_ = *status;
  return status_;
}

std::size_t PipedProgram::thread_count() const { return e2e::thread_count(pid_); }

std::size_t thread_count(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  // For a process that is gone, opening the directory sets ec and the count is 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

bool wait_until_not_caught(pid_t pid, int signo, std::chrono::milliseconds limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    // There is no pause between reads: the loop spins until the deadline. A missing status file
    // means the process is already gone.
    std::ifstream in(path);
    if (!in) return true;  // reaped
    bool caught = false;
    for (std::string line; std::getline(in, line);) {
      // A zombie has ended, so its handlers no longer matter.
      if (line.starts_with("State:") && line.find('Z') != std::string::npos) return true;
      if (line.starts_with("SigCgt:")) {
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        // SigCgt is a hexadecimal mask with bit signo-1 set for each caught signal; for example,
        // SIGTERM (15) is bit 14. If the line is missing, the signal counts as not caught.
        caught = (mask >> (signo - 1)) & 1U;
      }
    }
    if (!caught) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::optional<ProcessMemory> process_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  ProcessMemory memory;
  bool rss = false, peak = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    std::size_t kib = 0;
    // Lines look like "VmRSS:   1234 kB". A line whose second field is not a number is skipped.
    if (!(fields >> name >> kib)) continue;
    if (name == "VmRSS:") {
      memory.rss_kib = kib;
      rss = true;
    } else if (name == "VmHWM:") {
      memory.peak_kib = kib;
      peak = true;
    }
  }
  // Both fields are needed; a process that is gone gives no lines and so nothing.
  if (!rss || !peak) return std::nullopt;
  return memory;
}

long long unix_seconds_now() {
  // system_clock is the wall clock, counted from the Unix epoch.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace mirelon_pay::e2e
