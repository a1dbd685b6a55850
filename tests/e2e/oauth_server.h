#pragma once

// The scripted OAuth server (`oauth-test-server`) as its own process for the
// whole-program sign-in tests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/program.h"

namespace mirelon_pay::e2e {

class OAuthServerProcess {
 public:
  /// Serves `scenario_json` (see oauth_test_server_main.cc) until destroyed.
  explicit OAuthServerProcess(const std::string& scenario_json = "{}") {
    std::string pattern = (std::filesystem::temp_directory_path() / "oauth-server-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ / "scenario.json") << scenario_json;
    std::vector<std::string> args{OAUTH_TEST_SERVER, "--scenario", (dir_ / "scenario.json").string(), "--record",
                                  (dir_ / "requests.jsonl").string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start oauth-test-server");
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("oauth-test-server did not start: " + line);
  }

  ~OAuthServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  OAuthServerProcess(const OAuthServerProcess&) = delete;
  OAuthServerProcess& operator=(const OAuthServerProcess&) = delete;

  /// "http://127.0.0.1:{port}", for MIRELON_PAY_OAUTH_ENDPOINT.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// The requests received so far ({"method", "path", "form", "body"}).
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace mirelon_pay::e2e
