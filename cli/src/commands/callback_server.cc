/*
 * Receives the browser's sign-in redirect through the callback plugin and hands it to the waiting
 * sign-in. The plugin calls handle_request on its own threads with the raw query;
 * parse_callback_query decodes it, CallbackSlot::offer judges it against the expected state, and
 * page_html supplies the fixed page that goes back. The sign-in thread blocks in
 * CallbackSlot::wait_until until a matching callback, a browser failure, a close or its deadline.
 * CallbackServer loads the plugin, starts it with the slot as context, and stops it on
 * destruction.
 */
#include "cli/src/commands/callback_server.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "cli/src/commands/callback_plugin.h"
#include "cli/src/plugin.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::login {

using mirelon_pay_shared::fail;
namespace text = mirelon_pay_shared::text;

namespace {

// Values from the request that reach the terminal are cut to this many bytes.
constexpr std::size_t kShownStateBytes = 80;
// The first few ignored requests are kept for the time-out's report.
constexpr std::size_t kKeptIgnored = 3;

// Cut to 80 bytes first, then passed through escape_controls, so the escaped result can be longer
// than 80 bytes.
std::string shown(std::string_view value) { return text::escape_controls(text::cut_bytes(value, kShownStateBytes)); }

// ---- pages ----

constexpr std::string_view kHeadStart = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta name="referrer" content="no-referrer">
)";

// Ends inside the .icon-shell rule; build_page inserts its border declaration here, and kStyleEnd
// closes the rule.
constexpr std::string_view kStyleStart = R"(<style>
:root {
  color-scheme: light;
  --bg: #efece4;
  --surface: rgba(255, 255, 255, 0.92);
  --ink: #0f110f;
  --muted: #5d605d;
  --accent: #c24d38;
  --border: rgba(15, 17, 15, 0.08);
  --shadow: 0 18px 40px rgba(15, 17, 15, 0.08);
}
*, *::before, *::after { box-sizing: border-box; }
body {
  margin: 0;
  min-height: 100vh;
  display: grid;
  place-items: center;
  padding: 24px;
  background-color: var(--bg);
  background-image: radial-gradient(rgba(15, 17, 15, 0.12) 0.6px, transparent 0.6px);
  background-size: 24px 24px;
  color: var(--ink);
  font-family: Inter, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif;
  text-rendering: optimizeLegibility;
  -webkit-font-smoothing: antialiased;
  -moz-osx-font-smoothing: grayscale;
}
main { width: 100%; max-width: 560px; text-align: center; }
.brand {
  display: inline-flex;
  align-items: baseline;
  gap: 10px;
  font-family: Georgia, serif;
  font-size: clamp(32px, 5vw, 42px);
  font-weight: 700;
  letter-spacing: -0.05em;
  color: var(--ink);
}
.brand span {
  color: var(--accent);
  font-family: SFMono-Regular, ui-monospace, Menlo, Consolas, monospace;
  font-size: 12px;
  font-weight: 700;
  letter-spacing: 0.22em;
  text-transform: uppercase;
}
.icon-shell {
  margin: 32px auto 20px;
  width: 72px;
  height: 72px;
  display: grid;
  place-items: center;
  border-radius: 22px;
  background: var(--surface);
)";

constexpr std::string_view kStyleEnd = R"(  box-shadow: var(--shadow);
  backdrop-filter: blur(6px);
  -webkit-backdrop-filter: blur(6px);
}
.icon-shell svg { width: 30px; height: 30px; }
h1 {
  margin: 0;
  font-size: clamp(34px, 5vw, 48px);
  line-height: 1.05;
  letter-spacing: -0.05em;
  font-weight: 600;
}
p { margin: 14px 0 0; color: var(--muted); font-size: 18px; line-height: 1.5; }
@media (max-width: 640px) {
  body { padding: 20px; background-size: 20px 20px; }
  .icon-shell { width: 64px; height: 64px; margin-top: 28px; border-radius: 20px; }
  p { font-size: 16px; }
}
</style>
</head>
<body>
<main>
<div class="brand" aria-label="Mirelon Pay">MIRELON <span>Pay</span></div>
<div class="icon-shell" aria-hidden="true">
)";

constexpr std::string_view kSuccessIcon =
    R"(<svg viewBox="0 0 24 24" fill="none" xmlns="http://www.w3.org/2000/svg">)"
    R"(<circle cx="12" cy="12" r="9.25" stroke="#0F110F" stroke-width="1.5"/>)"
    R"(<path d="M8.2 12.3L10.7 14.8L15.8 9.7" stroke="#0F110F" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)"
    "</svg>\n";

constexpr std::string_view kFailureIcon =
    R"(<svg viewBox="0 0 24 24" fill="none" xmlns="http://www.w3.org/2000/svg">)"
    R"(<circle cx="12" cy="12" r="9.25" stroke="#C24D38" stroke-width="1.5"/>)"
    R"(<path d="M12 7.5V12.5" stroke="#C24D38" stroke-width="1.8" stroke-linecap="round"/>)"
    R"(<circle cx="12" cy="16.2" r="1.1" fill="#C24D38"/>)"
    "</svg>\n";

// The arguments go into the HTML unescaped, so only fixed text may be passed, as page_html does.
std::string build_page(std::string_view title, std::string_view border, std::string_view icon, std::string_view heading,
                       std::string_view paragraph) {
  return fmt::format(
      "{}<title>{}</title>\n{}  border: {};\n{}{}</div>\n<h1>{}</h1>\n<p>{}</p>\n</main>\n</body>\n</html>\n",
      kHeadStart, title, kStyleStart, border, kStyleEnd, icon, heading, paragraph);
}

}  // namespace

// Example: "a%2Bb+c" gives "a+b c"; "%4" and "%zz" are copied unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];  // a stray "%" stays as it is
    }
  }
  return out;
}

// Example: "code=abc&state=xyz&&foo=1" gives code "abc" and state "xyz"; the empty pair is skipped
// and foo is ignored. A name with no "=" gets an empty value, and "state=a&state=b" is refused.
std::expected<CallbackParams, std::string> parse_callback_query(std::string_view query) {
  CallbackParams params;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no "&" left, the whole remainder is the last pair and the loop ends after it.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    std::optional<std::string>* field = nullptr;
    if (name == "code")
      field = &params.code;
    else if (name == "state")
      field = &params.state;
    else if (name == "error")
      field = &params.error;
    else if (name == "error_description")
      field = &params.error_description;
    if (field == nullptr) continue;
    // A repeat is refused even when both values are equal, and names are compared after decoding,
    // so "st%61te" counts as "state".
    if (field->has_value()) return std::unexpected(fmt::format("duplicate field `{}`", name));
    *field = value;
  }
  return params;
}

std::string_view page_html(CallbackPage page) {
  // Function-local statics are built once, on the first call, and live until exit; the views
  // returned here stay valid after the handler returns.
  static const std::string success =
      build_page("Mirelon Pay | Authorization Complete", "1px solid var(--border)", kSuccessIcon,
                 "Signed in to Mirelon Pay", "You may now close this page and return to the CLI.");
  static const std::string failure =
      build_page("Mirelon Pay | Authorization Failed", "1px solid rgba(194, 77, 56, 0.2)", kFailureIcon,
                 "Authorization not completed",
                 "The authorization was denied or interrupted. You can close this page and check the CLI for details.");
  return page == CallbackPage::success ? success : failure;
}

// ---- slot ----

CallbackSlot::CallbackSlot(std::string expected_state) : expected_state_(std::move(expected_state)) {}

// Runs on server threads, possibly several at once, so all shared state is touched under mutex_.
CallbackPage CallbackSlot::offer(const CallbackParams& params) {
  // A missing or wrong state is only recorded and never wakes the waiter, so a stray request
  // cannot end the sign-in.
  if (!params.state || *params.state != expected_state_) {
    std::string reason = params.state ? fmt::format("state mismatch (possible CSRF): expected {}, got {}",
                                                    expected_state_, shown(*params.state))
                                      : std::string("state missing in callback");
    std::lock_guard lock(mutex_);
    // Only the first kKeptIgnored reasons are stored; the count keeps growing so ignored() can
    // report the rest.
    if (ignored_.size() < kKeptIgnored) ignored_.push_back(std::move(reason));
    ++ignored_count_;
    return CallbackPage::failure;
  }
  {
    std::lock_guard lock(mutex_);
    // Only the first matching request is kept. A later match is dropped, yet it still gets the
    // success page when it has a code and no error.
    if (!taken_ && !delivered_) {
      delivered_ = params;
      changed_.notify_all();
    }
  }
  // The page cannot know how the code exchange will end; it says what this
  // request brought.
  return params.code && !params.error ? CallbackPage::success : CallbackPage::failure;
}

// Queued rather than overwritten, so each failure is reported once, in order.
void CallbackSlot::browser_failed(std::string reason) {
  std::lock_guard lock(mutex_);
  browser_errors_.push_back(std::move(reason));
  changed_.notify_all();
}

void CallbackSlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

// Called by the sign-in thread; the predicate is rechecked under the lock, which covers spurious
// wakeups and events that came before the call.
SlotEvent CallbackSlot::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !browser_errors_.empty() || (delivered_ && !taken_) || closed_; };
  if (!changed_.wait_until(lock, deadline, ready)) return {.kind = SlotEvent::Kind::timed_out};
  // Browser failures are drained one per call before a pending callback is returned.
  if (!browser_errors_.empty()) {
    SlotEvent event{.kind = SlotEvent::Kind::browser_failed, .browser_error = std::move(browser_errors_.front())};
    browser_errors_.pop_front();
    return event;
  }
  // taken_ makes the callback a one-time event; delivered_ stays set, so offer never replaces it.
  if (delivered_ && !taken_) {
    taken_ = true;
    return {.kind = SlotEvent::Kind::callback, .params = *delivered_};
  }
  // Reached only when closed_ is set; with nothing else pending, every later call returns closed
  // at once.
  return {.kind = SlotEvent::Kind::closed};
}

// Example: with five requests ignored, the result is the three kept reasons followed by "and 2
// more".
std::vector<std::string> CallbackSlot::ignored() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out = ignored_;
  if (ignored_count_ > ignored_.size()) out.push_back(fmt::format("and {} more", ignored_count_ - ignored_.size()));
  return out;
}

// ---- server ----

namespace {

// Runs on the plugin's server threads; nothing may escape into the plugin.
void handle_request(void* context, const char* query, std::size_t query_size,
                    MirelonCallbackResponse* response) noexcept {
  try {
    auto parsed = parse_callback_query(std::string_view(query, query_size));
    if (!parsed) {
      std::string message = fmt::format("Failed to deserialize query string: {}", parsed.error());
      // snprintf truncates the message to fit the 256-byte scratch and always ends it with a NUL,
      // so strlen below stays within the buffer.
      std::snprintf(response->scratch, sizeof response->scratch, "%s", message.c_str());
      response->status = 400;
      response->content_type = "text/plain; charset=utf-8";
      response->body = response->scratch;
      response->body_size = std::strlen(response->scratch);
      return;
    }
    // The body points into page_html's static strings, which outlive the call, as the response
    // contract requires.
    std::string_view page = page_html(static_cast<CallbackSlot*>(context)->offer(*parsed));
    response->status = 200;
    response->content_type = "text/html; charset=utf-8";
    response->body = page.data();
    response->body_size = page.size();
  } catch (...) {
    // A string literal has static storage, so the body pointer stays valid after return.
    response->status = 500;
    response->content_type = "text/plain; charset=utf-8";
    response->body = "internal error";
    response->body_size = std::strlen(response->body);
  }
}

void handle_closed(void* context) noexcept { static_cast<CallbackSlot*>(context)->close(); }

}  // namespace

// slot is a shared_ptr so the slot outlives the server, whose threads hold only its raw pointer.
struct CallbackServer::Impl {
  std::shared_ptr<CallbackSlot> slot;
  MirelonCallbackStop stop = nullptr;
  MirelonCallbackServer* server = nullptr;
  int port = 0;
  bool serves_ipv6 = false;
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::filesystem::path default_callback_plugin() { return plugin::beside_binary(kCallbackPluginName); }

// On any failure nothing is left running: the server is created only after both symbols are found,
// and Impl is dropped without calling stop when start returns null.
Result<std::unique_ptr<CallbackServer>> CallbackServer::start(std::shared_ptr<CallbackSlot> slot,
                                                              const std::filesystem::path& plugin) {
  auto symbols = plugin::load(plugin, {MIRELON_CALLBACK_START_SYMBOL, MIRELON_CALLBACK_STOP_SYMBOL},
                              "start callback server", "callback server");
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  // The two symbols are taken by position, in the order their names were listed.
  auto start = reinterpret_cast<MirelonCallbackStart>((*symbols)[0]);
  auto stop = reinterpret_cast<MirelonCallbackStop>((*symbols)[1]);

  auto impl = std::make_unique<Impl>();
  impl->slot = std::move(slot);
  impl->stop = stop;
  // Zero-filled so the reason reads as an empty string if start fails without writing one.
  char error[256] = {};
  int port = 0;
  int serves_ipv6 = 0;
  // The slot's raw pointer becomes the context passed to both callbacks; Impl's shared_ptr keeps
  // it alive until the server is stopped.
  impl->server = start(handle_request, handle_closed, impl->slot.get(), &port, &serves_ipv6, error, sizeof error);
  if (impl->server == nullptr) return fail("bind callback server", error);
  impl->port = port;
  impl->serves_ipv6 = serves_ipv6 != 0;
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

// stop runs in the destructor body, before Impl and its slot are released, so no handler thread
// can still reach a freed slot.
CallbackServer::~CallbackServer() { impl_->stop(impl_->server); }

int CallbackServer::port() const { return impl_->port; }

bool CallbackServer::serves_ipv6() const { return impl_->serves_ipv6; }

}  // namespace mirelon_pay::commands::login
