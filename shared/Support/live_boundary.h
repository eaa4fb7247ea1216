// The rules of the core's flat boundary, shared by every entry point.
//
// - Error buffers: a non-null buffer of non-zero length receives the message cut to length - 1
//   bytes and NUL-terminated; otherwise nothing is written.
// - Fixed-size text fields of returned structures hold at most size - 1 bytes, NUL-terminated.
// - Internal failures are thrown as live::CoreError with a fixed message and caught at the
//   entry point by at_boundary(), which turns them into the entry point's failure value plus the
//   message. A std::exception gives its what(); an empty message or any other exception gives
//   the entry point's "Unknown ..." text. Nothing escapes.
#pragma once

#include <cstddef>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace live {

class CoreError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline void copy_message(char* buffer, std::size_t length, std::string_view message) noexcept {
  if (buffer == nullptr || length == 0) return;
  const std::size_t n = message.size() < length - 1 ? message.size() : length - 1;
  if (n > 0) std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
}

// A null text counts as "".
inline void copy_message(char* buffer, std::size_t length, const char* message) noexcept {
  copy_message(buffer, length, message ? std::string_view(message) : std::string_view());
}

template <std::size_t N>
void copy_text(char (&field)[N], std::string_view text) noexcept {
  static_assert(N > 0);
  copy_message(field, N, text);
}

// Runs body() and returns its result. Any exception becomes `failure`, with the message copied
// into the error buffer as described above.
template <class Result, class Body>
Result at_boundary(char* error, std::size_t error_length, const char* unknown_text,
                   Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    const char* what = e.what();
    copy_message(error, error_length, (what != nullptr && what[0] != '\0') ? what : unknown_text);
  } catch (...) {
    copy_message(error, error_length, unknown_text);
  }
  return failure;
}

}  // namespace live
