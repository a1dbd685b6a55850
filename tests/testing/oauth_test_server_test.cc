/*
 * Exercises an in-process OAuth authorization server used in tests, and its executable form.
 * Answers queued for a path are served in order and take precedence over the built-in behaviour.
 * That behaviour registers clients, runs the authorization-code flow with S256 PKCE, and issues
 * one-time codes and rotating one-time refresh tokens, each numbered from 1 per server.
 * AuthorizationServer wraps a started server and a client, and tests use it to register, then
 * authorize, then exchange, in that order. Every request is recorded with its decoded form and its
 * headers.
 */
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

// Two queued answers are served in order. The third request finds no script left and carries a
// refresh token the server never issued, so it gets 404.
TEST(OAuthTestServer, AnswersInOrderAndRecordsTheForm) {
  auto server = OAuthTestServer::start();
  ASSERT_TRUE(server) << server.error().report();
  (*server)->script_token(200, R"({"access_token":"new","expires_in":60})");
  (*server)->script_token(400, R"({"error":"invalid_grant"})");

  httplib::Client http("127.0.0.1", (*server)->port());
  // "r/1+2" contains characters that form encoding changes, which shows that the recorded form is
  // decoded.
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

  // The 404 request is recorded as well, so there are three.
  auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/oauth/token");
  EXPECT_EQ(requests[0].form.at("grant_type"), "refresh_token");
  EXPECT_EQ(requests[0].form.at("refresh_token"), "r/1+2");  // decoded
  // The header is found under its lower-case name.
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
}

// RFC 7636 appendix B: a verifier and its S256 challenge.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The S256 challenge of kVerifier: exchanging with kVerifier succeeds, and any other verifier
// fails.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// The redirect URI registered by default and expected in every Location.
constexpr const char* kRedirect = "http://localhost:4711/callback";

// The constructor throws when the server does not start, since it cannot return the error. Tests
// that use this type fail on that exception.
struct AuthorizationServer {
  std::unique_ptr<OAuthTestServer> server;
  std::unique_ptr<httplib::Client> http;

  AuthorizationServer() {
    auto started = OAuthTestServer::start();
    if (!started) throw std::runtime_error(started.error().report());
    server = std::move(*started);
    http = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }

  // Returns the new client id, or an empty string when there is no answer or the status is not
  // 201.
  std::string register_client(const std::string& redirect_uri = kRedirect) {
    auto answer =
        http->Post("/oauth/register", nlohmann::json{{"client_name", "t"}, {"redirect_uris", {redirect_uri}}}.dump(),
                   "application/json");
    if (!answer || answer->status != 201) return {};
    return nlohmann::json::parse(answer->body)["client_id"];
  }

  // Passes the empty headers to pick the httplib Get overload that sends the params as a query
  // string. The state is always st-1 and the challenge always kChallenge.
  httplib::Result authorize(const std::string& client_id, const std::string& redirect_uri = kRedirect) {
    return http->Get("/oauth/authorize",
                     httplib::Params{{"response_type", "code"},
                                     {"client_id", client_id},
                                     {"redirect_uri", redirect_uri},
                                     {"code_challenge", kChallenge},
                                     {"code_challenge_method", "S256"},
                                     {"scope", "agent"},
                                     {"state", "st-1"}},
                     httplib::Headers{});
  }

  // The code in the Location of an approval.
  static std::string code_of(const httplib::Result& answer) {
    // For "…/callback?code=code-1&state=st-1", start points just past "code=" and the length runs
    // to the next '&', giving "code-1". With no '&' after it, npos makes substr take the rest.
    // Expects a response whose Location holds a code.
    std::string location = answer->get_header_value("Location");
    auto start = location.find("code=") + 5;
    return location.substr(start, location.find('&', start) - start);
  }

  // The verifier must match the challenge sent by authorize. The client id and redirect URI must
  // match those the code was issued for.
  httplib::Result exchange(const std::string& code, const std::string& client_id, const std::string& verifier,
                           const std::string& redirect_uri = kRedirect) {
    return http->Post("/oauth/token", httplib::Params{{"grant_type", "authorization_code"},
                                                      {"code", code},
                                                      {"code_verifier", verifier},
                                                      {"client_id", client_id},
                                                      {"redirect_uri", redirect_uri}});
  }
};

TEST(OAuthTestServer, RunsTheAuthorizationCodeFlowWithPkce) {
  AuthorizationServer s;
  std::string client = s.register_client();
  // The first registered client is client-1, because ids are numbered per server.
  ASSERT_EQ(client, "client-1");
  auto approved = s.authorize(client);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 302);
  EXPECT_EQ(approved->get_header_value("Location"), std::string(kRedirect) + "?code=code-1&state=st-1");
  auto token = s.exchange(AuthorizationServer::code_of(approved), client, kVerifier);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);
  auto body = nlohmann::json::parse(token->body);
  EXPECT_EQ(body["access_token"], "access-token-1");
  EXPECT_EQ(body["refresh_token"], "refresh-token-1");
  EXPECT_EQ(body["expires_in"], 3600);
  // A code is good once.
  auto again = s.exchange(AuthorizationServer::code_of(approved), client, kVerifier);
  // The same code exchanged a second time is refused.
  EXPECT_EQ(again->status, 400);
}

TEST(OAuthTestServer, RefusesWhatAnAuthorizationServerMustRefuse) {
  AuthorizationServer s;
  std::string client = s.register_client();
  struct Case {
    const char* scenario;
    std::string client_id;
    std::string verifier;
    std::string redirect_uri;
  };
  // Each case changes exactly one value of an otherwise good exchange.
  const std::vector<Case> cases{
      {"wrong verifier", client, std::string(43, 'a'), kRedirect},
      {"verifier too short", client, "abc", kRedirect},
      {"another client", "client-9", kVerifier, kRedirect},
      {"another redirect URI", client, kVerifier, "http://localhost:1/callback"},
  };
  for (const Case& c : cases) {
    // A fresh code per case makes the refusal come from the changed value and not from a spent
    // code.
    auto code = AuthorizationServer::code_of(s.authorize(client));
    auto answer = s.exchange(code, c.client_id, c.verifier, c.redirect_uri);
    ASSERT_TRUE(answer) << c.scenario;
    EXPECT_EQ(answer->status, 400) << c.scenario;
    EXPECT_EQ(nlohmann::json::parse(answer->body)["error"], "invalid_grant") << c.scenario;
  }
  // Never a redirect to a URI the client did not register.
  for (const auto& [id, uri] :
       {std::pair<std::string, std::string>{"client-9", kRedirect}, {client, "http://evil.example/callback"}}) {
    // An unknown client or an unregistered URI gets 400 and no Location header, so the browser is
    // sent nowhere.
    auto answer = s.authorize(id, uri);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_FALSE(answer->has_header("Location"));
  }
  // A registration without redirect URIs is refused.
  auto bad_registration = s.http->Post("/oauth/register", "{}", "application/json");
  EXPECT_EQ(bad_registration->status, 400);
}

TEST(OAuthTestServer, RefreshTokensAreGoodOnce) {
  auto server = OAuthTestServer::start();
  ASSERT_TRUE(server) << server.error().report();
  (*server)->issue_refresh_token("rt-0");
  httplib::Client http("127.0.0.1", (*server)->port());
  // These refresh grants send no client id.
  auto refresh = [&](const std::string& token) {
    return http.Post("/oauth/token", httplib::Params{{"grant_type", "refresh_token"}, {"refresh_token", token}});
  };

  auto first = refresh("rt-0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  nlohmann::json pair = nlohmann::json::parse(first->body);
  EXPECT_EQ(pair["access_token"], "access-token-1");
  EXPECT_EQ(pair["refresh_token"], "refresh-token-1");

  auto spent = refresh("rt-0");
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 400);
  EXPECT_EQ(nlohmann::json::parse(spent->body)["error"], "invalid_grant");

  auto rotated = refresh("refresh-token-1");  // the issued one is live in turn
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->status, 200);
  EXPECT_EQ(nlohmann::json::parse(rotated->body)["refresh_token"], "refresh-token-2");

  // A token never issued gets 404, while a spent one gets 400 with invalid_grant.
  auto unknown = refresh("never-issued");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // Counts all four refresh grants, failed ones included.
  EXPECT_EQ((*server)->refresh_grants(), 4);
}

TEST(OAuthTestServer, ScriptedAuthorizationAnswers) {
  AuthorizationServer s;
  std::string client = s.register_client();
  // Queued redirect parameters replace the server's own on the next authorize calls, in order. The
  // request's state st-1 is added when the script has none, and a scripted state replaces it.
  s.server->script_authorize_redirect({{"error", "access_denied"}});
  s.server->script_authorize_redirect({{"code", "x"}, {"state", "forged"}});
  EXPECT_EQ(s.authorize(client)->get_header_value("Location"),
            std::string(kRedirect) + "?error=access_denied&state=st-1");
  EXPECT_EQ(s.authorize(client)->get_header_value("Location"), std::string(kRedirect) + "?code=x&state=forged");
  // A scripted answer wins over the server's own behaviour.
  s.server->script("/oauth/register", HttpAnswer{.status = 500, .body = "down"});
  // This body would otherwise be a valid registration; the queued 500 answers it instead.
  auto registration = s.http->Post("/oauth/register", R"({"redirect_uris":["u"]})", "application/json");
  EXPECT_EQ(registration->status, 500);
}

// The executable reads its answers from a scenario keyed by path and appends each request as a
// JSON line to the record file.
TEST(OAuthTestServer, ExecutableServesItsScenario) {
  fs::path dir = fs::temp_directory_path() / ("oauth-server-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "scenario.json") << R"({"/oauth/token": [{"status": 200, "body": {"access_token": "a"}}]})";
  fs::remove(dir / "record.jsonl");
  ServerProcess server(OAUTH_TEST_SERVER,
                       {"--scenario", (dir / "scenario.json").string(), "--record", (dir / "record.jsonl").string()});
  // A port above zero means the scenario loaded and the server is listening.
  ASSERT_GT(server.port(), 0);
  httplib::Client http("127.0.0.1", server.port());
  auto response = http.Post("/oauth/token", httplib::Params{{"grant_type", "refresh_token"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(nlohmann::json::parse(response->body)["access_token"], "a");
  EXPECT_EQ(server.stop(), 0);
  // The record is read after stop, once the process has exited.
  std::ifstream record(dir / "record.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(record, line));
  EXPECT_EQ(nlohmann::json::parse(line)["form"]["grant_type"], "refresh_token");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirelon_pay_testing
