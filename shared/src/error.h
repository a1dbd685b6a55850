#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace mirelon_pay_shared {

/// An error value: a message and the chain of causes below it, outermost
/// first. Wrapping with `context` pushes the current message into the chain.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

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
