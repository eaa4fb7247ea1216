/*
 * Takes URLs apart, edits them and checks them, leaving the syntax to libcurl's URL API. Each
 * function that handles a URL first parses it into a curl handle that frees itself, then reads or
 * changes parts of that handle. Failure comes back as an empty optional, except in checkUrl(),
 * where an empty optional means the URL is accepted, and in loggableUrl(), which returns a fixed
 * text.
 */
#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "ascii_case.h"

namespace net {
namespace {

using detail::equalsIgnoringCase;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

UrlHandle parse(std::string_view url) {
  UrlHandle h(curl_url());
  if (!h) return nullptr;
  const std::string text(url);
  // curl takes a C string and would stop at an embedded NUL, judging only the text before it.
  if (text.find('\0') != std::string::npos) return nullptr;
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return h;
}

// An absent part and a failed read both come back as an empty string. curl allocates `value`, so
// it is copied and then released with curl_free().
std::string part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost")) return true;
  std::string h(host);
  // An IPv6 host in a URL is written in brackets, which inet_pton() does not accept.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.find('\0') != std::string::npos) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

std::optional<UrlParts> parseUrl(std::string_view url) {
  const auto h = parse(url);
  if (!h) return std::nullopt;
  UrlParts p;
  p.scheme = part(h.get(), CURLUPART_SCHEME);
  p.host = part(h.get(), CURLUPART_HOST);
  p.port = part(h.get(), CURLUPART_PORT);
  p.path = part(h.get(), CURLUPART_PATH);
  p.query = part(h.get(), CURLUPART_QUERY);
  // User and password are percent-decoded, so "a%40b" becomes "a@b"; the other parts stay as curl
  // holds them.
  p.user = part(h.get(), CURLUPART_USER, CURLU_URLDECODE);
  p.password = part(h.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (p.scheme.empty() || p.host.empty()) return std::nullopt;
  if (p.path.empty()) p.path.push_back('/');
  return p;
}

std::optional<std::string> withoutUserinfo(std::string_view url) {
  const auto h = parse(url);
  if (!h) return std::nullopt;
  curl_url_set(h.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_OPTIONS, nullptr, 0);
  auto out = part(h.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

// Exactly one slash joins the two: path "/a//" with "/b" gives "/a/b", and empty `components`
// gives "/a/". The query is kept and the fragment is removed.
std::optional<std::string> appendingPath(std::string_view url, std::string_view components) {
  const auto h = parse(url);
  if (!h || part(h.get(), CURLUPART_SCHEME).empty() || part(h.get(), CURLUPART_HOST).empty()) return std::nullopt;
  std::string path = part(h.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!components.empty() && components.front() == '/') components.remove_prefix(1);
  path += '/';
  path += components;
  if (path.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
  curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto out = part(h.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

// Returns the reason for refusal, or nothing when the URL is allowed.
std::optional<std::string> checkUrl(std::string_view url) {
  const auto p = parseUrl(url);
  if (!p) return std::string("not an absolute URL");
  if (p->scheme != "https") return "scheme " + p->scheme + " is not allowed, only https";
  if (kLoopbackOnly && !isLoopbackHost(p->host)) return std::string("host is not allowed in a loopback-only build");
  return std::nullopt;
}

std::string loggableUrl(std::string_view url) {
  const auto p = parseUrl(url);
  if (!p) return "<invalid url>";
  // User, password, port and query are left out of the text.
  return p->scheme + "://" + p->host + p->path;
}

}  // namespace net
