// The arguments of a tool call: the first byte picks the tool, the rest is
// the `arguments` value as the client wrote it. The decoders read them from
// the message as the server does; a decoded record written back as an object
// decodes to the same record; and the call goes through an initialized
// server.
#include <array>
#include <string>
#include <vector>

#include "cli/src/mcp/inputs.h"
#include "fuzz/mcp_common.h"

namespace {

using namespace mirelon_pay;
using mcp::Json;
using mcp::Member;

constexpr std::array<std::string_view, 11> kTools{
    "mirelonpay_whoami",  "mirelonpay_status",  "mirelonpay_account",    "mirelonpay_balance",
    "mirelonpay_history", "mirelonpay_deposit", "mirelonpay_limits",     "mirelonpay_pix_lookup",
    "mirelonpay_pay",     "mirelonpay_pix_send", "mirelonpay_no_such_tool"};

std::vector<Member> members_of(const Json& object) {
  std::vector<Member> members;
  for (const auto& [name, value] : object.items()) members.push_back({name, value});
  return members;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

void check_decoders(const std::vector<Member>* arguments) {
  if (auto pay = mcp::decode_pay_input(arguments)) {
    Json object = {{"key", pay->key},
                   {"amount_cents", pay->amount_cents},
                   {"note", optional_text(pay->note)},
                   {"request_id", pay->request_id},
                   {"idempotency_key", optional_text(pay->idempotency_key)}};
    auto written = members_of(object);
    auto again = mcp::decode_pay_input(&written);
    FUZZ_CHECK(again && *again == *pay);
  }
  if (auto history = mcp::decode_history_input(arguments)) {
    auto written = members_of(Json{{"id", optional_text(history->id)}});
    auto again = mcp::decode_history_input(&written);
    FUZZ_CHECK(again && *again == *history);
  }
  if (auto lookup = mcp::decode_pix_lookup_input(arguments)) {
    auto written = members_of(Json{{"key", lookup->key}});
    auto again = mcp::decode_pix_lookup_input(&written);
    FUZZ_CHECK(again && *again == *lookup);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view tool = kTools[data[0] % kTools.size()];
  const std::string_view arguments = fuzz::as_text(data + 1, size - 1);
  const std::string text = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                           std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}";

  if (auto message = mcp::parse_message(text)) {
    check_decoders(message->arguments ? &*message->arguments : nullptr);
  }
  fuzz::McpSession session;
  session.initialize();
  session.send(text);
  return 0;
}
