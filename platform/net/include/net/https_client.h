// The one HTTPS client: every network client of the program (crash reports, analytics, the
// policy request) sends through it.
//
//   - https only, redirects included, with certificate and host verification always on. A test
//     CA is trusted only through TlsOptions::caFile; there is no switch that turns checks off.
//   - URLs pass checkUrl() (url.h) before any lookup; every connection, a proxy's included, is
//     checked again by address when it is opened, so a loopback-only build never reaches
//     another machine.
//   - Redirects are followed here, at most kMaxRedirects, each target checked like the first
//     URL. 303, and 301/302 after a POST, continue as GET without a body; an Authorization
//     header is dropped when the origin changes.
//   - An answer (headers or body) over kMaxResponseBytes fails with ErrorKind::tooLarge: a cut
//     body is never returned as whole.
//   - A non-2xx status is an answer, not an error. Errors come back as kinds.
//
// Threads: one client owns one libcurl handle and may be used by one thread at a time; use a
// client per worker. Request::abort may be set from any thread and ends a transfer in flight
// (within about a second: libcurl polls it while idle) with ErrorKind::aborted.
//
// Signals: the client never lets libcurl install signal handlers (NOSIGNAL), which leaves
// SIGPIPE to the process: a write to a closed TLS connection would raise it, so main() calls
// initializeProcess(), which also sets SIGPIPE to ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

inline constexpr std::size_t kMaxResponseBytes = 64 * 1024;
inline constexpr int kMaxRedirects = 5;

// Initialises libcurl and ignores SIGPIPE; call once, first thing in main. Clients initialise
// libcurl on their own when main did not (tests, tools).
void initializeProcess();

enum class ErrorKind {
  refused,    // connection refused, or the URL or address is not allowed here
  tls,        // handshake or certificate verification failed
  timeout,    // the connect or total time-out passed
  aborted,    // Request::abort was set
  tooLarge,   // the answer went over kMaxResponseBytes
  transport,  // anything else (name lookup, reset connection, too many redirects, ...)
};
const char* errorKindName(ErrorKind kind) noexcept;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{30'000};  // for the whole exchange, redirects included
  const std::atomic<bool>* abort = nullptr;
};

struct Response {
  long status = 0;
  Headers headers;  // of the last answer, names as sent
  std::string body;
  // The first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Error {
  ErrorKind kind = ErrorKind::transport;
  std::string message;  // never holds the URL
};

struct Result {
  std::optional<Response> response;  // set when an answer arrived, whatever its status
  Error error;                       // meaningful only without a response
  explicit operator bool() const { return response.has_value(); }
};

// What a sender needs; HttpsClient is the real one, tests use fakes.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result perform(const Request& request) = 0;
};

struct TlsOptions {
  // Trusted instead of the system's certificates (tests with their own CA).
  std::optional<std::filesystem::path> caFile;
};

class HttpsClient final : public Transport {
 public:
  explicit HttpsClient(TlsOptions tls = {});
  ~HttpsClient() override;
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  Result perform(const Request& request) override;

 private:
  struct Exchange;
  Result performOnce(const Request& request, std::chrono::steady_clock::time_point deadline,
                     std::string* redirectTo);

  TlsOptions tls_;
  void* curl_ = nullptr;  // CURL*
};

}  // namespace net
