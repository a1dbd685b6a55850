#pragma once

// Certificates made on the spot, for tests that serve or present TLS.

#include <string>
#include <string_view>
#include <vector>

namespace mirelon_pay_testing {

/// A certificate chain and its private key, PEM.
struct TlsIdentity {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

/// A self-signed certificate for `common_name` with a new P-256 key, valid
/// for an hour, naming each of `ip_addresses` ("::1", "127.0.0.1") as a
/// subject alternative name. It is its own trust anchor.
TlsIdentity self_signed_identity(std::string_view common_name, const std::vector<std::string>& ip_addresses = {});

}  // namespace mirelon_pay_testing
