// JSON-RPC messages as an MCP client sends them, one per line, to a server
// that may or may not have been initialized (the first byte decides). Every
// message is read on its own, then the whole sequence goes through one
// server; every answer must be one line of JSON-RPC.
#include <string>

#include "fuzz/mcp_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirelon_pay;
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_text(data + 1, size - 1);
  fuzz::McpSession session;
  if (data[0] & 1) session.initialize();

  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);

    auto message = mcp::parse_message(line);
    if (message) {
      FUZZ_CHECK(line.find('\0') == std::string_view::npos);
      FUZZ_CHECK(message->id.has_value() == (message->kind != mcp::MessageKind::notification));
      if (message->id) FUZZ_CHECK(mcp::id_from_json(mcp::id_to_json(*message->id)) == message->id);
    } else {
      fuzz::check_answer(mcp::error_response(message.error().id, message.error().error));
    }
    session.send(line);
    start = end + 1;
  }
  return 0;
}
