#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

/// The credentials file and its record. Only `load_or_default` and `save`
/// touch the disk; every other operation works on the record in memory.
class CredentialsStore {
 public:
  CredentialsStore(std::filesystem::path path, Credentials credentials)
      : path_(std::move(path)), credentials_(std::move(credentials)) {}

  /// Opens `<home>/.mirelon-pay/credentials.json`, creating it with a fresh
  /// installation id when it does not exist.
  static Result<CredentialsStore> load_or_default();

  /// Opens the store at `path` (the seam used by `load_or_default`).
  static Result<CredentialsStore> load_or_default_at(std::filesystem::path path);

  /// Writes the whole record atomically: a private temporary file, synced,
  /// renamed over the target, mode 0600. A failed save leaves the previous
  /// file intact.
  Result<void> save() const;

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
