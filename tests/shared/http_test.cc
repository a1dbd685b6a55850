// The OAuth HTTP client against the local OAuth test server: what goes on
// the wire for both body kinds, and what comes back.
#include "shared/src/http.h"

#include <gtest/gtest.h>

#include "testing/oauth_test_server.h"

namespace mirelon_pay_shared::http {
namespace {

using mirelon_pay_testing::HttpAnswer;
using mirelon_pay_testing::OAuthTestServer;

// The server is scripted per path, and the test then checks both sides: what the client got back
// and what the server recorded, in arrival order.
TEST(HttpClientTest, PostsJsonAndFormBodies) {
  auto server = OAuthTestServer::start();
  ASSERT_TRUE(server) << server.error().report();
  (*server)->script("/json", HttpAnswer{.status = 201, .body = R"({"client_id":"c"})"});
  (*server)->script("/form", HttpAnswer{.status = 400, .body = "no", .content_type = "text/plain"});

  // The JSON body is sent exactly as given, space included. Only the form body below is encoded.
  auto json_answer = post_json((*server)->base_url() + "/json", R"({"a":"b c"})");
  ASSERT_TRUE(json_answer) << json_answer.error().report();
  EXPECT_EQ(json_answer->status, 201);
  EXPECT_EQ(json_answer->body, R"({"client_id":"c"})");
  // The pair is percent-encoded: the space becomes %20, not a plus sign, and the & and = inside
  // the value are escaped so the body still reads as one key=value pair.
  auto form_answer = post_form((*server)->base_url() + "/form", {{"a b", "c&d=e"}});
  ASSERT_TRUE(form_answer);
  EXPECT_EQ(form_answer->status, 400);  // an answer, whatever its status
  EXPECT_EQ(form_answer->body, "no");

  // Index 0 is the JSON post and index 1 the form post. The headers map is read with a lowercase
  // name.
  auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"a":"b c"})");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, "a%20b=c%26d%3De");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/x-www-form-urlencoded");
}

// A 307 comes back as a normal answer and its location is never requested. Only the lack of any
// HTTP answer, or an unusable URL, yields an error.
TEST(HttpClientTest, NoAnswerIsAnErrorAndRedirectsAreNotFollowed) {
  auto server = OAuthTestServer::start();
  ASSERT_TRUE(server);
  (*server)->script("/moved", HttpAnswer{.status = 307, .body = "", .location = (*server)->base_url() + "/json"});
  auto moved = post_json((*server)->base_url() + "/moved", "{}");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 307);
  EXPECT_EQ((*server)->requests().size(), 1u);

  // The port is read before shutdown, so the next post targets an address where nothing listens
  // any more.
  int port = (*server)->port();
  (*server)->shutdown();
  EXPECT_FALSE(post_json("http://127.0.0.1:" + std::to_string(port) + "/json", "{}"));
  EXPECT_FALSE(post_json("not a url", "{}"));
}

}  // namespace
}  // namespace mirelon_pay_shared::http
