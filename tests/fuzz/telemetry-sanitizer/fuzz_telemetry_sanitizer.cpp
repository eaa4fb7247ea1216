// The telemetry sanitizer on arbitrary bytes, as texts cut by the core's fixed-size buffers or
// taken from device names may hold them: dimension() and context() always give well-formed
// UTF-8 within their limits, and dimension() only letters, marks, numbers and "-_.".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Support/LiveTelemetrySanitizer.h"
#include "foundation/text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sanitizer = marlo::LiveTelemetrySanitizer;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto dimension = sanitizer::dimension(text);
  check(foundation::isValidUtf8(dimension));
  check(foundation::graphemeCount(dimension) <= sanitizer::kMaxDimensionCharacters);
  for (char32_t c : foundation::decodeUtf8(dimension))
    check(c == U'-' || c == U'_' || c == U'.' || foundation::isLetterMarkOrNumber(c));

  // The input as a value of an allowed key, and as a key.
  const marlo::LiveTelemetryContext input{{"route", text}, {text, "key from input"}};
  const auto context = sanitizer::context(input);
  check(context.contains("route"));
  for (const auto& [key, value] : context) {
    check(input.contains(key));
    check(foundation::isValidUtf8(value));
    check(foundation::graphemeCount(value) <= sanitizer::kMaxContextValueCharacters);
  }
  return 0;
}
