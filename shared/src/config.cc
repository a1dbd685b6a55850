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
// A scheme is echoed in its error; one this long is not worth showing whole.
constexpr std::size_t kMaxSchemeShown = 32;

// The scheme as written before "://"; absent when the text has none.
std::optional<std::string_view> written_scheme(std::string_view url) {
  std::size_t separator = url.find("://");
  if (separator == std::string_view::npos || !text::is_url_scheme(url.substr(0, separator))) return std::nullopt;
  return url.substr(0, separator);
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
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  std::string url(trimmed);
  if (auto scheme = endpoint_scheme(name, url); !scheme) return std::unexpected(std::move(scheme.error()));
  // The rest of the program compares the scheme in lower case.
  std::size_t separator = url.find("://");
  std::transform(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator), url.begin(), text::ascii_lower);
  return url;
}

struct LoadedUrl {
  std::string url;
  std::string source;  // named by errors about the URL
};

// The URL for `variable`, else the built-in `fallback`, which passes the
// same scheme check under the name of its build option.
Result<LoadedUrl> load_url(std::string_view variable, std::string_view fallback_option, std::string fallback) {
  auto url = read_env_url(variable);
  if (!url) return std::unexpected(std::move(url.error()));
  if (*url) return LoadedUrl{std::move(**url), std::string(variable)};
  std::string option = fmt::format("{} (built in)", fallback_option);
  if (auto scheme = endpoint_scheme(option, fallback); !scheme) return std::unexpected(std::move(scheme.error()));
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
