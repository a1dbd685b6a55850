#pragma once

// MCP requests over the bare HTTP client, as MCP clients send them: for the
// end-to-end tests that drive `mcp serve --http` with nothing but sockets.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tests/e2e/raw_http.h"

namespace mirelon_pay::e2e::mcp_raw {

/// A local backend's script for one payment that is in flight at its first
/// status check and sent at the second: a pay call that takes a few seconds.
inline constexpr const char* kPaymentSentAtSecondCheck = R"({
    "ConsultStarkPixKey": [{"response": {"found": {"stark_pix_key_consultation_id": 31, "name": "Bruno Lima"}}}],
    "RequestStarkPixOutflow": [{"response": {"started": 9001}}],
    "GetStarkPixOutflowRequestStatus": [
      {"response": {"started": {}}},
      {"response": {"sent": {}, "amount_cents": 500, "recipient_name": "B. Lima"}}]})";

/// What a client writes first to `mcp serve` over stdio, a message a line:
/// initialize (id 0), then the initialized notification.
inline const std::string kStdioHandshake =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"pipe","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

/// The headers of a request to /mcp with `token`, and `session` when given.
raw_http::Headers headers(const std::string& token, const std::string& session = "");

/// An initialize request (id 1) from a client named `client`.
std::string initialize_body(std::string_view client);

/// A `tools/call` request of `tool` with `arguments`.
std::string tool_call_body(int id, std::string_view tool, const nlohmann::json& arguments = nlohmann::json::object());

/// A session opened with `token` by a client named `client`, its handshake
/// made (initialize, then the initialized notification); nothing when either
/// was refused.
std::optional<std::string> open_session(int port, const std::string& token, std::string_view client);

/// Opens the session's GET event stream on `connection`, as MCP clients do
/// once connected: the answer's head (200 when open), its body left unread.
raw_http::Answer open_stream(raw_http::Connection& connection, const std::string& token, const std::string& session);

/// One request to /mcp on `connection`, answered within `limit`.
raw_http::Answer exchange_on(raw_http::Connection& connection, std::string_view method,
                             const raw_http::Headers& headers, std::string_view body,
                             raw_http::Clock::duration limit = std::chrono::seconds(10));

/// One request to /mcp on a connection of its own, answered within `limit`.
raw_http::Answer exchange(int port, std::string_view method, const raw_http::Headers& headers,
                          std::string_view body, raw_http::Clock::duration limit = std::chrono::seconds(10));

/// The JSON-RPC message of an answer given as JSON or as an event stream.
std::optional<nlohmann::json> reply_of(const raw_http::Answer& answer);

}  // namespace mirelon_pay::e2e::mcp_raw
