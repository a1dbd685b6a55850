// The sign-in's callback: which requests reach the waiting sign-in, which
// page each one gets, and the HTTP server that serves them on loopback.
#include "cli/src/commands/callback_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/raw_http.h"

namespace mirelon_pay::commands::login {
namespace {

using Clock = std::chrono::steady_clock;
namespace raw_http = mirelon_pay::e2e::raw_http;
// The state the slot is built with. A request matches only when its state equals this string
// exactly; even a trailing blank makes it a mismatch.
constexpr const char* kState = "4b1c0e5e-8d0f-4c55-9a51-0e0c9f5d2a10";

// The error and its description default to absent, so each case names only the fields its request
// carries.
CallbackParams params(std::optional<std::string> code, std::optional<std::string> state,
                      std::optional<std::string> error = std::nullopt,
                      std::optional<std::string> description = std::nullopt) {
  return {.code = std::move(code),
          .state = std::move(state),
          .error = std::move(error),
          .error_description = std::move(description)};
}

// Whatever the slot holds right now, without waiting.
SlotEvent poll(CallbackSlot& slot) { return slot.wait_until(Clock::now()); }

TEST(CallbackQueryTest, DecodesTheFormAndKeepsTheFourParameters) {
  struct Case {
    const char* query;
    CallbackParams params;
  };
  // Cases cover a query with no fields at all and form decoding, where '+' becomes a space and %2B
  // becomes '+'. Unknown names such as session_state and iss are dropped, and an empty value stays
  // "" rather than absent. A bare `code` with no '=' yields "", and an empty pair from `&&` is
  // skipped. Malformed escapes (`%`, `%zz`, `%4`) are kept literally. Names are decoded too, so
  // `co%64e` counts as code.
  const std::vector<Case> cases{
      {"", CallbackParams{}},
      {"code=a%2Bb+c&state=s&session_state=x&iss=y", params("a+b c", "s")},
      {"error=access_denied&error_description=", params(std::nullopt, std::nullopt, "access_denied", "")},
      {"state=%E2%9C%93&&code", params("", "\u2713")},
      {"code=100%&state=%zz%4", params("100%", "%zz%4")},
      {"co%64e=x", params("x", std::nullopt)},
  };
  for (const Case& c : cases) {
    auto parsed = parse_callback_query(c.query);
    ASSERT_TRUE(parsed) << c.query;
    EXPECT_EQ(*parsed, c.params) << c.query;
  }
}

TEST(CallbackQueryTest, RefusesARepeatedParameter) {
  for (const char* name : {"code", "state", "error", "error_description"}) {
    // Repeating any of the four fields is refused, even with the same value and another field in
    // between; the error names the field in backticks.
    auto repeated = parse_callback_query(fmt::format("{}=a&x=1&{}=a", name, name));
    ASSERT_FALSE(repeated) << name;
    EXPECT_EQ(repeated.error(), fmt::format("duplicate field `{}`", name));
  }
}

TEST(CallbackPagesTest, TwoFixedDocuments) {
  std::string_view success = page_html(CallbackPage::success);
  std::string_view failure = page_html(CallbackPage::failure);
  // Both pages share the doctype, the no-referrer meta tag and the brand block. Neither may
  // contain a script, a src= or an href=, so a page loads nothing further and links nowhere.
  for (std::string_view page : {success, failure}) {
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
    EXPECT_NE(page.find(R"(<meta name="referrer" content="no-referrer">)"), std::string_view::npos);
    EXPECT_NE(page.find(R"(<div class="brand" aria-label="Mirelon Pay">MIRELON <span>Pay</span></div>)"),
              std::string_view::npos);
    EXPECT_EQ(page.find("<script"), std::string_view::npos);
    EXPECT_EQ(page.find("src="), std::string_view::npos);
    EXPECT_EQ(page.find("href="), std::string_view::npos);
  }
  EXPECT_NE(success.find("<title>Mirelon Pay | Authorization Complete</title>"), std::string_view::npos);
  EXPECT_NE(
      success.find("<h1>Signed in to Mirelon Pay</h1>\n<p>You may now close this page and return to the CLI.</p>"),
      std::string_view::npos);
  // Each page is told apart by its title, its heading text, an SVG path fragment and a border rule
  // found in only that page.
  EXPECT_NE(success.find("M8.2 12.3L10.7 14.8L15.8 9.7"), std::string_view::npos);
  EXPECT_NE(success.find("border: 1px solid var(--border);"), std::string_view::npos);
  EXPECT_NE(failure.find("<title>Mirelon Pay | Authorization Failed</title>"), std::string_view::npos);
  EXPECT_NE(failure.find("<h1>Authorization not completed</h1>\n<p>The authorization was denied or interrupted. You "
                         "can close this page and check the CLI for details.</p>"),
            std::string_view::npos);
  EXPECT_NE(failure.find("M12 7.5V12.5"), std::string_view::npos);
  EXPECT_NE(failure.find("border: 1px solid rgba(194, 77, 56, 0.2);"), std::string_view::npos);
}

TEST(CallbackSlotTest, PagesFollowWhatTheRequestBrought) {
  struct Case {
    const char* scenario;
    CallbackParams request;
    CallbackPage page;
    bool handed_over;
  };
  // The state is judged first. A missing, different or blank-padded state gets the failure page
  // and nothing is handed over. With the right state the request is handed over whatever else it
  // holds, and only a code with no error earns the success page.
  const std::vector<Case> cases{
      {"code and the right state", params("c", kState), CallbackPage::success, true},
      {"a denial with the right state", params(std::nullopt, kState, "access_denied"), CallbackPage::failure, true},
      {"neither code nor error", params(std::nullopt, kState), CallbackPage::failure, true},
      {"code and an error", params("c", kState, "server_error"), CallbackPage::failure, true},
      {"a wrong state", params("c", "other"), CallbackPage::failure, false},
      {"the right state with a blank", params("c", std::string(kState) + " "), CallbackPage::failure, false},
      {"no state", params("c", std::nullopt), CallbackPage::failure, false},
      {"no state, a denial", params(std::nullopt, std::nullopt, "access_denied"), CallbackPage::failure, false},
      {"nothing at all", CallbackParams{}, CallbackPage::failure, false},
  };
  for (const Case& c : cases) {
    // A fresh slot per case, because only the first matching request is ever handed over.
    CallbackSlot slot(kState);
    EXPECT_EQ(slot.offer(c.request), c.page) << c.scenario;
    SlotEvent event = poll(slot);
    EXPECT_EQ(event.kind == SlotEvent::Kind::callback, c.handed_over) << c.scenario;
    if (c.handed_over) {
      EXPECT_EQ(event.params, c.request) << c.scenario;
    }
  }
}

TEST(CallbackSlotTest, StrayRequestsNeitherEndNorCompleteTheSignIn) {
  CallbackSlot slot(kState);
  // Both stray requests are only recorded. The control byte in the forged state comes back escaped
  // as the text \x1b, and the expected state is quoted before the one received.
  slot.offer(params("forged", "evil\x1b[2J"));
  slot.offer(params(std::nullopt, std::nullopt, "access_denied"));
  // Polling at the current instant returns timed_out when nothing has been handed over, so the
  // wait goes on.
  EXPECT_EQ(poll(slot).kind, SlotEvent::Kind::timed_out);
  // The real answer still gets through after them.
  EXPECT_EQ(slot.offer(params("real", kState)), CallbackPage::success);
  SlotEvent event = poll(slot);
  ASSERT_EQ(event.kind, SlotEvent::Kind::callback);
  EXPECT_EQ(event.params.code, "real");
  EXPECT_EQ(slot.ignored(), (std::vector<std::string>{
                                fmt::format("state mismatch (possible CSRF): expected {}, got evil\\x1b[2J", kState),
                                "state missing in callback"}));
}

TEST(CallbackSlotTest, OnlyTheFirstAnswerIsHandedOver) {
  CallbackSlot slot(kState);
  // The first matching request is handed over. Later ones still see the success page, which lets a
  // reload work, but nothing more is queued.
  slot.offer(params("first", kState));
  // A reload shows the page again and hands nothing over.
  EXPECT_EQ(slot.offer(params("second", kState)), CallbackPage::success);
  EXPECT_EQ(poll(slot).params.code, "first");
  EXPECT_EQ(slot.offer(params("third", kState)), CallbackPage::success);
  EXPECT_EQ(poll(slot).kind, SlotEvent::Kind::timed_out);
}

TEST(CallbackSlotTest, IgnoredRequestsAreReportedShortAndSafe) {
  CallbackSlot slot(kState);
  // Six requests are ignored here: one with a 500-character state and five with state "x". The
  // report lists the first three, and the fourth line, "and 3 more", counts the rest. The long
  // entry is cut to under 200 bytes and ends in an ellipsis.
  slot.offer(params("c", std::string(500, 's')));
  for (int i = 0; i < 5; ++i) slot.offer(params("c", "x"));
  std::vector<std::string> ignored = slot.ignored();
  ASSERT_EQ(ignored.size(), 4u);
  EXPECT_LT(ignored[0].size(), 200u);
  EXPECT_TRUE(ignored[0].ends_with("\u2026"));
  EXPECT_EQ(ignored[3], "and 3 more");
}

TEST(CallbackSlotTest, BrowserFailuresAndClosingWakeTheWait) {
  CallbackSlot slot(kState);
  // A callback is already queued when the browser failure arrives, yet the failure comes out on
  // the first poll and the callback on the next.
  slot.offer(params("c", kState));
  slot.browser_failed("xdg-open exited with status 3");
  SlotEvent first = poll(slot);
  EXPECT_EQ(first.kind, SlotEvent::Kind::browser_failed);
  EXPECT_EQ(first.browser_error, "xdg-open exited with status 3");
  EXPECT_EQ(poll(slot).kind, SlotEvent::Kind::callback);

  CallbackSlot closed(kState);
  // Closing the slot wakes a waiter with kind closed, even though nothing was offered.
  closed.close();
  EXPECT_EQ(poll(closed).kind, SlotEvent::Kind::closed);
}

class CallbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = std::make_shared<CallbackSlot>(kState);
    // The server shares the slot with the test, so every poll below sees exactly what the server
    // handed over.
    auto server = CallbackServer::start(slot_, MIRELON_PAY_CALLBACK_PLUGIN);
    ASSERT_TRUE(server) << server.error().report();
    server_ = std::move(*server);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    http_->set_url_encode(false);  // send the queries exactly as written
  }

  // Sends `request` in pieces (stopping once an answer comes) and reads the
  // answer.
  raw_http::Answer exchange(const std::string& request) {
    raw_http::Connection connection(server_->port());
    // One deadline, ten seconds out, bounds both sending and reading, so a stalled server fails
    // the exchange instead of hanging the test.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::size_t sent = 0;
    connection.send_watching(
        [&]() -> std::optional<std::string> {
          // Returning nullopt tells send_watching the whole request has gone out; until then each
          // call hands over the next piece of at most 16 KiB.
          if (sent == request.size()) return std::nullopt;
          std::string piece = request.substr(sent, 16 * 1024);
          sent += piece.size();
          return piece;
        },
        deadline);
    return connection.read_answer(deadline);
  }

  std::shared_ptr<CallbackSlot> slot_;
  std::unique_ptr<CallbackServer> server_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(CallbackServerTest, HandsTheAnswerOverAndShowsThePage) {
  // URL encoding is off, so %2B and + reach the server as written, and the unknown session_state
  // is dropped.
  auto first = http_->Get(fmt::format("/callback?code=a%2Bb+c&state={}&session_state=z", kState));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(first->body, page_html(CallbackPage::success));
  SlotEvent event = poll(*slot_);
  ASSERT_EQ(event.kind, SlotEvent::Kind::callback);
  EXPECT_EQ(event.params.code, "a+b c");  // form-decoded

  // The right state, but the slot already handed over the first answer, so this one only gets the
  // page again.
  auto second = http_->Get(fmt::format("/callback?code=x&state={}", kState));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, page_html(CallbackPage::success));
  EXPECT_EQ(poll(*slot_).kind, SlotEvent::Kind::timed_out);
}

TEST_F(CallbackServerTest, WrongStateGetsTheFailurePageAndIsIgnored) {
  // A forged state still gets status 200, but with the failure page; it only adds one entry to the
  // ignored list.
  auto response = http_->Get("/callback?code=x&state=forged");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, page_html(CallbackPage::failure));
  EXPECT_EQ(poll(*slot_).kind, SlotEvent::Kind::timed_out);
  EXPECT_EQ(slot_->ignored().size(), 1u);
}

TEST_F(CallbackServerTest, AnswersOutsideTheHandler) {
  // A repeated field is refused before the slot sees it. The status is 400 and the parser's error
  // follows a fixed prefix. POST gets 405, another path gets 404, and HEAD gets 200 with an empty
  // body.
  auto repeated = http_->Get(fmt::format("/callback?state={}&state={}&code=x", kState, kState));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, 400);
  EXPECT_EQ(repeated->body, "Failed to deserialize query string: duplicate field `state`");
  auto posted = http_->Post(fmt::format("/callback?state={}&code=x", kState), "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  auto elsewhere = http_->Get(fmt::format("/other?state={}&code=x", kState));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
  auto head = http_->Head("/callback");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // None of them reached the sign-in.
  EXPECT_EQ(poll(*slot_).kind, SlotEvent::Kind::timed_out);
}

TEST_F(CallbackServerTest, ServesIpv6LoopbackAtTheSamePortWhenItCan) {
  // The IPv6 check runs only when the server reports a listener on ::1, which uses the same port
  // as the IPv4 one.
  if (!server_->serves_ipv6()) GTEST_SKIP() << "no IPv6 loopback here";
  httplib::Client v6("::1", server_->port());
  auto response = v6.Get(fmt::format("/callback?code=x&state={}", kState));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, page_html(CallbackPage::success));
  EXPECT_EQ(poll(*slot_).kind, SlotEvent::Kind::callback);
}

// A browser sends every cookie it holds for `localhost` with the redirect,
// whatever the port, so a developer's jar comes along: `cookie_bytes` of
// them, in cookies of about 300 bytes, and the headers a browser adds.
std::string browser_request(std::string_view target, std::size_t cookie_bytes) {
  // Each cookie is `dev_app_N=` plus 288 'v's, with "; " between cookies: the first is 10 + 288 =
  // 298 bytes. Cookies are added until the jar reaches cookie_bytes, then resize cuts it to
  // exactly that length, so the last cookie may be partial.
  std::string jar;
  for (int i = 0; jar.size() < cookie_bytes; ++i) {
    jar += fmt::format("{}dev_app_{}={}", i == 0 ? "" : "; ", i, std::string(288, 'v'));
  }
  jar.resize(cookie_bytes);
  return raw_http::request_head("GET", target,
                                {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
                                 {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                                 {"Accept-Language", "pt-BR,pt;q=0.8,en-US;q=0.5,en;q=0.3"},
                                 {"Accept-Encoding", "gzip, deflate, br, zstd"},
                                 {"Sec-Fetch-Dest", "document"},
                                 {"Sec-Fetch-Mode", "navigate"},
                                 {"Sec-Fetch-Site", "cross-site"},
                                 {"Cookie", jar}},
                                0);
}

// count distinct headers X-H0, X-H1 and so on, each with the one-byte value "v", so the header
// count grows while the bytes stay small.
std::string many_headers(std::string_view target, int count) {
  raw_http::Headers headers;
  for (int i = 0; i < count; ++i) headers.emplace_back(fmt::format("X-H{}", i), "v");
  return raw_http::request_head("GET", target, headers, 0);
}

TEST_F(CallbackServerTest, TakesAFullCookieJar) {
  const std::string target = fmt::format("/callback?code=jar&state={}", kState);
  // A 32 KiB jar, more than a typical developer holds, is accepted and handed over like any other
  // callback.
  raw_http::Answer answer = exchange(browser_request(target, 32 * 1024));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, page_html(CallbackPage::success));
  SlotEvent event = poll(*slot_);
  ASSERT_EQ(event.kind, SlotEvent::Kind::callback);
  EXPECT_EQ(event.params.code, "jar");

  // The largest block taken: 64 KiB in all, request line included.
  std::string largest = browser_request(target, 60 * 1024);
  // The padding goes in before the final four bytes, taken here as the blank line that ends the
  // head, so it lengthens the Cookie value, which is the last header.
  const std::size_t cookie_end = largest.size() - 4;
  // The padding brings the head up to exactly 64 × 1024 = 65536 bytes, the largest the server is
  // expected to take.
  largest.insert(cookie_end, std::string(64 * 1024 - largest.size(), 'v'));
  ASSERT_EQ(largest.size(), 64u * 1024);
  EXPECT_EQ(exchange(largest).status, 200);
}

TEST_F(CallbackServerTest, LargerHeaderBlocksAreAnsweredAndTheSignInWaits) {
  const std::string target = fmt::format("/callback?code=big&state={}", kState);
  std::string just_over = browser_request(target, 60 * 1024);
  // The same padding as above, one byte longer: 65537 bytes in all.
  just_over.insert(just_over.size() - 4, std::string(64 * 1024 + 1 - just_over.size(), 'v'));
  struct Case {
    const char* scenario;
    std::string request;
  };
  const std::vector<Case> cases{
      {"one byte over 64 KiB", just_over},
      {"a 100 KiB cookie jar", browser_request(target, 100 * 1024)},
      {"one 160 KiB header", raw_http::request_head("GET", target, {{"X-Padding", std::string(160 * 1024, 'p')}}, 0)},
      {"a 1 MiB cookie", browser_request(target, 1024 * 1024)},
      {"4,000 headers", many_headers(target, 4000)},
  };
  // Each oversized head gets a 431 answer rather than a dropped connection, so the browser shows
  // an answer instead of a connection error.
  for (const Case& c : cases) {
    raw_http::Answer answer = exchange(c.request);
    EXPECT_EQ(answer.status, 431) << c.scenario;
    EXPECT_FALSE(answer.closed) << c.scenario;
  }
  // None of them reached the sign-in, which still takes the right request.
  EXPECT_EQ(poll(*slot_).kind, SlotEvent::Kind::timed_out);
  // Nothing was handed over before, so this 4 KiB request with the right state is the first answer
  // and reaches the sign-in.
  EXPECT_EQ(exchange(browser_request(target, 4 * 1024)).status, 200);
  EXPECT_EQ(poll(*slot_).kind, SlotEvent::Kind::callback);
}

TEST(CallbackServerStartTest, AMissingPluginIsAClearError) {
  // Starting with a plugin path that does not exist fails, and the top-level message names the
  // step that failed.
  auto server = CallbackServer::start(std::make_shared<CallbackSlot>(kState), "/nonexistent/plugin.so");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "start callback server");
}

}  // namespace
}  // namespace mirelon_pay::commands::login
