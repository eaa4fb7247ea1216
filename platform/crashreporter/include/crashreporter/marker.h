// The run marker: the file a run keeps open from start to exit, and what a crashed run leaves
// for the next start.
//
//   marlo-live-marker 1
//   release=<release name>
//   dist=<distribution>
//   environment=<environment>
//   started=<unix seconds>
//   ---
//
// The header is written before the file gets its final name, so a marker always has one. The
// crash handler appends the body after "---", only when the run crashes:
//
//   exception_type=<demangled type>    an uncaught C++ exception, written before its abort
//   exception_value=<what()>
//   signal=<number>
//   code=<si_code>
//   address=0x<hex>
//   time=<unix seconds>
//   frames
//   <one backtrace_symbols_fd line per frame, to the end of the file>
//
// A marker is local input that a crash may have cut anywhere: the reader takes any bytes,
// bounds every field, and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crashreporter {

inline constexpr std::size_t kMaxMarkerBytes = 256 * 1024;
inline constexpr std::size_t kMaxMarkerFrames = 128;
inline constexpr std::size_t kMaxMarkerValueBytes = 1024;  // each header value, text and frame

struct MarkerRecord {
  std::string release;
  std::string distribution;
  std::string environment;
  std::optional<std::int64_t> started;
  bool hasBody = false;  // a crash wrote something after the header
  std::optional<int> signal;
  std::optional<long long> code;
  std::optional<std::string> address;
  std::optional<std::int64_t> time;
  std::optional<std::string> exceptionType;
  std::optional<std::string> exceptionValue;
  std::vector<std::string> frames;
};

// Nothing when the bytes are not a whole marker header (first line, fields, "---") or exceed
// kMaxMarkerBytes.
std::optional<MarkerRecord> parseMarker(std::string_view bytes);

// The header above; line breaks in the values become spaces and each value is cut to
// kMaxMarkerValueBytes.
std::string markerHeader(const std::string& release, const std::string& distribution,
                         const std::string& environment, std::int64_t startedUnixSeconds);

// "SIGSEGV", "SIGABRT", ... for the signals the handler takes; "signal <n>" otherwise.
std::string signalName(int signal);

}  // namespace crashreporter
