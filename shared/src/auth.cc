#include "shared/src/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/src/config.h"
#include "shared/src/text.h"
#include "shared/src/uuid.h"

namespace mirelon_pay_shared::auth {
namespace {

using Field = std::optional<std::string> Credentials::*;

struct StoredField {
  std::string_view name;
  Field member;
};

// File order. The first five are always written; the rest only when present.
constexpr std::array<StoredField, 8> kFields{{
    {"jwt", &Credentials::jwt},
    {"refresh_token", &Credentials::refresh_token},
    {"created_at", &Credentials::created_at},
    {"jwt_expires_at", &Credentials::jwt_expires_at},
    {"installation_id", &Credentials::installation_id},
    {"pending_auth_token", &Credentials::pending_auth_token},
    {"oauth_client_id", &Credentials::oauth_client_id},
    {"agent_name", &Credentials::agent_name},
}};
constexpr std::size_t kAlwaysWritten = 5;

std::string system_message(int error_number) {
  return std::error_code(error_number, std::system_category()).message();
}

std::unexpected<Error> system_failure(std::string context, int error_number) {
  return fail(std::move(context), system_message(error_number));
}

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (value && !text::is_blank(*value)) return value;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Reading. A SAX reader rather than a DOM parse: nlohmann keeps the last of
// duplicated keys silently, and a stored session must never be ambiguous.

class CredentialsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Credentials credentials;
  std::string error;

  bool null() override { return scalar(std::nullopt, "null", true); }
  bool string(string_t& value) override { return scalar(std::move(value), "a string", true); }
  bool boolean(bool) override { return scalar(std::nullopt, "a boolean", false); }
  bool number_integer(number_integer_t) override { return scalar(std::nullopt, "a number", false); }
  bool number_unsigned(number_unsigned_t) override {
    return scalar(std::nullopt, "a number", false);
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(std::nullopt, "a number", false);
  }
  bool binary(binary_t&) override { return scalar(std::nullopt, "binary data", false); }

  bool start_object(std::size_t) override { return open(Container::object, "an object"); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Container::array, "an array"); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;  // inside a skipped unknown member
    if (!seen_keys_.insert(name).second) {
      return reject(fmt::format("duplicate key \"{}\"", name));
    }
    current_ = nullptr;
    current_name_ = name;
    for (const auto& field : kFields) {
      if (field.name == name) current_ = &field;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (auto tag_end = what.find("] "); !what.empty() && what.front() == '[' &&
                                        tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  enum class Container { none, object, array };

  bool reject(std::string message) {
    error = std::move(message);
    return false;
  }

  // The value found at the top level or as one member or element of it.
  const StoredField* target_for_value(bool& skip) {
    skip = false;
    if (top_ == Container::object) {
      if (current_ == nullptr) skip = true;  // unknown key: any value is skipped
      return current_;
    }
    if (elements_ >= kFields.size()) return nullptr;
    return &kFields[elements_];
  }

  std::string where() const {
    if (top_ == Container::object) return fmt::format("key \"{}\"", current_name_);
    return fmt::format("element {}", elements_ + 1);
  }

  bool too_many_elements() {
    return reject(fmt::format("expected {} to {} elements, found more than {}", kAlwaysWritten,
                              kFields.size(), kFields.size()));
  }

  // `accepted`: the value may fill a field (a string, or null for absent).
  bool scalar(std::optional<std::string> value, std::string_view kind, bool accepted) {
    if (depth_ == 0) {
      return reject(fmt::format("expected a JSON object or array, found {}", kind));
    }
    if (depth_ > 1) return true;
    bool skip = false;
    const StoredField* target = target_for_value(skip);
    if (!skip) {
      if (target == nullptr) return too_many_elements();
      if (!accepted) {
        return reject(
            fmt::format("invalid type for {}: expected a string or null, found {}", where(), kind));
      }
      credentials.*(target->member) = std::move(value);
    }
    ++elements_;
    return true;
  }

  bool open(Container kind, std::string_view kind_name) {
    if (depth_ == 0) {
      top_ = kind;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      bool skip = false;
      const StoredField* target = target_for_value(skip);
      if (!skip) {
        if (target == nullptr) return too_many_elements();
        return reject(fmt::format("invalid type for {}: expected a string or null, found {}",
                                  where(), kind_name));
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) ++elements_;  // a skipped nested value ended
    if (depth_ == 0 && top_ == Container::array && elements_ < kAlwaysWritten) {
      return reject(fmt::format("expected {} to {} elements, found {}", kAlwaysWritten,
                                kFields.size(), elements_));
    }
    return true;
  }

  Container top_ = Container::none;
  int depth_ = 0;
  std::size_t elements_ = 0;
  std::set<std::string> seen_keys_;
  const StoredField* current_ = nullptr;
  std::string current_name_;
};

// ---------------------------------------------------------------------------
// Writing.

void append_json_string(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;  // non-ASCII bytes pass through as UTF-8
        }
    }
  }
  out += '"';
}

// Closes the descriptor on every path out of `save`.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Creates `dir` and its missing ancestors, private to the user: the folder
// holds session tokens, so nobody else needs to list it.
Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(Error(system_message(ENOTDIR)));
  }
  if (errno != ENOENT) return std::unexpected(Error(system_message(errno)));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_private_dirs(dir.parent_path());
    if (!parent) return parent;
  }
  // Another process may create it between the stat and here; that is fine.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(Error(system_message(errno)));
  }
  return {};
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(system_message(errno)));
    }
    if (written == 0) return std::unexpected(Error("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Makes the rename itself durable. A failure here loses nothing that the
// caller could act on, so it is not reported.
void sync_directory(const std::filesystem::path& dir) {
  std::string name = dir.empty() ? std::string(".") : dir.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FileDescriptor guard(fd);
  fsync_retrying(fd);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(system_message(errno)));
  FileDescriptor guard(fd);
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(system_message(errno)));
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (!text::is_valid_utf8(content)) {
    return std::unexpected(Error("stream did not contain valid UTF-8"));
  }
  return content;
}

}  // namespace

Result<Credentials> parse_credentials(std::string_view json_text) {
  CredentialsReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json_text.begin(), json_text.end(), &reader);
  } catch (const std::exception& ex) {
    return std::unexpected(Error(ex.what()));
  }
  if (!ok) {
    return std::unexpected(Error(reader.error.empty() ? "invalid credentials json" : reader.error));
  }
  return std::move(reader.credentials);
}

std::string serialize_credentials(const Credentials& credentials) {
  std::string out = "{";
  bool first = true;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const auto& value = credentials.*(kFields[i].member);
    if (i >= kAlwaysWritten && !value) continue;
    out += first ? "\n  " : ",\n  ";
    first = false;
    append_json_string(out, kFields[i].name);
    out += ": ";
    if (value) {
      append_json_string(out, *value);
    } else {
      out += "null";
    }
  }
  out += "\n}";
  return out;
}

std::optional<std::int64_t> parse_expiry(std::string_view input) {
  std::string_view digits = text::trim(input);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Accumulate the magnitude unsigned so that INT64_MIN stays representable.
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(0 - magnitude);  // two's complement wrap
}

std::uint64_t unix_timestamp_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<CredentialsStore> CredentialsStore::load_or_default() {
  auto home = config::home_dir();
  if (!home) return fail("cannot resolve home directory");
  return load_or_default_at(*home / ".mirelon-pay" / "credentials.json");
}

Result<CredentialsStore> CredentialsStore::load_or_default_at(std::filesystem::path path) {
  // Only a file that is really not there may be replaced by a fresh one; any
  // other metadata failure (a denied folder, a file where a folder should be)
  // must not cost the user an existing session.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    int error_number = errno;
    if (error_number != ENOENT) {
      return system_failure(fmt::format("read {}", path.string()), error_number);
    }
    Credentials fresh;
    fresh.installation_id = new_uuid_v7();
    CredentialsStore store(std::move(path), std::move(fresh));
    if (auto saved = store.save(); !saved) return std::unexpected(std::move(saved.error()));
    return store;
  }

  auto content = read_file(path);
  if (!content) {
    return std::unexpected(
        std::move(content.error()).context(fmt::format("read {}", path.string())));
  }
  auto credentials = parse_credentials(*content);
  if (!credentials) {
    return std::unexpected(std::move(credentials.error()).context("parse credentials json"));
  }

  CredentialsStore store(std::move(path), std::move(*credentials));
  // A present but blank id is kept: it was written by someone on purpose, and
  // the id must never change once stored.
  if (!store.credentials_.installation_id) {
    store.credentials_.installation_id = new_uuid_v7();
    if (auto saved = store.save(); !saved) return std::unexpected(std::move(saved.error()));
  }
  return store;
}

Result<void> CredentialsStore::save() const {
  const std::filesystem::path parent = path_.parent_path();
  if (auto created = create_private_dirs(parent); !created) {
    return std::unexpected(std::move(created.error()).context("create credentials folder"));
  }

  // A value that is not UTF-8 would make the file unreadable on the next run.
  for (const auto& field : kFields) {
    const auto& value = credentials_.*(field.member);
    if (value && !text::is_valid_utf8(*value)) {
      return fail("serialize credentials", fmt::format("{} is not valid UTF-8", field.name));
    }
  }
  const std::string buffer = serialize_credentials(credentials_);

  std::filesystem::path temp_path = path_;
  temp_path.replace_extension("tmp");
  const std::string temp_display = temp_path.string();

  // Start from a fresh file: whatever is left at the temporary name (a link
  // planted there, a hard link to another file, a FIFO) is removed rather
  // than written through. A directory there cannot be removed and fails the
  // exclusive create below.
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    int error_number = errno;
    return system_failure(fmt::format("create {}", temp_display), error_number);
  }
  int fd = ::open(temp_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int error_number = errno;
    return system_failure(fmt::format("create {}", temp_display), error_number);
  }
  FileDescriptor file(fd);
  // The creation mode passes through the umask; set it outright before any
  // secret is written.
  if (::fchmod(fd, 0600) != 0) {
    int error_number = errno;
    return system_failure(fmt::format("create {}", temp_display), error_number);
  }

  if (auto written = write_all(fd, buffer); !written) {
    return std::unexpected(
        std::move(written.error()).context(fmt::format("write {}", temp_display)));
  }
  if (fsync_retrying(fd) != 0) {
    int error_number = errno;
    return system_failure("sync credentials temp file", error_number);
  }

  if (::rename(temp_path.c_str(), path_.c_str()) != 0) {
    int error_number = errno;
    return system_failure(
        fmt::format("rename credentials temp file {} to {}", temp_display, path_.string()),
        error_number);
  }
  sync_directory(parent);
  if (::chmod(path_.c_str(), 0600) != 0) return std::unexpected(Error(system_message(errno)));
  return {};
}

bool CredentialsStore::has_jwt() const { return non_blank(credentials_.jwt).has_value(); }

std::optional<std::int64_t> CredentialsStore::jwt_expires_at() const {
  if (!credentials_.jwt_expires_at) return std::nullopt;
  return parse_expiry(*credentials_.jwt_expires_at);
}

void CredentialsStore::set_session(std::string jwt, std::optional<std::string> refresh_token,
                                   std::int64_t expires_in) {
  set_session_at(std::move(jwt), std::move(refresh_token), expires_in, unix_timestamp_seconds());
}

void CredentialsStore::set_session_at(std::string jwt, std::optional<std::string> refresh_token,
                                      std::int64_t expires_in, std::uint64_t now_seconds) {
  credentials_.jwt = std::move(jwt);
  credentials_.refresh_token = non_blank(refresh_token);
  // Unsigned addition wraps where signed would be undefined; the cast back
  // yields the two's complement result.
  std::uint64_t sum =
      now_seconds + static_cast<std::uint64_t>(std::max<std::int64_t>(expires_in, 0));
  credentials_.jwt_expires_at = fmt::format("{}", static_cast<std::int64_t>(sum));
}

void CredentialsStore::clear_session() {
  credentials_.jwt.reset();
  credentials_.refresh_token.reset();
  credentials_.jwt_expires_at.reset();
}

std::optional<std::string> CredentialsStore::agent_name() const {
  return non_blank(credentials_.agent_name);
}

void CredentialsStore::set_agent_name(std::optional<std::string> name) {
  credentials_.agent_name = non_blank(name);
}

std::optional<std::string> CredentialsStore::oauth_client_id() const {
  return non_blank(credentials_.oauth_client_id);
}

void CredentialsStore::set_oauth_client_id(std::string client_id) {
  credentials_.oauth_client_id = non_blank(client_id);
}

std::optional<std::string> CredentialsStore::pending_auth_token() const {
  return non_blank(credentials_.pending_auth_token);
}

void CredentialsStore::set_pending_auth_token(std::string token) {
  credentials_.pending_auth_token = std::move(token);
}

void CredentialsStore::clear_pending_auth_token() { credentials_.pending_auth_token.reset(); }

}  // namespace mirelon_pay_shared::auth
