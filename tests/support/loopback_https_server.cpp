/*
 * Runs an httplib TLS server on a thread of its own and answers its clients from a script the test
 * sets. Each routed request is copied into a RecordedRequest and passed to answer(), which stores
 * it and picks the Reply; the route lambda then turns that Reply into httplib's response. The
 * script, the recorded requests and the stop flag are shared between test and server threads under
 * mutex_, and changed_ signals both new requests and stopping.
 */
#include "loopback_https_server.h"

#include <httplib.h>
#include <stdlib.h>

#include <csignal>
#include <stdexcept>

#include "test_pki.h"

namespace testsupport {

struct LoopbackHttpsServer::Impl {
  explicit Impl(const TestPki& pki) : server(pki.serverCertificate(), pki.serverKey()) {}
  httplib::SSLServer server;
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    // Folds ASCII letters only, whatever the locale: 'T' is 84 - 65 + 97 = 116, 't'.
    for (auto& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return out;
  };
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

LoopbackHttpsServer::LoopbackHttpsServer() {
  std::signal(SIGPIPE, SIG_IGN);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"})
    ::unsetenv(v);

  pki_ = std::make_unique<TestPki>();
  impl_ = std::make_unique<Impl>(*pki_);
  auto& server = impl_->server;
  if (!server.is_valid()) throw std::runtime_error("loopback server: TLS setup failed");
  server.set_keep_alive_max_count(1);

  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.body = req.body;
    for (const auto& [k, v] : req.headers) recorded.headers.emplace_back(k, v);
    const Reply reply = answer(recorded);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // The body setters below take the content type as an argument, so a scripted one is looked up
    // here; the last "Content-Type" entry wins.
    std::string contentType = "application/octet-stream";
    for (const auto& [k, v] : reply.headers)
      if (k == "Content-Type") contentType = v;
    if (reply.chunked) {
      // The provider runs after this lambda has returned, when reply is gone, so it owns a copy of
      // the body.
      res.set_chunked_content_provider(contentType, [body = reply.body](size_t, httplib::DataSink& sink) {
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
    } else {
      res.set_content(reply.body, contentType.c_str());
    }
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Delete(".*", handle);

  // Binding before the thread starts means port_ is settled before url() can be called.
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // Start-up only: listen_after_bind() flips is_running() as soon as it accepts.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpsServer::~LoopbackHttpsServer() { stop(); }

std::string LoopbackHttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

const std::filesystem::path& LoopbackHttpsServer::caFile() const { return pki_->caFile(); }

void LoopbackHttpsServer::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void LoopbackHttpsServer::setDefaultReply(Reply reply) {
  std::lock_guard lock(mutex_);
  defaultReply_ = std::move(reply);
}

void LoopbackHttpsServer::setHandler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// A handler takes precedence over the queue, and the queue over the default reply.
Reply LoopbackHttpsServer::answer(const RecordedRequest& request) {
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
  Reply reply;
  if (handler_) {
    // The handler runs as a copy and without the lock, so it may call requests() or enqueue() on
    // this server without deadlock.
    auto handler = handler_;
    lock.unlock();
    reply = handler(request);
    lock.lock();
  } else if (!queue_.empty()) {
    reply = std::move(queue_.front());
    queue_.pop_front();
  } else {
    reply = defaultReply_;
  }
  // Waiting releases mutex_, so other requests are still recorded. New arrivals notify changed_
  // too; the predicate sends those wake-ups back to waiting.
  if (reply.delay.count() > 0)
    changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
  return reply;
}

std::vector<RecordedRequest> LoopbackHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackHttpsServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Counts from construction, not from this call: after two requests, pass 3 to await the next.
// Returns false on time-out.
bool LoopbackHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackHttpsServer::stop() {
  {
    // The flag is set first, because a handler still in its delay would hold up the join below;
    // the lock is dropped because that handler needs it to return.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (impl_) impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace testsupport
