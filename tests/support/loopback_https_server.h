// An HTTPS server on 127.0.0.1 and an ephemeral port, for tests of network clients. It never
// listens on another address, and clients reach it only by trusting caFile().
//
// Each test scripts it: replies are queued and used in order, then the default reply (200 with
// an empty body) answers; or a handler decides per request. A reply can wait before answering
// (a hanging server); stop() and the destructor end every such wait at once, so a test never
// waits for its server's script. Every request that reached a handler is recorded when it
// arrives, before any delay; one whose TLS handshake failed never gets that far.
//
// Each connection serves one request (no keep-alive), so stop() never waits for an idle
// connection to time out. Creating a server also sets SIGPIPE to ignored (a client may hang up
// while a reply is written) and clears the proxy variables, so libcurl in the test process
// talks to the server directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class TestPki;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // letter case ignored
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool chunked = false;  // sent without Content-Length
};

class LoopbackHttpsServer {
 public:
  LoopbackHttpsServer();  // listening when it returns; throws when it cannot start
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>"
  std::string url(std::string_view path = "/") const;
  const std::filesystem::path& caFile() const;

  void enqueue(Reply reply);
  void setDefaultReply(Reply reply);
  // Replaces the queue and the default reply.
  void setHandler(std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits (on a condition variable, not a sleep) until `count` requests were recorded.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops listening and ends every scripted delay; later connections are refused. Idempotent.
  void stop();

 private:
  struct Impl;
  Reply answer(const RecordedRequest& request);

  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Reply> queue_;
  Reply defaultReply_;
  std::function<Reply(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testsupport
