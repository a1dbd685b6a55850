// Reading JSON-RPC messages and writing answers: what is a message, which
// id an answer carries, and the error every kind of bad input gets.
#include "cli/src/mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>

namespace mirelon_pay::mcp {
namespace {

// The kind comes from which members are present. A request has an id and a method, a notification
// has a method but no id, and a response has an id with result or error. When params is absent it
// reads as null.
TEST(JsonRpcTest, ReadsTheThreeKindsOfMessage) {
  auto request = parse_message(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, MessageKind::request);
  EXPECT_EQ(request->id, RequestId(std::int64_t{7}));
  EXPECT_EQ(request->method, "tools/list");
  EXPECT_TRUE(request->params.is_null());

  auto notification = parse_message(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->kind, MessageKind::notification);
  EXPECT_FALSE(notification->id);

  // Responses are recognised with either a string or an integer id and with either result or
  // error.
  for (const char* text : {R"({"jsonrpc":"2.0","id":"a","result":{}})",
                           R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m"}})"}) {
    auto response = parse_message(text);
    ASSERT_TRUE(response) << text;
    EXPECT_EQ(response->kind, MessageKind::response) << text;
  }
}

// Ids come back exactly as they were sent: type, value and all.
TEST(JsonRpcTest, IdsAreEchoedExactly) {
  struct Case {
    const char* sent;
    const char* echoed;
  };
  const Case cases[] = {
      {"0", "0"},
      {"-1", "-1"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("")", R"("")"},
      {R"("7")", R"("7")"},
      {R"("a\"b\u00e9")", R"("a\"bé")"},
  };
  for (const Case& c : cases) {
    auto message = parse_message(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + c.sent + "}");
    ASSERT_TRUE(message) << c.sent;
    // Answers are written with sorted keys (id, jsonrpc, result), so the expected text is fixed
    // regardless of the order in which the request was written.
    EXPECT_EQ(result_response(*message->id, Json::object()),
              std::string(R"({"id":)") + c.echoed + R"(,"jsonrpc":"2.0","result":{}})")
        << c.sent;
  }
  // 5 and "5" are different requests; 5 read as unsigned and 5 read as
  // signed are the same one.
  EXPECT_NE(id_from_json(Json(5)), id_from_json(Json("5")));
  // Comparing RequestIds compares the numeric value across signed and unsigned reads, but never
  // equates a number with its string spelling.
  EXPECT_EQ(id_from_json(Json(5u)), id_from_json(Json(5)));
}

// -32700 is for text that is not one complete valid JSON value. That includes trailing text,
// invalid UTF-8, raw control characters and 1e400, which overflows a double. -32600 is for valid
// JSON that is not a valid message. An id is given in the error only when a single id was read as
// a string or an integer. Too deep nesting gets no id even though id 1 comes first.
TEST(JsonRpcTest, BadInputGetsTheStandardErrors) {
  struct Case {
    std::string text;
    int code;
    const char* message;
    std::optional<RequestId> id;
  };
  // The NUL case passes its length, 42, explicitly: the 40-byte object followed by NUL and x.
  // Otherwise the std::string constructor would stop at the NUL and the trailing bytes would be
  // lost.
  const Case cases[] = {
      {"{", -32700, "Parse error", {}},
      {"not json", -32700, "Parse error", {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", -32700, "Parse error", {}},
      {std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\0x", 42), -32700, "Parse error", {}},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", -32700, "Parse error", {}},  // not UTF-8
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\x01\"}", -32700, "Parse error", {}},  // raw control
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":1e400})", -32700, "Parse error", {}},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, "Invalid Request: batches are not supported", {}},
      {"[]", -32600, "Invalid Request: batches are not supported", {}},
      {R"("ping")", -32600, "Invalid Request: a message is a JSON object", {}},
      {"null", -32600, "Invalid Request: a message is a JSON object", {}},
      {R"({"id":1,"method":"ping"})", -32600, R"(Invalid Request: "jsonrpc" must be "2.0")", std::int64_t{1}},
      {R"({"jsonrpc":"1.0","id":"x","method":"ping"})", -32600, R"(Invalid Request: "jsonrpc" must be "2.0")",
       std::string("x")},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", -32600, R"(Invalid Request: "jsonrpc" must be "2.0")",
       std::int64_t{1}},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, "Invalid Request: id must be a string or an integer", {}},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", -32600, "Invalid Request: id must be a string or an integer", {}},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", -32600, "Invalid Request: id must be a string or an integer", {}},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", -32600,
       "Invalid Request: id must be a string or an integer", {}},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", -32600, "Invalid Request: id must be a string or an integer", {}},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", -32600, "Invalid Request: method must be a string", std::int64_t{3}},
      {R"({"jsonrpc":"2.0","id":3})", -32600, "Invalid Request: neither a request, a notification nor a response",
       std::int64_t{3}},
      {R"({"jsonrpc":"2.0","id":3,"result":1,"error":{}})", -32600,
       "Invalid Request: neither a request, a notification nor a response", std::int64_t{3}},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","method":"x"})", -32600, "Invalid Request: duplicate field `method`",
       std::int64_t{3}},
      // Two ids: neither is answered.
      {R"({"jsonrpc":"2.0","id":3,"id":4,"method":"ping"})", -32600, "Invalid Request: duplicate field `id`", {}},
      {std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)") + std::string(100, '[') +
           std::string(100, ']') + "}",
       -32600, "Invalid Request: nesting deeper than 64 levels", {}},
  };
  for (const Case& c : cases) {
    auto message = parse_message(c.text);
    ASSERT_FALSE(message) << c.text;
    // RpcError is parenthesised because the comma inside its braces would otherwise split the
    // macro arguments.
    EXPECT_EQ(message.error().error, (RpcError{c.code, c.message})) << c.text;
    EXPECT_EQ(message.error().id, c.id) << c.text;
  }
}

// Generic JSON reading would merge repeated names and might reorder members. The parser therefore
// keeps params.arguments as an ordered member list and reports the first repeated params member in
// repeated_param.
TEST(JsonRpcTest, KeepsWhatTheReaderWouldLose) {
  // Tool arguments member by member, in order, repeated names included.
  auto call = parse_message(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"b":[1,{"x":2}],"a":1,"b":null}}})");
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->arguments);
  ASSERT_EQ(call->arguments->size(), 3u);
  EXPECT_EQ((*call->arguments)[0].name, "b");
  EXPECT_EQ((*call->arguments)[0].value, Json::parse(R"([1,{"x":2}])"));
  EXPECT_EQ((*call->arguments)[1].name, "a");
  EXPECT_EQ((*call->arguments)[2].name, "b");
  EXPECT_TRUE((*call->arguments)[2].value.is_null());
  EXPECT_FALSE(call->repeated_param);

  auto repeated = parse_message(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","name":"b"}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->repeated_param, "name");

  // Only params.arguments is kept member by member; an "arguments" deeper
  // down is an ordinary value.
  auto nested = parse_message(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"x":{"arguments":{"a":1}}}})");
  ASSERT_TRUE(nested);
  // Only the arguments member directly under params is split into members; deeper ones stay
  // ordinary Json values.
  EXPECT_FALSE(nested->arguments);
}

// Without an id the answer carries "id":null. An invalid byte such as \xff is written as U+FFFD
// (EF BF BD) instead of throwing, while the newline is still escaped.
TEST(JsonRpcTest, AnswersAreCompactAndNeverThrow) {
  EXPECT_EQ(error_response(std::nullopt, {-32700, "Parse error"}),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(error_response(RequestId(std::string("r")), {-32601, "x/y"}),
            R"({"error":{"code":-32601,"message":"x/y"},"id":"r","jsonrpc":"2.0"})");
  // Text that is not UTF-8 (a backend's answer, say) is replaced, not fatal.
  EXPECT_EQ(result_response(RequestId(std::int64_t{1}), Json("a\xff\nb")),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"a\xef\xbf\xbd\\nb\"}");
}

// Every text is fed whole, in 3-byte pieces and byte by byte, and all three must give the same id.
// The scanner therefore carries its state across feed calls. It matches only a top-level "id" key,
// not "idx", a nested id, or "id" inside a string or array. Null, object and float ids, and
// strings longer than kMaxIdBytes, yield no id.
TEST(JsonRpcTest, TheIdScannerFindsTheTopLevelIdInPieces) {
  struct Case {
    std::string text;
    std::optional<RequestId> id;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping","params":{"id":9,"pad":"x"},"id":5})", RequestId(std::int64_t{5})},
      {R"({"id" : "a\"b" , "method":"ping"})", RequestId(std::string("a\"b"))},
      {R"({"params":{"text":"\"id\":7"},"id":-3})", RequestId(std::int64_t{-3})},
      {R"({"params":["id",1],"x":"id","id":null})", std::nullopt},
      {R"({"id":{"n":1}})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"method":"ping","params":{"id":2}})", std::nullopt},
      {R"({"idx":3,"id":4})", RequestId(std::int64_t{4})},
      {"{\"id\":\"" + std::string(IdScanner::kMaxIdBytes + 1, 'x') + "\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.text.size()}) {
      IdScanner scanner;
      // substr clips the last piece when fewer than piece bytes remain, so every text length works
      // with each piece size.
      for (std::size_t at = 0; at < c.text.size(); at += piece) scanner.feed(std::string_view(c.text).substr(at, piece));
      EXPECT_EQ(scanner.id(), c.id) << c.text << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace mirelon_pay::mcp
