// oauth-test-server: a scripted OAuth endpoint for whole-program tests.
//
//   oauth-test-server --scenario FILE [--record FILE]
//
// FILE is a JSON object whose members are paths ("/oauth/token"), each an
// array of answers {"status": 200, "body": {...} or "text", "delay_ms": 0,
// "location": "...", "repeat": 1}; for "/oauth/authorize" an answer
// {"redirect": {"error": "access_denied"}} sends the browser back to the
// client with those parameters. Unscripted, the server registers clients,
// approves authorizations, exchanges codes and rotates refresh tokens (see
// oauth_test_server.h). Two members are settings rather than paths:
// "refresh_tokens", an array of refresh tokens that are live from the start,
// and "refresh_delay_ms", how long each unscripted refresh answer is held.
// Prints its port on stdout (one line), then serves until SIGTERM or SIGINT.
// With --record, every request is appended to FILE as a JSON line
// {"method", "path", "form", "body"}.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/oauth_test_server.h"
#include "testing/server_main.h"

namespace {

using nlohmann::json;

int usage() {
  std::cerr << "usage: oauth-test-server --scenario FILE [--record FILE]\n";
  return 2;
}

bool load_scenario(const std::string& text, mirelon_pay_testing::OAuthTestServer& server) {
  json scenario = json::parse(text, nullptr, false);
  if (scenario.is_discarded() || !scenario.is_object()) return false;
  for (const auto& [path, answers] : scenario.items()) {
    if (path == "refresh_tokens") {
      for (const auto& token : answers) server.issue_refresh_token(token.get<std::string>());
      continue;
    }
    if (path == "refresh_delay_ms") {
      server.set_refresh_delay(std::chrono::milliseconds(answers.get<int>()));
      continue;
    }
    if (!answers.is_array()) return false;
    for (const auto& entry : answers) {
      if (!entry.is_object()) return false;
      mirelon_pay_testing::HttpAnswer answer;
      answer.status = entry.value("status", 200);
      if (entry.contains("body"))
        answer.body = entry["body"].is_string() ? entry["body"].get<std::string>() : entry["body"].dump();
      if (entry.contains("content_type")) answer.content_type = entry["content_type"].get<std::string>();
      answer.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
      answer.location = entry.value("location", "");
      if (entry.contains("redirect")) answer.redirect = entry["redirect"].get<std::map<std::string, std::string>>();
      int repeat = entry.value("repeat", 1);
      for (int i = 0; i < repeat; ++i) server.script(path, answer);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path;
  std::string record_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scenario" && i + 1 < argc)
      scenario_path = argv[++i];
    else if (arg == "--record" && i + 1 < argc)
      record_path = argv[++i];
    else
      return usage();
  }
  if (scenario_path.empty()) return usage();

  auto text = mirelon_pay_testing::read_scenario_file(scenario_path);
  if (!text) {
    std::cerr << "oauth-test-server: cannot read " << scenario_path << "\n";
    return 1;
  }

  sigset_t stop_signals = mirelon_pay_testing::block_stop_signals();

  auto server = mirelon_pay_testing::OAuthTestServer::start();
  if (!server) {
    std::cerr << "oauth-test-server: " << server.error().report();
    return 1;
  }
  try {
    if (!load_scenario(*text, **server)) {
      std::cerr << "oauth-test-server: invalid scenario " << scenario_path << "\n";
      return 1;
    }
  } catch (const json::exception& e) {
    std::cerr << "oauth-test-server: invalid scenario " << scenario_path << ": " << e.what() << "\n";
    return 1;
  }

  std::ofstream record;
  std::mutex record_mutex;
  if (!record_path.empty()) {
    record.open(record_path, std::ios::app);
    (*server)->on_request([&](const mirelon_pay_testing::RecordedHttpRequest& request) {
      json line = {{"method", request.method}, {"path", request.path}, {"form", request.form}, {"body", request.body}};
      std::lock_guard lock(record_mutex);
      record << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
    });
  }

  std::cout << (*server)->port() << std::endl;
  mirelon_pay_testing::wait_for_stop_signal(stop_signals);
  (*server)->shutdown();
  return 0;
}
