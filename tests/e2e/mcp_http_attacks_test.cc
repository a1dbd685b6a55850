// `mcp serve --http` against a hostile local client: each row of the table
// is one attack made with nothing but a socket, the answer it must get, how
// far the server's memory may grow meanwhile, and then a well-behaved client
// that must be served at once. A server that faces other processes must
// refuse or absorb all of them, not run out of memory nor stop serving.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mcp_raw.h"
#include "tests/e2e/program.h"
#include "tests/e2e/raw_http.h"

namespace mirelon_pay::e2e {
namespace {

using json = nlohmann::json;
using raw_http::Clock;
using raw_http::Connection;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kMiB = 1024 * 1024;
// The server's request body cap.
constexpr std::size_t kBodyCap = 4 * kMiB;
// The server's session table size.
constexpr int kSessionCap = 1024;
// How soon a well-behaved client must be answered (initialize, then a call).
constexpr milliseconds kServedWithin{2000};

const std::string kAttacker = "made.up.token";
const std::string kNormalToken = "normal.client.sig";

// What an attack got back: an HTTP status, or one of these.
constexpr int kClosedEarly = -1;  // closed with no answer before the attack was all sent
constexpr int kClosedAfter = -2;  // closed with no answer after it was all sent
constexpr int kNoAnswer = -3;     // neither answered nor closed

std::string describe_answer(int answer) {
  switch (answer) {
    case kClosedEarly: return "closed early";
    case kClosedAfter: return "closed after all was sent";
    case kNoAnswer: return "no answer";
    default: return std::to_string(answer);
  }
}

int answer_of(raw_http::SendEnd sent, const raw_http::Answer& answer) {
  if (answer.status != 0) return answer.status;
  if (sent == raw_http::SendEnd::closed || sent == raw_http::SendEnd::answered_early) return kClosedEarly;
  return answer.closed ? kClosedAfter : kNoAnswer;
}

// ---- requests as MCP clients send them ----

using mcp_raw::exchange;
using mcp_raw::reply_of;
const auto mcp_headers = [](const std::string& token, const std::string& session = "") {
  return mcp_raw::headers(token, session);
};

std::string initialize_body() { return mcp_raw::initialize_body("attack-test"); }

// The session id an initialize opened; nothing when it opened none.
std::optional<std::string> open_session(int port, const std::string& token, int* status = nullptr) {
  raw_http::Answer answer = exchange(port, "POST", mcp_headers(token), initialize_body());
  if (status != nullptr) *status = answer.status != 0 ? answer.status : kClosedAfter;
  if (answer.status != 200) return std::nullopt;
  return answer.header("mcp-session-id");
}

struct Served {
  bool ok = false;
  milliseconds took{};
  std::string detail;
};

// A well-behaved client: initialize, the initialized notification and a
// call of a tool that needs no backend, on one connection.
Served serve_normal_client(int port) {
  const auto start = Clock::now();
  const auto deadline = start + seconds(10);
  Served served;
  Connection connection(port);
  auto step = [&](const raw_http::Headers& headers, const std::string& body, int status) {
    if (!connection.send(raw_http::request_text("POST", "/mcp", headers, body), deadline)) {
      served.detail = "could not send " + body;
      return std::optional<raw_http::Answer>();
    }
    raw_http::Answer answer = connection.read_answer(deadline);
    if (answer.status != status) {
      served.detail = "answered " + describe_answer(answer_of(raw_http::SendEnd::all_sent, answer)) +
                      (answer.timed_out ? " (timed out)" : "") + " to " + body + ": " + answer.body.substr(0, 200);
      return std::optional<raw_http::Answer>();
    }
    return std::optional<raw_http::Answer>(std::move(answer));
  };
  auto opened = step(mcp_headers(kNormalToken), initialize_body(), 200);
  if (!opened) return served;
  const std::string session = opened->header("mcp-session-id").value_or("");
  if (!step(mcp_headers(kNormalToken, session), R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202)) {
    return served;
  }
  auto called = step(mcp_headers(kNormalToken, session), mcp_raw::tool_call_body(2, "mirelonpay_whoami"), 200);
  if (!called) return served;
  auto reply = reply_of(*called);
  const json* content = reply ? &(*reply)["result"]["content"] : nullptr;
  if (content == nullptr || !content->is_array() || content->empty() ||
      json::parse((*content)[0].value("text", ""), nullptr, false)["data"]["has_session"] != true) {
    served.detail = "unexpected call answer: " + called->body.substr(0, 200);
    return served;
  }
  served.ok = true;
  served.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return served;
}

void expect_served_at_once(const Served& served, const std::string& when) {
  EXPECT_TRUE(served.ok) << when << ": " << served.detail;
  if (served.ok) {
    EXPECT_LT(served.took, kServedWithin) << when;
  }
}

// ---- the attacks ----

struct Target {
  int port;
  pid_t pid;
};

struct Outcome {
  int answer = kNoAnswer;
  // Well-behaved clients served while the attack was still going on.
  std::vector<Served> served_during;
};

// A body of `total` bytes: an initialize, then spaces (still one valid JSON
// text), sent in chunks with no length announced; with its last chunk, or
// never ending (the client then waits for the answer).
Outcome endless_chunked_body(const Target& target, std::size_t total, bool ends = true) {
  Connection connection(target.port);
  const auto deadline = Clock::now() + seconds(30);
  raw_http::Headers headers = mcp_headers(kAttacker);
  headers.emplace_back("Transfer-Encoding", "chunked");
  std::string first = raw_http::request_head("POST", "/mcp", headers, 0) + raw_http::chunk(initialize_body());
  const std::string spaces = raw_http::chunk(std::string(64 * 1024, ' '));
  std::size_t sent = initialize_body().size();
  bool done = false;
  auto next = [&]() -> std::optional<std::string> {
    if (!first.empty()) return std::exchange(first, "");
    if (done) return std::nullopt;
    if (sent >= total) {
      done = true;
      return ends ? std::optional<std::string>(raw_http::chunk("")) : std::nullopt;
    }
    sent += 64 * 1024;
    return spaces;
  };
  raw_http::SendEnd end = connection.send_watching(next, deadline);
  raw_http::Answer answer = connection.read_answer(deadline);
  Outcome outcome{.answer = answer_of(end, answer)};
  if (answer.status == 413) {
    // The rest of the body is never read: the connection ends.
    EXPECT_TRUE(connection.closed_by_peer(Clock::now() + seconds(3))) << "the connection stays open after 413";
  }
  return outcome;
}

// A gzip body that inflates to an initialize followed by 256 MiB of
// spaces; a few hundred KiB on the wire.
const std::string& gzip_bomb() {
  static const std::string bomb = [] {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    std::string buffer(1 * kMiB, '\0');
    auto feed = [&](const std::string& in, int flush) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      do {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        deflate(&z, flush);
        out.append(buffer.data(), buffer.size() - z.avail_out);
      } while (z.avail_out == 0);
    };
    feed(initialize_body(), Z_NO_FLUSH);
    const std::string spaces(kMiB, ' ');
    for (int i = 0; i < 256; ++i) feed(spaces, Z_NO_FLUSH);
    feed("", Z_FINISH);
    deflateEnd(&z);
    return out;
  }();
  return bomb;
}

// `body` (an initialize, as `encoding` says) announced with Content-Encoding.
Outcome encoded_body(const Target& target, const std::string& encoding, const std::string& body) {
  raw_http::Headers headers = mcp_headers(kAttacker);
  headers.emplace_back("Content-Encoding", encoding);
  return {.answer = answer_of(raw_http::SendEnd::all_sent, exchange(target.port, "POST", headers, body))};
}

// `lines` header lines of 1 KiB and no token.
Outcome header_flood(const Target& target, int lines) {
  Connection connection(target.port);
  const auto deadline = Clock::now() + seconds(30);
  const std::string filler(1000, 'h');
  int line = 0;
  bool first = true, ended = false;
  auto next = [&]() -> std::optional<std::string> {
    if (first) {
      first = false;
      return std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    if (ended) return std::nullopt;
    std::string batch;
    for (int i = 0; i < 64 && line < lines; ++i, ++line) {
      batch += "X-Filler-" + std::to_string(line) + ": " + filler + "\r\n";
    }
    if (line == lines) {
      batch += "Content-Length: 0\r\n\r\n";
      ended = true;
    }
    return batch;
  };
  raw_http::SendEnd end = connection.send_watching(next, deadline);
  return {.answer = answer_of(end, connection.read_answer(deadline))};
}

// One header line of `size` bytes, with a token.
Outcome one_long_header(const Target& target, std::size_t size) {
  Connection connection(target.port);
  const auto deadline = Clock::now() + seconds(30);
  raw_http::Headers headers = mcp_headers(kAttacker);
  headers.emplace_back("X-Long", std::string(size, 'l'));
  std::string text = raw_http::request_text("POST", "/mcp", headers, initialize_body());
  std::size_t offset = 0;
  auto next = [&]() -> std::optional<std::string> {
    if (offset >= text.size()) return std::nullopt;
    offset += 64 * 1024;
    return text.substr(offset - 64 * 1024, 64 * 1024);
  };
  raw_http::SendEnd end = connection.send_watching(next, deadline);
  return {.answer = answer_of(end, connection.read_answer(deadline))};
}

// A normal client served while `held` connections wait half-sent; the
// answer is kNoAnswer when the server kept every one of them open.
Outcome served_while_held(const Target& target, std::vector<Connection>& held) {
  std::this_thread::sleep_for(milliseconds(500));
  Outcome outcome;
  outcome.served_during.push_back(serve_normal_client(target.port));
  std::size_t still_open = 0;
  for (Connection& c : held) still_open += c.closed_by_peer(Clock::now()) ? 0 : 1;
  outcome.answer = still_open == held.size() ? kNoAnswer : kClosedEarly;
  return outcome;
}

// `count` connections, opened within 10 s, each having sent `head`.
std::vector<Connection> connections_sending(const Target& target, int count, const std::string& head) {
  std::vector<Connection> held;
  held.reserve(count);
  const auto setup_end = Clock::now() + seconds(10);
  for (int i = 0; i < count && Clock::now() < setup_end; ++i) {
    held.emplace_back(target.port);
    held.back().send(head, Clock::now() + seconds(1));
  }
  EXPECT_EQ(static_cast<int>(held.size()), count) << "connections opened within 10 s";
  return held;
}

// `count` connections whose heads announce a body of the cap that never
// comes: an announced length must not cost memory before the bytes do.
Outcome announced_bodies(const Target& target, int count) {
  const std::string head = raw_http::request_head("POST", "/mcp", mcp_headers(kAttacker), kBodyCap);
  std::vector<Connection> held = connections_sending(target, count, head);
  return served_while_held(target, held);
}

// `count` connections (fewer when this process may not open that many),
// each sending a head and 64 KiB of its body, then nothing until the server
// cuts them at the request deadline. Bodies that small never count against
// the budget of bodies in memory: what they held must go back to the system
// once they are cut.
Outcome stalled_small_bodies(const Target& target, int count) {
  raw_http::OpenFiles files(count + 512);
  count = std::min<int>(count, static_cast<int>(files.available()) - 512);
  const std::string sent = raw_http::request_head("POST", "/mcp", mcp_headers(kAttacker), 200 * 1024) +
                           std::string(64 * 1024, ' ');
  std::vector<Connection> held = connections_sending(target, count, sent);
  // Memory is what this measures: a client served meanwhile waits its turn
  // behind 256 MiB arriving at once (the rows above see to its time).
  Outcome outcome;
  std::size_t cut = 0;
  const auto deadline = Clock::now() + seconds(25);
  for (Connection& c : held) cut += c.closed_by_peer(deadline) ? 1 : 0;
  outcome.answer = cut == held.size() ? kClosedAfter : kNoAnswer;
  return outcome;
}

// `count` connections, each sending `size` bytes of a header block that
// never ends, without a token: each may cost the server no more than its
// bounded connection memory, and is refused (431) once that is full.
Outcome large_header_blocks(const Target& target, int count, std::size_t size) {
  std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string line = "X-Filler: " + std::string(990, 'h') + "\r\n";
  while (head.size() + line.size() <= size) head += line;
  std::vector<Connection> held = connections_sending(target, count, head);
  std::this_thread::sleep_for(milliseconds(500));
  Outcome outcome;
  outcome.served_during.push_back(serve_normal_client(target.port));
  // Refused: answered 431, or closed, as the library closes with the rest
  // of the block unread (a reset, which may cost the client the answer).
  int refused = 0;
  const auto deadline = Clock::now() + seconds(5);
  for (Connection& c : held) {
    raw_http::Answer answer = c.read_answer(deadline);
    refused += answer.status == 431 || (answer.status == 0 && answer.closed) ? 1 : 0;
  }
  outcome.answer = refused == count ? 431 : kNoAnswer;
  return outcome;
}

// `count` connections, each sending one byte of a request head every 2 s;
// a well-behaved client comes along while they are all held.
Outcome slow_connections(const Target& target, int count) {
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: yes\r\n";
  constexpr int kRounds = 4;
  std::vector<Connection> slow;
  slow.reserve(count);
  // A server that stops accepting makes each connect wait: bound them all.
  const auto setup_end = Clock::now() + seconds(10);
  for (int i = 0; i < count && Clock::now() < setup_end; ++i) {
    slow.emplace_back(target.port);
    slow.back().send(head.substr(0, 1), Clock::now() + seconds(1));
  }
  EXPECT_EQ(static_cast<int>(slow.size()), count) << "connections opened within 10 s";
  std::atomic<bool> stop = false;
  std::atomic<int> rounds = 0;
  std::thread sender([&] {
    for (int round = 1; round <= kRounds && !stop; ++round) {
      for (int tick = 0; tick < 40 && !stop; ++tick) std::this_thread::sleep_for(milliseconds(50));
      for (Connection& c : slow) c.send(head.substr(round, 1), Clock::now() + milliseconds(100));
      rounds = round;
    }
  });
  for (int i = 0; i < 100 && rounds < 1; ++i) std::this_thread::sleep_for(milliseconds(50));
  Outcome outcome;
  outcome.served_during.push_back(serve_normal_client(target.port));
  stop = true;
  sender.join();
  int still_open = 0;
  for (Connection& c : slow) still_open += c.closed_by_peer(Clock::now()) ? 0 : 1;
  outcome.answer = still_open == count ? kNoAnswer : kClosedEarly;
  std::cout << "slow connections still open: " << still_open << " of " << slow.size() << "\n";
  return outcome;
}

// Sessions opened with made-up tokens and never ended, half as many again
// as the table holds: every initialize still opens one, and the least
// recently used are ended (404), not the first opened.
Outcome abandoned_sessions(const Target& target) {
  const auto token = [](int i) { return "made.up." + std::to_string(i); };
  std::vector<std::string> ids;
  auto open = [&](int count) {
    for (int i = 0; i < count; ++i) {
      int status = 0;
      auto id = open_session(target.port, token(static_cast<int>(ids.size())), &status);
      if (!id) {
        std::cout << "initialize " << ids.size() + 1 << " answered " << describe_answer(status) << "\n";
        return status;
      }
      ids.push_back(*id);
    }
    return 200;
  };
  auto list_in = [&](int i) {
    const std::string list = R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})";
    return exchange(target.port, "POST", mcp_headers(token(i), ids[i]), list).status;
  };
  if (int status = open(kSessionCap); status != 200) return {.answer = status};
  // The first session is used again: the next ones opened end others.
  EXPECT_EQ(list_in(0), 200);
  if (int status = open(kSessionCap / 2); status != 200) return {.answer = status};
  EXPECT_EQ(list_in(0), 200) << "a session in use was ended before idle ones";
  EXPECT_EQ(list_in(1), 404) << "the least recently used session is not ended";
  EXPECT_EQ(list_in(kSessionCap / 2), 404) << "more sessions are open than the table holds";
  EXPECT_EQ(list_in(kSessionCap / 2 + 1), 200) << "more sessions were ended than needed";
  EXPECT_EQ(list_in(static_cast<int>(ids.size()) - 1), 200) << "the newest session is gone";
  return {.answer = 200};
}

// A full table of sessions, each holding its event stream open and then
// reading nothing (a frozen client): none has a call in progress, so a new
// initialize still opens a session. The least recently used one is ended
// for it: its stream ends and its id answers 404; no other stream is cut.
// The attacker then ends its sessions.
Outcome busy_sessions(const Target& target) {
  std::vector<std::string> ids;
  std::vector<Connection> streams;
  std::vector<raw_http::Answer> heads;
  const auto token = [](int i) { return "busy.session." + std::to_string(i); };
  for (int i = 0; i < kSessionCap; ++i) {
    auto id = open_session(target.port, token(i));
    if (!id) {
      ADD_FAILURE() << "session " << i << " not opened";
      return {};
    }
    ids.push_back(*id);
    streams.emplace_back(target.port);
    streams.back().send(raw_http::request_text("GET", "/mcp",
                                               {{"Accept", "text/event-stream"},
                                                {"Authorization", "Bearer " + token(i)},
                                                {"Mcp-Session-Id", *id}},
                                               ""),
                        Clock::now() + seconds(2));
  }
  int streaming = 0;
  for (Connection& s : streams) {
    heads.push_back(s.read_head(Clock::now() + seconds(2)));
    streaming += heads.back().status == 200 ? 1 : 0;
  }
  EXPECT_EQ(streaming, kSessionCap);
  // Each GET marked its session used when the server took it, in whatever
  // order its threads did: the others used once more, in order, leave
  // session 0 the least recently used.
  const std::string list = R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})";
  for (int i = 1; i < kSessionCap; ++i) exchange(target.port, "POST", mcp_headers(token(i), ids[i]), list);
  int status = 0;
  auto opened = open_session(target.port, kAttacker, &status);
  raw_http::Answer first = streams[0].read_body(heads[0], Clock::now() + seconds(5));
  EXPECT_FALSE(first.timed_out) << "the least recently used session's stream goes on";
  EXPECT_EQ(exchange(target.port, "POST", mcp_headers(token(0), ids[0]), list).status, 404);
  int cut = 0;
  int ended = 0;
  for (int i = 1; i < kSessionCap; ++i) {
    // What has come meanwhile is read at once; only more would be waited for.
    ended += streams[i].read_body(heads[i], Clock::now() + milliseconds(5)).timed_out ? 0 : 1;
    cut += streams[i].closed_by_peer(Clock::now()) ? 1 : 0;
  }
  EXPECT_EQ(cut, 0) << "streams of other sessions were cut";
  EXPECT_EQ(ended, 0) << "streams of other sessions were ended";
  EXPECT_EQ(exchange(target.port, "POST", mcp_headers(token(1), ids[1]), list).status, 200);
  for (int i = 0; i < kSessionCap; ++i) {
    exchange(target.port, "DELETE", {{"Authorization", "Bearer " + token(i)}, {"Mcp-Session-Id", ids[i]}}, "");
  }
  if (opened) exchange(target.port, "DELETE", {{"Authorization", "Bearer " + kAttacker}, {"Mcp-Session-Id", *opened}}, "");
  return {.answer = status};
}

// `count` calls at once, each with a body of exactly the cap (the call,
// then spaces), in one session. Answered 200 when all were; 503 when the
// others were and some were refused for want of memory.
Outcome burst_of_large_bodies(const Target& target, int count) {
  auto session = open_session(target.port, kAttacker);
  if (!session) return {.answer = kClosedAfter};
  // Ids of three digits: every call has the same size, and shares the
  // padding after it (no body of its own to build on this side).
  EXPECT_LE(count, 900);
  const std::string padding(kBodyCap - mcp_raw::tool_call_body(100, "mirelonpay_whoami").size(), ' ');
  struct Call {
    int answer;
    milliseconds took;
  };
  std::vector<std::future<Call>> calls;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      const std::string call = mcp_raw::tool_call_body(100 + i, "mirelonpay_whoami");
      const std::string head = raw_http::request_head("POST", "/mcp", mcp_headers(kAttacker, *session), kBodyCap);
      const auto sent = Clock::now();
      const auto deadline = sent + seconds(60);
      Connection connection(target.port);
      raw_http::Answer answer = connection.send(head + call, deadline) && connection.send(padding, deadline)
                                    ? connection.read_answer(deadline)
                                    : raw_http::Answer{.closed = true};
      return Call{answer_of(raw_http::SendEnd::all_sent, answer),
                  std::chrono::duration_cast<milliseconds>(Clock::now() - sent)};
    }));
  }
  Outcome outcome{.answer = 200};
  // Once the bodies are on their way.
  std::this_thread::sleep_for(milliseconds(1000));
  outcome.served_during.push_back(serve_normal_client(target.port));
  int refused = 0;
  milliseconds slowest{};
  for (auto& future : calls) {
    Call call = future.get();
    slowest = std::max(slowest, call.took);
    if (call.answer == 503) ++refused;
    if (call.answer != 200 && call.answer != 503) outcome.answer = call.answer;
  }
  if (outcome.answer == 200 && refused > 0) outcome.answer = 503;
  std::cout << "bodies refused 503: " << refused << " of " << count << "; all answered in "
            << std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() << " ms, the slowest in "
            << slowest.count() << " ms\n";
  return outcome;
}

// `count` connections, each holding a body of the cap one byte short: all
// the memory bodies may take at once. Small requests still come through.
Outcome bodies_held_one_byte_short(const Target& target, int count) {
  const std::string head = raw_http::request_head("POST", "/mcp", mcp_headers(kAttacker), kBodyCap);
  const std::string body(kBodyCap - 1, ' ');
  std::vector<Connection> held;
  held.reserve(count);
  const auto before = process_memory(target.pid);
  const auto deadline = Clock::now() + seconds(8);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    held.emplace_back(target.port);
    sent += held.back().send(head, deadline) && held.back().send(body, deadline) ? 1 : 0;
  }
  EXPECT_EQ(sent, count) << "bodies held";
  // Until the server has them all (sent is not yet received), and a moment
  // for what the kernel still holds.
  for (int i = 0; i < 100 && before; ++i) {
    auto now = process_memory(target.pid);
    if (!now || now->rss_kib >= before->rss_kib + count * (kBodyCap / 1024) - 1024) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return served_while_held(target, held);
}

// A request whose head comes at once and whose body then trickles in, one
// byte every 2 s: it has not arrived whole within 10 s.
Outcome trickling_body(const Target& target) {
  Connection connection(target.port);
  const std::string body = initialize_body();
  std::string head = raw_http::request_head("POST", "/mcp", mcp_headers(kAttacker), body.size());
  constexpr std::size_t kBytes = 8;  // 16 s
  std::size_t sent = 0;
  auto next = [&]() -> std::optional<std::string> {
    if (!head.empty()) return std::exchange(head, "");
    if (sent == kBytes) return std::nullopt;
    std::this_thread::sleep_for(seconds(2));
    return body.substr(sent++, 1);
  };
  raw_http::SendEnd end = connection.send_watching(next, Clock::now() + seconds(30));
  return {.answer = answer_of(end, connection.read_answer(Clock::now() + seconds(1)))};
}

// An initialize carrying `origin` ("" for none), with `token`.
Outcome with_origin(const Target& target, const std::string& origin, const std::string& token = kNormalToken) {
  raw_http::Headers headers = mcp_headers(token);
  if (token.empty()) headers.pop_back();
  if (!origin.empty()) headers.emplace_back("Origin", origin);
  return {.answer = answer_of(raw_http::SendEnd::all_sent, exchange(target.port, "POST", headers, initialize_body()))};
}

// A GET for an event stream, with no session, from a foreign page.
Outcome foreign_origin_stream(const Target& target) {
  raw_http::Headers headers{{"Accept", "text/event-stream"},
                            {"Authorization", "Bearer " + kNormalToken},
                            {"Origin", "http://evil.example"}};
  return {.answer = answer_of(raw_http::SendEnd::all_sent, exchange(target.port, "GET", headers, ""))};
}

struct Attack {
  std::string name;
  std::function<Outcome(const Target&)> run;
  // Any of these answers is right.
  std::vector<int> answers;
  // How far the server's peak resident memory may rise over its level before.
  std::size_t peak_growth_mib;
  // When set: how near its level before the memory must settle afterwards.
  std::optional<std::size_t> settles_within_mib = std::nullopt;
  // Heavy on the machine: such rows run one at a time, also across the test
  // processes CTest runs side by side, lest two bursts starve each other's
  // server past its time limits.
  bool alone = false;
  // The peak comes from a thousand small allocations held at once, which
  // AddressSanitizer's allocator makes several times larger, or from
  // connection memory taken from the heap, which it keeps in quarantine once
  // freed: measured only without it.
  bool peak_unmeasurable_under_asan = false;
};

// Held by one process at a time while it lives.
class MachineWideLock {
 public:
  MachineWideLock() : fd_(::open((std::filesystem::temp_directory_path() / "mirelon-pay-http-attacks.lock").c_str(),
                                 O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // Bounded: a stuck holder costs this row its isolation, not the run.
    for (int i = 0; i < 1200 && fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ~MachineWideLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineWideLock(const MachineWideLock&) = delete;
  MachineWideLock& operator=(const MachineWideLock&) = delete;

 private:
  int fd_;
};

// gtest names a failing row by this.
void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

bool accepts(const Attack& attack, int answer) {
  return std::find(attack.answers.begin(), attack.answers.end(), answer) != attack.answers.end();
}

std::string port_origin(const std::string& host, const Target& t) {
  return "http://" + host + ":" + std::to_string(t.port);
}

std::vector<Attack> attacks() {
  return {
      {"ChunkedBodyFarPastTheCap", [](const Target& t) { return endless_chunked_body(t, 64 * kMiB); }, {413}, 32},
      {"ChunkedInitializeJustPastTheCap", [](const Target& t) { return endless_chunked_body(t, kBodyCap + kMiB); },
       {413}, 32},
      // Answered once past the cap, not when (if ever) it ends.
      {"ChunkedBodyPastTheCapThatNeverEnds",
       [](const Target& t) { return endless_chunked_body(t, kBodyCap + kMiB, false); }, {413}, 32},
      {"GzipBodyThatInflatesTo256MiB", [](const Target& t) { return encoded_body(t, "gzip", gzip_bomb()); }, {415},
       32},
      // Refused by its name: the bytes are not even a deflate stream.
      {"DeflateBody", [](const Target& t) { return encoded_body(t, "deflate", initialize_body()); }, {415}, 16},
      {"IdentityEncodedBody", [](const Target& t) { return encoded_body(t, "identity", initialize_body()); }, {200},
       16},
      {"SixtyThousandHeaderLinesWithoutToken", [](const Target& t) { return header_flood(t, 60'000); },
       {431, kClosedEarly}, 32},
      {"OneHeaderLineOfOneMiB", [](const Target& t) { return one_long_header(t, kMiB); }, {431, kClosedEarly}, 16},
      // Hundreds: more than a server with a thread per connection has
      // threads, well within the cap on open connections (the open-file
      // limit less 256, at most 4096).
      {"HundredsOfBodiesAnnouncedAtTheCapNeverSent", [](const Target& t) { return announced_bodies(t, 400); },
       {kNoAnswer, kClosedEarly}, 64},
      // Past what the library takes in (its connection memory), each is
      // refused: were it larger, hundreds would hold hundreds of MiB.
      {"HundredsOfConnectionsSendingHeaderBlocksOf250KiB",
       [](const Target& t) { return large_header_blocks(t, 400, 250 * 1024); }, {431}, 64},
      {"HundredsOfConnectionsSendingOneByteEveryTwoSeconds", [](const Target& t) { return slow_connections(t, 450); },
       {kNoAnswer, kClosedEarly}, 64},
      {"SessionTableFilledWithAbandonedSessions", abandoned_sessions, {200}, 64, std::nullopt, false, true},
      // Thousands, each holding its connection memory and a small body
      // until cut: the peak is theirs, and it all goes back afterwards.
      {"ThousandsOfSmallBodiesStalledUntilCut", [](const Target& t) { return stalled_small_bodies(t, 4000); },
       {kClosedAfter}, 1024, 32, true, true},
      // Each open stream's connection holds about 80 KiB (the HTTP
      // library's buffers); a session itself about 1.5 KiB.
      {"SessionTableFullOfSessionsWithOpenStreams", busy_sessions, {200}, 128, std::nullopt, false, true},
      // Each body is held once while it is handled, and given back after.
      {"SixtyBodiesOfTheCapAtOnce", [](const Target& t) { return burst_of_large_bodies(t, 60); }, {200}, 60 * 6,
       32, true},
      // More than the server holds in memory at once (64 bodies): the rest
      // wait or are refused, and the peak stays near those 256 MiB and a
      // copy per handling thread.
      {"HundredBodiesOfTheCapAtOnce", [](const Target& t) { return burst_of_large_bodies(t, 100); }, {200, 503},
       352, 32, true},
      // Small requests (an initialize, a call) are never refused for large
      // bodies, however many are held.
      {"SixtyFourBodiesOfTheCapHeldOneByteShort",
       [](const Target& t) { return bodies_held_one_byte_short(t, 64); }, {kNoAnswer}, 320, std::nullopt, true},
      {"BodyTricklingInOneByteEveryTwoSeconds", trickling_body, {408, kClosedEarly}, 16},
      {"ForeignOrigin", [](const Target& t) { return with_origin(t, "http://evil.example"); }, {403}, 16},
      {"ForeignOriginOnAStreamRequest", foreign_origin_stream, {403}, 16},
      {"ForeignOriginWithoutToken", [](const Target& t) { return with_origin(t, "http://evil.example", ""); }, {403},
       16},
      {"ForeignOriginNamedLikeLocalhost",
       [](const Target& t) { return with_origin(t, port_origin("localhost.evil.example", t)); }, {403}, 16},
      {"ForeignOriginNamedLikeLoopbackAddress",
       [](const Target& t) { return with_origin(t, "http://127.0.0.1.evil.example"); }, {403}, 16},
      {"LocalhostOrigin", [](const Target& t) { return with_origin(t, port_origin("localhost", t)); }, {200}, 16},
      {"LoopbackAddressOrigin", [](const Target& t) { return with_origin(t, port_origin("127.0.0.1", t)); }, {200}, 16},
      {"LoopbackIpv6Origin", [](const Target& t) { return with_origin(t, port_origin("[::1]", t)); }, {200}, 16},
      {"NoOrigin", [](const Target& t) { return with_origin(t, ""); }, {200}, 16},
  };
}

class McpHttpAttackTest : public testing::TestWithParam<Attack> {};

TEST_P(McpHttpAttackTest, IsRefusedOrAbsorbedThenANormalClientIsServedAtOnce) {
  const Attack& attack = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps freed memory in quarantine and slows
  // every copy: the bursts of large bodies (the rows run alone) measure
  // nothing there.
  if (attack.settles_within_mib || attack.alone) {
    GTEST_SKIP() << "memory of large bodies is not measurable under AddressSanitizer";
  }
#endif
  std::optional<MachineWideLock> alone;
  if (attack.alone) alone.emplace();
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  // The first session builds what every later one shares.
  Served warm = serve_normal_client(server.port());
  ASSERT_TRUE(warm.ok) << warm.detail;
  auto before = process_memory(server.pid());
  ASSERT_TRUE(before);

  Outcome outcome = attack.run({server.port(), server.pid()});
  EXPECT_TRUE(accepts(attack, outcome.answer)) << "answered " << describe_answer(outcome.answer);
  for (const Served& served : outcome.served_during) expect_served_at_once(served, "during the attack");

  auto after = process_memory(server.pid());
  ASSERT_TRUE(after) << "the server is gone";
  const std::size_t peak_growth_mib = (after->peak_kib - std::min(after->peak_kib, before->rss_kib)) / 1024;
#if defined(__SANITIZE_ADDRESS__)
  const bool peak_measurable = !attack.peak_unmeasurable_under_asan;
#else
  const bool peak_measurable = true;
#endif
  if (peak_measurable) {
    EXPECT_LE(peak_growth_mib, attack.peak_growth_mib) << "peak RSS rose from " << before->rss_kib / 1024 << " MiB";
  }
  std::size_t rest_growth_mib = 0;
  if (attack.settles_within_mib) {
    // Memory given back takes a moment (freed pages, idle connections).
    for (int i = 0; i < 50; ++i) {
      auto now = process_memory(server.pid());
      rest_growth_mib = now ? (now->rss_kib - std::min(now->rss_kib, before->rss_kib)) / 1024 : 0;
      if (rest_growth_mib <= *attack.settles_within_mib) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_LE(rest_growth_mib, *attack.settles_within_mib) << "RSS did not settle back";
  }
  Served served = serve_normal_client(server.port());
  expect_served_at_once(served, "after the attack");
  EXPECT_TRUE(server.running());
  std::cout << attack.name << ": answered " << describe_answer(outcome.answer) << ", RSS before "
            << before->rss_kib / 1024 << " MiB, peak +" << peak_growth_mib << " MiB, after "
            << after->rss_kib / 1024 << " MiB" << (attack.settles_within_mib ? ", settled +" : "")
            << (attack.settles_within_mib ? std::to_string(rest_growth_mib) + " MiB" : "")
            << ", normal client " << (served.ok ? std::to_string(served.took.count()) + " ms" : "not served");
  for (const Served& during : outcome.served_during) {
    std::cout << " (during: " << (during.ok ? std::to_string(during.took.count()) + " ms" : "not served") << ")";
  }
  std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Attacks, McpHttpAttackTest, testing::ValuesIn(attacks()),
                         [](const testing::TestParamInfo<Attack>& info) { return info.param.name; });

// Answers decided from the head (401, 403, 404, 405, 415) reach a client
// that sends its whole body before reading: the body is read and dropped
// first, not left unread under a close (which the kernel turns into a reset
// that loses the answer). The connection then serves the next request.
TEST(McpHttpEarlyAnswerTest, ReachesAClientThatSendsItsWholeBodyFirst) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    raw_http::Headers headers;
    int status;
  };
  auto with = [](raw_http::Headers headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  const std::vector<Case> cases = {
      {"bad token", "POST", "/mcp", mcp_headers("not-a-jwt"), 401},
      {"foreign origin", "POST", "/mcp", with(mcp_headers(kAttacker), "Origin", "http://evil.example"), 403},
      {"compressed body", "POST", "/mcp", with(mcp_headers(kAttacker), "Content-Encoding", "gzip"), 415},
      {"other path", "POST", "/other", mcp_headers(kAttacker), 404},
      {"other method", "PUT", "/mcp", mcp_headers(kAttacker), 405},
  };
  constexpr int kTries = 10;
  const std::string body(3 * kMiB, ' ');
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  for (const Case& c : cases) {
    int answered = 0;
    std::string last;
    for (int i = 0; i < kTries; ++i) {
      Connection connection(server.port());
      const auto deadline = Clock::now() + seconds(10);
      // As curl does: the head, then the body in pieces of 64 KiB; a body
      // that cannot be sent whole (a reset) is a failure, whatever arrived.
      bool sent = connection.send(raw_http::request_head(c.method, c.path, c.headers, body.size()), deadline);
      for (std::size_t at = 0; sent && at < body.size(); at += 64 * 1024) {
        sent = connection.send(std::string_view(body).substr(at, 64 * 1024), deadline);
      }
      raw_http::Answer answer = connection.read_answer(deadline);
      last = sent ? describe_answer(answer_of(raw_http::SendEnd::all_sent, answer)) : "a reset while sending";
      if (!sent || answer.status != c.status) continue;
      ++answered;
      if (i + 1 < kTries) continue;
      // The body was read whole: the connection goes on.
      ASSERT_TRUE(connection.send(raw_http::request_text("POST", "/mcp", mcp_headers(kNormalToken), initialize_body()),
                                  deadline))
          << c.name;
      EXPECT_EQ(connection.read_answer(deadline).status, 200) << c.name << ": the next request on the connection";
    }
    EXPECT_EQ(answered, kTries) << c.name << ": answered " << c.status << " in " << answered << " of " << kTries
                                << " tries; else " << last;
  }
  EXPECT_TRUE(server.running());
}

// A head of exactly `bytes` bytes (request line to the empty line) for an
// initialize, made up to size with header lines of `line` bytes ("X: v...").
std::string head_of_size(std::size_t bytes, std::size_t line, std::size_t body_size) {
  raw_http::Headers headers = mcp_headers(kNormalToken);
  const std::size_t base = raw_http::request_head("POST", "/mcp", headers, body_size).size();
  if (bytes < base) return {};
  std::size_t left = bytes - base;
  while (left > 0) {
    std::size_t size = std::min(left, line);
    if (left - size < 5) size = left;  // "X: \r\n" is the shortest line
    headers.emplace_back("X", std::string(size - 5, 'v'));
    left -= size;
  }
  return raw_http::request_head("POST", "/mcp", headers, body_size);
}

// The answer to an initialize whose head has `bytes` bytes.
raw_http::Answer initialize_with_head(int port, std::size_t bytes, std::size_t line) {
  const std::string body = initialize_body();
  const std::string head = head_of_size(bytes, line, body.size());
  EXPECT_EQ(head.size(), bytes);
  Connection connection(port);
  const auto deadline = Clock::now() + seconds(10);
  connection.send(head + body, deadline);
  return connection.read_answer(deadline);
}

// The header lines of a head (request line and empty line left out).
std::size_t header_lines(const std::string& head) {
  std::size_t lines = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) ++lines;
  return lines - 2;
}

constexpr std::size_t kHeaderBlockBytes = 16 * 1024;
constexpr std::size_t kHeaderLines = 100;

// The header block is limited in bytes (16 KiB) and in lines (100): within
// both, the normal answer; past either, 431 with a short text that names
// it; never a close without a word. Far past the bytes, where the head
// fills the library's memory, the library answers 431 itself.
TEST(McpHttpHeaderBlockTest, IsTakenOrRefused431AsItsSizeSays) {
  const std::string too_large = "Request Header Fields Too Large: the header block exceeds 16384 bytes";
  const std::string too_many = "Request Header Fields Too Large: the header block has more than 100 lines";
  struct Case {
    std::size_t bytes;
    std::size_t line;
    int status;
    std::string text;  // of a 431 ("": the library's own)
  };
  const std::vector<Case> cases = {
      {16'000, 1000, 200, ""},        {16'210, 1000, 200, ""},       {16'300, 1000, 200, ""},
      {16'350, 1000, 200, ""},        {16'384, 1000, 200, ""},       {16'385, 1000, 431, too_large},
      {17'000, 1000, 431, too_large}, {25'000, 1000, 431, too_large},
      {40'000, 1000, 431, ""},        {64 * 1024, 1000, 431, ""},    {100 * 1024, 1000, 431, ""},
      {600, 8, 200, ""},              // 60 short headers
      {14'350, 150, 200, ""},         // 100 lines of 150 bytes
      {14'500, 150, 431, too_many},   // 101 of them
      {16'384, 173, 200, ""},         // 100 lines fill the bytes too
      {3'000, 8, 431, too_many},      // 300 short headers
      {14'400, 8, 431, ""},           // 1,750 of them fill the library's memory first
      {16'384, 16'000, 200, ""},      // one long header
      {16'385, 16'000, 431, too_large},
  };
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  for (const Case& c : cases) {
    const std::size_t lines = header_lines(head_of_size(c.bytes, c.line, initialize_body().size()));
    raw_http::Answer answer = initialize_with_head(server.port(), c.bytes, c.line);
    EXPECT_EQ(answer.status, c.status) << c.bytes << " bytes in " << lines << " lines of " << c.line << ": "
                                       << describe_answer(answer_of(raw_http::SendEnd::all_sent, answer));
    if (c.status == 431 && !c.text.empty()) {
      EXPECT_EQ(answer.body, c.text) << c.bytes << " bytes in " << lines << " lines";
    }
  }
  EXPECT_TRUE(server.running());
}

// Every size from small to far past the cap, in lines of several lengths:
// the normal answer or 431, never a silent close. The library's own limits
// lie past the caps, where its memory runs out.
TEST(McpHttpHeaderBlockTest, EverySizeGetsItsAnswerOr431) {
  TempHome home;
  BackendProcess backend("{}");
  HttpServer server(home, backend.endpoint(), 0);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  struct Sweep {
    std::size_t from, to, step, line;
  };
  const std::vector<Sweep> sweeps = {
      {1000, 40'000, 997, 1000},
      {14'000, 18'000, 13, 1000},       // the cap in bytes
      {30'000, 34'000, 13, 1000},       // the library's memory fills up
      {2'000, 20'000, 23, 64},          // the cap in lines, then the library's records of many headers
      {8'000, 24'000, 31, 170},         // the caps in lines and in bytes close together
      {30'000, 45'000, 29, 5},
      {45'000, 70'000, 499, 5},
      {200'000, 600'000, 9'973, 4000},  // its read buffer fills up
  };
  int checked = 0;
  for (const Sweep& sweep : sweeps) {
    for (std::size_t bytes = sweep.from; bytes <= sweep.to; bytes += sweep.step) {
      const std::size_t lines = header_lines(head_of_size(bytes, sweep.line, initialize_body().size()));
      raw_http::Answer answer = initialize_with_head(server.port(), bytes, sweep.line);
      const int expected = bytes <= kHeaderBlockBytes && lines <= kHeaderLines ? 200 : 431;
      ++checked;
      if (answer.status != expected) {
        ADD_FAILURE() << bytes << " bytes in " << lines << " lines of " << sweep.line << ": answered "
                      << describe_answer(answer_of(raw_http::SendEnd::all_sent, answer));
      }
    }
  }
  std::cout << "header blocks checked: " << checked << "\n";
  EXPECT_TRUE(server.running());
}

// A payment that takes a few status polls is answered as an event stream:
// keep-alive comments while it waits (how a departed client is noticed),
// then the answer; other clients are served meanwhile.
TEST(McpHttpEventStreamTest, APaymentsStreamCarriesKeepAlivesThenItsAnswer) {
  TempHome home;
  BackendProcess backend(mcp_raw::kPaymentSentAtSecondCheck);
  HttpServer server(home, backend.endpoint(), 0, {"--mode", "write"});
  const std::string token = "payer.token.sig";
  auto session = open_session(server.port(), token);
  ASSERT_TRUE(session);
  ASSERT_EQ(exchange(server.port(), "POST", mcp_headers(token, *session),
                     R"({"jsonrpc":"2.0","method":"notifications/initialized"})")
                .status,
            202);

  Connection payer(server.port());
  const auto deadline = Clock::now() + seconds(30);
  ASSERT_TRUE(payer.send(raw_http::request_text("POST", "/mcp", mcp_headers(token, *session),
                                                mcp_raw::tool_call_body(7, "mirelonpay_pay",
                                                          {{"key", "bruno@example.com"},
                                                           {"amount_cents", 500},
                                                           {"request_id", "r-1"}})),
                         deadline));
  auto during = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(1000));
    return serve_normal_client(server.port());
  });
  const auto sent_at = Clock::now();
  raw_http::Answer answer = payer.read_answer(deadline);
  expect_served_at_once(during.get(), "while the payment waits");

  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(answer.header("content-type").value_or("").starts_with("text/event-stream"));
  ASSERT_FALSE(answer.pieces.empty());
  std::size_t keepalives = 0;
  auto previous = sent_at;
  milliseconds longest_gap{};
  for (const raw_http::Piece& piece : answer.pieces) {
    if (piece.data.starts_with(":")) ++keepalives;
    longest_gap = std::max(longest_gap, std::chrono::duration_cast<milliseconds>(piece.at - previous));
    previous = piece.at;
  }
  // Two polls 2 s apart: a keep-alive every half second meanwhile.
  EXPECT_GE(keepalives, 4u);
  EXPECT_LT(longest_gap, milliseconds(1500));
  const std::string& last = answer.pieces.back().data;
  EXPECT_TRUE(last.starts_with("event: message\ndata: ")) << last;
  auto reply = reply_of(answer);
  ASSERT_TRUE(reply) << answer.body;
  EXPECT_EQ((*reply)["id"], 7);
  json envelope = json::parse((*reply)["result"]["content"][0].value("text", "{}"), nullptr, false);
  EXPECT_EQ(envelope["data"]["status"], "sent") << *reply;
  std::cout << "payment answered after " << std::chrono::duration_cast<milliseconds>(previous - sent_at).count()
            << " ms, " << keepalives << " keep-alives, longest gap " << longest_gap.count() << " ms\n";
}

}  // namespace
}  // namespace mirelon_pay::e2e
