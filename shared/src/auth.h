#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/src/error.h"

namespace mirelon_pay_shared::auth {

/// The persisted session record of `~/.mirelon-pay/credentials.json`. Values
/// are kept exactly as stored; blank tests trim only for the test.
struct Credentials {
  std::optional<std::string> jwt;
  std::optional<std::string> refresh_token;
  std::optional<std::string> created_at;
  std::optional<std::string> jwt_expires_at;
  std::optional<std::string> installation_id;
  std::optional<std::string> pending_auth_token;
  std::optional<std::string> oauth_client_id;
  std::optional<std::string> agent_name;

  bool operator==(const Credentials&) const = default;
};

/// Reads the file's text into a record: an object (any member order, unknown
/// keys skipped, duplicate keys and non-string values rejected) or an array
/// of five to eight values in field order.
Result<Credentials> parse_credentials(std::string_view json_text);

/// The file's written form: two-space indented JSON, the first five members
/// always (null when absent), the last three only when present, no final
/// line feed.
std::string serialize_credentials(const Credentials& credentials);

/// Parses a stored expiry: optional sign and decimal digits after trimming,
/// within the signed 64-bit range; anything else is absent.
std::optional<std::int64_t> parse_expiry(std::string_view text);

/// Whole seconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t unix_timestamp_seconds();

/// A credentials file is a few hundred bytes; a larger one is refused
/// rather than read whole.
inline constexpr std::size_t kMaxCredentialsBytes = std::size_t{1} << 20;

/// How long taking the credentials lock waits for another holder. A holder
/// keeps it for one renewal at most, and a token request ends within 60 s.
inline constexpr std::chrono::milliseconds kCredentialsLockWait{90'000};

/// An exclusive hold of the credentials lock (`flock` on the lock file
/// beside the credentials file), released when the object goes away or the
/// process ends. Move-only.
class CredentialsLock {
 public:
  CredentialsLock(CredentialsLock&& other) noexcept;
  CredentialsLock& operator=(CredentialsLock&& other) noexcept;
  CredentialsLock(const CredentialsLock&) = delete;
  CredentialsLock& operator=(const CredentialsLock&) = delete;
  ~CredentialsLock();

 private:
  friend class CredentialsStore;
  CredentialsLock(int fd, std::filesystem::path credentials_path)
      : fd_(fd), credentials_path_(std::move(credentials_path)) {}
  int fd_ = -1;
  std::filesystem::path credentials_path_;
};

/// The credentials file and its record. Only `load_or_default`, `reload`,
/// `lock` and `save` touch the disk; every other operation works on the
/// record in memory.
///
/// Several processes (command runs, MCP servers) share the file. Every save
/// goes through the credentials lock, and a read needs none: the file is
/// only ever replaced whole, by a rename. A change that depends on what the
/// file holds now (a session renewal) takes the lock, reloads, changes the
/// record and saves under the same lock.
class CredentialsStore {
 public:
  CredentialsStore(std::filesystem::path path, Credentials credentials)
      : path_(std::move(path)), credentials_(std::move(credentials)) {}

  /// Opens `<home>/.mirelon-pay/credentials.json`, creating it with a fresh
  /// installation id when it does not exist.
  static Result<CredentialsStore> load_or_default();

  /// Opens the store at `path` (the seam used by `load_or_default`).
  static Result<CredentialsStore> load_or_default_at(std::filesystem::path path);

  /// Reads the file again and replaces the record in memory with it. Fails
  /// with "read {path}" (also for a missing file, or one that is not a
  /// regular file or is larger than 1 MiB) or "parse credentials json"; the
  /// record in memory is then left as it was.
  Result<void> reload();

  /// Takes the credentials lock: `<stem>.lock` beside the file (created mode
  /// 0600, links not followed, the folder created first), waiting up to
  /// `wait` while another process or another store holds it. Fails with
  /// "create credentials folder" or "lock {lock path}". Holding it, use
  /// `save(lock)`: `save()` would wait for the lock held here.
  Result<CredentialsLock> lock(std::chrono::milliseconds wait = kCredentialsLockWait) const;

  /// Writes the whole record atomically under the credentials lock: a
  /// temporary file of its own in the same folder (`.<name>.<random>.tmp`,
  /// created exclusively, mode 0600 before a byte is written), synced and
  /// renamed over the target. A failed save leaves the previous file intact
  /// and removes its temporary file; temporary files that a killed save left
  /// behind are removed by a later save once they are ten minutes old.
  Result<void> save() const;
  /// The same, for a caller that already holds `lock` on this file.
  Result<void> save(const CredentialsLock& lock) const;

  const std::filesystem::path& path() const { return path_; }
  const Credentials& credentials() const { return credentials_; }
  Credentials& credentials() { return credentials_; }

  bool has_jwt() const;
  std::optional<std::int64_t> jwt_expires_at() const;

  /// Stores the session; `jwt_expires_at` becomes now + max(expires_in, 0).
  void set_session(std::string jwt, std::optional<std::string> refresh_token,
                   std::int64_t expires_in);
  /// The same, at a given clock reading (for tests).
  void set_session_at(std::string jwt, std::optional<std::string> refresh_token,
                      std::int64_t expires_in, std::uint64_t now_seconds);
  void clear_session();

  std::optional<std::string> agent_name() const;
  void set_agent_name(std::optional<std::string> name);

  std::optional<std::string> oauth_client_id() const;
  void set_oauth_client_id(std::string client_id);

  std::optional<std::string> pending_auth_token() const;
  void set_pending_auth_token(std::string token);
  void clear_pending_auth_token();

 private:
  std::filesystem::path path_;
  Credentials credentials_;
};

}  // namespace mirelon_pay_shared::auth
