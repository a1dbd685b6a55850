// The session check: when it renews, by which path, and what the
// credentials file holds after every outcome.
#include "cli/src/session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "kelu.pb.h"
#include "shared/src/http.h"
#include "testing/oauth_test_server.h"
#include "testing/test_backend.h"
#include "tests/file_size_limit.h"

namespace mirelon_pay::session {
namespace {

namespace fs = std::filesystem;
using mirelon_pay_shared::Result;
using mirelon_pay_shared::auth::Credentials;
using mirelon_pay_shared::auth::serialize_credentials;
using mirelon_pay_shared::ErrorKind;
using mirelon_pay_testing::Answer;
using mirelon_pay_testing::HttpAnswer;
using mirelon_pay_testing::OAuthTestServer;
using mirelon_pay_testing::TestBackend;

// A fixed "now" in seconds that is passed in explicitly, so each expiry is counted relative to it.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kNoSession = "No active session. Run `mirelon-pay login` first.";

class SessionTest : public ::testing::Test {
 protected:
  // Each test gets a directory named by process id and test name, and its own backend and OAuth
  // server. `remove_all` first clears anything left by an aborted run with the same name.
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
    // All stores in a test share one path, so each call replaces the file that earlier stores
    // read.
    CredentialsStore store(dir_ / "credentials.json", std::move(credentials));
    EXPECT_TRUE(store.save());
    return store;
  }

  Credentials on_disk() {
    // Reads the file fresh rather than trusting any store in memory. If loading fails, the failure
    // is recorded and empty credentials are returned.
    auto store = CredentialsStore::load_or_default_at(dir_ / "credentials.json");
    EXPECT_TRUE(store);
    return store ? store->credentials() : Credentials{};
  }

  KeluClient client() { return std::move(*KeluClient::connect(config_)); }

  // Replaces the file as a writer that takes no lock would.
  void write_outside_lock(const Credentials& credentials) {
    // Writing a temporary file and renaming it swaps the file whole, as another process might,
    // without taking the store's lock.
    std::ofstream(dir_ / "outside.tmp", std::ios::binary) << serialize_credentials(credentials);
    fs::rename(dir_ / "outside.tmp", dir_ / "credentials.json");
  }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // One run of the helper process that performs the session check on this
  // test's credentials file.
  struct HelperRun {
    // `out_fd` is the read end of the child's combined stdout and stderr. `status` is the exit
    // code, or 128 plus the signal number.
    pid_t pid = -1;
    int out_fd = -1;
    int status = -1;
    // Waits for the end; returns what it printed (stdout, then stderr).
    std::string finish() {
      std::string out;
      char buffer[4096];
      // `read` returns 0 only once every write end is closed. The parent closed its own copy, so
      // this loop ends when the child exits.
      for (ssize_t n; (n = ::read(out_fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
      ::close(out_fd);
      int wait_status = 0;
      ::waitpid(pid, &wait_status, 0);
      status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
      return out;
    }
  };

  HelperRun start_renewal_helper() {
    // The helper receives the credentials path and both endpoints as arguments, so it works on
    // this test's file and servers.
    std::vector<std::string> args{RENEW_SESSION_HELPER, (dir_ / "credentials.json").string(), config_.endpoint,
                                  config_.oauth_endpoint};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    // `O_CLOEXEC` keeps both ends out of other spawned children. The `dup2` copies on fds 1 and 2
    // do not inherit the flag, so the helper still writes to the pipe.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    HelperRun run;
    // The helper's environment holds only `NO_PROXY`, so requests to the local test servers never
    // go through a proxy.
    std::string no_proxy = "NO_PROXY=127.0.0.1,localhost,::1";
    char* envp[] = {no_proxy.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    run.out_fd = out[0];
    return run;
  }

  // An expiry as the file stores it, decimal seconds; for example, `expiry_in(61)` is
  // "1700000061".
  static std::string expiry_in(std::int64_t seconds) { return std::to_string(static_cast<std::int64_t>(kNow) + seconds); }

  // A RefreshAuth reply. `refresh_in` is added to now to get the new expiry.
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
  // Both an absent JWT and a whitespace-only JWT mean no session; no request is made and the
  // client gets no token.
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
  // A token 61 s from expiry is used as is: no request, and no write, so the file's modification
  // time is unchanged.
  auto mtime = fs::last_write_time(dir_ / "credentials.json");
  KeluClient c = client();
  ASSERT_TRUE(ensure_session_at(config_, c, fresh, kNow));
  EXPECT_EQ(c.jwt(), "old");
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_EQ(fs::last_write_time(dir_ / "credentials.json"), mtime);

  // Expiry exactly 60 s ahead, missing, blank or not a number all count as expired.
  for (std::optional<std::string> expiry : {std::optional<std::string>(expiry_in(60)), std::optional<std::string>{},
                                            std::optional<std::string>(" "), std::optional<std::string>("soon")}) {
    CredentialsStore store = store_with({.jwt = "old", .jwt_expires_at = expiry, .installation_id = "i"});
    EXPECT_TRUE(token_expired(store, static_cast<std::int64_t>(kNow)));
  }
  // With the expiry at INT64_MAX, a "now" 100 s before it is outside the margin. At 10 s before,
  // adding 60 would pass INT64_MAX.
  CredentialsStore far = store_with({.jwt = "j", .jwt_expires_at = "9223372036854775807"});
  EXPECT_FALSE(token_expired(far, INT64_MAX - 100));
  EXPECT_TRUE(token_expired(far, INT64_MAX - 10));  // the margin saturates, no overflow
}

TEST_F(SessionTest, BackendRenewalKeepsTheRefreshToken) {
  // No OAuth client id is stored, so the backend path is taken. The largest uint32 `refresh_in` is
  // added to kNow without wrapping.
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
  // RefreshAuth returns no refresh token, so the stored one is kept.
  EXPECT_EQ(file.refresh_token, "rt");
  EXPECT_EQ(file.jwt_expires_at, std::to_string(kNow + 4294967295u));
  EXPECT_TRUE(oauth_->requests().empty());
}

TEST_F(SessionTest, OAuthRenewalSendsExactlyTheRefreshGrant) {
  oauth_->script_token(200, R"({"access_token":"oauth-jwt","refresh_token":"rt2","expires_in":120})");
  // A stored OAuth client id selects the token endpoint. The refresh token holds a space and the
  // characters `&`, `=` and `+`, to check the form encoding.
  CredentialsStore store = store_with({.jwt = "old", .refresh_token = "r t&=+", .jwt_expires_at = expiry_in(5),
                                       .installation_id = "i", .oauth_client_id = "client-1"});
  KeluClient c = client();
  ASSERT_TRUE(ensure_session_at(config_, c, store, kNow));
  auto requests = oauth_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/oauth/token");
  // The body has exactly two fields and no client id. Space, `&`, `=` and `+` become `%20`, `%26`,
  // `%3D` and `%2B`.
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
  // A missing, null or blank refresh token keeps the stored one. A missing or null `expires_in`
  // gives 3600 s, and 0 gives now. A positional array with the access token, refresh token and
  // lifetime, in that order, is accepted too.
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

TEST_F(SessionTest, AFailedRenewalClearsTheSessionOnlyWhenRefused) {
  // Only the server's definite word about this session signs the user out;
  // everything that may pass keeps the session for the next try.
  enum class Path { oauth, backend };
  struct Case {
    std::string name;
    Path path;
    HttpAnswer oauth_answer;  // the token endpoint's answer (oauth path); status 0: none comes
    std::optional<Answer> backend_answer;  // RefreshAuth's answer (backend path)
    std::string message;  // empty: not pinned
    ErrorKind kind;
    bool has_causes;
    bool cleared;
  };
  // Status 0 in an `HttpAnswer` means the test arranges for no answer at all.
  auto http = [](int status, std::string body) { return HttpAnswer{.status = status, .body = std::move(body)}; };
  // The message as the gRPC status prints. The doubled braces are fmt's escape for literal `{` and
  // `}`.
  auto failed = [](std::string_view status) {
    return fmt::format(
        "session expired and refresh failed: status: {}, message: \"no\", details: [], metadata: MetadataMap {{ headers: {{}} }}",
        status);
  };
  kelu::RefreshAuthResponse denied;
  denied.mutable_denied();
  const std::string oauth_refused = "session expired and oauth refresh failed: oauth token refresh failed ";
  std::vector<Case> cases;
  // The token endpoint.
  cases.push_back({"401", Path::oauth, http(401, "invalid_grant"), {}, oauth_refused + "(401 Unauthorized): invalid_grant",
                   ErrorKind::refused, false, true});
  cases.push_back({"400", Path::oauth, http(400, "bad\x1b[2Jbody"), {}, oauth_refused + "(400 Bad Request): bad\\x1b[2Jbody",
                   ErrorKind::refused, false, true});
  for (int status : {302, 403, 404, 408, 429, 500, 502, 503}) {
    cases.push_back({std::to_string(status), Path::oauth, http(status, "later"), {},
                     oauth_refused + "(" + mirelon_pay_shared::http::status_text(status) + "): later", ErrorKind::other,
                     false, false});
  }
  // Port 1 on loopback has no listener here, so no answer comes. The error is a transport error
  // with the connection failure as a cause.
  cases.push_back({"no answer", Path::oauth, http(0, ""), {},
                   "session expired and oauth refresh failed: POST /oauth/token", ErrorKind::transport, true, false});
  cases.push_back({"unparsable", Path::oauth, http(200, "not json"), {},
                   "session expired and oauth refresh failed: parse oauth token refresh response", ErrorKind::decoding,
                   true, false});
  cases.push_back({"blank access token", Path::oauth, http(200, R"({"access_token":"   "})"), {},
                   "oauth refresh returned an empty access token", ErrorKind::decoding, false, false});
  // RefreshAuth.
  cases.push_back({"denied", Path::backend, {}, Answer::reply(denied),
                   "session expired and refresh was denied by the server", ErrorKind::refused, false, true});
  // gRPC codes 16 and 7, Unauthenticated and PermissionDenied, refuse the renewal like `denied`.
  // The six codes below only report a status and keep the session.
  cases.push_back({"unauthenticated", Path::backend, {}, Answer::error(16, "no"), failed("Unauthenticated"),
                   ErrorKind::refused, false, true});
  cases.push_back({"permission denied", Path::backend, {}, Answer::error(7, "no"), failed("PermissionDenied"),
                   ErrorKind::refused, false, true});
  for (auto [code, name] : {std::pair{8, "ResourceExhausted"}, {13, "Internal"}, {2, "Unknown"}, {1, "Cancelled"},
                            {4, "DeadlineExceeded"}, {14, "Unavailable"}}) {
    cases.push_back({name, Path::backend, {}, Answer::error(code, "no"), failed(name), ErrorKind::status, false, false});
  }
  // The message is not pinned for a reply that is not a valid message or has no message at all;
  // only the kind is checked.
  cases.push_back({"undecodable", Path::backend, {}, Answer::raw("\xff\xff\xff"), "", ErrorKind::decoding, false, false});
  cases.push_back({"no message", Path::backend, {}, Answer::no_message(), "", ErrorKind::decoding, false, false});
  cases.push_back({"no outcome", Path::backend, {}, Answer::reply(kelu::RefreshAuthResponse()),
                   "refresh returned an empty response", ErrorKind::decoding, false, false});
  cases.push_back({"blank token", Path::backend, {}, refreshed("  ", 60), "refresh returned an empty token",
                   ErrorKind::decoding, false, false});

  // The unreachable case rewrites `oauth_endpoint`, so each case starts from this copy. The OAuth
  // server gets 12 requests: 401, 400, the eight statuses, "unparsable" and "blank access token".
  const ClientConfig reachable = config_;
  for (Case& c : cases) {
    config_ = reachable;
    // The installation id and agent name are present to show that clearing touches only the JWT,
    // the refresh token and the expiry.
    Credentials before{.jwt = "old", .refresh_token = "rt", .jwt_expires_at = expiry_in(0), .installation_id = "i",
                       .agent_name = "bot"};
    if (c.path == Path::oauth) {
      before.oauth_client_id = "cid";
      if (c.oauth_answer.status == 0) {
        config_.oauth_endpoint = "http://127.0.0.1:1";
      } else {
        oauth_->script("/oauth/token", c.oauth_answer);
      }
    } else {
      backend_->script("RefreshAuth", std::move(*c.backend_answer));
    }
    CredentialsStore store = store_with(before);
    KeluClient client_ = client();
    auto result = ensure_session_at(config_, client_, store, kNow);
    ASSERT_FALSE(result) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(!result.error().causes().empty(), c.has_causes) << c.name << ": " << result.error().report();
    Credentials file = on_disk();
    if (c.cleared) {
      Credentials signed_out = before;
      signed_out.jwt.reset();
      signed_out.refresh_token.reset();
      signed_out.jwt_expires_at.reset();
      EXPECT_EQ(file, signed_out) << c.name;
    } else {
      EXPECT_EQ(file, before) << c.name << ": a passing failure must keep the session";
    }
    // Whatever happens, the store in memory ends equal to the file.
    EXPECT_EQ(store.credentials(), file) << c.name;
    // No failed renewal may put a token into the client.
    EXPECT_EQ(client_.jwt(), "old") << c.name;
  }
  // One request for each case but the unreachable one.
  EXPECT_EQ(oauth_->requests().size(), 12u);

  // A long error page is cut.
  oauth_->script_token(400, std::string(100000, 'x'));
  // No expiry is stored, which counts as expired, so the renewal runs and meets the 100000-byte
  // page; the message stays under 1200 bytes.
  CredentialsStore store = store_with({.jwt = "old", .refresh_token = "rt", .oauth_client_id = "cid"});
  KeluClient client_ = client();
  auto result = ensure_session_at(config_, client_, store, kNow);
  ASSERT_FALSE(result);
  EXPECT_LT(result.error().message().size(), 1200u);
}

TEST_F(SessionTest, RefreshPathNeedsBothTokenAndClientId) {
  // The OAuth refresh needs both a refresh token and a client id, and neither may be blank. The
  // token returned is the one stored, untrimmed, as " rt" shows.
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
  KeluClient c = client();
  Result<void> result;
  {
    // Within this scope, writes past 16 bytes fail, so saving the cleared credentials fails. The
    // file must then be left as it was.
    mirelon_pay_testing::ScopedFileSizeLimit full_disk(16);
    result = ensure_session_at(config_, c, store, kNow);
  }
  ASSERT_FALSE(result);
  // The write goes to a temporary file beside the credentials file. The error names it, and the
  // real file is never replaced.
  EXPECT_TRUE(result.error().message().starts_with("write " + (dir_ / ".credentials.json.").string()))
      << result.error().report();
  EXPECT_EQ(on_disk(), before);
}

// ---------------------------------------------------------------------------
// Other processes at work on the same file

TEST_F(SessionTest, ASessionStoredByAnotherProcessIsUsedAsItIs) {
  // A long-running holder of the store (an MCP server) still has the
  // expiring session in memory; another process has renewed it since.
  CredentialsStore stale = store_with({.jwt = "old", .refresh_token = "rt", .jwt_expires_at = expiry_in(10),
                                       .installation_id = "i", .oauth_client_id = "cid"});
  Credentials renewed{.jwt = "renewed", .refresh_token = "rt2", .jwt_expires_at = expiry_in(3000),
                      .installation_id = "i", .oauth_client_id = "cid"};
  store_with(renewed);

  KeluClient c = client();
  // The stale store reads the file again before renewing, finds a valid session there, and adopts
  // it, with no OAuth request.
  ASSERT_TRUE(ensure_session_at(config_, c, stale, kNow));
  EXPECT_EQ(c.jwt(), "renewed");
  EXPECT_EQ(stale.credentials(), renewed);
  EXPECT_TRUE(oauth_->requests().empty());  // the spent refresh token is not sent again

  // A sign-out elsewhere is seen too.
  store_with({.installation_id = "i"});
  // On the next check, the stale store sees the file has no JWT and reports no session instead of
  // reusing the renewed token.
  auto signed_out = ensure_session_at(config_, c, stale, kNow);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message(), kNoSession);
}

TEST_F(SessionTest, ARenewalNeverSavesAnOlderCopyOverNewerContent) {
  // This store was read before another process changed the agent name, and
  // a third writer changes the pending token while the renewal request is
  // out: both changes survive, and the store ends as the file is.
  CredentialsStore stale = store_with({.jwt = "old", .refresh_token = "rt", .jwt_expires_at = expiry_in(0),
                                       .installation_id = "i", .oauth_client_id = "cid", .agent_name = "first"});
  Credentials changed = stale.credentials();
  changed.agent_name = "second";
  store_with(changed);
  // The hook runs while the token request is out, so the third writer's change lands between the
  // renewal's read and its save.
  oauth_->on_request([&](const mirelon_pay_testing::RecordedHttpRequest&) {
    Credentials during = changed;
    during.pending_auth_token = "pending";
    write_outside_lock(during);
  });
  oauth_->script_token(200, R"({"access_token":"new","refresh_token":"rt2","expires_in":600})");

  KeluClient c = client();
  ASSERT_TRUE(ensure_session_at(config_, c, stale, kNow));
  // The result merges the file's newer agent name and pending token with the renewal's new tokens
  // and expiry.
  Credentials expected{.jwt = "new", .refresh_token = "rt2", .jwt_expires_at = expiry_in(600),
                       .installation_id = "i", .pending_auth_token = "pending", .oauth_client_id = "cid",
                       .agent_name = "second"};
  EXPECT_EQ(on_disk(), expected);
  EXPECT_EQ(stale.credentials(), expected);
  EXPECT_EQ(c.jwt(), "new");
}

TEST_F(SessionTest, ARefusalLeavesASessionStoredMeanwhile) {
  // While the refused request was out, a new sign-in was stored: the
  // refusal concerns the old session only.
  CredentialsStore store = store_with({.jwt = "old", .refresh_token = "rt", .jwt_expires_at = expiry_in(0),
                                       .installation_id = "i", .oauth_client_id = "cid"});
  Credentials signed_in{.jwt = "fresh", .refresh_token = "rt-fresh", .jwt_expires_at = expiry_in(3600),
                        .installation_id = "i", .oauth_client_id = "cid2"};
  // The new sign-in is written while the refused request is out. The refusal must leave it in
  // place rather than clear it.
  oauth_->on_request([&](const mirelon_pay_testing::RecordedHttpRequest&) { write_outside_lock(signed_in); });
  oauth_->script_token(400, R"({"error":"invalid_grant"})");

  KeluClient c = client();
  auto result = ensure_session_at(config_, c, store, kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::refused);
  EXPECT_EQ(on_disk(), signed_in);
  EXPECT_EQ(store.credentials(), signed_in);
}

TEST_F(SessionTest, ConcurrentRenewalsInSeveralProcessesSpendTheRefreshTokenOnce) {
  // Processes that all find the same expiring session renew it against a
  // token endpoint that rotates refresh tokens. The first renews; the others
  // wait for it and take its session. Had two sent the refresh token, the
  // later one would be refused and sign everybody out.
  constexpr int kProcesses = 3;
  // The server accepts only "rt-0" at first and then rotates it. A second grant with "rt-0" would
  // be refused.
  oauth_->issue_refresh_token("rt-0");
  oauth_->set_refresh_delay(std::chrono::milliseconds(300));  // the requests would overlap
  // An expiry of "1" is long past, so every helper tries to renew.
  store_with({.jwt = "old", .refresh_token = "rt-0", .jwt_expires_at = "1", .installation_id = "i",
              .oauth_client_id = "cid"});

  std::vector<HelperRun> runs;
  // All helpers are started before any is awaited, so they run at the same time.
  for (int i = 0; i < kProcesses; ++i) runs.push_back(start_renewal_helper());
  std::vector<std::string> outputs;
  // Each `finish` blocks until its helper exits. By then its output is complete, printing the
  // client's JWT and then what its store holds.
  for (HelperRun& run : runs) outputs.push_back(run.finish());
  const std::string file = read_text(dir_ / "credentials.json");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_EQ(runs[i].status, 0) << outputs[i];
    // Each process ends with the renewed session, in its client and in its
    // store, which holds exactly what the file holds.
    EXPECT_EQ(outputs[i], "access-token-1\n" + file);
  }
  // Exactly one grant reached the server; the other helpers took the renewed session from the
  // file.
  EXPECT_EQ(oauth_->refresh_grants(), 1);
  Credentials stored = on_disk();
  EXPECT_EQ(stored.jwt, "access-token-1");
  EXPECT_EQ(stored.refresh_token, "refresh-token-1");
}

}  // namespace
}  // namespace mirelon_pay::session
