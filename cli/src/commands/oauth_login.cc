/*
 * Runs the browser sign-in as an OAuth authorization-code flow with PKCE. It makes a verifier,
 * challenge and state, starts a local callback server, and registers a fresh client whose redirect
 * URI names that server's port. It then opens the browser on the authorize URL and waits for a
 * callback carrying the state, after which the code is exchanged for tokens that are stored with
 * the client id and saved. A shared CallbackSlot links the callback server, the browser watcher
 * thread and the waiting loop.
 */
#include "cli/src/commands/oauth_login.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cli/src/commands/browser.h"
#include "cli/src/commands/callback_server.h"
#include "cli/src/commands/pkce.h"
#include "cli/src/display.h"
#include "cli/src/oauth_token.h"
#include "cli/src/strict_json.h"
#include "shared/src/http.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::login {

using mirelon_pay_shared::Error;
using mirelon_pay_shared::fail;
using mirelon_pay_shared::auth::CredentialsStore;
using mirelon_pay_shared::config::ClientConfig;
namespace http = mirelon_pay_shared::http;
namespace text = mirelon_pay_shared::text;
using display::CommandName;
using display::StatusLevel;
using json = nlohmann::json;

namespace {

// Outside text shown on the terminal or in an error: no controls, no pages.
std::string shown(std::string_view value, std::size_t max_bytes) {
  // Used on response bodies and callback texts, with limits of 1024, 100, 300 and 40 bytes.
  return text::escape_controls(text::cut_bytes(value, max_bytes));
}

// Any 2xx status counts as success; every other status is a failure here.
bool success_status(long status) { return status >= 200 && status <= 299; }

// A JSON object; a member given twice is refused.
Result<json> parse_object(std::string_view body, std::string_view shape) {
  // A parse failure is passed on unchanged; only a valid document of the wrong type gets the
  // message that names the expected shape.
  auto doc = parse_json_strict(body);
  if (!doc) return doc;
  // For example, a body of [1] gives "invalid type: array, expected struct RegisterResponse".
  if (!doc->is_object()) return fail(fmt::format("invalid type: {}, expected {}", doc->type_name(), shape));
  return doc;
}

// An optional string member: absent and null are both nothing.
Result<std::optional<std::string>> optional_string(const json& doc, const char* name) {
  auto found = doc.find(name);
  // A null member is treated like a missing one, so required_string reports it as "missing field".
  if (found == doc.end() || found->is_null()) return std::optional<std::string>{};
  // Any other type, such as a number, is an error instead of being converted.
  if (!found->is_string())
    return fail(fmt::format("invalid type: {}, expected a string for `{}`", found->type_name(), name));
  return std::optional<std::string>{found->get<std::string>()};
}

Result<std::string> required_string(const json& doc, const char* name) {
  auto value = optional_string(doc, name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return fail(fmt::format("missing field `{}`", name));
  return std::move(**value);
}

// Each call registers a new client. Success needs a 2xx status whose body parses to a valid client
// id; a failing body is shown cut to 1024 bytes.
Result<std::string> register_client(const ClientConfig& config, std::string_view name, std::string_view redirect_uri) {
  auto response =
      http::post_json(fmt::format("{}/oauth/register", config.oauth_endpoint), registration_body(name, redirect_uri));
  if (!response) return std::unexpected(std::move(response.error()).context("POST /oauth/register"));
  if (!success_status(response->status)) {
    return fail(
        fmt::format("client registration failed ({}): {}", http::status_text(response->status), shown(response->body, 1024)));
  }
  auto registered = parse_register_response(response->body);
  if (!registered) return std::unexpected(std::move(registered.error()).context("parse registration response"));
  return std::move(registered->client_id);
}

void warn_open_manually(std::string_view reason, std::string_view url) {
  display::emit_status("WARN", fmt::format("Could not open browser: {}", reason), StatusLevel::Warning);
  // The URL is written to standard error directly, escaped, and flushed so that it shows while the
  // sign-in keeps waiting.
  std::string notice = fmt::format("Open this URL manually:\n  {}\n", text::escape_controls(url));
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
}

// Starts the browser; when it cannot be started, or its opener fails later,
// the person is shown the URL and the sign-in keeps waiting.
void open_browser(const std::shared_ptr<CallbackSlot>& slot, const std::string& url) {
  // A failure to start the browser is only a warning; the flow continues so the URL can be opened
  // by hand.
  auto process = spawn_browser(browser_program(), url);
  if (!process) {
    warn_open_manually(process.error().message(), url);
    return;
  }
  // A browser may run for as long as its window is open: its end is watched
  // aside, never waited for here.
  std::thread([slot, process = *process] {
    if (auto failure = wait_browser(process)) slot->browser_failed(std::move(*failure));
  }).detach();
}

Result<CallbackParams> wait_for_callback(CallbackSlot& slot, std::chrono::seconds wait, std::string_view url) {
  // There is one deadline for the whole wait. For example, with 120s and a browser failure at 10s,
  // the next wait still ends at 120s.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    SlotEvent event = slot.wait_until(deadline);
    switch (event.kind) {
      case SlotEvent::Kind::callback:
        return std::move(event.params);
      case SlotEvent::Kind::browser_failed:
        warn_open_manually(event.browser_error, url);
        continue;
      case SlotEvent::Kind::closed:
        // A closed slot ends the wait at once with an error, whatever time is left.
        return fail("callback channel closed unexpectedly");
      case SlotEvent::Kind::timed_out:
        // A timeout breaks out of the switch to the messages below; the loop goes round again only
        // after a browser failure.
        break;
    }
    std::string message = fmt::format("authorization timed out after {}s", wait.count());
    std::vector<std::string> ignored = slot.ignored();
    if (ignored.empty()) return fail(std::move(message));
    // Requests that did not carry this sign-in's state were not taken;
    // say so, since one of them may have been the browser's.
    return fail(std::move(message), fmt::format("ignored callback requests: {}", fmt::join(ignored, "; ")));
  }
}

Result<oauth::TokenResponse> exchange_code(const ClientConfig& config, const std::string& code,
                                           const std::string& verifier, const std::string& client_id,
                                           const std::string& redirect_uri) {
  // The verifier must be the one whose challenge went into the authorize URL, and redirect_uri
  // must be exactly the registered one.
  auto response =
      http::post_form(fmt::format("{}/oauth/token", config.oauth_endpoint), {{"grant_type", "authorization_code"},
                                                                             {"code", code},
                                                                             {"code_verifier", verifier},
                                                                             {"client_id", client_id},
                                                                             {"redirect_uri", redirect_uri}});
  if (!response) return std::unexpected(std::move(response.error()).context("POST /oauth/token"));
  if (!success_status(response->status)) {
    return fail(
        fmt::format("token exchange failed ({}): {}", http::status_text(response->status), shown(response->body, 1024)));
  }
  auto tokens = oauth::parse_token_response(response->body);
  if (!tokens) return std::unexpected(std::move(tokens.error()).context("parse token response"));
  // An empty token would be stored as a session that every later command
  // then reports missing.
  if (text::is_blank(tokens->access_token)) return fail("token exchange returned an empty access token");
  return tokens;
}

}  // namespace

std::string build_authorize_url(std::string_view oauth_endpoint, std::string_view client_id,
                                std::string_view redirect_uri, std::string_view code_challenge, std::string_view scope,
                                std::string_view state) {
  // Values are placed into the query as given, so callers pass ones that are already safe in a
  // URL; valid_client_id holds the client id to unreserved characters.
  return fmt::format(
      "{}/oauth/authorize?response_type=code&client_id={}&redirect_uri={}&code_challenge={}"
      "&code_challenge_method=S256&scope={}&state={}",
      oauth_endpoint, client_id, redirect_uri, code_challenge, scope, state);
}

std::string client_name(const std::optional<std::string>& agent_name) {
  // For example, the agent name "bot" gives "MirelonPay (bot)", and no name gives "MirelonPay".
  std::string name = agent_name ? fmt::format("MirelonPay ({})", *agent_name) : std::string("MirelonPay");
  return std::string(text::trim(name));
}

std::string registration_body(std::string_view name, std::string_view redirect_uri) {
  json body = json::object();
  // The replace error handler in dump swaps invalid UTF-8 for a replacement character instead of
  // throwing.
  body["client_name"] = std::string(name);
  body["redirect_uris"] = json::array({std::string(redirect_uri)});
  // nlohmann sorts members by name, which is the order wanted here.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool valid_client_id(std::string_view client_id) {
  // For example, "abc-1.2_~" passes, while an empty id, one longer than kMaxClientIdBytes, or one
  // containing "/" or "%" fails.
  if (client_id.empty() || client_id.size() > kMaxClientIdBytes) return false;
  for (char c : client_id) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (!unreserved) return false;
  }
  return true;
}

Result<RegisterResponse> parse_register_response(std::string_view body) {
  auto doc = parse_object(body, "struct RegisterResponse");
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto client_id = required_string(*doc, "client_id");
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  // The client id goes straight into the authorize URL, so only characters that need no escaping
  // are accepted.
  if (!valid_client_id(*client_id)) {
    return fail(fmt::format("invalid `client_id`: must be 1 to {} URL-unreserved characters (A-Z a-z 0-9 . _ ~ -)",
                            kMaxClientIdBytes));
  }
  return RegisterResponse{.client_id = std::move(*client_id)};
}

Result<void> oauth_login(const ClientConfig& config, CredentialsStore& store, bool json_output, bool quiet,
                         const OAuthLoginOptions& options) {
  // The verifier and state are fresh for each sign-in; if either fails to generate, the flow stops
  // before any server is started.
  auto verifier = generate_code_verifier();
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  auto state = generate_state();
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string challenge = generate_code_challenge(*verifier);

  // The slot is made with the state, so callbacks carrying another state are set aside as ignored
  // instead of being delivered.
  auto slot = std::make_shared<CallbackSlot>(*state);
  auto server = CallbackServer::start(slot);
  if (!server) return std::unexpected(std::move(server.error()));
  const int port = (*server)->port();
  const std::string redirect_uri = fmt::format("http://localhost:{}{}", port, kCallbackPath);
  if (auto shown_port = display::emit_message(
          CommandName::Login, fmt::format("Callback server listening on localhost:{}", port), json_output, quiet);
      !shown_port) {
    return shown_port;
  }

  // A stored client id is not reused: its redirect URI named another port.
  auto client_id = register_client(config, client_name(store.agent_name()), redirect_uri);
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  if (auto shown_client = display::emit_message(
          CommandName::Login, fmt::format("Registered OAuth client: {}", *client_id), json_output, quiet);
      !shown_client) {
    return shown_client;
  }

  const std::string url =
      build_authorize_url(config.oauth_endpoint, *client_id, redirect_uri, challenge, kScope, *state);
  display::emit_status("AUTH", "Opening browser for authorization...", StatusLevel::Info);
  open_browser(slot, url);
  display::emit_status("WAIT", fmt::format("Waiting for authorization (timeout: {}s)...", options.wait.count()),
                       StatusLevel::Info);

  // Blocks until a callback with this state arrives, the slot closes, or options.wait passes.
  auto params = wait_for_callback(*slot, options.wait, url);
  if (!params) return std::unexpected(std::move(params.error()));
  // An error from the authorization server is checked before the code, and its texts are cut to
  // 100 and 300 bytes and escaped before they reach the message.
  if (params->error) {
    return fail(fmt::format("authorization denied: {} \u2013 {}", shown(*params->error, 100),
                            shown(params->error_description.value_or("unknown error"), 300)));
  }
  // A callback that carries neither an error nor a code is refused here.
  if (!params->code) return fail("no authorization code in callback");

  display::emit_status("AUTH", "Exchanging code for tokens...", StatusLevel::Info);
  auto tokens = exchange_code(config, *params->code, *verifier, *client_id, redirect_uri);
  if (!tokens) return std::unexpected(std::move(tokens.error()));

  const std::int64_t lifetime = oauth::lifetime_seconds(*tokens);
  // The session and client id are written to the store and then saved once, so nothing is saved
  // after any earlier failure.
  store.set_session(tokens->access_token, tokens->refresh_token, lifetime);
  store.set_oauth_client_id(*client_id);
  if (auto saved = store.save(); !saved) return saved;

  // The token type falls back to "Bearer" when it is absent and is cut to 40 bytes for display.
  return display::emit_message(CommandName::Login,
                               fmt::format("Authenticated via OAuth! token_type={} expires_in={}s",
                                           shown(tokens->token_type.value_or("Bearer"), 40), lifetime),
                               json_output, quiet);
}

}  // namespace mirelon_pay::commands::login
