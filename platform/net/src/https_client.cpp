/*
 * Sends HTTPS requests through a reused libcurl handle and turns each outcome into an answer or a
 * kind of error. perform() runs the loop: it checks the URL, lets performOnce() do a single
 * exchange, and rewrites the request for a redirect until an answer is final, the redirect limit
 * is hit or the shared deadline passes. During an exchange libcurl calls back into an Exchange on
 * performOnce()'s stack, which collects headers and body and sets a flag when it refuses data or
 * an address. Those flags are read before libcurl's own code, which does not say why a callback
 * refused.
 */
#include "net/https_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>

#include "net/url.h"
#include "ascii_case.h"

namespace net {
namespace {

using detail::equalsIgnoringCase;

// Reached from both initializeProcess() and the constructor, on whichever thread comes first;
// call_once keeps the global set-up to a single run.
void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isLoopbackAddress(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return std::memcmp(&in6->sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Covers local set-up failures as well as the handshake, so an unreadable caFile is also reported
// as tls.
bool isTlsError(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Leaves the response unset, which is what makes the Result test false.
Result failure(ErrorKind kind, std::string message) {
  Result r;
  r.error = Error{kind, std::move(message)};
  return r;
}

// The origin of a URL, to tell whether a redirect leaves it.
std::string origin(const std::string& url) {
  const auto p = parseUrl(url);
  return p ? p->scheme + "://" + p->host + ":" + p->port : std::string();
}

}  // namespace

void initializeProcess() {
  ensureCurl();
  std::signal(SIGPIPE, SIG_IGN);
}

const char* errorKindName(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::refused: return "refused";
    case ErrorKind::tls: return "tls";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::aborted: return "aborted";
    case ErrorKind::tooLarge: return "too-large";
    case ErrorKind::transport: return "transport";
  }
  return "transport";
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoringCase(k, name)) return v;
  return std::nullopt;
}

// What the callbacks of one transfer share.
struct HttpsClient::Exchange {
  Response response;
  // Runs over all header blocks of one exchange; a new status line clears the stored headers but
  // not this count.
  std::size_t headerBytes = 0;
  bool tooLarge = false;
  bool addressRefused = false;
  const std::atomic<bool>* abort = nullptr;

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const size_t n = size * count;
    // Checked before appending, so the body never grows past the limit: with 60,000 bytes held,
    // 6,000 more would make 66,000, over 65,536, and the whole piece is refused.
    if (x->response.body.size() + n > kMaxResponseBytes) {
      x->tooLarge = true;
      return 0;  // makes libcurl fail the transfer
    }
    x->response.body.append(data, n);
    return n;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const size_t n = size * count;
    x->headerBytes += n;
    if (x->headerBytes > kMaxResponseBytes) {
      x->tooLarge = true;
      return 0;
    }
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new answer (after 100 Continue or a proxy's CONNECT): keep only the last one's.
      x->response.headers.clear();
      return n;
    }
    const auto colon = line.find(':');
    // Skips lines that are not a named header, such as the blank line that ends the block.
    if (colon == std::string_view::npos || colon == 0) return n;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(self);
    // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
    return (x->abort != nullptr && x->abort->load(std::memory_order_acquire)) ? 1 : 0;
  }

  // Every socket libcurl opens, a proxy's included, passes here after name resolution.
  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* x = static_cast<Exchange*>(self);
    if (kLoopbackOnly && !isLoopbackAddress(&address->addr)) {
      // libcurl reports a bad socket as an ordinary connection failure; the flag lets
      // performOnce() give the real reason.
      x->addressRefused = true;
      return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the socket from leaking into programs the process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
};

HttpsClient::HttpsClient(TlsOptions tls) : tls_(std::move(tls)) {
  ensureCurl();
  // May return null; perform() then fails each request instead of using the handle.
  curl_ = curl_easy_init();
}

HttpsClient::~HttpsClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result HttpsClient::perform(const Request& original) {
  if (curl_ == nullptr) return failure(ErrorKind::transport, "no libcurl handle");
  // Fixed once for the whole call, so redirects use up the same time budget rather than each
  // getting a new one.
  const auto deadline = std::chrono::steady_clock::now() + original.totalTimeout;
  // A copy, because redirects change the URL, method, body and headers while the caller's request
  // stays as it was.
  Request request = original;
  for (int redirects = 0;; ++redirects) {
    if (auto why = checkUrl(request.url)) return failure(ErrorKind::refused, *why);
    std::string next;
    Result result = performOnce(request, deadline, &next);
    if (!result || next.empty()) return result;
    // Five redirects are followed: the first request runs with the count at 0 and the sixth at 5,
    // and if that one redirects again the call fails.
    if (redirects == kMaxRedirects) return failure(ErrorKind::transport, "too many redirects");

    const long status = result.response->status;
    // 307 and 308 are left out, so they repeat the same method and body at the new URL.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) { return equalsIgnoringCase(h.first, "Content-Type"); });
    }
    // Must run before request.url is replaced, as it compares the old URL with the new. Once
    // dropped, the header stays off for later hops, even back to the first origin.
    if (origin(next) != origin(request.url))
      std::erase_if(request.headers, [](const auto& h) { return equalsIgnoringCase(h.first, "Authorization"); });
    request.url = std::move(next);
  }
}

Result HttpsClient::performOnce(const Request& request, std::chrono::steady_clock::time_point deadline,
                                std::string* redirectTo) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast cuts off fractions, so less than a millisecond left counts as 0. Stopping here
  // matters because libcurl reads a time-out of 0 as no limit.
  if (left.count() <= 0) return failure(ErrorKind::timeout, "time-out before the request was sent");

  CURL* h = static_cast<CURL*>(curl_);
  curl_easy_reset(h);  // keeps the connection cache
  Exchange x;
  x.abort = request.abort;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  // curl_slist_append copies the string, so the temporary may go at the end of the statement.
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip for bodies

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // libcurl must not follow redirects itself, or the new URL would skip checkUrl() and the header
  // rules in perform().
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (tls_.caFile) {
    curl_easy_setopt(h, CURLOPT_CAINFO, tls_.caFile->c_str());
    // Clears the default certificate directory, so that caFile replaces the system's certificates
    // instead of adding to them.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // The connect time-out is cut to the time left: with 10 s allowed but 4 s remaining, it becomes
  // 4 s.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(request.connectTimeout, left).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // Lets libcurl refuse early when the announced length is too big; onBody() still counts the
  // bytes that really arrive.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBytes));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "marlo-live");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  // Progress reporting is off by default, and onProgress(), the only check of the abort flag,
  // would not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    // The explicit size allows zero bytes in the body. libcurl keeps only the pointer to the data,
    // so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  const CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  // The handle outlives this call, so its pointers to the freed list and to the local error buffer
  // are cleared.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (code != CURLE_OK) {
    const std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    // The flags come first: a callback that refuses data shows up as a general write error, and a
    // refused address as a failed connection.
    if (x.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
      return failure(ErrorKind::tooLarge, "the answer is larger than the 64 KiB limit");
    if (x.addressRefused) return failure(ErrorKind::refused, "address is not allowed in a loopback-only build");
    if (code == CURLE_ABORTED_BY_CALLBACK) return failure(ErrorKind::aborted, "aborted");
    if (code == CURLE_OPERATION_TIMEDOUT) return failure(ErrorKind::timeout, detail);
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_UNSUPPORTED_PROTOCOL) return failure(ErrorKind::refused, detail);
    if (isTlsError(code)) return failure(ErrorKind::tls, detail);
    return failure(ErrorKind::transport, detail);
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  x.response.status = status;
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    char* location = nullptr;
    // libcurl gives the target as an absolute URL, even for a relative Location. Without one,
    // redirectTo stays empty and perform() returns the 3xx answer as it is.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      *redirectTo = location;
  }
  Result r;
  r.response = std::move(x.response);
  return r;
}

}  // namespace net
