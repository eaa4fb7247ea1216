/*
 * Writes the header of a crash marker and parses a complete marker back into a MarkerRecord. The
 * text is line based: a fixed first line, key=value header lines closed by "---", then a body of
 * key=value lines and, after a line "frames", one frame per line. A malformed header rejects the
 * whole marker, while body lines that make no sense are skipped.
 */
#include "crashreporter/marker.h"

#include <charconv>
#include <csignal>

namespace crashreporter {
namespace {

// parseMarker() compares the whole first line with this text, so changing it makes markers already
// on disk unreadable.
constexpr std::string_view kFirstLine = "marlo-live-marker 1";
constexpr std::string_view kHeaderEnd = "---";

std::string bounded(std::string_view v) {
  return std::string(v.substr(0, kMaxMarkerValueBytes));
}

// The whole text must be the number: "12" gives 12, while "12x", "" and a value too large for T
// give nullopt.
template <class T>
std::optional<T> number(std::string_view v) {
  T out{};
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

// At most 18 characters, "0x" and 16 digits, which is a 64-bit address. Upper-case digits are
// refused.
bool isHexAddress(std::string_view v) {
  if (v.size() < 3 || v.size() > 18 || v.substr(0, 2) != "0x") return false;
  for (char c : v.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A line break inside a value would start a header line of its own: a release of "1\n---" would
// end the header early.
std::string oneLine(std::string_view v) {
  std::string out = bounded(v);
  for (auto& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

std::optional<MarkerRecord> parseMarker(std::string_view bytes) {
  if (bytes.size() > kMaxMarkerBytes) return std::nullopt;
  MarkerRecord r;
  bool inHeader = true, inFrames = false, first = true;
  while (!bytes.empty()) {
    const auto eol = bytes.find('\n');
    std::string_view line = bytes.substr(0, eol);
    // The last line counts even without a newline at its end.
    bytes = eol == std::string_view::npos ? std::string_view() : bytes.substr(eol + 1);
    if (first) {
      if (line != kFirstLine) return std::nullopt;
      first = false;
      continue;
    }
    if (inHeader) {
      if (line == kHeaderEnd) {
        inHeader = false;
        continue;
      }
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      const auto key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "release") r.release = bounded(value);
      else if (key == "dist") r.distribution = bounded(value);
      else if (key == "environment") r.environment = bounded(value);
      else if (key == "started") r.started = number<std::int64_t>(value);
      continue;
    }
    if (line.empty()) continue;
    // Any non-empty line after the header sets this, even an unknown one; a marker with only a
    // header leaves it unset.
    r.hasBody = true;
    // After "frames" each line is taken as a frame, so key=value lines have to come before it.
    if (inFrames) {
      if (r.frames.size() < kMaxMarkerFrames) r.frames.push_back(bounded(line));
      continue;
    }
    if (line == "frames") {
      inFrames = true;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "signal") {
      if (auto n = number<int>(value); n && *n > 0 && *n < 65) r.signal = n;
    } else if (key == "code") {
      r.code = number<long long>(value);
    } else if (key == "address") {
      if (isHexAddress(value)) r.address = std::string(value);
    } else if (key == "time") {
      r.time = number<std::int64_t>(value);
    } else if (key == "exception_type") {
      r.exceptionType = bounded(value);
    } else if (key == "exception_value") {
      r.exceptionValue = bounded(value);
    }
  }
  // Empty input, or text that stops before "---", is no marker.
  if (first || inHeader) return std::nullopt;
  return r;
}

std::string markerHeader(const std::string& release, const std::string& distribution,
                         const std::string& environment, std::int64_t startedUnixSeconds) {
  std::string out(kFirstLine);
  out += "\nrelease=" + oneLine(release);
  out += "\ndist=" + oneLine(distribution);
  out += "\nenvironment=" + oneLine(environment);
  out += "\nstarted=" + std::to_string(startedUnixSeconds);
  out += "\n";
  out += kHeaderEnd;
  out += "\n";
  return out;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signal);
  }
}

}  // namespace crashreporter
