#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/src/error.h"
#include "testing/test_certificate.h"

namespace google::protobuf {
class MessageLite;
}

namespace mirelon_pay_testing {

using Header = std::pair<std::string, std::string>;

/// One scripted answer of the test backend to one call.
struct Answer {
  /// The response message's bytes; absent sends no message at all.
  std::optional<std::string> body;
  /// gRPC status code sent after the body (0 = OK), its message and details.
  int code = 0;
  std::string message;
  std::string details;
  std::vector<Header> initial_metadata;
  std::vector<Header> trailing_metadata;
  /// Waited before answering.
  std::chrono::milliseconds delay{0};
  /// Held, before `delay`, until the backend has received this many requests
  /// in all (this one included): an answer that waits for another client's
  /// call, however long that client takes to start. 0 holds nothing.
  std::size_t until_requests = 0;
  /// Never answers: the call is held until the client gives up (its
  /// deadline or a cancel), then ends Cancelled, or until the backend shuts
  /// down, then ends Unavailable. Everything else of the answer is ignored.
  bool never = false;

  /// Answers with `response` encoded.
  static Answer reply(const google::protobuf::MessageLite& response);
  /// Answers with these bytes as the message, valid or not.
  static Answer raw(std::string bytes);
  /// Status OK without any message.
  static Answer no_message();
  /// A failed call: no message, then status `code` (non-zero).
  static Answer error(int code, std::string message, std::string details = {});
  /// A stalled backend: accepts the call and never answers it.
  static Answer stall();

  Answer after(std::chrono::milliseconds wait) &&;
  Answer with_trailer(std::string key, std::string value) &&;
};

/// One call as it arrived.
struct RecordedRequest {
  std::string rpc;                // "Balances"
  std::vector<Header> metadata;  // sorted by key, as gRPC delivers it
  std::string body;               // the request message's bytes

  /// The value of the first entry `key`, if any.
  std::optional<std::string> header(std::string_view key) const;
  /// Every key, in the order of `metadata`.
  std::vector<std::string> keys() const;
};

/// Where and how the test backend listens.
struct BackendOptions {
  /// An IPv4 address, or an IPv6 one in brackets ("[::1]").
  std::string host = "127.0.0.1";
  /// Serves TLS with this identity; absent: plaintext HTTP/2.
  std::optional<TlsIdentity> tls;
};

/// A real gRPC server speaking `kelu.Mobile` at an ephemeral port (by
/// default on 127.0.0.1 without TLS). Each RPC answers from its own queue of
/// scripted answers, in order; a call with none left fails with
/// Unimplemented "no answer scripted for {rpc}". Every call is recorded.
/// Thread-safe.
class TestBackend {
 public:
  static mirelon_pay_shared::Result<std::unique_ptr<TestBackend>> start(BackendOptions options = {});
  ~TestBackend();

  int port() const;
  /// "http://127.0.0.1:{port}"; "https://" with TLS, and the host listened on.
  std::string endpoint() const;

  /// Appends an answer to the queue of `rpc` ("Balances").
  void script(std::string_view rpc, Answer answer);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view rpc) const;

  /// Called with each request as it arrives (on a server thread).
  void on_request(std::function<void(const RecordedRequest&)> observer);

  /// Stops serving; pending delayed answers are sent at once and held calls
  /// end.
  void shutdown();

  struct Impl;

 private:
  explicit TestBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelon_pay_testing
