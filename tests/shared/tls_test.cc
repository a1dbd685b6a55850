// TLS settings in a temporary home folder.
#include "shared/src/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shared/src/client.h"
#include "testing/test_certificate.h"

namespace mirelon_pay_shared::tls {
namespace {

namespace fs = std::filesystem;

// A self-signed EC certificate and its key, as PEM.
ClientIdentity make_identity() {
  // Each call makes a new certificate, so two calls give different keys, which the mismatched-key
  // case needs.
  auto identity = mirelon_pay_testing::self_signed_identity("client");
  return {std::move(identity.cert_chain_pem), std::move(identity.private_key_pem)};
}

class TlsTest : public ::testing::Test {
 protected:
  // Each test gets its own HOME under the temp folder. It is named after the process id and the
  // test, so runs do not share files. The .mirelon-pay folder is created so write can put files in
  // it.
  void SetUp() override {
    // Records the earlier HOME, or that there was none, so TearDown can restore exactly that
    // state.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    home_ = fs::temp_directory_path() / ("mirelon-tls-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / ".mirelon-pay");
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // Unsets HOME when none existed before, rather than leaving the temporary one or setting it to
    // an empty string.
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    else unsetenv("HOME");
    fs::remove_all(home_);
  }
  void write(const std::string& name, const std::string& content) {
    // Opens in binary mode so the content is stored byte for byte.
    std::ofstream(home_ / ".mirelon-pay" / name, std::ios::binary) << content;
  }
  fs::path path(const std::string& name) const { return home_ / ".mirelon-pay" / name; }

  fs::path home_;
  std::optional<std::string> old_home_;
};

// With neither file present there is no identity, but the config still carries the server name.
TEST_F(TlsTest, IdentityOnlyWhenBothFilesExist) {
  auto none = client_tls_config("grpc.example.com");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->server_name, "grpc.example.com");
  EXPECT_FALSE(none->identity);

  write("client.pem", "cert");
  // A certificate alone is not enough; the key file must exist too.
  EXPECT_FALSE(client_tls_config("h")->identity);

  write("client.key", "key");
  auto both = client_tls_config("h");
  ASSERT_TRUE(both);
  ASSERT_TRUE(both->identity);
  // Read as is; the contents are checked later.
  EXPECT_EQ(both->identity->cert_chain_pem, "cert");
  EXPECT_EQ(both->identity->private_key_pem, "key");
}

TEST_F(TlsTest, UnreadableCertificateIsAReadingError) {
  // A directory in place of the certificate makes reading it fail. The key is a normal file, so
  // the error must name the certificate path and carry one cause.
  fs::create_directory(path("client.pem"));
  write("client.key", "key");
  auto result = client_tls_config("h");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "reading " + path("client.pem").string());
  EXPECT_EQ(result.error().causes().size(), 1u);
}

TEST_F(TlsTest, ChecksIdentityAndServerName) {
  ClientIdentity good = make_identity();
  ClientIdentity other = make_identity();
  struct Case {
    std::string name;
    TlsConfig config;
    bool ok;
  };
  // Bare IPv4 and IPv6 addresses pass as server names; a bracket, user info or an empty name fail.
  // An identity must be PEM and its key must belong to its certificate.
  const std::vector<Case> cases = {
      {"dns name", {"grpc.example.com", std::nullopt}, true},
      {"ipv4", {"10.0.0.1", std::nullopt}, true},
      {"ipv6", {"::1", std::nullopt}, true},
      {"bracket", {"[", std::nullopt}, false},
      {"user info", {"user@host", std::nullopt}, false},
      {"empty", {"", std::nullopt}, false},
      {"matching identity", {"h", good}, true},
      {"not PEM", {"h", ClientIdentity{"cert", "key"}}, false},
      {"key of another certificate", {"h", ClientIdentity{good.cert_chain_pem, other.private_key_pem}}, false},
      {"certificate where the key should be", {"h", ClientIdentity{good.cert_chain_pem, good.cert_chain_pem}}, false},
  };
  for (const auto& c : cases) {
    auto result = check_tls_config(c.config);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().message(), "failed to configure TLS") << c.name;
      EXPECT_EQ(result.error().causes().size(), 1u) << c.name;
    }
  }
}

TEST_F(TlsTest, ConnectReportsIdentityProblems) {
  // Both failures come from the identity files in HOME, so neither endpoint has to answer.
  config::ClientConfig config{"https://127.0.0.1:1", "https://auth.invalid"};
  write("client.pem", "not a certificate");
  write("client.key", "not a key");
  auto bad_pem = client::KeluClient::connect(config);
  ASSERT_FALSE(bad_pem);
  EXPECT_EQ(bad_pem.error().message(), "failed to configure TLS");

  // Replacing the file with a directory turns the contents error into a reading error.
  fs::remove(path("client.pem"));
  fs::create_directory(path("client.pem"));
  auto unreadable = client::KeluClient::connect(config);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "reading " + path("client.pem").string());
}

TEST(TrustRoots, ReadsTheSystemStore) {
  auto roots = system_trust_roots();
  ASSERT_TRUE(roots) << roots.error().report();
  // The roots are PEM text, so at least one certificate header must be present.
  EXPECT_NE(roots->find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace mirelon_pay_shared::tls
