#include "testing/oauth_test_server.h"

#include <httplib.h>
#include <fmt/format.h>

#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

namespace mirelon_pay_testing {

using mirelon_pay_shared::Result;

struct OAuthTestServer::Impl {
  mutable std::mutex mutex;
  std::map<std::string, std::deque<HttpAnswer>, std::less<>> scripts;
  std::vector<RecordedHttpRequest> recorded;
  std::function<void(const RecordedHttpRequest&)> observer;
  httplib::Server server;
  std::thread listener;
  int port = 0;

  void handle(const httplib::Request& request, httplib::Response& response) {
    RecordedHttpRequest record{.method = request.method, .path = request.path, .form = {}, .body = request.body,
                               .headers = {}};
    for (const auto& [key, value] : request.params) record.form[key] = value;
    for (const auto& [key, value] : request.headers) {
      std::string name = key;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      record.headers[name] = value;
    }
    HttpAnswer answer{.status = 404, .body = R"({"error":"not_scripted"})", .content_type = "application/json"};
    std::function<void(const RecordedHttpRequest&)> notify;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(record);
      notify = observer;
      auto found = scripts.find(request.path);
      if (found != scripts.end() && !found->second.empty()) {
        answer = std::move(found->second.front());
        found->second.pop_front();
      }
    }
    if (notify) notify(record);
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    response.status = answer.status;
    response.set_content(answer.body, answer.content_type.c_str());
  }
};

OAuthTestServer::OAuthTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OAuthTestServer::~OAuthTestServer() { shutdown(); }

Result<std::unique_ptr<OAuthTestServer>> OAuthTestServer::start() {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  auto handler = [raw](const httplib::Request& request, httplib::Response& response) {
    raw->handle(request, response);
  };
  impl->server.Post(R"(/.*)", handler);
  impl->server.Get(R"(/.*)", handler);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return mirelon_pay_shared::fail("start the OAuth test server", "cannot bind 127.0.0.1");
  impl->listener = std::thread([raw] { raw->server.listen_after_bind(); });
  // stop() before the listener runs is lost and the listener never ends:
  // return only once it serves.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<OAuthTestServer>(new OAuthTestServer(std::move(impl)));
}

int OAuthTestServer::port() const { return impl_->port; }

std::string OAuthTestServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void OAuthTestServer::script(std::string_view path, HttpAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->scripts.find(path);
  if (found == impl_->scripts.end()) found = impl_->scripts.emplace(std::string(path), std::deque<HttpAnswer>{}).first;
  found->second.push_back(std::move(answer));
}

void OAuthTestServer::script_token(int status, std::string json_body) {
  script("/oauth/token", HttpAnswer{.status = status, .body = std::move(json_body)});
}

std::vector<RecordedHttpRequest> OAuthTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

void OAuthTestServer::on_request(std::function<void(const RecordedHttpRequest&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

void OAuthTestServer::shutdown() {
  if (!impl_ || !impl_->listener.joinable()) return;
  impl_->server.stop();
  impl_->listener.join();
}

}  // namespace mirelon_pay_testing
