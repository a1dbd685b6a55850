#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mirelon_pay_shared::config {

/// Where the two remote services are. Both fields are non-empty and never
/// end in "/".
struct ClientConfig {
  /// Base URL of the gRPC backend: scheme, host, optional port.
  std::string endpoint;
  /// Base URL of the OAuth and HTTP API; users append paths starting "/".
  std::string oauth_endpoint;

  /// Reads MIRELON_PAY_ENDPOINT and MIRELON_PAY_OAUTH_ENDPOINT, trimmed of
  /// blanks and trailing slashes, the scheme in lower case; an unset,
  /// empty, blank, slash-only or non-UTF-8 value selects the built-in default.
  static ClientConfig load();

  /// True when `endpoint` starts with "https://" (`load` lowers the scheme).
  bool is_tls() const;
};

/// The built-in defaults, fixed when the program is built.
std::string default_endpoint();
std::string default_oauth_endpoint();

/// The institution that holds the account, fixed when the program is built.
std::string kelu_name();
std::string kelu_ispb();

/// An environment variable's value; an unset or empty variable is absent.
std::optional<std::string> env_var(const char* name);

/// HOME when set and not empty, else the account's home directory from the
/// user database; absent when neither gives one.
std::optional<std::filesystem::path> home_dir();

/// `home_dir()/.mirelon-pay`.
std::optional<std::filesystem::path> data_dir();

}  // namespace mirelon_pay_shared::config
