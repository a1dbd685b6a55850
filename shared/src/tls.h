#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/src/error.h"

namespace mirelon_pay_shared::tls {

/// The client certificate chain and private key for mutual TLS, as read
/// from `client.pem` and `client.key` (PEM text, not yet parsed).
struct ClientIdentity {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

/// TLS settings of the backend channel.
struct TlsConfig {
  /// Name sent for SNI and matched against the server certificate.
  std::string server_name;
  /// Present only when both identity files exist.
  std::optional<ClientIdentity> identity;
};

/// Builds the settings for `server_name`, reading the client identity from
/// `client.pem` and `client.key` in the data folder when both exist. A file
/// that exists but cannot be read fails with "reading {path}" over the
/// system error. The contents are not checked here (see `check_tls_config`).
Result<TlsConfig> client_tls_config(std::string_view server_name);

/// Checks what the gRPC library would otherwise reject silently, leaving a
/// channel that never connects: the server name must be a DNS name or an IP
/// address, and a client identity must hold at least one PEM certificate and
/// a private key that belongs to it. The error is "failed to configure TLS"
/// over the reason.
Result<void> check_tls_config(const TlsConfig& config);

/// The operating system's trust store as PEM text, read from the file that
/// OpenSSL is configured with (Debian: /etc/ssl/certs/ca-certificates.crt).
/// Read here rather than left to gRPC, whose default lookup honours
/// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH and could redirect trust.
Result<std::string> system_trust_roots();

/// Trust anchors (PEM) that `system_trust_roots` returns from now on in this
/// process instead of the system store; absent restores the system store.
/// Only tests call it, for a backend that serves TLS with a certificate of
/// their own: the program has no setting that adds trust.
void replace_trust_roots_for_testing(std::optional<std::string> pem);

}  // namespace mirelon_pay_shared::tls
