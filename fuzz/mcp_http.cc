// Requests to the MCP server over HTTP, driven through the transport with
// no socket. The input is a sequence of requests split at NUL bytes; each is
// "METHOD PATH", header lines "Name: value", an empty line and the body. A
// header value "$session" is replaced by the session id the last answer
// gave, so that the fuzzer can reach the requests of an open session. The
// requests take turns between the transport's blocking entry and its
// event-driven one. A request whose head frames its body more than one way
// is refused from its head, as the HTTP server does, and never reaches the
// transport. Every answer must be a well-formed one, a bearer token taken
// must be a compact JWT, and JSON answers must be JSON.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cli/src/http_framing.h"
#include "cli/src/mcp/http.h"
#include "fuzz/mcp_common.h"

namespace {

using namespace mirelon_pay;
using mcp::Headers;
using mcp::HttpRequest;
using mcp::HttpResponse;

HttpRequest read_request(std::string_view text, const std::string& session) {
  HttpRequest request;
  std::size_t end = text.find('\n');
  std::string_view first = text.substr(0, end);
  std::size_t blank = first.find(' ');
  request.method = std::string(first.substr(0, blank));
  if (blank != std::string_view::npos) request.path = std::string(first.substr(blank + 1));
  std::size_t pos = end == std::string_view::npos ? text.size() : end + 1;
  while (pos < text.size()) {
    end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 1));
    if (value.starts_with(' ')) value.erase(0, 1);
    if (value == "$session") value = session;
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  request.body = std::string(text.substr(std::min(pos, text.size())));
  return request;
}

// The answer as an event-driven server gets it: the request is begun, and a
// deferred answer is polled without waiting, as if its time had come, so
// that it turns into an event stream at once.
HttpResponse answer_without_waiting(mcp::HttpTransport& transport, const HttpRequest& request) {
  if (auto early = transport.pre_route(request)) return *early;
  HttpResponse response = transport.begin(request);
  while (response.deferred) {
    mcp::Clock::time_point poll_by{};
    auto decided = response.deferred->poll(mcp::Clock::now() + std::chrono::hours(1), [] {}, poll_by);
    FUZZ_CHECK(decided.has_value());
    response = std::move(*decided);
  }
  return response;
}

// The head's framing as the HTTP server reads it: false when refused.
bool framed_one_way(const Headers& headers) {
  std::vector<http_head::HeaderLine> lines;
  for (const auto& [name, value] : headers) lines.push_back({name, value});
  const http_head::Framing framing = http_head::framing(lines, false);
  if (framing.refusal == 0) {
    FUZZ_CHECK(!(framing.chunked && framing.length));
    return true;
  }
  FUZZ_CHECK(framing.refusal == 400 || framing.refusal == 501);
  FUZZ_CHECK(!framing.reason.empty());
  return false;
}

void check_bearer(const Headers& headers) {
  if (auto token = mcp::bearer_token(headers)) {
    FUZZ_CHECK(!token->empty());
    FUZZ_CHECK(std::count(token->begin(), token->end(), '.') == 2);
    FUZZ_CHECK(token->front() != ' ' && token->back() != ' ');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  mcp::HttpTransport transport(
      [](const std::string&) -> mirelon_pay_shared::Result<std::unique_ptr<mcp::MirelonPayServer>> {
        return std::make_unique<mcp::MirelonPayServer>(
            std::make_unique<mcp::fake::FakeBackend>(std::make_shared<mcp::fake::FakeState>()), true);
      },
      {.max_body_bytes = 4096,
       .max_sessions = 4,
       .stream_keepalive = std::chrono::milliseconds(5),
       .call_keepalive = std::chrono::milliseconds(5),
       .answer_wait = std::chrono::milliseconds(5)});

  std::string session;
  std::size_t start = 0;
  bool event_driven = false;
  while (start < input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    const HttpRequest request = read_request(input.substr(start, end - start), session);
    start = end + 1;

    if (!framed_one_way(request.headers)) continue;
    check_bearer(request.headers);
    event_driven = !event_driven;
    HttpResponse response = event_driven ? answer_without_waiting(transport, request) : transport.answer(request);
    FUZZ_CHECK(response.status >= 200 && response.status <= 599);
    // Only a request with a well-formed token gets past the door.
    if (response.status != 401) FUZZ_CHECK(mcp::bearer_token(request.headers).has_value());
    if (auto id = mcp::find_header(response.headers, "Mcp-Session-Id")) session = std::string(*id);
    if (response.content_type == "application/json") {
      FUZZ_CHECK(mcp::Json::accept(response.body));
    }
    if (response.stream) {
      // A call's stream ends with its answer; a session's own stream (GET)
      // lasts as long as the session, so it is only closed.
      if (request.method == "POST") {
        while (auto piece = response.stream->next()) FUZZ_CHECK(!piece->empty());
        response.stream->close(false);
      } else {
        response.stream->close(true);
      }
    }
  }
  return 0;
}
