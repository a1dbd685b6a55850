#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/src/error.h"

namespace mirelon_pay_shared::config {

inline constexpr std::string_view kEndpointVariable = "MIRELON_PAY_ENDPOINT";
inline constexpr std::string_view kOauthEndpointVariable = "MIRELON_PAY_OAUTH_ENDPOINT";

/// The two ways to reach a service: TLS, or in the clear (a local backend).
enum class Scheme { http, https };

/// The scheme of `url`: "https" or "http" in any letter case, followed by
/// "://". Any other scheme, or none, is refused before anything is sent, with
/// an error that names `source` (the variable the URL came from) and says
/// what to write instead.
Result<Scheme> endpoint_scheme(std::string_view source, std::string_view url);

/// What a connection needs of an endpoint URL.
struct EndpointAddress {
  Scheme scheme = Scheme::https;
  /// The host as written; an IPv6 address in its brackets.
  std::string host;
  /// The port as written, else the scheme's own (443 or 80).
  std::string port;

  /// The name the server's TLS certificate must hold: the host, an IPv6
  /// address without its brackets.
  std::string server_name() const;
};

/// The one rule for both endpoint URLs: the scheme (`endpoint_scheme`),
/// then an authority with a host and an optional port of 1 to 65535, an
/// IPv6 address in brackets, no user info ("name:password@" before the
/// host, which is refused rather than dropped: it would otherwise be shown
/// in errors), and no blank, control or non-ASCII byte anywhere. A path is
/// accepted. Errors name `source` and never quote the URL.
Result<EndpointAddress> parse_endpoint(std::string_view source, std::string_view url);

/// How errors show a URL, or a host taken from one: without user info,
/// control characters escaped, cut to `kMaxUrlShown` bytes with "…".
inline constexpr std::size_t kMaxUrlShown = 100;
std::string shown_url(std::string_view url);

/// Where the two remote services are. Both fields are non-empty, never end
/// in "/" and begin with "https://" or "http://" (`load` refuses anything
/// else).
struct ClientConfig {
  /// Base URL of the gRPC backend: scheme, host, optional port.
  std::string endpoint;
  /// Base URL of the OAuth and HTTP API; users append paths starting "/".
  std::string oauth_endpoint;
  /// Where `endpoint` came from, named by the errors about it: the
  /// variable, or the build option of the built-in default.
  std::string endpoint_source = std::string(kEndpointVariable);

  /// Reads MIRELON_PAY_ENDPOINT and MIRELON_PAY_OAUTH_ENDPOINT, trimmed of
  /// blanks and trailing slashes, the scheme in lower case; an unset,
  /// empty, blank or slash-only value selects the built-in default. A value
  /// that is not valid UTF-8, or that `parse_endpoint` refuses (a scheme
  /// other than http or https, no host, user info, a bad port...), is
  /// refused with an error naming its variable: the session must never go
  /// to a backend the user did not choose, nor in the clear unasked.
  static Result<ClientConfig> load();

  /// True when the scheme of `endpoint` is https, in any letter case.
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
