// What a URL may reach, and how it may be shown.
//
// Every request goes through checkUrl() before anything is looked up or connected: the scheme
// must be https, and in a loopback-only build (SV_NET_LOOPBACK_ONLY, on in development, test
// and CI builds) the host must be "localhost", an address in 127.0.0.0/8 or ::1. Names are
// compared as written, so no resolver is ever asked about another host.
//
// URLs can carry secrets (userinfo, keys in the query): loggableUrl() keeps only the scheme,
// host and path, and is the only form of a URL that may appear in a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

inline constexpr bool kLoopbackOnly = SV_NET_LOOPBACK_ONLY != 0;

// "localhost" (any letter case), a dotted IPv4 address in 127.0.0.0/8, or ::1 (with or
// without brackets). Anything else, including other spellings of those addresses, is not.
bool isLoopbackHost(std::string_view host);

struct UrlParts {
  std::string scheme;    // lower case
  std::string host;      // IPv6 in brackets, as in the URL
  std::string port;      // empty when the URL has none
  std::string path;      // "/" at least
  std::string query;     // without '?'
  std::string user;      // decoded userinfo, empty when absent
  std::string password;  // decoded, empty when absent
};
// Parses an absolute URL; nothing when it is not one.
std::optional<UrlParts> parseUrl(std::string_view url);

// The URL without userinfo ("https://token@host/x" → "https://host/x"); nothing when it is
// not an absolute URL.
std::optional<std::string> withoutUserinfo(std::string_view url);

// The URL with `components` ("a/b", no leading slash) appended to its path as path components:
// the base path is kept whether or not it ends in "/" ("https://h/x" and "https://h/x/" both
// give "https://h/x/a/b"), and so are the query and any userinfo; a fragment is dropped. Nothing
// when `url` is not an absolute URL.
std::optional<std::string> appendingPath(std::string_view url, std::string_view components);

// Why `url` may not be requested, or nothing when it may.
std::optional<std::string> checkUrl(std::string_view url);

// "scheme://host/path": no userinfo, port, query or fragment. "<invalid url>" for anything that
// does not parse.
std::string loggableUrl(std::string_view url);

}  // namespace net
