// The telemetry sanitizer: the context allow-list and its length limit, dimensions, the
// error-detail table, and the decimal text of fractional values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "Support/DecimalText.h"
#include "Support/LiveTelemetrySanitizer.h"
#include "foundation/text.h"

namespace marlo {
namespace {

namespace sanitizer = LiveTelemetrySanitizer;

// Pins down what may leave the app as telemetry text and in what form. The key list here is a
// second copy of the context allow-list, so a key added to or removed from the sanitizer must be
// changed here too. The other tests feed tables of inputs to the context length limit, to
// dimension, which turns free text into a lower-case label, and to the lookup from operation to
// error detail. The last one checks how fractional numbers are written as decimal text.
const char* const kAllowedKeys[] = {
    "app_phase", "adaptation_reason", "backend", "buffer_frames", "channel", "cleanup_status", "component",
    "cause_category", "current_chunk_mode", "chunk_selection", "chunk_start_source", "device_latency_frames",
    "dropped_input_frames", "effective_starting_chunk_mode", "error_code", "error_detail", "error_type",
    "failure_trigger", "generation", "http_status", "interruption_reason", "inference_max_ms", "inference_p99_ms",
    "latency_measurement_count", "learned_chunk_mode", "missing_frames", "model_id", "operation", "output_mode",
    "recovery_duration_ms", "recovery_attempt", "route", "route_reason", "sample_rate", "safety_offset_frames",
    "starting_chunk_mode", "wet_coverage",
};

// Repeats a whole piece and not a single char, so that multi-byte characters and clusters can be
// repeated intact.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(LiveTelemetrySanitizer, ContextKeepsExactlyTheAllowedKeys) {
  LiveTelemetryContext input;
  // Each value is built from its key, so a value that ended up under another key would be noticed.
  for (const char* key : kAllowedKeys) input[key] = std::string("v-") + key;
  // Near misses and keys other parts of the engine context carry.
  for (const char* key : {"pitch_shift_semitones", "pitch_shift_provider", "Model_ID", "model_id ", "", "host",
                          "user", "route_reasons"})
    input[key] = "dropped";

  const auto out = sanitizer::context(input);
  ASSERT_EQ(std::size(kAllowedKeys), 37u);
  // The size together with the lookups below proves the set is exact: all 37 keys are present, so
  // none of the near misses can be.
  EXPECT_EQ(out.size(), 37u);
  for (const char* key : kAllowedKeys) EXPECT_EQ(out.at(key), std::string("v-") + key);
  EXPECT_TRUE(sanitizer::context({}).empty());
}

TEST(LiveTelemetrySanitizer, ContextCutsValuesTo256Characters) {
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  };
  // Three emoji joined by two U+200D make five scalars and 18 bytes but one visible character.
  // Keeping 256 of them means 4608 bytes, so the limit can count neither bytes nor code points.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster
  // Ill-formed bytes are repaired as well as cut: the unfinished sequence E2 82 becomes one
  // U+FFFD, while two stray continuation bytes become one each.
  const Case cases[] = {
      {"300 ASCII characters", repeated("r", 300), repeated("r", 256)},
      {"exactly 256", repeated("x", 256), repeated("x", 256)},
      {"300 emoji clusters", repeated(family, 300), repeated(family, 256)},
      {"300 e + combining acute", repeated("e\xCC\x81", 300), repeated("e\xCC\x81", 256)},
      {"cut inside a character", "ab\xE2\x82", "ab\xEF\xBF\xBD"},
      {"stray continuation bytes", "\x80\x80z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = sanitizer::context({{"route", c.value}});
    EXPECT_EQ(out.at("route"), c.expected);
    EXPECT_TRUE(foundation::isValidUtf8(out.at("route")));
  }
}

TEST(LiveTelemetrySanitizer, DimensionKeepsLettersMarksNumbersAndThreeSigns) {
  // Each rejected character becomes its own hyphen and runs are not merged, so " (" turns into
  // "--". The two literals ending in a separate "b" are split because b is a hex digit and would
  // otherwise be read as part of the \x escape.
  const std::pair<std::string, std::string> cases[] = {
      {"open support!", "open-support-"},
      {"AudioHardwareCreateProcessTap", "audiohardwarecreateprocesstap"},
      {"Output/Device:2 (Built-in)", "output-device-2--built-in-"},
      {"\xC3\x89T\xC3\x89/\xC3\x80_x.y-z", "\xC3\xA9t\xC3\xA9-\xC3\xA0_x.y-z"},  // ÉTÉ/À_x.y-z: letters keep their accents
      {"\xE6\x97\xA5\xE6\x9C\xAC\xD9\xA3", "\xE6\x97\xA5\xE6\x9C\xAC\xD9\xA3"},  // CJK and an Arabic-Indic digit
      {"tab\there\nnow", "tab-here-now"},
      {"a\xF0\x9F\x8E\xB5" "b", "a-b"},  // a symbol
      {"a\xC3" "b", "a-b"},              // an ill-formed byte counts as U+FFFD, a symbol
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitizer::dimension(text), expected) << text;
}

TEST(LiveTelemetrySanitizer, DimensionKeepsTheFirst80Characters) {
  // One hundred capitals come out as 80 small letters, so this limit is much shorter than the 256
  // for context values.
  EXPECT_EQ(sanitizer::dimension(repeated("A", 100)), repeated("a", 80));
  // 100 × e + U+0301: combining marks stay, and stay with their letter: 80 clusters, 160 scalars.
  const auto accented = sanitizer::dimension(repeated("E\xCC\x81", 100));
  // Both counts are needed: 80 clusters shows the cut counts visible characters, and 160 scalars
  // shows that each e still has its accent, which a cut at 80 scalars would have halved.
  EXPECT_EQ(accented, repeated("e\xCC\x81", 80));
  EXPECT_EQ(foundation::graphemeCount(accented), 80u);
  EXPECT_EQ(foundation::decodeUtf8(accented).size(), 160u);
}

TEST(LiveTelemetrySanitizer, ErrorDetailMatchesOperationsExactly) {
  // There is no trimming or case folding here, so "Start-Route" and "start-route " both fall to
  // live_operation_failed. Callers must pass the operation exactly as the table spells it.
  const std::pair<const char*, const char*> cases[] = {
      {"prepare-session", "session_preparation_failed"},
      {"start-preroll", "route_start_failed"},
      {"start-route", "route_start_failed"},
      {"run-inference", "inference_failed"},
      {"inference-watchdog", "inference_stalled"},
      {"monitor-reliability", "performance_incompatible"},
      {"output-underrun", "performance_incompatible"},
      {"recover-route", "route_recovery_failed"},
      {"rebuild-route", "route_rebuild_limit_reached"},
      {"stop-route", "route_stop_failed"},
      {"Start-Route", "live_operation_failed"},
      {"START-PREROLL", "live_operation_failed"},
      {"start-route ", "live_operation_failed"},
      {"pitch-shift", "live_operation_failed"},
      {"", "live_operation_failed"},
  };
  for (const auto& [operation, detail] : cases) EXPECT_EQ(sanitizer::liveErrorDetail(operation), detail) << operation;
}

TEST(DecimalText, WritesTheShortestRoundTripWithAFraction) {
  // Whole numbers keep ".0", and very small or large ones are written out in full: 2.5e-5 gives
  // "0.000025". Minus zero equals zero when compared, so its sign has to be taken from the value's
  // sign bit.
  const std::pair<double, const char*> cases[] = {
      {12.0, "12.0"},
      {0.875, "0.875"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {2.5e-5, "0.000025"},
      {123456.789, "123456.789"},
      {1e21, "1000000000000000000000.0"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(decimalTextWithFraction(value), text) << value;
  // These are hard cases for round trips: a sum that is not quite 0.3, a repeating fraction, the
  // smallest subnormal and the largest finite double.
  for (double v : {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308}) {
    const auto text = decimalTextWithFraction(v);
    // Exact equality is intended: parsing the text must give back the same double, with no
    // tolerance.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace marlo
