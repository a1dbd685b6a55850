/*
 * Builds MCP JSON-RPC bodies and /mcp headers and sends them over bare raw_http connections.
 * `exchange` opens a connection for a single request and hands it to `exchange_on`. `exchange_on`
 * sends the request and reads the whole answer under one deadline. `open_session` chains two
 * exchanges, and the id the first returns goes into the headers of every later call. `reply_of`
 * turns an answer into a single JSON-RPC message, whether it came as plain JSON or as an event
 * stream.
 */
#include "tests/e2e/mcp_raw.h"

namespace mirelon_pay::e2e::mcp_raw {

raw_http::Headers headers(const std::string& token, const std::string& session) {
  raw_http::Headers headers{{"Content-Type", "application/json"},
                            {"Accept", "application/json, text/event-stream"},
                            {"Authorization", "Bearer " + token}};
  // The session header is left off when `session` is empty, as for the initialize call in
  // `open_session`.
  if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
  return headers;
}

std::string initialize_body(std::string_view client) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", "2025-06-18"},
                          {"capabilities", nlohmann::json::object()},
                          {"clientInfo", {{"name", client}, {"version", "1.0.0"}}}}}}
      .dump();
}

std::string tool_call_body(int id, std::string_view tool, const nlohmann::json& arguments) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

std::optional<std::string> open_session(int port, const std::string& token, std::string_view client) {
  // The server must answer 200 and name the session in its `mcp-session-id` header; without
  // either, no session exists.
  raw_http::Answer opened = exchange(port, "POST", headers(token), initialize_body(client));
  auto id = opened.header("mcp-session-id");
  if (opened.status != 200 || !id) return std::nullopt;
  // The notification has no id, so a server that accepts it answers 202; any other status counts
  // as a refusal.
  raw_http::Answer initialized =
      exchange(port, "POST", headers(token, *id), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  if (initialized.status != 202) return std::nullopt;
  return id;
}

raw_http::Answer open_stream(raw_http::Connection& connection, const std::string& token, const std::string& session) {
  // One deadline covers both the send and the head read.
  const auto deadline = raw_http::Clock::now() + std::chrono::seconds(10);
  const raw_http::Headers get{
      {"Accept", "text/event-stream"}, {"Authorization", "Bearer " + token}, {"Mcp-Session-Id", session}};
  // A failed send comes back as an Answer with only `closed` set.
  if (!connection.send(raw_http::request_text("GET", "/mcp", get, ""), deadline)) return {.closed = true};
  // Only the status line and headers are read; the stream's body stays on `connection` for the
  // caller.
  return connection.read_head(deadline);
}

raw_http::Answer exchange_on(raw_http::Connection& connection, std::string_view method,
                             const raw_http::Headers& headers, std::string_view body, raw_http::Clock::duration limit) {
  // `limit` bounds the send and the read together, not each one.
  const auto deadline = raw_http::Clock::now() + limit;
  if (!connection.send(raw_http::request_text(method, "/mcp", headers, body), deadline)) return {.closed = true};
  return connection.read_answer(deadline);
}

raw_http::Answer exchange(int port, std::string_view method, const raw_http::Headers& headers,
                          std::string_view body, raw_http::Clock::duration limit) {
  raw_http::Connection connection(port);
  return exchange_on(connection, method, headers, body, limit);
}

std::optional<nlohmann::json> reply_of(const raw_http::Answer& answer) {
  std::string_view text = answer.body;
  // Matched by prefix, so a content type carrying parameters still counts as an event stream.
  if (answer.header("content-type").value_or("").starts_with("text/event-stream")) {
    // Takes the last `data:` line. For "event: message\ndata: {...}\n\n", the +7 skips "\ndata: "
    // and the cut at the next newline leaves {...}. A body that starts with "data: " has no
    // newline before it and yields nothing.
    auto data = text.rfind("\ndata: ");
    if (data == std::string_view::npos) return std::nullopt;
    text = text.substr(data + 7);
    text = text.substr(0, text.find('\n'));
  }
  // Parsing without exceptions: invalid or empty text gives a discarded value, and this returns
  // nothing instead of throwing.
  nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
  if (reply.is_discarded()) return std::nullopt;
  return reply;
}

}  // namespace mirelon_pay::e2e::mcp_raw
