#include "shared/src/auth.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/src/config.h"
#include "shared/src/file_io.h"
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

using file_io::FileDescriptor;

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

Result<Credentials> read_credentials_file(const std::filesystem::path& path) {
  auto content = file_io::read_regular_file(path, kMaxCredentialsBytes);
  if (content && !text::is_valid_utf8(*content)) content = fail("stream did not contain valid UTF-8");
  if (!content) {
    return std::unexpected(std::move(content.error()).context(fmt::format("read {}", path.string())));
  }
  auto credentials = parse_credentials(*content);
  if (!credentials) {
    return std::unexpected(std::move(credentials.error()).context("parse credentials json"));
  }
  return credentials;
}

// ---------------------------------------------------------------------------
// Temporary files of saves. Each save writes a file of its own,
// `.<target name>.<32 hex digits>.tmp`, so two saves never share one and the
// dot keeps it out of plain listings.

constexpr std::size_t kTempRandomDigits = 32;
// A save takes milliseconds; a temporary file this old was left by a save
// that was killed.
constexpr std::chrono::minutes kStaleTempAge{10};

std::string temp_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".";
}

std::string new_temp_name(const std::filesystem::path& target) {
  std::string random;
  for (char c : new_uuid_v7()) {
    if (c != '-') random += c;
  }
  return temp_prefix(target) + random + ".tmp";
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != prefix.size() + kTempRandomDigits + kSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(prefix.size(), kTempRandomDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the temporary files that killed saves left in `dir`: only regular
// files of this user whose names have the exact temporary form and that are
// older than kStaleTempAge. Links are never followed (unlinkat removes a
// name, never what it points to). Best effort: a failure only leaves a file.
void remove_stale_temp_files(const std::filesystem::path& dir, const std::filesystem::path& target) {
  std::string name = dir.empty() ? std::string(".") : dir.string();
  // The folder as the saves reach it (a linked folder too); its entries are
  // never followed.
  int dir_fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  int list_fd = ::dup(dir_fd);
  FileDescriptor dir_guard(dir_fd);
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    ::close(list_fd);
    return;
  }
  const std::string prefix = temp_prefix(target);
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view entry_name = entry->d_name;
    if (!is_temp_name(entry_name, prefix)) continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec)));
    if (now - modified >= kStaleTempAge) stale.emplace_back(entry_name);
  }
  ::closedir(listing);
  for (const std::string& old : stale) ::unlinkat(dir_fd, old.c_str(), 0);
}

std::filesystem::path lock_path_for(const std::filesystem::path& target) {
  return target.parent_path() / (target.stem().string() + ".lock");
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
  if (auto trailing = text::json_nul_error(json_text)) return std::unexpected(Error(std::move(*trailing)));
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
  return text::parse_int64(text::trim(input));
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

namespace {

// True when `path` exists; a missing file is the only metadata failure that
// may be answered with a fresh file: any other (a denied folder, a file
// where a folder should be, a link loop) must not cost the user a session.
Result<bool> file_exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  int error_number = errno;
  if (error_number == ENOENT) return false;
  return system_failure(fmt::format("read {}", path.string()), error_number);
}

}  // namespace

Result<CredentialsStore> CredentialsStore::load_or_default_at(std::filesystem::path path) {
  CredentialsStore store(std::move(path), {});
  auto exists = file_exists(store.path_);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    if (auto loaded = store.reload(); !loaded) return std::unexpected(std::move(loaded.error()));
    // A present but blank id is kept: it was written by someone on purpose,
    // and the id must never change once stored. Such a file is not rewritten.
    if (store.credentials_.installation_id) return store;
  }

  // A new id is decided under the lock, so that two first runs at once end
  // up with the one id that the file keeps.
  auto held = store.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  exists = file_exists(store.path_);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    if (auto loaded = store.reload(); !loaded) return std::unexpected(std::move(loaded.error()));
  } else {
    store.credentials_ = {};
  }
  if (!store.credentials_.installation_id) {
    store.credentials_.installation_id = new_uuid_v7();
    if (auto saved = store.save(*held); !saved) return std::unexpected(std::move(saved.error()));
  }
  return store;
}

Result<void> CredentialsStore::reload() {
  auto credentials = read_credentials_file(path_);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  credentials_ = std::move(*credentials);
  return {};
}

CredentialsLock::CredentialsLock(CredentialsLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), credentials_path_(std::move(other.credentials_path_)) {}

CredentialsLock& CredentialsLock::operator=(CredentialsLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    credentials_path_ = std::move(other.credentials_path_);
  }
  return *this;
}

// Closing the descriptor releases the flock.
CredentialsLock::~CredentialsLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<CredentialsLock> CredentialsStore::lock(std::chrono::milliseconds wait) const {
  if (auto created = create_private_dirs(path_.parent_path()); !created) {
    return std::unexpected(std::move(created.error()).context("create credentials folder"));
  }
  const std::filesystem::path lock_path = lock_path_for(path_);
  const std::string context = fmt::format("lock {}", lock_path.string());
  // The file's content means nothing; only its flock does, which needs no
  // write access. Whatever else is found at its name (a link, a FIFO) is
  // refused, never used.
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    int error_number = errno;
    return system_failure(context, error_number);
  }
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error_number = errno;
    return system_failure(context, error_number);
  }
  if (!S_ISREG(info.st_mode)) return fail(context, "not a regular file");

  // Polled rather than a blocking flock, so that a holder that hangs costs
  // a bounded wait. Holders keep it for milliseconds, or for one token
  // request at most.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return CredentialsLock(file.release(), path_);
    int error_number = errno;
    if (error_number == EINTR) continue;
    if (error_number != EWOULDBLOCK) return system_failure(context, error_number);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      std::string waited = wait.count() % 1000 == 0 ? fmt::format("{} s", wait.count() / 1000)
                                                     : fmt::format("{} ms", wait.count());
      return fail(context, fmt::format("another process held it for more than {}", waited));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<void> CredentialsStore::save() const {
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  return save(*held);
}

Result<void> CredentialsStore::save(const CredentialsLock& held) const {
  const std::filesystem::path parent = path_.parent_path();
  if (held.credentials_path_ != path_) {
    return fail(fmt::format("lock {}", lock_path_for(path_).string()), "the lock held is another file's");
  }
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

  remove_stale_temp_files(parent, path_);

  // A name of its own, created exclusively: nothing planted at it (a link, a
  // FIFO, another process's file) is ever opened or removed. The names are
  // random, so a clash is retried only as a formality.
  std::filesystem::path temp_path;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    temp_path = parent / new_temp_name(path_);
    fd = ::open(temp_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  const std::string temp_display = temp_path.string();
  if (fd < 0) {
    int error_number = errno;
    return system_failure(fmt::format("create {}", temp_display), error_number);
  }
  FileDescriptor file(fd);
  // Every failure from here on removes this save's own file.
  auto abandon = [&](std::unexpected<Error> failure) {
    ::unlink(temp_path.c_str());
    return failure;
  };
  // The creation mode passes through the umask; set it outright before any
  // secret is written. The renamed file keeps it.
  if (::fchmod(fd, 0600) != 0) {
    int error_number = errno;
    return abandon(system_failure(fmt::format("create {}", temp_display), error_number));
  }
  if (auto written = file_io::write_all(fd, buffer); !written) {
    return abandon(
        std::unexpected(std::move(written.error()).context(fmt::format("write {}", temp_display))));
  }
  if (fsync_retrying(fd) != 0) {
    int error_number = errno;
    return abandon(system_failure("sync credentials temp file", error_number));
  }
  if (::rename(temp_path.c_str(), path_.c_str()) != 0) {
    int error_number = errno;
    return abandon(system_failure(
        fmt::format("rename credentials temp file {} to {}", temp_display, path_.string()), error_number));
  }
  sync_directory(parent);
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
