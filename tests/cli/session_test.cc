// The session check: when it renews, by which path, and what the
// credentials file holds after every outcome.
#include "cli/src/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelu.pb.h"
#include "testing/oauth_test_server.h"
#include "testing/test_backend.h"

namespace mirelon_pay::session {
namespace {

namespace fs = std::filesystem;
using mirelon_pay_shared::auth::Credentials;
using mirelon_pay_testing::Answer;
using mirelon_pay_testing::OAuthTestServer;
using mirelon_pay_testing::TestBackend;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kNoSession = "No active session. Run `mirelon-pay login` first.";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("session-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    backend_ = std::move(*TestBackend::start());
    oauth_ = std::move(*OAuthTestServer::start());
    config_ = {.endpoint = backend_->endpoint(), .oauth_endpoint = oauth_->base_url()};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A store holding `credentials`, saved, as a command run would find it.
  CredentialsStore store_with(Credentials credentials) {
    CredentialsStore store(dir_ / "credentials.json", std::move(credentials));
    EXPECT_TRUE(store.save());
    return store;
  }

  Credentials on_disk() {
    auto store = CredentialsStore::load_or_default_at(dir_ / "credentials.json");
    EXPECT_TRUE(store);
    return store ? store->credentials() : Credentials{};
  }

  KeluClient client() { return std::move(*KeluClient::connect(config_)); }

  static std::string expiry_in(std::int64_t seconds) { return std::to_string(static_cast<std::int64_t>(kNow) + seconds); }

  static Answer refreshed(std::string token, std::uint32_t refresh_in) {
    kelu::RefreshAuthResponse response;
    response.mutable_refreshed()->set_token(std::move(token));
    response.mutable_refreshed()->set_refresh_in(refresh_in);
    return Answer::reply(response);
  }

  fs::path dir_;
  std::unique_ptr<TestBackend> backend_;
  std::unique_ptr<OAuthTestServer> oauth_;
  ClientConfig config_;
};

TEST_F(SessionTest, NoStoredSessionChangesNothing) {
  for (std::optional<std::string> jwt : {std::optional<std::string>{}, std::optional<std::string>{" \t"}}) {
    CredentialsStore store = store_with({.jwt = jwt, .installation_id = "i"});
    KeluClient c = client();
    auto result = ensure_session_at(config_, c, store, kNow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kNoSession);
    EXPECT_TRUE(result.error().causes().empty());
    EXPECT_FALSE(c.jwt());
  }
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(SessionTest, ExpiryMarginIsSixtySeconds) {
  CredentialsStore fresh = store_with({.jwt = "old", .jwt_expires_at = expiry_in(61), .installation_id = "i"});
  auto mtime = fs::last_write_time(dir_ / "credentials.json");
  KeluClient c = client();
  ASSERT_TRUE(ensure_session_at(config_, c, fresh, kNow));
  EXPECT_EQ(c.jwt(), "old");
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_EQ(fs::last_write_time(dir_ / "credentials.json"), mtime);

  for (std::optional<std::string> expiry : {std::optional<std::string>(expiry_in(60)), std::optional<std::string>{},
                                            std::optional<std::string>(" "), std::optional<std::string>("soon")}) {
    CredentialsStore store = store_with({.jwt = "old", .jwt_expires_at = expiry, .installation_id = "i"});
    EXPECT_TRUE(token_expired(store, static_cast<std::int64_t>(kNow)));
  }
  CredentialsStore far = store_with({.jwt = "j", .jwt_expires_at = "9223372036854775807"});
  EXPECT_FALSE(token_expired(far, INT64_MAX - 100));
  EXPECT_TRUE(token_expired(far, INT64_MAX - 10));  // the margin saturates, no overflow
}

TEST_F(SessionTest, BackendRenewalKeepsTheRefreshToken) {
  backend_->script("RefreshAuth", refreshed("new-jwt", 4294967295u));
  CredentialsStore store = store_with(
      {.jwt = "old-jwt", .refresh_token = "rt", .jwt_expires_at = expiry_in(10), .installation_id = "i"});
  KeluClient c = client();
  ASSERT_TRUE(ensure_session_at(config_, c, store, kNow));

  EXPECT_EQ(c.jwt(), "new-jwt");
  auto sent = backend_->requests("RefreshAuth");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("auth-user"), "old-jwt");  // the expiring token asks for its renewal
  Credentials file = on_disk();
  EXPECT_EQ(file.jwt, "new-jwt");
  EXPECT_EQ(file.refresh_token, "rt");
  EXPECT_EQ(file.jwt_expires_at, std::to_string(kNow + 4294967295u));
  EXPECT_TRUE(oauth_->requests().empty());
}

TEST_F(SessionTest, BackendRenewalFailures) {
  struct Case {
    const char* name;
    Answer answer;
    std::string message;
    bool cleared;
  };
  kelu::RefreshAuthResponse denied;
  denied.mutable_denied();
  std::vector<Case> cases;
  cases.push_back({"denied", Answer::reply(denied), "session expired and refresh was denied by the server", true});
  cases.push_back({"blank token", refreshed("  ", 60), "refresh returned an empty token", true});
  cases.push_back({"no outcome", Answer::reply(kelu::RefreshAuthResponse()), "refresh returned an empty response", false});
  cases.push_back({"unauthenticated", Answer::error(16, "bad token"),
                   "session expired and refresh failed: status: Unauthenticated, message: \"bad token\", details: [], "
                   "metadata: MetadataMap { headers: {} }",
                   true});
  cases.push_back({"unavailable", Answer::error(14, "down"),
                   "session expired and refresh failed: status: Unavailable, message: \"down\", details: [], "
                   "metadata: MetadataMap { headers: {} }",
                   false});
  for (Case& c : cases) {
    backend_->script("RefreshAuth", std::move(c.answer));
    Credentials before{.jwt = "old", .refresh_token = "rt", .jwt_expires_at = expiry_in(0), .installation_id = "i",
                       .oauth_client_id = std::nullopt, .agent_name = "bot"};
    CredentialsStore store = store_with(before);
    KeluClient client_ = client();
    auto result = ensure_session_at(config_, client_, store, kNow);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    EXPECT_TRUE(result.error().causes().empty());
    Credentials file = on_disk();
    if (c.cleared) {
      EXPECT_FALSE(file.jwt) << c.name;
      EXPECT_FALSE(file.refresh_token);
      EXPECT_FALSE(file.jwt_expires_at);
      EXPECT_EQ(file.installation_id, "i");
      EXPECT_EQ(file.agent_name, "bot");
    } else {
      EXPECT_EQ(file, before) << c.name << ": a transient failure must keep the session";
    }
  }
}

TEST_F(SessionTest, OAuthRenewalSendsExactlyTheRefreshGrant) {
  oauth_->script_token(200, R"({"access_token":"oauth-jwt","refresh_token":"rt2","expires_in":120})");
  CredentialsStore store = store_with({.jwt = "old", .refresh_token = "r t&=+", .jwt_expires_at = expiry_in(5),
                                       .installation_id = "i", .oauth_client_id = "client-1"});
  KeluClient c = client();
  ASSERT_TRUE(ensure_session_at(config_, c, store, kNow));
  auto requests = oauth_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/oauth/token");
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=r%20t%26%3D%2B");
  EXPECT_EQ(c.jwt(), "oauth-jwt");
  Credentials file = on_disk();
  EXPECT_EQ(file.jwt, "oauth-jwt");
  EXPECT_EQ(file.refresh_token, "rt2");
  EXPECT_EQ(file.jwt_expires_at, std::to_string(kNow + 120));
  EXPECT_EQ(file.oauth_client_id, "client-1");
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(SessionTest, OAuthAnswerWithoutRefreshTokenKeepsTheStoredOne) {
  struct Case {
    const char* body;
    std::string expiry;
  };
  const Case cases[] = {
      {R"({"access_token":"a"})", std::to_string(kNow + 3600)},
      {R"({"access_token":"a","refresh_token":null,"expires_in":null})", std::to_string(kNow + 3600)},
      {R"({"access_token":"a","refresh_token":" ","expires_in":0})", std::to_string(kNow)},
      {R"(["a", null, 30])", std::to_string(kNow + 30)},
  };
  for (const Case& c : cases) {
    oauth_->script_token(200, c.body);
    CredentialsStore store =
        store_with({.jwt = "old", .refresh_token = "keep", .jwt_expires_at = expiry_in(0), .oauth_client_id = "c"});
    KeluClient client_ = client();
    ASSERT_TRUE(ensure_session_at(config_, client_, store, kNow)) << c.body;
    Credentials file = on_disk();
    EXPECT_EQ(file.jwt, "a");
    EXPECT_EQ(file.refresh_token, "keep") << c.body;
    EXPECT_EQ(file.jwt_expires_at, c.expiry) << c.body;
  }
}

TEST_F(SessionTest, OAuthRenewalFailures) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool cleared;
  };
  const Case cases[] = {
      {401, "invalid_grant",
       "session expired and oauth refresh failed: oauth token refresh failed (401 Unauthorized): invalid_grant", true},
      {400, "bad\x1b[2Jbody", "session expired and oauth refresh failed: oauth token refresh failed (400 Bad Request): "
                              "bad\\x1b[2Jbody",
       true},
      {503, "later", "session expired and oauth refresh failed: oauth token refresh failed (503 Service Unavailable): later",
       false},
      {200, R"({"access_token":"   "})", "oauth refresh returned an empty access token", true},
      {200, "not json", "session expired and oauth refresh failed: parse oauth token refresh response", false},
  };
  for (const Case& c : cases) {
    oauth_->script_token(c.status, c.body);
    Credentials before{.jwt = "old", .refresh_token = "rt", .jwt_expires_at = expiry_in(0), .installation_id = "i",
                       .oauth_client_id = "cid"};
    CredentialsStore store = store_with(before);
    KeluClient client_ = client();
    auto result = ensure_session_at(config_, client_, store, kNow);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(result.error().causes().empty());
    Credentials file = on_disk();
    if (c.cleared) {
      EXPECT_FALSE(file.jwt);
      EXPECT_FALSE(file.refresh_token);
      EXPECT_EQ(file.oauth_client_id, "cid");
    } else {
      EXPECT_EQ(file, before) << c.body;
    }
  }

  // A long error page is cut.
  oauth_->script_token(400, std::string(100000, 'x'));
  CredentialsStore store = store_with({.jwt = "old", .refresh_token = "rt", .oauth_client_id = "cid"});
  KeluClient client_ = client();
  auto result = ensure_session_at(config_, client_, store, kNow);
  ASSERT_FALSE(result);
  EXPECT_LT(result.error().message().size(), 1200u);
}

TEST_F(SessionTest, OAuthEndpointUnreachableKeepsTheSession) {
  config_.oauth_endpoint = "http://127.0.0.1:1";
  Credentials before{.jwt = "old", .refresh_token = "rt", .jwt_expires_at = expiry_in(0), .installation_id = "i",
                       .oauth_client_id = "cid"};
  CredentialsStore store = store_with(before);
  KeluClient c = client();
  auto result = ensure_session_at(config_, c, store, kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "session expired and oauth refresh failed: POST /oauth/token");
  EXPECT_TRUE(result.error().causes().empty());
  EXPECT_EQ(on_disk(), before);
}

TEST_F(SessionTest, RefreshPathNeedsBothTokenAndClientId) {
  EXPECT_FALSE(oauth_refresh_token(CredentialsStore("x", {.refresh_token = "rt"})));
  EXPECT_FALSE(oauth_refresh_token(CredentialsStore("x", {.oauth_client_id = "c"})));
  EXPECT_FALSE(oauth_refresh_token(CredentialsStore("x", {.refresh_token = " ", .oauth_client_id = "c"})));
  EXPECT_FALSE(oauth_refresh_token(CredentialsStore("x", {.refresh_token = "rt", .oauth_client_id = " "})));
  EXPECT_EQ(oauth_refresh_token(CredentialsStore("x", {.refresh_token = " rt", .oauth_client_id = "c"})), " rt");
}

TEST_F(SessionTest, AFailedSaveAfterARefusalIsReported) {
  kelu::RefreshAuthResponse denied;
  denied.mutable_denied();
  backend_->script("RefreshAuth", Answer::reply(denied));
  Credentials before{.jwt = "old", .jwt_expires_at = expiry_in(0), .installation_id = "i"};
  CredentialsStore store = store_with(before);
  fs::create_directory(dir_ / "credentials.tmp");
  KeluClient c = client();
  auto result = ensure_session_at(config_, c, store, kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "create " + (dir_ / "credentials.tmp").string());
  fs::remove(dir_ / "credentials.tmp");
  EXPECT_EQ(on_disk(), before);
}

TEST(OAuthTokenResponseTest, Decoding) {
  auto ok = parse_oauth_token_response(R"( {"expires_in": 5, "access_token": "a", "other": [1]} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token, "a");
  EXPECT_EQ(ok->expires_in, 5u);
  EXPECT_FALSE(ok->refresh_token);
  EXPECT_EQ(parse_oauth_token_response(R"({"access_token":"a","expires_in":18446744073709551615})")->expires_in,
            18446744073709551615u);
  for (const char* bad : {R"({"refresh_token":"r"})", R"({"access_token":"a","access_token":"b"})",
                          R"({"access_token":"a","expires_in":-1})", R"({"access_token":"a","expires_in":1.5})",
                          R"({"access_token":5})", R"({"access_token":"a","refresh_token":1})", R"(["a", null])",
                          R"({"access_token":"a"} x)", "", "[]"}) {
    EXPECT_FALSE(parse_oauth_token_response(bad)) << bad;
  }
}

}  // namespace
}  // namespace mirelon_pay::session
