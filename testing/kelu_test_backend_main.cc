// kelu-test-backend: a scripted kelu.Mobile server for whole-program tests.
//
//   kelu-test-backend --scenario FILE [--record FILE]
//
// Prints its port on stdout (one line), then serves until SIGTERM or SIGINT.
// With --record, every request is appended to FILE as one JSON line as soon
// as it arrives.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "shared/src/client.h"
#include "testing/scenario.h"
#include "testing/server_main.h"
#include "testing/test_backend.h"

namespace {

int usage() {
  std::cerr << "usage: kelu-test-backend --scenario FILE [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path;
  std::string record_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scenario" && i + 1 < argc) scenario_path = argv[++i];
    else if (arg == "--record" && i + 1 < argc) record_path = argv[++i];
    else return usage();
  }
  if (scenario_path.empty()) return usage();

  mirelon_pay_shared::client::silence_library_logs();
  auto text = mirelon_pay_testing::read_scenario_file(scenario_path);
  if (!text) {
    std::cerr << "kelu-test-backend: cannot read " << scenario_path << "\n";
    return 1;
  }
  auto scenario = mirelon_pay_testing::parse_scenario(*text);
  if (!scenario) {
    std::cerr << "kelu-test-backend: " << scenario.error().report();
    return 1;
  }

  // Before gRPC starts its threads.
  sigset_t stop_signals = mirelon_pay_testing::block_stop_signals();

  auto backend = mirelon_pay_testing::TestBackend::start();
  if (!backend) {
    std::cerr << "kelu-test-backend: " << backend.error().report();
    return 1;
  }
  for (auto& [rpc, answer] : *scenario) (*backend)->script(rpc, std::move(answer));

  std::ofstream record;
  std::mutex record_mutex;
  if (!record_path.empty()) {
    record.open(record_path, std::ios::app);
    if (!record) {
      std::cerr << "kelu-test-backend: cannot write " << record_path << "\n";
      return 1;
    }
    (*backend)->on_request([&](const mirelon_pay_testing::RecordedRequest& request) {
      std::lock_guard lock(record_mutex);
      record << mirelon_pay_testing::request_json_line(request) << '\n' << std::flush;
    });
  }

  std::cout << (*backend)->port() << std::endl;
  mirelon_pay_testing::wait_for_stop_signal(stop_signals);
  (*backend)->shutdown();
  return 0;
}
