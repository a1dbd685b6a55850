// The load generator of bench/mcp: N clients, each on a thread of its own,
// call the balance in a loop for a fixed time and time every call.
//
//   mcp_load mcp  URL        --token JWT [options]   MCP tools/call over streamable HTTP
//   mcp_load grpc HOST:PORT  --token JWT [options]   bare kelu.Mobile/Balances calls
//
// Options: --clients N (50), --seconds S (10), --warmup S (2),
// --max-calls N (a bound on the measured and warm-up calls together),
// --expect-cents N (each answer must carry this balance; 12345),
// --event-streams yes|no (yes), --churn yes|no (no), --server-pid PID.
//
// In mcp mode every client opens its own session (initialize, then
// notifications/initialized), opens the session's GET event stream as the
// SDK client does (unless --event-streams no; a 405 is accepted), calls
// `mirelonpay_balance` with the bearer token on every request, and deletes
// its session at the end. With --churn yes every call goes out on a new
// connection that the answer closes ("Connection: close"), as through a
// proxy that keeps no connection to the server alive; the session is opened
// once, as before. In grpc mode
// the clients share one channel, as the sessions of the MCP server do.
// Calls that start during the warm-up are not counted. Prints one JSON line:
// {"calls", "errors", "seconds", "calls_per_s", "p50_ms", "p99_ms", "p90_ms",
//  "p95_ms", "p999_ms", "max_ms" (where the tail starts: on a shared VM the
//  p99 often falls among stalls of the whole machine), "event_streams" (how many were open), "first_error",
//  and with --server-pid the CPU time that process used while the counted
//  calls ran: "server_cpu_s" and "server_cpu_ms_per_call" (in churn mode a
//  call is a connection)}; exits 1 when no call succeeded.
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelu.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

struct Options {
  std::string mode;
  std::string target;
  std::string token;
  int clients = 50;
  double seconds = 10;
  double warmup_seconds = 2;
  long max_calls = 2'000'000;
  long long expect_cents = 12345;
  bool event_streams = true;
  bool churn = false;
  long server_pid = 0;
};

// The CPU time (user and system) process `pid` has used, in seconds; 0 when
// it cannot be read.
double process_cpu_seconds(long pid) {
  if (pid <= 0) return 0;
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return 0;
  char text[1024] = {};
  const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  // The fields after the command's name, which may hold spaces, in parentheses.
  const char* after = std::strrchr(text, ')');
  if (after == nullptr || size == 0) return 0;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (std::sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One client's view of the server under test. `open` and `close` run outside
// the timed loop; `call` makes one timed call and returns an error text when
// the call failed or its answer was not the expected one.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual std::optional<std::string> open() { return std::nullopt; }
  virtual std::optional<std::string> call() = 0;
  virtual void close() {}
  virtual bool event_stream_open() const { return false; }
};

class GrpcCaller : public Caller {
 public:
  GrpcCaller(std::shared_ptr<grpc::Channel> channel, const Options& options)
      : stub_(kelu::Mobile::NewStub(channel)), options_(options) {}

  std::optional<std::string> call() override {
    grpc::ClientContext context;
    context.AddMetadata("auth-user", options_.token);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    kelu::BalancesRequest request;
    kelu::BalancesResponse response;
    grpc::Status status = stub_->Balances(&context, request, &response);
    if (!status.ok()) return "Balances: " + status.error_message();
    if (response.available_cents() != options_.expect_cents) {
      return "Balances: unexpected balance " + std::to_string(response.available_cents());
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<kelu::Mobile::Stub> stub_;
  const Options& options_;
};

// The JSON-RPC message of an answer that is either one JSON body or an event
// stream whose `message` events carry it in `data:` lines.
std::optional<Json> answer_message(const httplib::Response& response) {
  std::string_view body = response.body;
  if (response.get_header_value("Content-Type").starts_with("text/event-stream")) {
    std::string data;
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t end = body.find('\n', at);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(at, end - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data.append(line);
      } else if (line.empty() && !data.empty()) {
        break;  // the first complete event: a POST stream carries one answer
      }
      at = end + 1;
    }
    Json parsed = Json::parse(data, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

class McpCaller : public Caller {
 public:
  McpCaller(const std::string& base, const std::string& path, const Options& options)
      : http_(base), base_(base), path_(path), options_(options) {
    configure(http_);
    http_.set_keep_alive(true);
    expected_text_ = R"({"command":"balance","data":{"available_cents":)" + std::to_string(options.expect_cents) + "}}";
  }

  std::optional<std::string> open() override {
    Json initialize = {{"jsonrpc", "2.0"},
                       {"id", 0},
                       {"method", "initialize"},
                       {"params",
                        {{"protocolVersion", "2025-06-18"},
                         {"capabilities", Json::object()},
                         {"clientInfo", {{"name", "mcp-load"}, {"version", "1.0.0"}}}}}};
    auto opened = http_.Post(path_, headers(), initialize.dump(), "application/json");
    if (!opened) return "initialize: " + httplib::to_string(opened.error());
    if (opened->status != 200) return "initialize: HTTP " + std::to_string(opened->status) + " " + opened->body;
    session_id_ = opened->get_header_value("Mcp-Session-Id");
    if (session_id_.empty()) return "initialize: no Mcp-Session-Id";
    auto message = answer_message(*opened);
    if (!message || !message->contains("result")) return "initialize: no result in " + opened->body;

    protocol_version_ = (*message)["result"].value("protocolVersion", "2025-06-18");
    Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    auto sent = http_.Post(path_, headers(), initialized.dump(), "application/json");
    if (!sent) return "notifications/initialized: " + httplib::to_string(sent.error());
    if (sent->status != 202) return "notifications/initialized: HTTP " + std::to_string(sent->status);
    if (options_.event_streams) open_event_stream();
    return std::nullopt;
  }

  bool event_stream_open() const override { return event_stream_status_ == 200; }

  static void configure(httplib::Client& client) {
    client.set_tcp_nodelay(true);  // headers and body go out in two writes
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    client.set_write_timeout(30);
  }

  std::optional<std::string> call() override {
    long id = ++next_id_;
    Json request = {{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", {{"name", "mirelonpay_balance"}, {"arguments", Json::object()}}}};
    std::optional<httplib::Client> once;
    if (options_.churn) {
      once.emplace(base_);
      configure(*once);
      once->set_keep_alive(false);
    }
    httplib::Result answered = (once ? *once : http_).Post(path_, headers(), request.dump(), "application/json");
    if (!answered) return "tools/call: " + httplib::to_string(answered.error());
    if (answered->status != 200) return "tools/call: HTTP " + std::to_string(answered->status) + " " + answered->body;
    auto message = answer_message(*answered);
    if (!message) return "tools/call: unreadable answer " + answered->body;
    const Json& result = message->value("result", Json());
    if (message->value("id", Json()) != Json(id) || !result.is_object() || result.value("isError", false) ||
        !result.contains("content") || !result["content"].is_array() || result["content"].empty() ||
        result["content"][0].value("text", "") != expected_text_) {
      return "tools/call: unexpected answer " + message->dump();
    }
    return std::nullopt;
  }

  void close() override {
    if (!session_id_.empty()) http_.Delete(path_, headers());
    if (!event_thread_.joinable()) return;
    // The DELETE ends the stream on the server's side; stop() breaks a read
    // that is still waiting. A stream that outlives both is left behind.
    closing_ = true;
    for (int i = 0; i < 50 && !event_stream_done_; ++i) {
      events_->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (event_stream_done_) event_thread_.join();
    else event_thread_.detach();
  }

 private:
  // What the SDK client does after the handshake: the session's GET event
  // stream, held open on a connection of its own until the session ends.
  // A server that does not offer one answers 405.
  void open_event_stream() {
    events_ = std::make_unique<httplib::Client>(base_);
    events_->set_connection_timeout(5);
    events_->set_read_timeout(3600);
    httplib::Headers stream_headers = headers();
    stream_headers.erase("Accept");
    stream_headers.emplace("Accept", "text/event-stream");
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> headers_in = answered->get_future();
    event_thread_ = std::thread([this, stream_headers, answered] {
      bool counted = false;
      events_->Get(
          path_, stream_headers,
          [&](const httplib::Response& response) {
            event_stream_status_ = response.status;
            counted = true;
            answered->set_value();
            return response.status == 200;
          },
          [&](const char*, std::size_t) { return !closing_.load(); });
      if (!counted) answered->set_value();
      event_stream_done_ = true;
    });
    // A server that holds the stream's headers back is not waited for: the
    // stream then counts as not open.
    headers_in.wait_for(std::chrono::seconds(10));
  }

  httplib::Headers headers() const {
    httplib::Headers out = {{"Authorization", "Bearer " + options_.token},
                            {"Accept", "application/json, text/event-stream"}};
    if (!session_id_.empty()) out.emplace("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) out.emplace("MCP-Protocol-Version", protocol_version_);
    return out;
  }

  httplib::Client http_;
  std::string base_;
  std::string path_;
  const Options& options_;
  std::string expected_text_;
  std::string session_id_;
  std::string protocol_version_;
  long next_id_ = 0;
  std::unique_ptr<httplib::Client> events_;
  std::thread event_thread_;
  std::atomic<int> event_stream_status_ = 0;
  std::atomic<bool> event_stream_done_ = false;
  std::atomic<bool> closing_ = false;
};

struct ClientResult {
  std::vector<double> latencies_ms;
  Clock::time_point finished;
  long errors = 0;
  std::optional<std::string> first_error;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: mcp_load (mcp URL | grpc HOST:PORT) --token JWT [--clients N] [--seconds S]\n"
               "                [--warmup S] [--max-calls N] [--expect-cents N] [--event-streams yes|no]\n"
               "                [--churn yes|no] [--server-pid PID]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  if (argc < 3) usage();
  Options options;
  options.mode = argv[1];
  options.target = argv[2];
  if (options.mode != "mcp" && options.mode != "grpc") usage();
  for (int i = 3; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (arg == "--token") options.token = value;
    else if (arg == "--clients") options.clients = std::atoi(value);
    else if (arg == "--seconds") options.seconds = std::atof(value);
    else if (arg == "--warmup") options.warmup_seconds = std::atof(value);
    else if (arg == "--max-calls") options.max_calls = std::atol(value);
    else if (arg == "--expect-cents") options.expect_cents = std::atoll(value);
    else if (arg == "--event-streams") options.event_streams = std::string_view(value) != "no";
    else if (arg == "--churn") options.churn = std::string_view(value) == "yes";
    else if (arg == "--server-pid") options.server_pid = std::atol(value);
    else usage();
  }
  if (options.token.empty() || options.clients < 1 || options.seconds <= 0) usage();
  return options;
}

// "http://127.0.0.1:8080/mcp" -> {"http://127.0.0.1:8080", "/mcp"}.
std::pair<std::string, std::string> split_url(const std::string& url) {
  std::size_t scheme = url.find("://");
  std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return {url, "/"};
  return {url.substr(0, path), url.substr(path)};
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  std::vector<std::unique_ptr<Caller>> callers;
  std::shared_ptr<grpc::Channel> channel;
  if (options.mode == "grpc") {
    channel = grpc::CreateChannel(options.target, grpc::InsecureChannelCredentials());
  }
  auto [base, path] = split_url(options.target);
  for (int i = 0; i < options.clients; ++i) {
    if (channel) callers.push_back(std::make_unique<GrpcCaller>(channel, options));
    else callers.push_back(std::make_unique<McpCaller>(base, path, options));
  }

  std::vector<ClientResult> results(callers.size());
  std::atomic<long> budget = options.max_calls;
  std::latch opened(options.clients);
  std::atomic<bool> open_failed = false;
  std::mutex open_error_mutex;
  std::string open_error;
  Clock::time_point measure_from;
  Clock::time_point stop_at;
  std::latch started(1);
  std::latch calls_done(options.clients);

  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < callers.size(); ++i) {
    threads.emplace_back([&, i] {
      Caller& caller = *callers[i];
      ClientResult& result = results[i];
      if (auto failed = caller.open()) {
        open_failed = true;
        std::lock_guard lock(open_error_mutex);
        if (open_error.empty()) open_error = *failed;
      }
      opened.count_down();
      started.wait();
      while (!open_failed && Clock::now() < stop_at && budget.fetch_sub(1) > 0) {
        Clock::time_point begin = Clock::now();
        auto failed = caller.call();
        Clock::time_point end = Clock::now();
        if (begin < measure_from) continue;
        if (failed) {
          ++result.errors;
          if (!result.first_error) result.first_error = std::move(failed);
          continue;
        }
        result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
      }
      result.finished = Clock::now();
      calls_done.count_down();
      caller.close();
    });
  }
  opened.wait();
  long event_streams = 0;
  for (auto& caller : callers) event_streams += caller->event_stream_open() ? 1 : 0;
  Clock::time_point now = Clock::now();
  measure_from = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmup_seconds));
  stop_at = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  started.count_down();
  std::this_thread::sleep_until(measure_from);
  const double cpu_from = process_cpu_seconds(options.server_pid);
  calls_done.wait();
  const double server_cpu_s = process_cpu_seconds(options.server_pid) - cpu_from;
  for (auto& thread : threads) thread.join();
  Clock::time_point last = measure_from;
  for (auto& result : results) last = std::max(last, result.finished);
  double elapsed_s = std::chrono::duration<double>(last - measure_from).count();

  std::vector<double> latencies;
  long errors = 0;
  std::optional<std::string> first_error;
  if (!open_error.empty()) first_error = open_error;
  for (auto& result : results) {
    latencies.insert(latencies.end(), result.latencies_ms.begin(), result.latencies_ms.end());
    errors += result.errors;
    if (!first_error && result.first_error) first_error = result.first_error;
  }
  std::sort(latencies.begin(), latencies.end());

  Json report = {{"calls", latencies.size()},
                 {"errors", errors},
                 {"seconds", elapsed_s},
                 {"calls_per_s", elapsed_s > 0 ? static_cast<double>(latencies.size()) / elapsed_s : 0.0},
                 {"p50_ms", percentile(latencies, 0.50)},
                 {"p99_ms", percentile(latencies, 0.99)},
                 {"p90_ms", percentile(latencies, 0.90)},
                 {"p95_ms", percentile(latencies, 0.95)},
                 {"p999_ms", percentile(latencies, 0.999)},
                 {"max_ms", latencies.empty() ? 0.0 : latencies.back()},
                 {"event_streams", event_streams},
                 {"first_error", first_error ? Json(*first_error) : Json()}};
  const long counted = static_cast<long>(latencies.size()) + errors;
  if (options.server_pid > 0 && counted > 0) {
    report["server_cpu_s"] = server_cpu_s;
    report["server_cpu_ms_per_call"] = 1000 * server_cpu_s / static_cast<double>(counted);
  }
  std::printf("%s\n", report.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
  // Without unwinding: an event stream that never ended still runs.
  std::_Exit(latencies.empty() ? 1 : 0);
}
