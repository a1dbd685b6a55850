#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/error.h"

// The local HTTP server that receives the browser's redirect at the end of
// the browser sign-in, and the slot through which it hands the answer to the
// waiting sign-in.
namespace mirelon_pay::commands::login {

using mirelon_pay_shared::Result;

inline constexpr std::string_view kCallbackPath = "/callback";

/// The OAuth redirect parameters; a parameter that was not sent is absent.
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;

  bool operator==(const CallbackParams&) const = default;
};

/// Decodes `application/x-www-form-urlencoded` text: "+" is a blank, "%XX"
/// a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text);

/// The four parameters of a raw query string (other names are ignored). One
/// of them given twice is refused with the reason, since it is ambiguous.
std::expected<CallbackParams, std::string> parse_callback_query(std::string_view query);

enum class CallbackPage { success, failure };

/// The fixed HTML page shown to the browser; nothing of the request is in it.
std::string_view page_html(CallbackPage page);

/// What woke the waiting sign-in.
struct SlotEvent {
  enum class Kind { callback, browser_failed, closed, timed_out };
  Kind kind = Kind::timed_out;
  CallbackParams params;      // `callback`: its state is the expected one
  std::string browser_error;  // `browser_failed`: why, for the warning
};

/// Shared by the callback server's handlers and the sign-in. Only a request
/// that carries the expected state is handed over, and only the first: a
/// stray local request can neither end nor complete the sign-in. Every
/// member is thread-safe.
class CallbackSlot {
 public:
  explicit CallbackSlot(std::string expected_state);

  /// Handles one decoded request and returns the page to show: the success
  /// page only when it carries the expected state, a code and no error.
  CallbackPage offer(const CallbackParams& params);

  /// The browser opener gave up after the sign-in began waiting.
  void browser_failed(std::string reason);
  /// The server stopped serving: nothing can arrive any more.
  void close();

  /// The next event, or `timed_out` at `deadline`. A callback is reported
  /// once; browser failures come before it when both are pending.
  SlotEvent wait_until(std::chrono::steady_clock::time_point deadline);

  /// Why requests were ignored, the first few, safe to show on a terminal.
  std::vector<std::string> ignored() const;

 private:
  const std::string expected_state_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<CallbackParams> delivered_;
  bool taken_ = false;
  bool closed_ = false;
  std::deque<std::string> browser_errors_;
  std::vector<std::string> ignored_;
  std::size_t ignored_count_ = 0;
};

/// The plugin that holds the HTTP server, next to the program.
inline constexpr std::string_view kCallbackPluginName = "mirelon-pay-callback.so";
std::filesystem::path default_callback_plugin();

/// The callback server: 127.0.0.1 at a port the kernel picks, and [::1] at
/// the same port when that is free, since the redirect names `localhost`.
/// It serves GET (and HEAD) /callback until it is destroyed.
class CallbackServer {
 public:
  /// Errors: "start callback server" (the plugin cannot be loaded), "bind
  /// callback server", each over the reason.
  static Result<std::unique_ptr<CallbackServer>> start(std::shared_ptr<CallbackSlot> slot,
                                                       const std::filesystem::path& plugin = default_callback_plugin());
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int port() const;
  bool serves_ipv6() const;

  struct Impl;

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelon_pay::commands::login
