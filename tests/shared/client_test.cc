// KeluClient against the in-process test backend: what goes over the wire,
// how answers map to records, the text of every failure, and how a stalled
// or cancelled call ends.
#include "shared/src/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "kelu.pb.h"
#include "shared/src/tls.h"
#include "testing/test_backend.h"
#include "testing/test_certificate.h"
#include "tests/backend_fixture.h"
#include "tests/scoped_env.h"

namespace mirelon_pay_shared::client {
namespace {

using mirelon_pay_testing::Answer;
using mirelon_pay_testing::ScopedEnv;
using mirelon_pay_testing::TestBackend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr int kUnauthenticated = 16;
constexpr int kUnavailable = 14;

constexpr const char* kUuidV7 = "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

config::ClientConfig config_for(std::string endpoint) { return {std::move(endpoint), "http://127.0.0.1:1"}; }

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    silence_library_logs();  // a failed TLS handshake would log on stderr
    auto started = TestBackend::start();
    ASSERT_TRUE(started) << started.error().message();
    backend = std::move(*started);
    auto connected = KeluClient::connect(config_for(backend->endpoint()));
    ASSERT_TRUE(connected) << connected.error().report();
    client.emplace(std::move(*connected));
  }

  // The last request of `rpc`, decoded as `Request`.
  template <class Request>
  Request last_request(std::string_view rpc) {
    auto requests = backend->requests(rpc);
    Request request;
    EXPECT_FALSE(requests.empty());
    if (!requests.empty()) {
      EXPECT_TRUE(request.ParseFromString(requests.back().body));
    }
    return request;
  }

  ScopedEnv version_{"MIRELON_PAY_CLI_VERSION", nullptr};
  std::unique_ptr<TestBackend> backend;
  std::optional<KeluClient> client;
};

// --- metadata -----------------------------------------------------------------

TEST_F(ClientTest, MetadataEntriesInOrderWithExactValues) {
  client->set_jwt("jwt-token");
  client->set_client_mode(ClientMode::mcp);
  client->set_agent_name("Claude Desktop/1.0 (beta)");
  auto entries = client->request_metadata();
  ASSERT_EQ(entries.size(), 7u);
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.key);
  EXPECT_THAT(keys, ElementsAre("auth-user", "user-agent", "x-mobile-platform", "x-mobile-version", "x-client-mode",
                                "x-agent-name", "x-client-request-id"));
  EXPECT_EQ(entries[0].value, "jwt-token");
  EXPECT_EQ(entries[1].value, "MirelonPay/mcp/0.1.0/ClaudeDesktop1.0beta");
  EXPECT_EQ(entries[2].value, "cli");
  EXPECT_EQ(entries[3].value, "0.1.0/1");
  EXPECT_EQ(entries[4].value, "mcp");
  EXPECT_EQ(entries[5].value, "ClaudeDesktop1.0beta");
  EXPECT_THAT(entries[6].value, MatchesRegex(kUuidV7));
}

TEST_F(ClientTest, MetadataArrivesAtTheBackend) {
  client->set_jwt("jwt-token");
  client->set_agent_name("agent_1");
  backend->script("Balances", Answer::reply(kelu::BalancesResponse()));
  ASSERT_TRUE(client->balances());
  auto request = backend->requests("Balances").at(0);
  EXPECT_EQ(request.header("auth-user"), "jwt-token");
  // gRPC appends its own version after the program's user agent.
  EXPECT_THAT(request.header("user-agent").value_or(""), StartsWith("MirelonPay/cli/0.1.0/agent_1 grpc-c++/"));
  EXPECT_EQ(request.header("x-mobile-platform"), "cli");
  EXPECT_EQ(request.header("x-mobile-version"), "0.1.0/1");
  EXPECT_EQ(request.header("x-client-mode"), "cli");
  EXPECT_EQ(request.header("x-agent-name"), "agent_1");
  EXPECT_THAT(request.header("x-client-request-id").value_or(""), MatchesRegex(kUuidV7));
}

TEST_F(ClientTest, AuthUserOnlyForASendableNonBlankJwt) {
  struct Case {
    std::optional<std::string> jwt;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {" padded ", " padded "},
      {"ends-with-newline\n", std::nullopt},  // gRPC would abort on it
      {"caf\xC3\xA9", std::nullopt},           // non-ASCII
      {"del\x7F", std::nullopt},
  };
  for (const auto& c : cases) {
    client->set_jwt(c.jwt);
    backend->script("Balances", Answer::reply(kelu::BalancesResponse()));
    ASSERT_TRUE(client->balances()) << c.jwt.value_or("<none>");
    EXPECT_EQ(backend->requests("Balances").back().header("auth-user"), c.sent) << c.jwt.value_or("<none>");
  }
}

// The backend takes a token only by answering a call made with it: neither
// its refusal nor a failure on the way proves anything, and another token
// starts unproven.
TEST_F(ClientTest, ATokenIsAcceptedOnceTheBackendAnswersACallWithIt) {
  client->set_jwt("made.up.token");
  EXPECT_FALSE(client->token_accepted());
  backend->script("Balances", Answer::error(kUnauthenticated, "invalid token"));
  backend->script("Balances", Answer::error(kUnavailable, "try later"));
  EXPECT_FALSE(client->balances());
  EXPECT_FALSE(client->balances());
  EXPECT_FALSE(client->token_accepted());

  client->set_jwt("real.jwt.token");
  backend->script("Balances", Answer::raw("\xff"));  // answered, if unreadable
  EXPECT_FALSE(client->balances());
  EXPECT_TRUE(client->token_accepted());
  backend->script("Balances", Answer::error(kUnauthenticated, "expired"));
  EXPECT_FALSE(client->balances());
  EXPECT_TRUE(client->token_accepted());  // taken once: a later refusal is the token's expiry
  client->set_jwt("real.jwt.token");
  EXPECT_TRUE(client->token_accepted());
  client->set_jwt("other.jwt.token");
  EXPECT_FALSE(client->token_accepted());
}

TEST_F(ClientTest, AgentNameIsNormalisedOrCleared) {
  struct Case {
    std::string input;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"Claude Desktop/1.0 (beta)", "ClaudeDesktop1.0beta"},
      {"agent-1.2_x", "agent-1.2_x"},
      {"\xC3\xA7\xC3\xA3o", "o"},
      {"\xC3\xA7\xC3\xA3", ""},  // non-blank, nothing allowed: present and empty
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    client->set_agent_name("previous");
    client->set_agent_name(c.input);
    EXPECT_EQ(client->agent_name(), c.stored) << c.input;
  }
}

TEST_F(ClientTest, EmptyAgentNameStillSentWithTrailingSlashInUserAgent) {
  client->set_agent_name("\xC3\xA7");
  auto entries = client->request_metadata();
  EXPECT_EQ(entries[0], (MetadataEntry{"user-agent", "MirelonPay/cli/0.1.0/"}));
  EXPECT_EQ(entries[4], (MetadataEntry{"x-agent-name", ""}));
}

TEST_F(ClientTest, VersionComesFromTheEnvironment) {
  {
    ScopedEnv version("MIRELON_PAY_CLI_VERSION", "");
    auto entries = client->request_metadata();
    EXPECT_EQ(entries[0].value, "MirelonPay/cli/0.1.0");
    EXPECT_EQ(entries[2], (MetadataEntry{"x-mobile-version", "0.1.0/1"}));
  }
  {
    ScopedEnv version("MIRELON_PAY_CLI_VERSION", "2.0.1");
    auto entries = client->request_metadata();
    EXPECT_EQ(entries[0].value, "MirelonPay/cli/2.0.1");
    EXPECT_EQ(entries[2], (MetadataEntry{"x-mobile-version", "2.0.1/1"}));
  }
  {
    ScopedEnv version("MIRELON_PAY_CLI_VERSION", "1.2\n");
    std::vector<std::string> keys;
    for (const auto& entry : client->request_metadata()) keys.push_back(entry.key);
    EXPECT_THAT(keys, ElementsAre("x-mobile-platform", "x-client-mode", "x-client-request-id"));
  }
}

TEST_F(ClientTest, RequestIdsAreFreshAndIncreasing) {
  auto first = client->request_metadata().back().value;
  auto second = client->request_metadata().back().value;
  EXPECT_LT(first, second);
}

TEST_F(ClientTest, DeviceIdKeptUntrimmedOrCleared) {
  client->set_device_id(" dev-1 ");
  EXPECT_EQ(client->device_id(), " dev-1 ");
  client->set_device_id("  ");
  EXPECT_EQ(client->device_id(), std::nullopt);
}

// --- request messages -------------------------------------------------------------

TEST_F(ClientTest, AttemptAuthSendsIdentifierDeviceInfoAndDeviceId) {
  kelu::AttemptAuthResponse success;
  success.mutable_success()->set_auth_token("pending");
  backend->script("AttemptAuth", Answer::reply(success));
  backend->script("AttemptAuth", Answer::reply(success));

  client->set_device_id("install-1");
  auto by_email = client->attempt_auth_email("a@b.c");
  ASSERT_TRUE(by_email) << by_email.error().message();
  EXPECT_EQ(by_email->auth_token, "pending");
  EXPECT_EQ(by_email->seconds_to_allow_resend, 0);
  auto email_request = last_request<kelu::AttemptAuthRequest>("AttemptAuth");
  EXPECT_EQ(email_request.email(), "a@b.c");
  EXPECT_EQ(email_request.device_info().manufacturer(), "mirelon-pay-cli");
  EXPECT_EQ(email_request.device_info().model(), KeluClient::attempt_device_model());
  EXPECT_EQ(email_request.device_id(), "install-1");

  client->set_device_id("");
  ASSERT_TRUE(client->attempt_auth_phone("+5511"));
  auto phone_request = last_request<kelu::AttemptAuthRequest>("AttemptAuth");
  EXPECT_EQ(phone_request.identifier_case(), kelu::AttemptAuthRequest::kPhone);
  EXPECT_FALSE(phone_request.has_device_id());
  EXPECT_FALSE(phone_request.has_double_pair());
}

TEST_F(ClientTest, ListCompactTransactionsCapsTheLimitAt50) {
  struct Case {
    std::uint32_t limit;
    std::uint32_t offset;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {20, 0, std::string("\x08\x14", 2)},
      {100, 3, std::string("\x08\x32\x10\x03", 4)},
      {50, 0, std::string("\x08\x32", 2)},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    backend->script("ListCompactTransactions", Answer::reply(kelu::CompactTransactions()));
    ASSERT_TRUE(client->list_compact_transactions(c.limit, c.offset));
    EXPECT_EQ(backend->requests("ListCompactTransactions").back().body, c.wire) << c.limit;
  }
}

TEST_F(ClientTest, NegativeOutflowAmountIsRefusedBeforeSending) {
  auto result = client->request_stark_pix_outflow(7, -1, "note");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "amount_cents must be non-negative");
  EXPECT_TRUE(backend->requests().empty());
}

TEST_F(ClientTest, OutflowRequestFields) {
  kelu::RequestStarkPixOutflowResponse started;
  started.set_started(5);
  for (int i = 0; i < 3; ++i) backend->script("RequestStarkPixOutflow", Answer::reply(started));

  ASSERT_TRUE(client->request_stark_pix_outflow(-3, 0, ""));
  auto zero = last_request<kelu::RequestStarkPixOutflowRequest>("RequestStarkPixOutflow");
  EXPECT_EQ(zero.stark_pix_key_consultation_id(), -3);
  EXPECT_EQ(zero.outflow_amount_case(), kelu::RequestStarkPixOutflowRequest::kAmountCents);  // 0 still sent
  EXPECT_FALSE(zero.has_note());
  EXPECT_TRUE(zero.flag());
  EXPECT_FALSE(zero.has_extra());
  EXPECT_THAT(zero.idempotency_key(), MatchesRegex(kUuidV7));

  ASSERT_TRUE(client->request_stark_pix_outflow(1, 250, "rent", " key-1 "));
  auto keyed = last_request<kelu::RequestStarkPixOutflowRequest>("RequestStarkPixOutflow");
  EXPECT_EQ(keyed.idempotency_key(), " key-1 ");
  EXPECT_EQ(keyed.note(), "rent");
  EXPECT_EQ(keyed.amount_cents(), 250);

  ASSERT_TRUE(client->request_stark_pix_outflow(1, 250, "", "  "));
  EXPECT_THAT(last_request<kelu::RequestStarkPixOutflowRequest>("RequestStarkPixOutflow").idempotency_key(),
              MatchesRegex(kUuidV7));
}

TEST_F(ClientTest, ConsultSendsTheKeyWithAFreshRequestId) {
  kelu::ConsultStarkPixKeyResponse found;
  found.mutable_found()->set_stark_pix_key_consultation_id(9);
  found.mutable_found()->set_bank_name("");
  backend->script("ConsultStarkPixKey", Answer::reply(found));
  auto result = client->consult_stark_pix_key(" key ");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ConsultOutcome::found);
  EXPECT_EQ(result->found.stark_pix_key_consultation_id, 9);
  EXPECT_EQ(result->found.bank_name, "");  // present and empty
  EXPECT_EQ(result->found.name, std::nullopt);
  auto request = last_request<kelu::ConsultStarkPixKeyRequest>("ConsultStarkPixKey");
  EXPECT_EQ(request.key(), " key ");
  EXPECT_THAT(request.request_id(), MatchesRegex(kUuidV7));
  EXPECT_NE(request.request_id(), backend->requests().back().header("x-client-request-id"));
}

// --- answers to records ------------------------------------------------------------

TEST_F(ClientTest, AttemptAuthRefusals) {
  kelu::AttemptAuthResponse backoff;
  backoff.mutable_backoff();
  backend->script("AttemptAuth", Answer::reply(backoff));
  backend->script("AttemptAuth", Answer::raw(""));
  EXPECT_EQ(client->attempt_auth_email("a").error().message(), "attempt auth returned a backoff response");
  EXPECT_EQ(client->attempt_auth_email("a").error().message(), "attempt auth returned an empty response");
}

TEST_F(ClientTest, ValidateAuthOutcomes) {
  using R = kelu::ValidateAuthResponse;
  struct Case {
    std::function<void(R&)> fill;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](R& r) { r.mutable_invalid_pin(); }, "invalid pin"},
      {[](R& r) { r.mutable_deactivated_by_commercial_disagreement(); },
       "account deactivated by commercial disagreement"},
      {[](R& r) { r.mutable_deactivated(); }, "account deactivated"},
      {[](R& r) { r.mutable_face_challenge(); }, "face challenge required"},
      {[](R& r) { r.mutable_attempts_exhausted(); }, "authentication attempts exhausted"},
      {[](R&) {}, "validate auth returned an empty response"},
  };
  for (const auto& c : cases) {
    R response;
    c.fill(response);
    backend->script("ValidateAuth", Answer::reply(response));
    auto result = client->validate_auth("123456", "pending");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  R valid;
  valid.mutable_valid()->set_token("jwt");
  valid.mutable_valid()->set_refresh_in(4294967295u);
  backend->script("ValidateAuth", Answer::reply(valid));
  auto result = client->validate_auth("", "pending");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->token, "jwt");
  EXPECT_EQ(result->refresh_in, 4294967295u);
  // An empty PIN leaves field 2 out.
  EXPECT_EQ(backend->requests("ValidateAuth").back().body, std::string("\x1a\x07pending", 9));
}

TEST_F(ClientTest, KeySlotsAndLimitsKeepPresence) {
  kelu::ListStarkPixKeysResponse keys;
  keys.mutable_evp()->set_value("evp-1");
  keys.mutable_cpf();  // present without a state
  keys.mutable_email()->mutable_claimed()->set_value("a@b.c");
  keys.mutable_phone()->mutable_owned()->set_value("+55");
  backend->script("ListStarkPixKeys", Answer::reply(keys));
  auto listed = client->list_stark_pix_keys();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->evp, "evp-1");
  ASSERT_TRUE(listed->cpf);
  EXPECT_EQ(listed->cpf->kind, KeyKind::none);
  EXPECT_EQ(listed->email->kind, KeyKind::claimed);
  EXPECT_EQ(listed->email->value, "a@b.c");
  EXPECT_EQ(listed->phone->kind, KeyKind::owned);
  EXPECT_FALSE(listed->cnpj);

  kelu::GetPixLimitsResponse limits;
  limits.set_daily_limit_available_in_up_to_hours(0);
  limits.set_max_available_in_up_to_hours(4294967295u);
  limits.set_nightly_limit_cents(-5);
  backend->script("GetPixLimits", Answer::reply(limits));
  auto got = client->get_pix_limits();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->daily_limit_available_in_up_to_hours, 0u);
  EXPECT_EQ(got->nightly_limit_available_in_up_to_hours, std::nullopt);
  EXPECT_EQ(got->max_available_in_up_to_hours, 4294967295u);
  EXPECT_EQ(got->nightly_limit_cents, -5);
}

TEST_F(ClientTest, TransactionDetailKeepsOptionalTextsAndAmounts) {
  kelu::DetailedTransaction detail;
  detail.set_id("tx-1");
  detail.set_warning("");
  detail.mutable_credit()->set_amount_text("-1500");
  backend->script("GetDetailedTransaction", Answer::reply(detail));
  auto got = client->get_detailed_transaction("tx-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->warning, "");
  EXPECT_EQ(got->message, std::nullopt);
  ASSERT_TRUE(got->credit);
  EXPECT_EQ(got->credit->kind, Amount::Kind::amount_text);
  EXPECT_EQ(got->credit->text, "-1500");
  EXPECT_FALSE(got->debit);
  EXPECT_EQ(last_request<kelu::GetDetailedTransactionRequest>("GetDetailedTransaction").transaction_id(), "tx-1");
}

TEST_F(ClientTest, RegisterStatusMergesRepeatedSurveys) {
  kelu::GetRegisterStatusResponse first;
  first.mutable_survey()->add_options()->set_title("A");
  first.mutable_survey()->add_options()->set_title("B");
  kelu::GetRegisterStatusResponse second;
  second.mutable_survey()->add_options()->set_title("C");
  backend->script("GetRegisterStatus", Answer::raw(first.SerializeAsString() + second.SerializeAsString()));
  auto status = client->get_register_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->step, RegisterStep::survey);
  EXPECT_THAT(status->survey_options, ElementsAre("A", "B", "C"));
  EXPECT_EQ(backend->requests("GetRegisterStatus").back().body, std::string("\x08\x01", 2));
}

// --- failures ------------------------------------------------------------------------

TEST_F(ClientTest, FailedStatusBecomesTheErrorText) {
  backend->script("Balances",
                  Answer::error(kUnauthenticated, "token \"expired\"", std::string("\x01\x02", 2)).with_trailer("x-why", "old"));
  auto result = client->balances();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              StartsWith(R"(status: Unauthenticated, message: "token \"expired\"", details: [1, 2], metadata: MetadataMap { headers: {)"));
  EXPECT_THAT(result.error().message(), HasSubstr(R"("x-why": "old")"));
  EXPECT_TRUE(result.error().causes().empty());
}

TEST_F(ClientTest, BrokenAnswersFailWithInternal) {
  struct Case {
    std::string rpc;
    Answer answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Balances", Answer::no_message(), "Missing response message."},
      {"RefreshAuth", Answer::raw(std::string("\x10\x01", 2)),
       "failed to decode Protobuf message: RefreshAuthResponse.outcome: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"Balances", Answer::raw("\xff\xff"), "failed to decode Protobuf message: invalid varint"},
      {"LoadUserCli", Answer::raw(std::string("\x3a\x03\x12\x01\xff", 5)),
       "failed to decode Protobuf message: StarkPixKey.key: LoadUserCliResponse.stark_pix_keys: invalid string "
       "value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    backend->script(c.rpc, c.answer);
    auto result = c.rpc == "Balances"      ? client->balances().error()
                  : c.rpc == "RefreshAuth" ? client->refresh_auth().error()
                                           : client->load_user_cli().error();
    EXPECT_THAT(result.message(), StartsWith("status: Internal, message: \"" + c.message + "\", details: []"))
        << c.message;
  }
}

TEST_F(ClientTest, MessageFollowedByErrorTrailersIsTheError) {
  kelu::BalancesResponse balances;
  balances.set_cents(5);
  auto answer = Answer::reply(balances);
  answer.code = kUnauthenticated;
  answer.message = "late";
  backend->script("Balances", answer);
  EXPECT_THAT(client->balances().error().message(), StartsWith(R"(status: Unauthenticated, message: "late")"));
}

TEST_F(ClientTest, OversizedAnswerIsOutOfRange) {
  backend->script("Balances", Answer::raw(std::string(4 * 1024 * 1024 + 1, '\0')));
  EXPECT_THAT(client->balances().error().message(),
              StartsWith("status: OutOfRange, message: \"Error, decoded message length too large: found 4194305 "
                         "bytes, the limit is: 4194304 bytes\""));
}

TEST_F(ClientTest, EmptyAnswerIsAllDefaults) {
  backend->script("Balances", Answer::raw(""));
  backend->script("Logout", Answer::raw(std::string("\x08\x01", 2)));  // unknown to LogoutResponse
  auto balances = client->balances();
  ASSERT_TRUE(balances);
  EXPECT_EQ(balances->cents, 0);
  EXPECT_TRUE(client->logout());
}

TEST(ClientConnect, RefusedPortFailsFast) {
  std::string endpoint = "http://127.0.0.1:" + std::to_string(unused_port());
  auto start = std::chrono::steady_clock::now();
  auto result = KeluClient::connect(config_for(endpoint));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "transport error while connecting to " + endpoint);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ClientTest, TlsAgainstAPlaintextServerIsATransportError) {
  std::string endpoint = "https://127.0.0.1:" + std::to_string(backend->port());
  auto result = KeluClient::connect(config_for(endpoint));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "transport error while connecting to " + endpoint);
}

TEST_F(ClientTest, DelayedAnswerStillArrives) {
  backend->script("Balances", Answer::reply(kelu::BalancesResponse()).after(std::chrono::milliseconds(150)));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->balances());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(ClientConnect, LazyChannelFailsOnTheFirstCall) {
  std::string endpoint = "http://127.0.0.1:" + std::to_string(unused_port());
  auto channel = KeluClient::lazy_channel(config_for(endpoint));
  ASSERT_TRUE(channel);
  auto client = KeluClient::from_channel(endpoint, *channel);
  EXPECT_EQ(client.client_mode(), ClientMode::cli);
  EXPECT_EQ(client.jwt(), std::nullopt);
  EXPECT_THAT(client.balances().error().message(), StartsWith("status: Unavailable"));
  static_cast<void>(kUnavailable);
}

TEST(ClientConnect, InvalidEndpointUrls) {
  for (std::string url : {"http://host:99999", "http://host:12x", "http://host:0", "https://host/ /", "http://[::1",
                          "HTTP://[::1]x", "http://::1:80"}) {
    auto channel = KeluClient::lazy_channel(config_for(url));
    ASSERT_FALSE(channel) << url;
    EXPECT_EQ(channel.error().message(), "MIRELON_PAY_ENDPOINT: invalid endpoint url") << url;
    EXPECT_EQ(channel.error().causes().size(), 1u) << url;
  }
  for (std::string url : {"http://", "https://:443", "https://[]"}) {
    auto channel = KeluClient::lazy_channel(config_for(url));
    ASSERT_FALSE(channel) << url;
    EXPECT_THAT(channel.error().message(), StartsWith("MIRELON_PAY_ENDPOINT: missing host; ")) << url;
  }
  // User info is refused rather than dropped, also in a configuration that
  // was not loaded from the variables.
  for (std::string url : {"http://user:s3cr3t@127.0.0.1:1", "https://name:s3cr3t@[::1]:8443"}) {
    auto channel = KeluClient::lazy_channel(config_for(url));
    ASSERT_FALSE(channel) << url;
    EXPECT_EQ(channel.error().report(),
              "Error: MIRELON_PAY_ENDPOINT: user info (name:password@) is not supported in the endpoint URL\n")
        << url;
  }
  // The error names where the endpoint came from.
  config::ClientConfig built_in = config_for("https://host:99999");
  built_in.endpoint_source = "MIRELON_PAY_DEFAULT_ENDPOINT (built in)";
  EXPECT_EQ(KeluClient::lazy_channel(built_in).error().message(),
            "MIRELON_PAY_DEFAULT_ENDPOINT (built in): invalid endpoint url");
}

// A failed connection names the endpoint cut to a bounded length, in the
// message and in its cause.
TEST(ClientConnect, ALongEndpointIsShownCut) {
  const std::string port = std::to_string(unused_port());
  const std::string endpoint = "http://127.0.0.1:" + port + "/" + std::string(100 * 1024, 'a');
  auto result = KeluClient::connect(config_for(endpoint));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "transport error while connecting to " + endpoint.substr(0, config::kMaxUrlShown) + "\u2026");
  EXPECT_LT(result.error().report().size(), 1000u);
}

// The client applies the scheme rule itself, to any configuration it is
// given: nothing but https and http, no URL without a scheme.
TEST(ClientConnect, RefusesOtherSchemes) {
  const std::string advice = "; use https:// (TLS) or http:// (a local backend without TLS)";
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases{
      {"grpcs://127.0.0.1:1", "MIRELON_PAY_ENDPOINT: unsupported scheme 'grpcs'" + advice},
      {"TLS://127.0.0.1:1", "MIRELON_PAY_ENDPOINT: unsupported scheme 'TLS'" + advice},
      {"not a url", "MIRELON_PAY_ENDPOINT: missing scheme" + advice},
      {"localhost:50051", "MIRELON_PAY_ENDPOINT: missing scheme" + advice},
  };
  for (const auto& c : cases) {
    auto channel = KeluClient::lazy_channel(config_for(c.url));
    ASSERT_FALSE(channel) << c.url;
    EXPECT_EQ(channel.error().message(), c.error) << c.url;
  }
}

TEST(ClientConnect, TlsServerNameMustBeUsable) {
  // Neither a DNS name nor an IP address; the name is shown cut.
  const std::string long_label(300, 'a');
  struct Case {
    std::string url;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"https://[zz::1]", "invalid server name \"zz::1\": not a DNS name or an IP address"},
      {"https://-kelu.example", "invalid server name \"-kelu.example\": not a DNS name or an IP address"},
      {"https://" + long_label, "invalid server name \"" + long_label.substr(0, config::kMaxUrlShown) +
                                    "\u2026\": not a DNS name or an IP address"},
  };
  for (const Case& c : cases) {
    auto channel = KeluClient::lazy_channel(config_for(c.url));
    ASSERT_FALSE(channel) << c.url;
    EXPECT_EQ(channel.error().message(), "failed to configure TLS") << c.url;
    EXPECT_EQ(channel.error().causes(), std::vector<std::string>{c.cause}) << c.url;
  }
  for (std::string url : {"https://[::1]:443", "HTTPS://[2001:db8::1]", "https://127.0.0.1"}) {
    EXPECT_TRUE(KeluClient::lazy_channel(config_for(url))) << url;
  }
}

bool has_ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

// Trusts `pem` instead of the system store while it lives.
class TrustedRoots {
 public:
  explicit TrustedRoots(std::string pem) { tls::replace_trust_roots_for_testing(std::move(pem)); }
  ~TrustedRoots() { tls::replace_trust_roots_for_testing(std::nullopt); }
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;
};

// "https://[::1]:P": the gRPC target is the bracketed address and the TLS
// server name the address itself, which the backend's certificate must name.
TEST(ClientConnect, TlsToABracketedIpv6Endpoint) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  silence_library_logs();  // the refused handshakes would log on stderr
  const auto identity = mirelon_pay_testing::self_signed_identity("kelu test backend", {"::1"});
  auto backend = TestBackend::start({.host = "[::1]", .tls = identity});
  ASSERT_TRUE(backend) << backend.error().report();
  const std::string endpoint = (*backend)->endpoint();
  ASSERT_THAT(endpoint, StartsWith("https://[::1]:"));
  {
    TrustedRoots trusted(identity.cert_chain_pem);
    auto client = KeluClient::connect(config_for(endpoint));
    ASSERT_TRUE(client) << client.error().report();
    (*backend)->script("Balances", Answer::reply(kelu::BalancesResponse()));
    EXPECT_TRUE(client->balances());
    EXPECT_EQ((*backend)->requests("Balances").size(), 1u);
  }
  // Not trusted, or trusted but for another address: no connection.
  const auto other_address = mirelon_pay_testing::self_signed_identity("kelu test backend", {"127.0.0.1"});
  for (const std::string& roots : {std::string(), other_address.cert_chain_pem}) {
    std::optional<TrustedRoots> trusted;
    if (!roots.empty()) trusted.emplace(roots);
    auto refused = KeluClient::connect(config_for(endpoint));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "transport error while connecting to " + endpoint);
  }
  EXPECT_EQ((*backend)->requests().size(), 1u);
}

TEST(ClientConnect, SharedLazyChannelServesSeveralClients) {
  auto backend = TestBackend::start();
  ASSERT_TRUE(backend);
  auto channel = KeluClient::lazy_channel(config_for((*backend)->endpoint()), {ClientMode::mcp_remote, {}});
  ASSERT_TRUE(channel);
  for (const char* token : {"first", "second"}) {
    auto client = KeluClient::from_channel((*backend)->endpoint(), *channel);
    client.set_client_mode(ClientMode::mcp_remote);
    client.set_jwt(token);
    (*backend)->script("Balances", Answer::reply(kelu::BalancesResponse()));
    ASSERT_TRUE(client.balances());
    auto request = (*backend)->requests().back();
    EXPECT_EQ(request.header("auth-user"), token);
    EXPECT_EQ(request.header("x-client-mode"), "mcp-remote");
    EXPECT_THAT(request.header("user-agent").value_or(""), StartsWith("MirelonPay/mcp-remote/0.1.0 "));
  }
}

// --- payments ------------------------------------------------------------------------------

TEST(OutflowPollId, EveryOutcome) {
  using O = OutflowOutcome;
  struct Case {
    OutflowResponse response;
    std::optional<std::int32_t> id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{O::started, 0, 0}, 0, ""},
      {{O::started, -3, 0}, -3, ""},
      {{O::waiting_approval, 12, 0}, 12, ""},
      {{O::immediate_scheduled, 44, 0}, 44, ""},
      {{O::scheduled, 0, 0}, std::nullopt, ""},
      {{O::amount_exceeds_max_limit, 0, 4294967295u}, std::nullopt,
       "amount exceeds max limit (max: 4294967295 cents)"},
      {{O::no_limit_available, 0, 0}, std::nullopt, "no limit available (limit: 0 cents)"},
      {{O::cannot_send_to_yourself, 0, 0}, std::nullopt, "cannot send pix to yourself"},
      {{O::insufficient_funds, 0, 0}, std::nullopt, "insufficient funds"},
      {{O::in_flight_outflow_exists, 0, 0}, std::nullopt, "there is already an in-flight outflow"},
      {{O::dynamic_brcode_cannot_be_scheduled, 0, 0}, std::nullopt, "dynamic brcode cannot be scheduled"},
      {{O::scheduled_date_too_far, 0, 0}, std::nullopt, "scheduled date is too far in the future"},
      {{O::none, 0, 0}, std::nullopt, "empty response from pix outflow request"},
  };
  for (const auto& c : cases) {
    auto result = outflow_poll_id(c.response);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.id);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST_F(ClientTest, OutflowAnswerMapsToPollId) {
  kelu::RequestStarkPixOutflowResponse later_wins;
  later_wins.mutable_scheduled();
  kelu::RequestStarkPixOutflowResponse started;
  started.set_started(8);
  backend->script("RequestStarkPixOutflow", Answer::raw(later_wins.SerializeAsString() + started.SerializeAsString()));
  auto response = client->request_stark_pix_outflow(1, 100, "");
  ASSERT_TRUE(response);
  EXPECT_EQ(outflow_poll_id(*response).value(), 8);
}

// --- time-outs and cancellation ------------------------------------------------------------

// The error of a call that should have failed.
template <class T>
Error error_of(const Result<T>& result) {
  EXPECT_FALSE(result);
  return result ? Error("the call succeeded") : result.error();
}

TEST_F(ClientTest, StalledCallsEndWithDeadlineExceeded) {
  client->set_call_timeout(std::chrono::milliseconds(200));
  struct Case {
    std::string rpc;
    std::function<Error()> call;
  };
  const std::vector<Case> cases = {
      {"Balances", [&] { return error_of(client->balances()); }},
      {"ConsultStarkPixKey", [&] { return error_of(client->consult_stark_pix_key("k")); }},
      {"RequestStarkPixOutflow", [&] { return error_of(client->request_stark_pix_outflow(1, 100, "")); }},
      {"GetStarkPixOutflowRequestStatus", [&] { return error_of(client->get_stark_pix_outflow_request_status(1)); }},
  };
  for (const auto& c : cases) {
    backend->script(c.rpc, Answer::stall());
    Error error = c.call();
    EXPECT_TRUE(error.has_status(status_code::kDeadlineExceeded)) << c.rpc << ": " << error.message();
    EXPECT_THAT(error.message(), StartsWith("status: DeadlineExceeded, message: ")) << c.rpc;
    EXPECT_EQ(backend->requests(c.rpc).size(), 1u) << c.rpc;  // sent once, not retried
  }
  // The client is good for the next call.
  backend->script("Balances", Answer::reply(kelu::BalancesResponse()));
  EXPECT_TRUE(client->balances());
}

TEST(ClientTimeout, CanOnlyBeShortened) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* variable;  // MIRELON_PAY_TEST_CALL_TIMEOUT_SECONDS; nullptr: unset
    milliseconds timeout;
  };
  const std::vector<Case> cases = {
      {nullptr, seconds(30)}, {"1", seconds(1)},   {"5", seconds(5)},   {"30", seconds(30)}, {"31", seconds(30)},
      {"0", seconds(30)},     {"-3", seconds(30)}, {"2s", seconds(30)}, {" 5", seconds(30)}, {"", seconds(30)},
  };
  auto channel = KeluClient::lazy_channel(config_for("http://127.0.0.1:1"));
  ASSERT_TRUE(channel);
  for (const auto& c : cases) {
    ScopedEnv variable("MIRELON_PAY_TEST_CALL_TIMEOUT_SECONDS", c.variable);
    auto client = KeluClient::from_channel("http://127.0.0.1:1", *channel);
    EXPECT_EQ(client.call_timeout(), c.timeout) << (c.variable ? c.variable : "<unset>");
  }
  auto client = KeluClient::from_channel("http://127.0.0.1:1", *channel);
  client.set_call_timeout(std::chrono::hours(1));
  EXPECT_EQ(client.call_timeout(), seconds(30));
  client.set_call_timeout(milliseconds(0));
  EXPECT_EQ(client.call_timeout(), milliseconds(1));
  client.set_call_timeout(milliseconds(250));
  EXPECT_EQ(client.call_timeout(), milliseconds(250));
}

TEST_F(ClientTest, CancelFromAnotherThreadEndsAStalledCall) {
  auto cancellation = std::make_shared<Cancellation>();
  client->set_cancellation(cancellation);
  backend->script("Balances", Answer::stall());
  // Runs on a server thread once the call has arrived.
  backend->on_request([&](const mirelon_pay_testing::RecordedRequest&) { cancellation->cancel(); });
  Error error = error_of(client->balances());
  // Cancelled, not the 30-second time-out.
  EXPECT_TRUE(error.has_status(status_code::kCancelled)) << error.message();
  EXPECT_THAT(error.message(), StartsWith("status: Cancelled, message: "));
  EXPECT_EQ(backend->requests().size(), 1u);
}

TEST_F(ClientTest, CancelledClientSendsNothingUntilUntied) {
  auto cancellation = std::make_shared<Cancellation>();
  client->set_cancellation(cancellation);
  backend->script("Balances", Answer::reply(kelu::BalancesResponse()));
  ASSERT_TRUE(client->balances());  // tied but not cancelled: calls go out as usual

  cancellation->cancel();
  Error error = error_of(client->balances());
  EXPECT_TRUE(error.has_status(status_code::kCancelled));
  EXPECT_EQ(error.message(), R"(status: Cancelled, message: "the call was cancelled before it was sent", details: [], )"
                             R"(metadata: MetadataMap { headers: {} })");
  EXPECT_EQ(backend->requests().size(), 1u);

  client->set_cancellation(nullptr);
  backend->script("Balances", Answer::reply(kelu::BalancesResponse()));
  EXPECT_TRUE(client->balances());
}

// --- pure helpers ------------------------------------------------------------------------------

TEST(ClientNames, ModesAndDevice) {
  EXPECT_EQ(client_mode_name(ClientMode::cli), "cli");
  EXPECT_EQ(client_mode_name(ClientMode::mcp), "mcp");
  EXPECT_EQ(client_mode_name(ClientMode::mcp_remote), "mcp-remote");
  EXPECT_EQ(KeluClient::attempt_device_manufacturer(), "mirelon-pay-cli");
  EXPECT_THAT(request_idempotency_key(), MatchesRegex(kUuidV7));
}

}  // namespace
}  // namespace mirelon_pay_shared::client
