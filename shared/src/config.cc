#include "shared/src/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "shared/src/text.h"

namespace mirelon_pay_shared::config {
namespace {

constexpr std::string_view kSchemeAdvice = "use https:// (TLS) or http:// (a local backend without TLS)";
constexpr std::string_view kEndpointAdvice =
    "write https://host[:port] (TLS) or http://host[:port] (a local backend without TLS)";
// A scheme is echoed in its error; one this long is not worth showing whole.
constexpr std::size_t kMaxSchemeShown = 32;

// The scheme as written before "://"; absent when the text has none.
std::optional<std::string_view> written_scheme(std::string_view url) {
  std::size_t separator = url.find("://");
  if (separator == std::string_view::npos || !text::is_url_scheme(url.substr(0, separator))) return std::nullopt;
  return url.substr(0, separator);
}

// The authority of a URL that has a scheme: what follows "://" up to the
// path, query or fragment. An "@" after it belongs to the path.
std::string_view authority_of(std::string_view url, std::size_t separator) {
  std::string_view rest = url.substr(separator + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The value of `name` as a base URL, absent when it selects the default.
// The value is refused, never replaced by the default, when it is not UTF-8:
// the default may be another backend than the one the user meant.
Result<std::optional<std::string>> read_env_url(std::string_view name) {
  auto value = env_var(std::string(name).c_str());
  if (!value) return std::nullopt;
  if (!text::is_valid_utf8(*value)) {
    return fail(fmt::format("{}: the value is not valid UTF-8; set it to an https:// or http:// URL", name));
  }
  std::string_view trimmed = text::trim(*value);
  // The slashes of "https://" are not trailing ones: "https://" alone lacks
  // its host, not its scheme.
  std::size_t separator = trimmed.find("://");
  std::size_t kept = separator == std::string_view::npos ? 0 : separator + 3;
  while (trimmed.size() > kept && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  std::string url(trimmed);
  if (auto address = parse_endpoint(name, url); !address) return std::unexpected(std::move(address.error()));
  // The rest of the program compares the scheme in lower case.
  std::transform(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator), url.begin(), text::ascii_lower);
  return url;
}

struct LoadedUrl {
  std::string url;
  std::string source;  // named by errors about the URL
};

// The URL for `variable`, else the built-in `fallback`, which passes the
// same checks under the name of its build option.
Result<LoadedUrl> load_url(std::string_view variable, std::string_view fallback_option, std::string fallback) {
  auto url = read_env_url(variable);
  if (!url) return std::unexpected(std::move(url.error()));
  if (*url) return LoadedUrl{std::move(**url), std::string(variable)};
  std::string option = fmt::format("{} (built in)", fallback_option);
  if (auto address = parse_endpoint(option, fallback); !address) return std::unexpected(std::move(address.error()));
  return LoadedUrl{std::move(fallback), std::move(option)};
}

}  // namespace

Result<Scheme> endpoint_scheme(std::string_view source, std::string_view url) {
  auto scheme = written_scheme(url);
  if (!scheme) return fail(fmt::format("{}: missing scheme; {}", source, kSchemeAdvice));
  if (text::equals_ascii_ignoring_case(*scheme, "https")) return Scheme::https;
  if (text::equals_ascii_ignoring_case(*scheme, "http")) return Scheme::http;
  return fail(fmt::format("{}: unsupported scheme '{}'; {}", source, text::cut_bytes(*scheme, kMaxSchemeShown),
                          kSchemeAdvice));
}

Result<EndpointAddress> parse_endpoint(std::string_view source, std::string_view url) {
  auto scheme = endpoint_scheme(source, url);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  auto invalid = [&](std::string reason) { return fail(fmt::format("{}: invalid endpoint url", source), reason); };
  std::string_view authority = authority_of(url, url.find("://"));
  // Refused, not dropped: the password would be echoed by every error
  // about the URL, and standard error is kept in MCP clients' logs.
  if (authority.find('@') != std::string_view::npos) {
    return fail(fmt::format("{}: user info (name:password@) is not supported in the endpoint URL", source));
  }
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return invalid("a blank, control or non-ASCII character in the URL");
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("an unclosed '[' around the host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("text after the bracketed host that is not a port");
      port = after.substr(1);
    }
    if (host == "[]") host = {};
  } else {
    if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.find_first_of(":[]") != std::string_view::npos) {
      return invalid("an IPv6 address must be written in brackets, as in http://[::1]:8080");
    }
  }
  if (host.empty()) return fail(fmt::format("{}: missing host; {}", source, kEndpointAdvice));
  if (port.empty()) port = *scheme == Scheme::https ? "443" : "80";
  unsigned number = 0;
  bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    for (char c : port) number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || number < 1 || number > 65535) return invalid("the port is not a number from 1 to 65535");
  return EndpointAddress{.scheme = *scheme, .host = std::string(host), .port = std::string(port)};
}

std::string EndpointAddress::server_name() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string shown_url(std::string_view url) {
  std::string without_user;
  if (std::size_t separator = url.find("://"); separator != std::string_view::npos) {
    std::string_view authority = authority_of(url, separator);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::size_t start = separator + 3;
      without_user = std::string(url.substr(0, start)).append(url.substr(start + at + 1));
      url = without_user;
    }
  }
  return text::escape_controls(text::cut_bytes(url, kMaxUrlShown));
}

std::string default_endpoint() { return MIRELON_PAY_DEFAULT_ENDPOINT; }
std::string default_oauth_endpoint() { return MIRELON_PAY_DEFAULT_OAUTH_ENDPOINT; }
std::string kelu_name() { return MIRELON_PAY_KELU_NAME; }
std::string kelu_ispb() { return MIRELON_PAY_KELU_ISPB; }

Result<ClientConfig> ClientConfig::load() {
  auto endpoint = load_url(kEndpointVariable, "MIRELON_PAY_DEFAULT_ENDPOINT", default_endpoint());
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto oauth = load_url(kOauthEndpointVariable, "MIRELON_PAY_DEFAULT_OAUTH_ENDPOINT", default_oauth_endpoint());
  if (!oauth) return std::unexpected(std::move(oauth.error()));
  return ClientConfig{
      .endpoint = std::move(endpoint->url),
      .oauth_endpoint = std::move(oauth->url),
      .endpoint_source = std::move(endpoint->source),
  };
}

bool ClientConfig::is_tls() const {
  auto scheme = endpoint_scheme(endpoint_source, endpoint);
  return scheme && *scheme == Scheme::https;
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_var("HOME")) return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> data_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".mirelon-pay";
}

}  // namespace mirelon_pay_shared::config
