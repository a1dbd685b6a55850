#include "testing/oauth_test_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/testing/server_process.h"

namespace mirelon_pay_testing {
namespace {

namespace fs = std::filesystem;

TEST(OAuthTestServer, AnswersInOrderAndRecordsTheForm) {
  auto server = OAuthTestServer::start();
  ASSERT_TRUE(server) << server.error().report();
  (*server)->script_token(200, R"({"access_token":"new","expires_in":60})");
  (*server)->script_token(400, R"({"error":"invalid_grant"})");

  httplib::Client http("127.0.0.1", (*server)->port());
  httplib::Params form{{"grant_type", "refresh_token"}, {"refresh_token", "r/1+2"}, {"client_id", "cid"}};
  auto first = http.Post("/oauth/token", form);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(nlohmann::json::parse(first->body)["access_token"], "new");
  auto second = http.Post("/oauth/token", form);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 400);
  auto unscripted = http.Post("/oauth/token", form);
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 404);

  auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/oauth/token");
  EXPECT_EQ(requests[0].form.at("grant_type"), "refresh_token");
  EXPECT_EQ(requests[0].form.at("refresh_token"), "r/1+2");  // decoded
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
}

TEST(OAuthTestServer, ExecutableServesItsScenario) {
  fs::path dir = fs::temp_directory_path() / ("oauth-server-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "scenario.json") << R"({"/oauth/token": [{"status": 200, "body": {"access_token": "a"}}]})";
  fs::remove(dir / "record.jsonl");
  ServerProcess server(OAUTH_TEST_SERVER, {"--scenario", (dir / "scenario.json").string(), "--record",
                                           (dir / "record.jsonl").string()});
  ASSERT_GT(server.port(), 0);
  httplib::Client http("127.0.0.1", server.port());
  auto response = http.Post("/oauth/token", httplib::Params{{"grant_type", "refresh_token"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(nlohmann::json::parse(response->body)["access_token"], "a");
  EXPECT_EQ(server.stop(), 0);
  std::ifstream record(dir / "record.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(record, line));
  EXPECT_EQ(nlohmann::json::parse(line)["form"]["grant_type"], "refresh_token");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirelon_pay_testing
