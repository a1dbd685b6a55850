/*
 * An in-process gRPC server that answers any method from per-rpc queues of scripted answers. The
 * generic service creates one `CallReactor` per call. The reactor reads one request, records it
 * (waking waiters and calling the observer), and takes the next answer for that rpc. It then
 * responds at once, responds from a thread made by `later`, or parks the call in `held` until the
 * client cancels or the server stops. `Impl::mutex` guards the queues, the recorded requests, the
 * observer, the delayed threads, the held set and each reactor's `cancelled_`. `shutdown` runs on
 * destruction and ends every call before the server object goes away.
 */
#include "testing/test_backend.h"

#include <google/protobuf/message_lite.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace mirelon_pay_testing {

using mirelon_pay_shared::Result;

// Only the serialized bytes are kept; the code, message and metadata are left as a fresh Answer
// has them.
Answer Answer::reply(const google::protobuf::MessageLite& response) { return raw(response.SerializeAsString()); }

Answer Answer::raw(std::string bytes) {
  Answer answer;
  answer.body = std::move(bytes);
  return answer;
}

// Sets no body, so `respond` calls `Finish` without writing any message.
Answer Answer::no_message() { return Answer{}; }

Answer Answer::error(int code, std::string message, std::string details) {
  Answer answer;
  answer.code = code;
  answer.message = std::move(message);
  answer.details = std::move(details);
  return answer;
}

Answer Answer::stall() {
  Answer answer;
  answer.never = true;
  return answer;
}

// Rvalue-qualified so that calls chain on a temporary, as in
// `Answer::raw(bytes).after(std::chrono::milliseconds(500))`.
Answer Answer::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

Answer Answer::with_trailer(std::string key, std::string value) && {
  trailing_metadata.emplace_back(std::move(key), std::move(value));
  return std::move(*this);
}

// A linear scan that returns the first match. Keys are compared exactly as gRPC delivered them.
std::optional<std::string> RecordedRequest::header(std::string_view key) const {
  for (const auto& [name, value] : metadata) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// Keys are listed in arrival order, and duplicates are kept.
std::vector<std::string> RecordedRequest::keys() const {
  std::vector<std::string> out;
  for (const auto& entry : metadata) out.push_back(entry.first);
  return out;
}

namespace {
class CallReactor;
}  // namespace

// State shared by the public handle, the service and every reactor. Apart from service, server,
// port and endpoint, which `start` sets, every field is touched only under `mutex`.
struct TestBackend::Impl {
  mutable std::mutex mutex;
  std::condition_variable changed;  // a request recorded, or the stop
  bool stopping = false;
  std::map<std::string, std::deque<Answer>, std::less<>> scripts;
  std::vector<RecordedRequest> recorded;
  std::function<void(const RecordedRequest&)> observer;
  // Threads are only joined in `shutdown`, so they build up over the server's life.
  std::vector<std::thread> delayed;
  // Calls that a `never` answer holds. Whoever takes a call out of here (the
  // client's cancel or the shutdown) ends it, so each ends exactly once.
  std::set<CallReactor*> held;

  // Declared before the server so that the server goes first.
  std::unique_ptr<grpc::CallbackGenericService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::string endpoint;

  // Answers are consumed first in, first out across all calls of an rpc. An empty or missing queue
  // answers UNIMPLEMENTED, with a message naming the rpc.
  Answer next_answer(const std::string& rpc) {
    std::lock_guard lock(mutex);
    auto found = scripts.find(rpc);
    if (found == scripts.end() || found->second.empty()) {
      return Answer::error(grpc::StatusCode::UNIMPLEMENTED, fmt::format("no answer scripted for {}", rpc));
    }
    Answer answer = std::move(found->second.front());
    found->second.pop_front();
    return answer;
  }

  void record(const RecordedRequest& request) {
    // The observer is copied under the lock and called outside it. This lets the observer call
    // `requests()` without deadlock, and a concurrent `on_request` cannot affect a call already
    // under way.
    std::function<void(const RecordedRequest&)> notify;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      notify = observer;
    }
    changed.notify_all();
    if (notify) notify(request);
  }

  // Runs `respond` once `until_requests` requests have arrived and then
  // `delay` has passed, or at once when the server stops.
  void later(std::size_t until_requests, std::chrono::milliseconds delay, std::function<void()> respond) {
    std::lock_guard lock(mutex);
    delayed.emplace_back([this, until_requests, delay, respond = std::move(respond)] {
      {
        std::unique_lock wait_lock(mutex);
        // Counts requests for every rpc, including the one being answered, because `record` runs
        // before `later`. With until_requests 2, the first call waits for one more request of any
        // kind.
        changed.wait(wait_lock, [&] { return stopping || recorded.size() >= until_requests; });
        // A stop cuts the delay short; otherwise the thread waits the full delay. The predicate
        // makes spurious wakeups harmless.
        changed.wait_for(wait_lock, delay, [this] { return stopping; });
      }
      // Called without the lock, and also after a stop, so a delayed answer still goes out while
      // the server shuts down.
      respond();
    });
  }
};

namespace {

// "/package.Service/Method" gives "Method". A name without a slash is returned as it is.
std::string short_name(const std::string& method) {
  std::size_t slash = method.rfind('/');
  return slash == std::string::npos ? method : method.substr(slash + 1);
}

// One call: read the single request, record it, send the scripted answer.
class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(TestBackend::Impl& backend, grpc::GenericCallbackServerContext* context)
      : backend_(backend), context_(context) {
    // Exactly one read is started, so the backend never reads further messages of a streaming
    // call.
    StartRead(&request_);
  }

  // When ok is false, no message arrived. The call is still recorded, with an empty body, and it
  // still takes an answer from the queue.
  void OnReadDone(bool ok) override {
    RecordedRequest recorded;
    recorded.rpc = short_name(context_->method());
    for (const auto& [key, value] : context_->client_metadata()) {
      recorded.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    if (ok) {
      std::vector<grpc::Slice> slices;
      // If the buffer cannot be dumped, the recorded body stays empty.
      if (request_.Dump(&slices).ok()) {
        for (const auto& slice : slices) recorded.body.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
    }
    backend_.record(recorded);
    answer_ = backend_.next_answer(recorded.rpc);
    // `never` is checked first, so any delay or request count on a stalling answer is ignored.
    if (answer_.never) {
      hold();
    } else if (answer_.delay.count() > 0 || answer_.until_requests > 0) {
      backend_.later(answer_.until_requests, answer_.delay, [this] { respond(); });
    } else {
      respond();
    }
  }

  void OnWriteDone(bool) override {}
  // The reactor owns itself. After `OnDone` no pointer to it may be used, which is why `held`
  // entries are removed before a held call is finished.
  void OnDone() override { delete this; }

  // The client gave up (deadline or cancel). Only a held call is ended here:
  // every other answer is sent as scripted, and gRPC drops it.
  void OnCancel() override {
    {
      std::lock_guard lock(backend_.mutex);
      cancelled_ = true;
      // A count of 0 means the call is not held. It is either answered elsewhere, or `hold` has
      // not run yet; in that case `cancelled_` makes `hold` finish it instead of parking it.
      if (backend_.held.erase(this) == 0) return;
    }
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the client gave up"));
  }

  /// Ends a held call that the shutdown took out of the held set.
  void end_held() { Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the test backend stopped")); }

 private:
  // Checks `cancelled_` and `stopping` under the same mutex that `OnCancel` and `shutdown` take.
  // This way a call cannot be parked after shutdown has swapped the set away, nor after the client
  // has cancelled.
  void hold() {
    bool stopped = false;
    {
      std::lock_guard lock(backend_.mutex);
      stopped = backend_.stopping;
      if (!cancelled_ && !stopped) {
        backend_.held.insert(this);
        return;
      }
    }
    if (stopped) end_held();
    else Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the client gave up"));
  }

  void respond() {
    for (const auto& [key, value] : answer_.initial_metadata) context_->AddInitialMetadata(key, value);
    for (const auto& [key, value] : answer_.trailing_metadata) context_->AddTrailingMetadata(key, value);
    grpc::Status status(static_cast<grpc::StatusCode>(answer_.code), answer_.message, answer_.details);
    // With a body, the write and the finish are issued together so that the message precedes the
    // status. `response_` is a member so that the buffer outlives the asynchronous write.
    if (answer_.body) {
      grpc::Slice slice(*answer_.body);
      response_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), status);
    } else {
      Finish(status);
    }
  }

  TestBackend::Impl& backend_;
  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  Answer answer_;
  bool cancelled_ = false;  // guarded by the backend's mutex
};

class GenericService : public grpc::CallbackGenericService {
 public:
  explicit GenericService(TestBackend::Impl& backend) : backend_(backend) {}
  // Called once per incoming call. The reactor deletes itself in `OnDone`.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new CallReactor(backend_, context);
  }

 private:
  TestBackend::Impl& backend_;
};

}  // namespace

TestBackend::TestBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestBackend::~TestBackend() { shutdown(); }

// Port 0 asks for a free port. The builder writes the chosen port into `impl->port`, which stays 0
// if binding failed. The endpoint uses the "https" scheme only when TLS options are given.
Result<std::unique_ptr<TestBackend>> TestBackend::start(BackendOptions options) {
  auto impl = std::make_unique<Impl>();
  // The service must outlive the server. `Impl`'s field order makes the server be destroyed first.
  impl->service = std::make_unique<GenericService>(*impl);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (options.tls) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({options.tls->private_key_pem, options.tls->cert_chain_pem});
    credentials = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.host + ":0", credentials, &impl->port);
  builder.RegisterCallbackGenericService(impl->service.get());
  // Sets 64 MiB limits in both directions, so large scripted bodies and requests pass through.
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  builder.SetMaxSendMessageSize(64 * 1024 * 1024);
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) return mirelon_pay_shared::fail("start the test backend");
  impl->endpoint = fmt::format("{}://{}:{}", options.tls ? "https" : "http", options.host, impl->port);
  return std::unique_ptr<TestBackend>(new TestBackend(std::move(impl)));
}

int TestBackend::port() const { return impl_->port; }

std::string TestBackend::endpoint() const { return impl_->endpoint; }

void TestBackend::script(std::string_view rpc, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  // The `std::less<>` comparator lets the map be searched with a string_view. A string key is
  // built only for a new rpc.
  auto found = impl_->scripts.find(rpc);
  if (found == impl_->scripts.end()) found = impl_->scripts.emplace(std::string(rpc), std::deque<Answer>{}).first;
  found->second.push_back(std::move(answer));
}

std::vector<RecordedRequest> TestBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can read it while new calls keep recording.
  return impl_->recorded;
}

std::vector<RecordedRequest> TestBackend::requests(std::string_view rpc) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& request : impl_->recorded) {
    if (request.rpc == rpc) out.push_back(request);
  }
  return out;
}

void TestBackend::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

void TestBackend::shutdown() {
  // Returns at once when the server has already been reset, so the destructor's call after an
  // explicit `shutdown` does nothing.
  if (!impl_ || !impl_->server) return;
  std::set<CallReactor*> held;
  {
    std::lock_guard lock(impl_->mutex);
    // `stopping` is set in the same critical section as the swap, so `hold` cannot park a call
    // after this point.
    impl_->stopping = true;
    held.swap(impl_->held);
  }
  // Wakes the delayed threads, which then skip any remaining wait and respond at once.
  impl_->changed.notify_all();
  // Ended outside the lock. Each call taken from the set is finished here exactly once.
  for (CallReactor* call : held) call->end_held();
  // After two seconds, calls still in flight are cancelled by gRPC.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  std::vector<std::thread> delayed;
  {
    std::lock_guard lock(impl_->mutex);
    delayed.swap(impl_->delayed);
  }
  // Joined before `Wait` and the reset, because these threads call `respond` on live reactors.
  for (auto& thread : delayed) thread.join();
  impl_->server->Wait();
  impl_->server.reset();
}

}  // namespace mirelon_pay_testing
