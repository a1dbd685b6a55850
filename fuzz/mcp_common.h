#pragma once

// The MCP targets' server: the real message handling over the test backend,
// in write mode so that payments reach the backend too. Requests run to
// their end on the calling thread.
#include <memory>
#include <string>
#include <string_view>

#include "cli/src/mcp/jsonrpc.h"
#include "cli/src/mcp/server.h"
#include "fuzz/check.h"
#include "tests/mcp/fake_backend.h"

namespace mirelon_pay::fuzz {

/// Every text the server sends is one line of JSON-RPC 2.0.
inline void check_answer(std::string_view text) {
  FUZZ_CHECK(text.find('\n') == std::string_view::npos);
  mcp::Json answer = mcp::Json::parse(text, nullptr, false);
  FUZZ_CHECK(answer.is_object() && answer.value("jsonrpc", "") == "2.0");
  FUZZ_CHECK(answer.contains("id") && (answer.contains("result") != answer.contains("error")));
}

class McpSession {
 public:
  McpSession()
      : server_(std::make_unique<mcp::fake::FakeBackend>(std::make_shared<mcp::fake::FakeState>()), true) {}

  /// Hands `text` to the server, runs what it accepted and checks the answer.
  void send(std::string_view text) {
    mcp::Incoming incoming = server_.receive(text);
    if (incoming.reply) check_answer(*incoming.reply);
    // A message gets an answer at once or a request to run, never both.
    FUZZ_CHECK(!(incoming.reply && incoming.request));
    if (incoming.request) {
      if (auto answer = std::move(*incoming.request).run()) check_answer(*answer);
    }
  }

  void initialize() {
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    FUZZ_CHECK(server_.initialization() == mcp::Initialization::done);
  }

 private:
  mcp::MirelonPayServer server_;
};

}  // namespace mirelon_pay::fuzz
