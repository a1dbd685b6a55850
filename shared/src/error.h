#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirelon_pay_shared {

/// What failed, for the decisions that must never read message text: may a
/// payment have gone out, may a failed renewal sign the user out. The kind
/// survives `context`, so a layer that adds words cannot flip a decision.
enum class ErrorKind : std::uint8_t {
  /// The program's own failure: a check, a file, a parse of local data.
  other,
  /// A backend call that ended with a gRPC status; `status_code()` holds it.
  status,
  /// No answer arrived: the connection failed or the request timed out.
  transport,
  /// An answer arrived but could not be read (undecodable, missing, too
  /// large); the request may have been carried out.
  decoding,
  /// The server's definite answer that it will not act: a denied renewal,
  /// an OAuth 400/401 answer.
  refused,
};

/// The standard gRPC status codes the program decides on.
namespace status_code {
inline constexpr int kCancelled = 1;
inline constexpr int kUnknown = 2;
inline constexpr int kInvalidArgument = 3;
inline constexpr int kDeadlineExceeded = 4;
inline constexpr int kNotFound = 5;
inline constexpr int kPermissionDenied = 7;
inline constexpr int kResourceExhausted = 8;
inline constexpr int kFailedPrecondition = 9;
inline constexpr int kOutOfRange = 11;
inline constexpr int kUnimplemented = 12;
inline constexpr int kInternal = 13;
inline constexpr int kUnavailable = 14;
inline constexpr int kUnauthenticated = 16;
}  // namespace status_code

/// An error value: a message and the chain of causes below it, outermost
/// first, and the kind of failure. Wrapping with `context` pushes the current
/// message into the chain and keeps the kind.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  /// A failed call's error: kind `status` with the gRPC code.
  static Error from_status(int code, std::string message) {
    Error error(std::move(message));
    error.kind_ = ErrorKind::status;
    error.status_code_ = code;
    return error;
  }

  /// The same error with another kind (and no status code unless given).
  [[nodiscard]] Error with_kind(ErrorKind kind, std::optional<int> code = std::nullopt) && {
    kind_ = kind;
    status_code_ = code;
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  /// The gRPC status code when the kind is `status`.
  std::optional<int> status_code() const { return status_code_; }
  /// True for a failed call whose status is `code`.
  bool has_status(int code) const { return kind_ == ErrorKind::status && status_code_ == code; }

  /// Returns a new error whose message is `message` and whose first cause is
  /// this error's message, followed by this error's own causes.
  [[nodiscard]] Error context(std::string message) &&;
  [[nodiscard]] Error context(std::string message) const&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  /// The report printed by the program's entry: "Error: ", the message and,
  /// when there are causes, a "Caused by:" section; ends with a line feed.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_ = ErrorKind::other;
  std::optional<int> status_code_;
};

template <class T>
using Result = std::expected<T, Error>;

/// Shorthand for returning an error from a function that yields `Result<T>`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

/// An error with one cause: `message` over `cause`.
inline std::unexpected<Error> fail(std::string message, std::string cause) {
  return std::unexpected(Error(std::move(message), {std::move(cause)}));
}

}  // namespace mirelon_pay_shared
