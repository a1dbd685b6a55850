/*
 * Builds the TLS settings for the backend channel and checks them before a channel is made.
 * `client_tls_config` looks for `client.pem` and `client.key` in the data folder: if either is
 * missing it returns no client identity, and if one exists but cannot be read it returns an error.
 * `check_tls_config` then checks the server name and, when an identity is present, parses its PEM
 * text with OpenSSL to confirm that the key belongs to the first certificate. `system_trust_roots`
 * reads the trust store from OpenSSL's default file or a fixed Debian path, unless a test has set
 * replacement roots; those roots are shared across threads under a mutex.
 */
#include "shared/src/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <fmt/format.h>

#include "shared/src/config.h"
#include "shared/src/file_io.h"

namespace mirelon_pay_shared::tls {
namespace {

namespace fs = std::filesystem;

// "Exists" means its metadata can be read (links followed); an entry that
// cannot be inspected, for whatever reason, counts as missing.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // Any error from `status`, such as a permission failure on a parent folder, makes the path count
  // as missing instead of failing the caller.
  return !ec && status.type() != fs::file_type::not_found;
}

// Client identity files are a few kilobytes; anything larger is not one.
constexpr std::size_t kMaxIdentityFileBytes = 1 << 20;

// The error keeps the file reader's reason and adds "reading {path}" as context. Files over 1 MiB
// are refused by the size limit.
Result<std::string> read_file(const fs::path& path) {
  auto content = file_io::read_regular_file(path, kMaxIdentityFileBytes);
  if (!content) return std::unexpected(std::move(content.error()).context(fmt::format("reading {}", path.string())));
  return content;
}

// Checks the hostname syntax: at most 253 bytes, one trailing root dot allowed, and each label 1
// to 63 bytes long, made of letters, digits, "-" or "_", and not starting or ending with "-". For
// example, "." becomes empty after the dot is cut, and its single empty label fails.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  // The condition uses `<=` so that an empty last label is still checked. "a..", cut to "a.",
  // yields the label "" at position 2 and fails. After the real last label, `end + 1` passes the
  // size and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// `inet_pton` needs the NUL-terminated text, hence the `std::string` parameter. The 16-byte buffer
// holds either an IPv4 or an IPv6 address.
bool is_ip_address(const std::string& name) {
  std::array<unsigned char, 16> buffer{};
  return inet_pton(AF_INET, name.c_str(), buffer.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer.data()) == 1;
}

// Takes the earliest error queued on this thread and then clears the queue, so a later check
// starts clean. With an empty queue, only the fallback text is returned.
std::string openssl_reason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return fmt::format("{}: {}", fallback, text.data());
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The memory BIO reads `text` in place without copying it, so the string must outlive the BIO.
std::unique_ptr<BIO, BioFree> memory_bio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The queue is cleared before each parse so that `openssl_reason` reports the error of this step,
// not an older one. Only the first certificate in the chain is checked against the key.
Result<void> check_identity(const ClientIdentity& identity) {
  ERR_clear_error();
  auto cert_bio = memory_bio(identity.cert_chain_pem);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return fail("failed to configure TLS", openssl_reason("no certificate found in the client certificate file"));
  ERR_clear_error();
  auto key_bio = memory_bio(identity.private_key_pem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("failed to configure TLS", openssl_reason("no usable private key found in the client key file"));
  // `X509_check_private_key` returns 1 only when the key matches the certificate's public key.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return fail("failed to configure TLS", openssl_reason("the client key does not belong to the client certificate"));
  }
  ERR_clear_error();
  return {};
}

}  // namespace

Result<TlsConfig> client_tls_config(std::string_view server_name) {
  TlsConfig config{.server_name = std::string(server_name), .identity = std::nullopt};
  auto folder = config::data_dir();
  if (!folder) return config;
  fs::path cert_path = *folder / "client.pem";
  fs::path key_path = *folder / "client.key";
  // A missing file means no mutual TLS. This is not an error, and the settings are still returned
  // with the server name.
  if (!metadata_readable(cert_path) || !metadata_readable(key_path)) return config;
  auto cert = read_file(cert_path);
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = read_file(key_path);
  if (!key) return std::unexpected(std::move(key.error()));
  config.identity = ClientIdentity{std::move(*cert), std::move(*key)};
  return config;
}

Result<void> check_tls_config(const TlsConfig& config) {
  // A name is accepted when it parses as an IP address or passes the DNS syntax check. The name is
  // passed through `config::shown_url` before it goes into the message.
  if (!is_ip_address(config.server_name) && !is_dns_name(config.server_name)) {
    return fail("failed to configure TLS", fmt::format("invalid server name \"{}\": not a DNS name or an IP address",
                                                       config::shown_url(config.server_name)));
  }
  if (config.identity) return check_identity(*config.identity);
  return {};
}

namespace {

// The mutex guards `test_roots`, which `replace_trust_roots_for_testing` and `system_trust_roots`
// may use from different threads.
std::mutex test_roots_mutex;
std::optional<std::string> test_roots;

}  // namespace

void replace_trust_roots_for_testing(std::optional<std::string> pem) {
  std::lock_guard lock(test_roots_mutex);
  test_roots = std::move(pem);
}

Result<std::string> system_trust_roots() {
  {
    // The inner scope releases the lock before any file is read.
    std::lock_guard lock(test_roots_mutex);
    if (test_roots) return *test_roots;
  }
  std::vector<fs::path> candidates;
  // OpenSSL's configured default file is tried first, then the fixed Debian path. The first one
  // whose metadata can be read is used, and the loop does not move on to the next candidate if
  // reading it fails.
  if (const char* file = X509_get_default_cert_file(); file != nullptr) candidates.emplace_back(file);
  candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  for (const auto& path : candidates) {
    if (!metadata_readable(path)) continue;
    auto text = read_file(path);
    // Flattens the read error into one line: its message, then its first cause.
    if (!text) return fail("failed to configure TLS", text.error().message() + ": " + text.error().causes().front());
    return text;
  }
  return fail("failed to configure TLS", "no system trust store found (/etc/ssl/certs/ca-certificates.crt)");
}

}  // namespace mirelon_pay_shared::tls
