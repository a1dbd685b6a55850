#include "shared/src/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "shared/src/text.h"

namespace mirelon_pay_shared::config {
namespace {

std::optional<std::string> read_env_url(const char* name) {
  auto value = env_var(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  std::string_view trimmed = text::trim(*value);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  std::string url(trimmed);
  // A scheme is case-insensitive: "HTTPS://" asks for TLS as "https://"
  // does, and the rest of the program compares it in lower case.
  if (std::size_t separator = url.find("://");
      separator != std::string::npos && text::is_url_scheme(std::string_view(url).substr(0, separator))) {
    std::transform(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator), url.begin(), text::ascii_lower);
  }
  return url;
}

}  // namespace

std::string default_endpoint() { return MIRELON_PAY_DEFAULT_ENDPOINT; }
std::string default_oauth_endpoint() { return MIRELON_PAY_DEFAULT_OAUTH_ENDPOINT; }
std::string kelu_name() { return MIRELON_PAY_KELU_NAME; }
std::string kelu_ispb() { return MIRELON_PAY_KELU_ISPB; }

ClientConfig ClientConfig::load() {
  return ClientConfig{
      .endpoint = read_env_url("MIRELON_PAY_ENDPOINT").value_or(default_endpoint()),
      .oauth_endpoint = read_env_url("MIRELON_PAY_OAUTH_ENDPOINT").value_or(default_oauth_endpoint()),
  };
}

bool ClientConfig::is_tls() const { return endpoint.starts_with("https://"); }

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
