// The kelu-test-backend executable: scenario in, port out, requests recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "shared/src/client.h"
#include "tests/testing/server_process.h"

namespace mirelon_pay_testing {
namespace {

namespace fs = std::filesystem;
using mirelon_pay_shared::client::KeluClient;
using ::testing::StartsWith;

// The backend runs as a separate process with a scenario file and a record path. It is driven
// through the real client, and the record is read only after the server stops.
TEST(KeluTestBackend, ServesTheScenarioAndRecordsRequests) {
  // The process id keeps concurrent runs in separate folders.
  fs::path dir = fs::temp_directory_path() / ("kelu-backend-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Balances answers first with a message and then with an Unauthenticated status. The list answer
  // is delayed by 100 ms.
  std::ofstream(dir / "scenario.json") << R"({
    "Balances": [{"response": {"availableCents": 90}}, {"status": {"code": 16, "message": "expired"}}],
    "ListCompactTransactions": [{"response": {"items": [{"id": "tx-1"}]}, "delay_ms": 100}]
  })";
  // Removes any record left by an earlier run, so only this run's lines are counted.
  fs::remove(dir / "record.jsonl");
  ServerProcess server(KELU_TEST_BACKEND, {"--scenario", (dir / "scenario.json").string(), "--record",
                                           (dir / "record.jsonl").string()});
  // A port above zero means the scenario was accepted and the server is listening.
  ASSERT_GT(server.port(), 0);

  std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port());
  auto client = KeluClient::connect({endpoint, "http://127.0.0.1:1"});
  ASSERT_TRUE(client) << client.error().report();
  client->set_jwt("token");
  // Successive calls take the scripted answers in file order: the first gets 90, the second gets
  // the status.
  EXPECT_EQ(client->balances().value().available_cents, 90);
  EXPECT_THAT(client->balances().error().message(), StartsWith(R"(status: Unauthenticated, message: "expired")"));
  EXPECT_EQ(client->list_compact_transactions(100, 0).value().at(0).id, "tx-1");
  // stop returns the process exit code.
  EXPECT_EQ(server.stop(), 0);

  std::ifstream record(dir / "record.jsonl");
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(record, line);) lines.push_back(nlohmann::json::parse(line));
  // One line per request: two Balances calls and one list call.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["rpc"], "Balances");
  EXPECT_EQ(lines[0]["metadata"]["auth-user"], "token");
  // The JWT travels as auth-user, alongside x-client-mode set to cli.
  EXPECT_EQ(lines[0]["metadata"]["x-client-mode"], "cli");
  // The recorded request is decoded to JSON. The client sent limit 50 although 100 was passed to
  // list_compact_transactions.
  EXPECT_EQ(lines[2]["request"], nlohmann::json::parse(R"({"limit": 50})"));
  fs::remove_all(dir);
}

TEST(KeluTestBackend, RefusesABadScenario) {
  fs::path file = fs::temp_directory_path() / ("kelu-bad-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << R"({"NoSuchRpc": []})";
  ServerProcess server(KELU_TEST_BACKEND, {"--scenario", file.string()});
  // An unknown RPC name stops the backend before it reports a port, and it exits with 1.
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(server.stop(), 1);
  fs::remove(file);
}

}  // namespace
}  // namespace mirelon_pay_testing
