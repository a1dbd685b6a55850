// The MCP server over a fake backend: the handshake, the tool registry, the
// results and errors of every tool, the read-only refusal, the standard
// answers, and cancellation.
#include "cli/src/mcp/server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "cli/src/mcp/jsonrpc.h"
#include "tests/mcp/fake_backend.h"

namespace mirelon_pay::mcp {
namespace {

using fake::FakeBackend;
using fake::FakeState;
using fake::OutcomeLog;

// Builds one JSON-RPC request as text; params are left out entirely when null, and the id is a
// Json so tests can use numbers and strings alike.
std::string request(const Json& id, const std::string& method, const Json& params = nullptr) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message.dump();
}

// No id field, so the server must treat this as a notification and never answer it.
std::string notification(const std::string& method, const Json& params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
}

// The smallest valid payment: 1 cent to key "k" under request id "r", with no note and no
// idempotency key.
const Json kPayParams = {{"name", "mirelonpay_pay"},
                         {"arguments", {{"key", "k"}, {"amount_cents", 1}, {"request_id", "r"}}}};

class ServerTest : public ::testing::Test {
 protected:
  // A server past the handshake, unless `handshake` is false. The client
  // sends no name, so the backend sees nothing of it.
  void start(bool write_mode, bool handshake = true) {
    // Each start replaces the server, but `state` and `outcomes` carry over, which is why tests
    // that restart clear the outcomes log.
    server = std::make_unique<MirelonPayServer>(std::make_unique<FakeBackend>(state), write_mode,
                                                OutcomeLog::sink(outcomes));
    if (!handshake) return;
    // An ASSERT in a void helper returns only from start; the calling test goes on.
    ASSERT_NE(send(request(0, "initialize", {{"protocolVersion", "2025-06-18"}})).find("result"), std::string::npos);
    send(notification("notifications/initialized"));
  }

  // Sends one message and runs it to its end here: the answer, or "" for none.
  std::string send(const std::string& text) {
    // receive answers some messages at once (reply) and hands back others as a request still to
    // run; a notification gets neither.
    Incoming incoming = server->receive(text);
    if (incoming.reply) return *incoming.reply;
    if (!incoming.request) return "";
    // run consumes the request and gives nullopt when the answer is silenced, which this helper
    // turns into "" just as for no answer.
    return std::move(*incoming.request).run().value_or("");
  }

  // The `result` or the `error` of a tools/call, as compact text.
  std::string call(const std::string& tool, const std::string& arguments = "") {
    // Built by joining strings so the arguments go through raw, keeping duplicate keys and a
    // literal null that a Json object could not hold; empty arguments leave the field out.
    std::string params = R"({"name":")" + tool + "\"" + (arguments.empty() ? "" : R"(,"arguments":)" + arguments) + "}";
    std::string reply = send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}");
    Json answer = Json::parse(reply);
    // Only the result or error member is compared, so the id and jsonrpc fields never enter a
    // test's expectation.
    return answer.contains("result") ? answer["result"].dump() : answer["error"].dump();
  }

  // What a successful call returns: the envelope as the one text item.
  static std::string envelope_result(const std::string& envelope) {
    // A tool that succeeds answers with one text item holding the envelope and isError false,
    // unlike a refusal, which sets isError true.
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", envelope}}})}, {"isError", false}}.dump();
  }

  // The JSON-RPC error member, for failures reported at the protocol level rather than as a tool
  // result.
  static std::string error(int code, const std::string& message) {
    return Json{{"code", code}, {"message", message}}.dump();
  }

  // A payment (id 1) held at the backend and a limits call (id 2) queued
  // behind it, each run on a thread of its own, and `cancel` run then: what
  // each run gave back ("not run" if it never ended).
  std::pair<std::optional<std::string>, std::optional<std::string>> pay_and_limits_cancelled(
      const std::function<void()>& cancel) {
    // The fake holds any pay call it gets until it is released or cancelled.
    state->blocking = {"pay"};
    // Both are received before either runs, so both ids are in progress and the limits call can
    // only wait for the held payment.
    Incoming pay = server->receive(request(1, "tools/call", kPayParams));
    Incoming limits = server->receive(request(2, "tools/call", {{"name", "mirelonpay_limits"}}));
    std::optional<std::string> pay_reply = "not run";
    std::optional<std::string> limits_reply = "not run";
    std::thread pay_thread([&] { pay_reply = std::move(*pay.request).run(); });
    // Waits until the payment has reached the backend, so the cancellation meets a payment in
    // flight and not one still queued.
    EXPECT_TRUE(state->wait_for_calls(1));
    std::thread limits_thread([&] { limits_reply = std::move(*limits.request).run(); });
    cancel();
    limits_thread.join();
    pay_thread.join();
    return {pay_reply, limits_reply};
  }

  // Shared with each FakeBackend, so tests can script the fake and read its logs after the server
  // owns the backend.
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  // The payment outcomes the server reported.
  std::shared_ptr<OutcomeLog> outcomes = std::make_shared<OutcomeLog>();
  std::unique_ptr<MirelonPayServer> server;
};

// ---- handshake ----

TEST_F(ServerTest, InitializeAnswersWithTheOlderOfTheTwoProtocolVersions) {
  // Consistent with comparing the versions as text: a known version is echoed, a later or suffixed
  // one is lowered to the newest supported one, and "1" or "" sort lower and are echoed as sent.
  // Unsetting the variable gives the default server version.
  start(false, /*handshake=*/false);
  ::unsetenv("MIRELON_PAY_CLI_VERSION");
  struct Case {
    const char* asked;
    const char* answered;
  };
  const Case cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-06-18"}, {"2025-06-18x", "2025-06-18"}, {"1", "1"}, {"", ""},
  };
  for (const Case& c : cases) {
    std::string reply = send(request(1, "initialize", {{"protocolVersion", c.asked}, {"capabilities", Json::object()}}));
    EXPECT_EQ(reply, std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":")") +
                         c.answered + R"(","serverInfo":{"name":"mirelon-pay","version":"0.1.0"}}})")
        << c.asked;
  }
  // Params without protocolVersion fail with -32602, not with a silent default.
  EXPECT_EQ(send(request(2, "initialize", Json::object())),
            R"({"error":{"code":-32602,"message":"Invalid params: protocolVersion must be a string"},"id":2,"jsonrpc":"2.0"})");
}

// The server version is read on each initialize: unset gives the default, set-but-empty gives "",
// and a value that is not valid UTF-8 ("\xff") falls back to the default.
TEST_F(ServerTest, ServerVersionIsReadAtEachInitialize) {
  start(false, /*handshake=*/false);
  auto version = [&] {
    Json reply = Json::parse(send(request(1, "initialize", {{"protocolVersion", "2025-06-18"}})));
    return reply["result"]["serverInfo"]["version"].get<std::string>();
  };
  ::unsetenv("MIRELON_PAY_CLI_VERSION");
  EXPECT_EQ(version(), "0.1.0");
  ::setenv("MIRELON_PAY_CLI_VERSION", "", 1);
  EXPECT_EQ(version(), "");
  ::setenv("MIRELON_PAY_CLI_VERSION", "9.9.9", 1);
  EXPECT_EQ(version(), "9.9.9");
  ::setenv("MIRELON_PAY_CLI_VERSION", "\xff", 1);
  EXPECT_EQ(version(), "0.1.0");
  ::unsetenv("MIRELON_PAY_CLI_VERSION");
}

// Neither an empty client name nor a missing clientInfo reaches the backend; a real name is passed
// through untrimmed, spaces and all.
TEST_F(ServerTest, TheClientNameGoesToTheBackendWhenThereIsOne) {
  start(false, /*handshake=*/false);
  send(request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", ""}, {"version", "1"}}}}));
  send(request(2, "initialize", {{"protocolVersion", "2025-06-18"}}));
  EXPECT_TRUE(state->call_log().empty());
  send(request(3, "initialize", {{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", " c "}, {"version", "1"}}}}));
  EXPECT_EQ(state->call_log(), (std::vector<std::string>{"client_name: c "}));
}

// Initialize moves the stage to awaiting_initialized, and only the initialized notification
// completes the handshake, without an answer.
TEST_F(ServerTest, HandshakeStages) {
  start(false, /*handshake=*/false);
  EXPECT_EQ(server->initialization(), Initialization::awaiting_initialize);
  send(request(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  EXPECT_EQ(server->initialization(), Initialization::awaiting_initialized);
  EXPECT_EQ(send(notification("notifications/initialized")), "");
  EXPECT_EQ(server->initialization(), Initialization::done);
}

// `initialized` counts only once `initialize` was answered: sent first (or
// after an `initialize` that failed), it opens nothing, and no tool reaches
// the backend.
TEST_F(ServerTest, InitializedBeforeInitializeCompletesNothing) {
  // Any request before a completed handshake is refused with -32600 and never reaches the backend.
  start(false, /*handshake=*/false);
  const std::string refused =
      R"({"error":{"code":-32600,"message":"Invalid Request: expected an initialize request first"},"id":1,"jsonrpc":"2.0"})";
  EXPECT_EQ(send(notification("notifications/initialized")), "");
  EXPECT_EQ(server->initialization(), Initialization::awaiting_initialize);
  EXPECT_EQ(send(request(1, "tools/call", {{"name", "mirelonpay_balance"}})), refused);

  // Empty params lack protocolVersion, so this initialize fails and the initialized notification
  // that follows still opens nothing.
  EXPECT_NE(send(request(2, "initialize", Json::object())).find("-32602"), std::string::npos);
  EXPECT_EQ(send(notification("notifications/initialized")), "");
  EXPECT_EQ(server->initialization(), Initialization::awaiting_initialize);
  EXPECT_EQ(send(request(1, "tools/call", {{"name", "mirelonpay_balance"}})), refused);
  EXPECT_TRUE(state->call_log().empty());
}

// ---- registry ----

TEST_F(ServerTest, ToolsListHasTheTenToolsSortedByName) {
  // A cursor is ignored and no nextCursor is sent, so the result holds only `tools`. The indexes
  // below rely on the sorted order: 1 balance, 3 history, 5 pay, 6 pix_lookup, 7 pix_send; pay and
  // its alias share one schema.
  start(false);
  for (const Json& params : {Json(nullptr), Json{{"cursor", "abc"}}}) {
    Json result = Json::parse(send(request(1, "tools/list", params)))["result"];
    ASSERT_EQ(result.size(), 1u) << "no nextCursor";
    std::vector<std::string> names;
    for (const Json& tool : result["tools"]) {
      names.push_back(tool["name"]);
      EXPECT_EQ(tool.size(), 3u) << tool.dump();  // name, description, inputSchema only
    }
    EXPECT_EQ(names, (std::vector<std::string>{"mirelonpay_account", "mirelonpay_balance", "mirelonpay_deposit",
                                               "mirelonpay_history", "mirelonpay_limits", "mirelonpay_pay",
                                               "mirelonpay_pix_lookup", "mirelonpay_pix_send", "mirelonpay_status",
                                               "mirelonpay_whoami"}));
    EXPECT_EQ(result["tools"][1].dump(),
              R"({"description":"Read available balance in cents.","inputSchema":{"properties":{},"type":"object"},"name":"mirelonpay_balance"})");
    EXPECT_EQ(result["tools"][5]["inputSchema"], result["tools"][7]["inputSchema"]);
    EXPECT_EQ(result["tools"][5]["inputSchema"]["title"], "PayInput");
    EXPECT_EQ(result["tools"][6]["inputSchema"]["title"], "PixLookupInput");
    EXPECT_EQ(result["tools"][3]["inputSchema"]["title"], "HistoryInput");
    EXPECT_EQ(result["tools"][7]["description"], "Alias for mirelonpay_pay.");
  }
}

// ---- tool results ----

TEST_F(ServerTest, EachToolAnswersWithItsEnvelope) {
  // Write mode, so both pay tools run against the fake's default data and answer with the pix-send
  // envelope, request id untrimmed.
  start(true);
  struct Case {
    const char* tool;
    const char* arguments;
    const char* envelope;
  };
  const Case cases[] = {
      {"mirelonpay_whoami", "", R"({"command":"whoami","data":{"has_session":true}})"},
      {"mirelonpay_status", "", R"({"command":"status","data":{"detail":null,"status":"approved"}})"},
      {"mirelonpay_account", "",
       R"({"command":"account","data":{"document":"","kelu_ispb":"","kelu_name":"","owner_name":"Ana","stark_pix_account_branch":"","stark_pix_account_number":"","stark_pix_keys":[{"key":"123","key_type":"cpf"}],"status":"","user_id":"-42"}})"},
      // Tools without an input ignore whatever arguments come.
      {"mirelonpay_balance", R"({"x":1,"x":[2]})", R"({"command":"balance","data":{"available_cents":1500}})"},
      {"mirelonpay_deposit", "null", R"({"command":"deposit","data":{"keys":[{"key":"k1","key_type":"evp"}]}})"},
      {"mirelonpay_limits", "",
       R"({"command":"limits","data":{"daily_limit_available_in_up_to_hours":0,"daily_limit_cents":100,"max_available_in_up_to_hours":0,"min_available_in_up_to_hours":0,"nightly_limit_available_in_up_to_hours":0,"nightly_limit_cents":0}})"},
      {"mirelonpay_pix_lookup", R"({"key":"a@b"})",
       R"({"command":"pix-lookup","data":{"bank":"B","key":"a@b","key_type":"pix","owner_name":"Bia"}})"},
      {"mirelonpay_history", "", R"({"command":"history","data":{"transactions":[]}})"},
      {"mirelonpay_pay", R"({"key":"k","amount_cents":1,"request_id":" r "})",
       R"({"command":"pix-send","data":{"amount_brl":"R$ 0.01","amount_cents":1,"key":"k","key_type":"pix","note":"","owner_name":"Bia","request_id":" r ","status":"sent"}})"},
      {"mirelonpay_pix_send", R"({"key":"k","amount_cents":1,"request_id":" r "})",
       R"({"command":"pix-send","data":{"amount_brl":"R$ 0.01","amount_cents":1,"key":"k","key_type":"pix","note":"","owner_name":"Bia","request_id":" r ","status":"sent"}})"},
  };
  // An empty `arguments` here means the call sends no arguments field at all.
  for (const Case& c : cases) EXPECT_EQ(call(c.tool, c.arguments), envelope_result(c.envelope)) << c.tool;
}

// A null id counts as no id and gives the list; an empty id is passed on as given and gives one
// transaction, with absent fields shown as null, 0 or "".
TEST_F(ServerTest, HistoryIsAListOrOneTransaction) {
  start(false);
  state->history = std::vector<HistoryTransaction>{
      {.transaction_id = "t1", .direction = "credit", .amount_cents = 150, .status = "approved", .timestamp = "x"}};
  EXPECT_EQ(call("mirelonpay_history", R"({"id":null})"),
            envelope_result(
                R"({"command":"history","data":{"transactions":[{"amount_cents":150,"direction":"credit","status":"approved","timestamp":"x","transaction_id":"t1"}]}})"));

  state->history = HistoryDetail{.transaction_id = "t2", .direction = "n/a", .status = "pending", .created_at = "c"};
  EXPECT_EQ(call("mirelonpay_history", R"({"id":""})"),
            envelope_result(
                R"({"command":"history","data":{"amount_cents":0,"created_at":"c","direction":"n/a","note":null,"status":"pending","transaction_id":"t2","updated_at":""}})"));
  EXPECT_EQ(state->histories, (std::vector<HistoryInput>{{}, {.id = ""}}));
}

// Only the outermost context reaches the client, as a -32603 error; the inner "status: NotFound"
// is dropped.
TEST_F(ServerTest, BackendFailuresShowTheirOutermostMessage) {
  start(true);
  state->failure = mirelon_pay_shared::Error("status: NotFound").context("recipient key was not found");
  EXPECT_EQ(call("mirelonpay_pix_lookup", R"({"key":"k"})"), error(-32603, "recipient key was not found"));
  EXPECT_EQ(call("mirelonpay_pay", R"({"key":"k","amount_cents":5,"request_id":"r"})"),
            error(-32603, "recipient key was not found"));
  // The server carries on, lock released.
  state->failure.reset();
  EXPECT_EQ(call("mirelonpay_balance"), envelope_result(R"({"command":"balance","data":{"available_cents":1500}})"));
}

// ---- payments ----

TEST_F(ServerTest, PayChecksItsArgumentsBeforeTheBackend) {
  // Bad amounts, blank request ids (a no-break space and a tab count as blank) and a quoted number
  // are all refused with -32602 by both pay tools, before any backend call.
  start(true);
  struct Case {
    const char* arguments;
    const char* error;
  };
  const Case cases[] = {
      {R"({"key":"k","amount_cents":0,"request_id":"r"})", "amount_cents must be greater than zero"},
      {R"({"key":"k","amount_cents":-5,"request_id":"r"})", "amount_cents must be greater than zero"},
      {R"({"key":"k","amount_cents":1,"request_id":"   "})", "request_id is required"},
      {R"({"key":"k","amount_cents":1,"request_id":"\u00a0\t"})", "request_id is required"},
      {R"({"key":"k","amount_cents":"1","request_id":"r"})",
       R"(failed to deserialize parameters: invalid type: string "1", expected i64)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("mirelonpay_pay", c.arguments), error(-32602, c.error)) << c.arguments;
    EXPECT_EQ(call("mirelonpay_pix_send", c.arguments), error(-32602, c.error)) << c.arguments;
  }
  EXPECT_TRUE(state->call_log().empty());
}

// The key, request id and note reach the backend as sent, blanks included; a blank idempotency key
// is dropped, while " i " is kept untrimmed.
TEST_F(ServerTest, PayPassesTextsAsSentAndDropsABlankIdempotencyKey) {
  start(true);
  call("mirelonpay_pay", R"({"key":" k ","amount_cents":7,"request_id":" r ","note":"  ","idempotency_key":" \t"})");
  call("mirelonpay_pix_send", R"({"key":"k","amount_cents":1,"request_id":"r","idempotency_key":" i "})");
  EXPECT_EQ(state->pays,
            (std::vector<PayInput>{
                {.key = " k ", .amount_cents = 7, .note = "  ", .request_id = " r "},
                {.key = "k", .amount_cents = 1, .request_id = "r", .idempotency_key = " i "},
            }));
}

// The refusal is a tool result with isError true, not a protocol error, and it comes even for
// arguments that would fail the checks; only a decoding failure outranks it.
TEST_F(ServerTest, ReadOnlyServersRefuseEveryPaymentAfterDecoding) {
  start(false);
  const std::string refusal =
      R"({"content":[{"text":"pay is disabled in readonly mode","type":"text"}],"isError":true})";
  for (const char* tool : {"mirelonpay_pay", "mirelonpay_pix_send"}) {
    EXPECT_EQ(call(tool, R"({"key":"k","amount_cents":500,"request_id":"r"})"), refusal);
    EXPECT_EQ(call(tool, R"({"key":"k","amount_cents":0,"request_id":" "})"), refusal);
    // Decoding comes first.
    EXPECT_EQ(call(tool, R"({"key":"k","amount_cents":0})"),
              error(-32602, "failed to deserialize parameters: missing field `request_id`"));
  }
  EXPECT_TRUE(state->call_log().empty());
}

// ---- routing and the standard answers ----

TEST_F(ServerTest, CallsThatCannotBeRouted) {
  // Tool names are matched exactly, case included. A task field gets -32602 on a known tool and
  // -32603 on an unknown one, and duplicate keys are refused at both the params and the arguments
  // level.
  start(true);
  struct Case {
    const char* params;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"name":"mirelonpay_nope"})", -32602, "tool not found"},
      {R"({"name":"MIRELONPAY_BALANCE"})", -32602, "tool not found"},
      {R"({"name":"mirelonpay_balance","task":{}})", -32602, "Tool does not support task-based invocation"},
      {R"({"name":"mirelonpay_nope","task":{"ttl":1}})", -32603, "Task processing not implemented"},
      {R"({"name":"mirelonpay_pix_lookup"})", -32602, "failed to deserialize parameters: missing field `key`"},
      {R"({"name":"mirelonpay_pix_lookup","arguments":{"key":"a","key":"b"}})", -32602,
       "failed to deserialize parameters: duplicate field `key`"},
      {R"({"name":"mirelonpay_balance","arguments":[1]})", -32602, "Invalid params: arguments must be an object"},
      {R"({"arguments":{}})", -32602, "Invalid params: missing field `name`"},
      {R"({"name":5})", -32602, "Invalid params: name must be a string"},
      {R"({"name":"mirelonpay_balance","name":"mirelonpay_pay"})", -32602, "Invalid params: duplicate field `name`"},
      {"[]", -32602, "Invalid params: params must be an object"},
  };
  for (const Case& c : cases) {
    // Params go in as raw text so duplicate keys and a non-object reach the server unchanged.
    std::string reply = send(std::string(R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":)") + c.params + "}");
    EXPECT_EQ(reply, R"({"error":)" + error(c.code, c.message) + R"(,"id":"q","jsonrpc":"2.0"})") << c.params;
  }
  EXPECT_TRUE(state->call_log().empty());
}

// The list methods answer with empty lists, and every other method, "Ping" and "" included, gets
// -32601 with the method name as its message.
TEST_F(ServerTest, OtherMethodsGetTheirStandardAnswers) {
  start(false);
  struct Case {
    const char* method;
    const char* answer;
  };
  const Case cases[] = {
      {"ping", R"("result":{})"},
      {"prompts/list", R"("result":{"prompts":[]})"},
      {"resources/list", R"("result":{"resources":[]})"},
      {"resources/templates/list", R"("result":{"resourceTemplates":[]})"},
      {"completion/complete", R"("result":{"completion":{"values":[]}})"},
      {"logging/setLevel", R"("error":{"code":-32601,"message":"logging/setLevel"})"},
      {"prompts/get", R"("error":{"code":-32601,"message":"prompts/get"})"},
      {"resources/read", R"("error":{"code":-32601,"message":"resources/read"})"},
      {"tasks/list", R"("error":{"code":-32601,"message":"tasks/list"})"},
      {"Ping", R"("error":{"code":-32601,"message":"Ping"})"},
      {"", R"("error":{"code":-32601,"message":""})"},
  };
  for (const Case& c : cases) {
    std::string reply = send(request(9, c.method));
    Json answer = Json::parse(reply);
    // The id and version are removed so only the result or error part is compared; the id is
    // checked in the raw text.
    answer.erase("id");
    answer.erase("jsonrpc");
    EXPECT_EQ(answer.dump(), std::string("{") + c.answer + "}") << c.method;
    EXPECT_NE(reply.find(R"("id":9)"), std::string::npos);
  }
}

// A message without an id is a notification even when its method is tools/call, and a response (id
// plus result) is never answered either; cancellations of unknown ids or with array params are
// ignored.
TEST_F(ServerTest, NotificationsAndResponsesAreNeverAnswered) {
  start(false);
  for (const std::string& text : {notification("notifications/initialized"), notification("notifications/unknown"),
                                  notification("notifications/cancelled", {{"requestId", 99}}),
                                  notification("notifications/cancelled", Json::array()),
                                  std::string(R"({"jsonrpc":"2.0","method":"tools/call"})"),
                                  std::string(R"({"jsonrpc":"2.0","id":5,"result":{}})")}) {
    Incoming incoming = server->receive(text);
    EXPECT_FALSE(incoming.reply) << text;
    EXPECT_FALSE(incoming.request) << text;
  }
  EXPECT_TRUE(state->call_log().empty());
}

// Every call of a pay tool that passed its checks tells its outcome once,
// with what names the payment: its ids, its amount, the transfer once
// ordered, and the answer. A call refused before it ran, one whose
// arguments fail the checks, one on a read-only server and the calls of
// other tools tell none.
TEST_F(ServerTest, EveryCheckedPaymentCallTellsItsOutcomeOnce) {
  // The fake reports transfer 9001, which each checked payment's outcome records.
  start(true);
  state->outflow_request_id = 9001;
  const Json pix_send = {{"name", "mirelonpay_pix_send"},
                         {"arguments", {{"key", "k"}, {"amount_cents", 250}, {"request_id", "r-2"},
                                        {"idempotency_key", "own"}}}};
  // One numeric id and one text id, so the outcomes record both kinds of RequestId.
  const std::string paid = send(request(1, "tools/call", kPayParams));
  const std::string sent = send(request("s", "tools/call", pix_send));
  // Refused, each in its own way: no line.
  send(request(2, "tools/call", {{"name", "mirelonpay_pay"}, {"arguments", {{"key", "k"}, {"amount_cents", 0},
                                                                             {"request_id", "r"}}}}));
  send(request(3, "tools/call", {{"name", "mirelonpay_pay"}, {"arguments", {{"key", "k"}, {"amount_cents", 1},
                                                                             {"request_id", " "}}}}));
  send(request(4, "tools/call", {{"name", "mirelonpay_pay"}, {"arguments", {{"key", "k"}}}}));
  send(request(5, "tools/call", {{"name", "mirelonpay_balance"}}));

  // Two lines only: the failed checks (zero amount, blank id, missing field) and the balance call
  // added none.
  auto all = outcomes->all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].request_id, "r");
  EXPECT_FALSE(all[0].idempotency_key);
  EXPECT_EQ(all[0].jsonrpc_id, RequestId(std::int64_t{1}));
  EXPECT_EQ(all[0].amount_cents, 1);
  EXPECT_EQ(all[0].outflow_request_id, 9001);
  // The outcome holds the full reply text the client got.
  EXPECT_EQ(all[0].answer, paid);
  EXPECT_EQ(all[1].request_id, "r-2");
  EXPECT_EQ(all[1].idempotency_key, "own");
  EXPECT_EQ(all[1].jsonrpc_id, RequestId(std::string("s")));
  EXPECT_EQ(all[1].amount_cents, 250);
  EXPECT_EQ(all[1].answer, sent);

  // Refused before it ran: before the handshake, or an id in progress.
  start(true, /*handshake=*/false);
  // The log outlives the restart, so the first part's lines are cleared.
  outcomes->outcomes.clear();
  EXPECT_NE(send(request(1, "tools/call", kPayParams)).find("expected an initialize request first"), std::string::npos);
  ASSERT_NE(send(request(0, "initialize", {{"protocolVersion", "2025-06-18"}})).find("result"), std::string::npos);
  send(notification("notifications/initialized"));
  // Received but not run, this request keeps id 7 in progress, so the second id 7 is refused
  // before it runs and tells nothing; running the held one tells exactly one outcome.
  Incoming held = server->receive(request(7, "tools/call", kPayParams));
  EXPECT_NE(send(request(7, "tools/call", kPayParams)).find("id already in use"), std::string::npos);
  std::move(*held.request).run();
  EXPECT_EQ(outcomes->all().size(), 1u);

  // A read-only server pays nothing, and tells nothing.
  start(false);
  // The restart again keeps the log, so it is cleared before the read-only check.
  outcomes->outcomes.clear();
  send(request(1, "tools/call", kPayParams));
  EXPECT_TRUE(outcomes->all().empty());
}

// ---- cancellation ----

TEST_F(ServerTest, AQueuedPaymentCancelledBeforeItsTurnNeverReachesTheBackend) {
  // The first payment is held at the fake, so the second waits its turn; cancelled while waiting,
  // it gives no answer and is never ordered.
  start(true);
  state->blocking.insert("pay");
  const std::string pay = R"({"name":"mirelonpay_pay","arguments":{"key":"k","amount_cents":1,"request_id":"r"}})";

  Incoming first = server->receive(request(1, "tools/call", Json::parse(pay)));
  std::optional<std::string> first_reply;
  std::thread first_thread([&] { first_reply = std::move(*first.request).run(); });
  ASSERT_TRUE(state->wait_for_calls(1));

  Incoming second = server->receive(request(2, "tools/call", Json::parse(pay)));
  std::optional<std::string> second_reply = "not run";
  std::thread second_thread([&] { second_reply = std::move(*second.request).run(); });
  // A cancellation is a notification and is never answered.
  EXPECT_FALSE(server->receive(notification("notifications/cancelled", {{"requestId", 2}, {"reason", "timeout"}})).reply);
  // It gives up while the first payment still holds the backend.
  second_thread.join();
  EXPECT_FALSE(second_reply);

  // Releasing lets the first payment finish; only one pay ever reached the fake.
  state->release("pay");
  first_thread.join();
  ASSERT_TRUE(first_reply);
  EXPECT_NE(first_reply->find(R"(\"status\":\"sent\")"), std::string::npos) << *first_reply;
  EXPECT_EQ(state->pays.size(), 1u);
  EXPECT_EQ(state->call_log(), (std::vector<std::string>{"pay"}));
  // The client asked for no answer; the log learns that nothing was sent for
  // the second (at once), then the first's outcome.
  EXPECT_EQ(outcomes->answers(),
            (std::vector<std::string>{
                R"({"error":{"code":-32603,"message":"payment cancelled before the transfer was requested; nothing was sent"},"id":2,"jsonrpc":"2.0"})",
                *first_reply}));
}

// Read-only server; the balance call is held at the fake, so only a matching cancellation ends it.
TEST_F(ServerTest, CancellingARunningCallReachesTheBackendAndSilencesTheAnswer) {
  start(false);
  state->blocking.insert("balance");
  Incoming running = server->receive(request("b", "tools/call", {{"name", "mirelonpay_balance"}}));
  std::optional<std::string> reply = "not run";
  std::thread thread([&] { reply = std::move(*running.request).run(); });
  ASSERT_TRUE(state->wait_for_calls(1));
  // Another id, or the same id as a number, cancels nothing.
  server->receive(notification("notifications/cancelled", {{"requestId", "c"}}));
  // Id 0 is a number, and the running call's id is the text "b"; ids must match in type as well as
  // value.
  server->receive(notification("notifications/cancelled", {{"requestId", 0}}));
  server->receive(notification("notifications/cancelled", {{"requestId", "b"}}));
  thread.join();
  EXPECT_FALSE(reply);
  // The fake saw the cancellation, so it reached the backend call itself, and the client gets no
  // answer.
  EXPECT_EQ(state->cancelled, (std::vector<std::string>{"balance"}));

  // The id is free again, and the server answers.
  state->blocking.clear();
  EXPECT_NE(send(request("b", "tools/call", {{"name", "mirelonpay_balance"}})).find("available_cents"), std::string::npos);
}

// A client that cancels a payment asks for no answer, but the payment may
// have been ordered already: its outcome goes to the sink all the same, as
// soon as it is known. A cancelled call of another tool is silenced.
TEST_F(ServerTest, APaymentItsClientCancelsStillTellsItsOutcome) {
  // The client cancels the queued limits call, then the payment in flight: neither is answered,
  // only the payment reached the fake, and only the payment tells an outcome, its "cancelled"
  // error.
  start(true);
  auto [pay_reply, limits_reply] = pay_and_limits_cancelled([&] {
    server->receive(notification("notifications/cancelled", {{"requestId", 2}}));
    server->receive(notification("notifications/cancelled", {{"requestId", 1}, {"reason", "user"}}));
  });

  EXPECT_FALSE(pay_reply);
  EXPECT_FALSE(limits_reply);
  EXPECT_EQ(state->cancelled, (std::vector<std::string>{"pay"}));
  EXPECT_EQ(outcomes->answers(),
            (std::vector<std::string>{R"({"error":{"code":-32603,"message":"cancelled"},"id":1,"jsonrpc":"2.0"})"}));
}

// Closing cancels a payment but keeps its answer, however late its backend
// call returns: `run` gives it back for the transport to write if it can,
// and the sink has its outcome. Other calls are silenced, and a payment
// received later is never ordered and says so.
TEST_F(ServerTest, CancelAllKeepsAPaymentsAnswer) {
  // The fake answers one second after being cancelled, so `run` must wait for that late return to
  // hand back the payment's answer.
  start(true);
  state->late_after_cancel = std::chrono::seconds(1);
  auto [pay_reply, limits_reply] = pay_and_limits_cancelled([&] { server->cancel_all(); });

  EXPECT_EQ(pay_reply, R"({"error":{"code":-32603,"message":"cancelled"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_FALSE(limits_reply);
  EXPECT_EQ(state->call_log(), (std::vector<std::string>{"pay"}));
  // After cancel_all a new payment is refused before ordering, and says so, while a ping gets no
  // answer at all.
  EXPECT_EQ(send(request(3, "tools/call", kPayParams)),
            R"({"error":{"code":-32603,"message":"payment cancelled before the transfer was requested; nothing was sent"},"id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(send(request(4, "ping")), "");
  EXPECT_EQ(state->call_log(), (std::vector<std::string>{"pay"}));
  EXPECT_EQ(outcomes->answers(),
            (std::vector<std::string>{
                R"({"error":{"code":-32603,"message":"cancelled"},"id":1,"jsonrpc":"2.0"})",
                R"({"error":{"code":-32603,"message":"payment cancelled before the transfer was requested; nothing was sent"},"id":3,"jsonrpc":"2.0"})"}));
}

// Read-only; both calls block at the fake, so the second can only wait behind the first.
TEST_F(ServerTest, CancelAllCancelsEveryRequestInProgress) {
  start(false);
  state->blocking = {"balance", "limits"};
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> replies(2, "not run");
  for (int i = 0; i < 2; ++i) {
    // The shared_ptr keeps each Incoming alive for its thread after the loop's scope ends.
    auto incoming = std::make_shared<Incoming>(
        server->receive(request(i, "tools/call", {{"name", i == 0 ? "mirelonpay_balance" : "mirelonpay_limits"}})));
    // `replies` is sized before any thread starts, so each thread writes only its own slot and
    // nothing reallocates.
    threads.emplace_back([&, i, incoming] { replies[i] = std::move(*incoming->request).run(); });
  }
  ASSERT_TRUE(state->wait_for_calls(1));
  server->cancel_all();
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(replies[0]);
  EXPECT_FALSE(replies[1]);
  // The one that held the backend saw the cancellation; the one behind it
  // never got there.
  EXPECT_EQ(state->call_log().size(), 1u);
  EXPECT_EQ(state->cancelled.size(), 1u);

  // A closing server answers nothing more and reaches the backend no more.
  state->blocking.clear();
  EXPECT_EQ(send(request(5, "ping")), "");
  EXPECT_EQ(send(request(6, "tools/call", {{"name", "mirelonpay_balance"}})), "");
  EXPECT_EQ(state->call_log().size(), 1u);
}

// A stop cut short cancels every call and answers each: the payment being
// run says so in its own words (the fake's "cancelled" here), a call waiting
// for its turn and a call in flight say they were cancelled, and later
// calls reach no backend.
TEST_F(ServerTest, CutShortCancelsEveryRequestAndAnswersIt) {
  // Three calls: a payment held at the fake (id 0), a limits call waiting behind it (id 1) and a
  // second payment waiting too (id 2).
  start(true);
  state->blocking = {"pay", "balance"};
  const Json pay = {{"name", "mirelonpay_pay"}, {"arguments", {{"key", "k"}, {"amount_cents", 1}, {"request_id", "r"}}}};
  struct Running {
    Json params;
    std::optional<std::string> reply = "not run";
  };
  // Sized before any thread starts, so each thread writes only its own reply.
  std::vector<Running> calls{{pay}, {{{"name", "mirelonpay_limits"}}}, {pay}};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto incoming = std::make_shared<Incoming>(server->receive(request(static_cast<int>(i), "tools/call", calls[i].params)));
    threads.emplace_back([&, i, incoming] { calls[i].reply = std::move(*incoming->request).run(); });
  }
  ASSERT_TRUE(state->wait_for_calls(1));
  // A balance in flight on a server of its own, as the HTTP transport's
  // other sessions would be.
  auto other_state = std::make_shared<FakeState>();
  other_state->blocking = {"balance"};
  // Built without an outcome sink, unlike the fixture's server.
  MirelonPayServer other(std::make_unique<FakeBackend>(other_state), false);
  ASSERT_TRUE(other.receive(request(0, "initialize", {{"protocolVersion", "2025-06-18"}})).reply);
  other.receive(notification("notifications/initialized"));
  Incoming in_flight = other.receive(request(7, "tools/call", {{"name", "mirelonpay_balance"}}));
  std::optional<std::string> in_flight_reply;
  std::thread other_thread([&] { in_flight_reply = std::move(*in_flight.request).run(); });
  ASSERT_TRUE(other_state->wait_for_calls(1));

  // Each server is cut short on its own; the other server's balance in flight is answered with the
  // stopping message, and its fake saw the cancellation.
  server->cut_short();
  other.cut_short();
  for (std::thread& thread : threads) thread.join();
  other_thread.join();
  EXPECT_EQ(calls[0].reply, R"({"error":{"code":-32603,"message":"cancelled"},"id":0,"jsonrpc":"2.0"})");
  EXPECT_EQ(calls[1].reply,
            R"({"error":{"code":-32603,"message":"request cancelled: the server is stopping"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(calls[2].reply,
            R"({"error":{"code":-32603,"message":"payment cancelled before the transfer was requested; nothing was sent"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(in_flight_reply,
            R"({"error":{"code":-32603,"message":"request cancelled: the server is stopping"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(other_state->cancelled, (std::vector<std::string>{"balance"}));
  EXPECT_EQ(state->call_log(), (std::vector<std::string>{"pay"}));

  // Later calls are answered the same way and reach no backend; a ping is
  // still answered.
  state->blocking.clear();
  // Unlike after cancel_all, a cut-short server still answers: tool calls get the stopping error
  // without reaching the fake, and a ping gets its result.
  EXPECT_EQ(send(request(5, "tools/call", {{"name", "mirelonpay_balance"}})),
            R"({"error":{"code":-32603,"message":"request cancelled: the server is stopping"},"id":5,"jsonrpc":"2.0"})");
  EXPECT_EQ(send(request(6, "ping")), R"({"id":6,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(state->call_log(), (std::vector<std::string>{"pay"}));
}

// Fills every slot with pings received but not run; the id check below needs the bound above 3.
TEST_F(ServerTest, RequestsInProgressAreBounded) {
  start(false);
  std::vector<Incoming> pending;
  for (std::size_t i = 0; i < MirelonPayServer::kMaxRequestsInProgress; ++i) {
    pending.push_back(server->receive(request(static_cast<int>(i), "ping")));
    ASSERT_TRUE(pending.back().request);
  }
  // An id in progress cannot be used again.
  EXPECT_EQ(server->receive(request(3, "ping")).reply,
            R"({"error":{"code":-32600,"message":"Invalid Request: id already in use by a request in progress"},"id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(server->receive(request("more", "ping")).reply,
            R"({"error":{"code":-32000,"message":"too many requests in progress"},"id":"more","jsonrpc":"2.0"})");
  // Finished requests make room.
  EXPECT_EQ(std::move(*pending.front().request).run(), R"({"id":0,"jsonrpc":"2.0","result":{}})");
  // Dropping a request unrun also frees its slot and its id, as the reuse of id 1 below shows.
  pending.erase(pending.begin(), pending.begin() + 2);  // run, and dropped unrun
  EXPECT_EQ(send(request("more", "ping")), R"({"id":"more","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(send(request(1, "ping")), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace mirelon_pay::mcp
