// Separation adapter: creation, calibration against the real-time budget, silence priming.
#include "adapter_internal.h"
#include "adapter_model.h"

#include <chunk_modes.h>
#include <live_boundary.h>
#include <live_clock.h>
#include <sonarvelle/SonarvelleSeparator.h>

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace live {
namespace {

constexpr const char* kUnknownInitError = "Unknown Sonarvelle initialization error";

// The separator returns an unsigned frame count; 0xFFFFFFFF (and anything with the sign bit)
// means failure.
bool failed(unsigned result) { return static_cast<std::int32_t>(result) < 0; }

// The floor of one frame keeps the input buffers non-empty and the audio time of a window above
// zero, which calibrate divides by.
std::uint32_t frames_needed_at_least_1(SonarvelleSeparator& separator) {
  return std::max(separator.getFramesNeeded(), 1u);
}

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// The whole file in one buffer of its exact size. The separator takes the size as a 32-bit
// unsigned, and 0xFFFFFFFF selects its clone form (the pointer would be read as a separator),
// so a file of 0xFFFFFFFF bytes or more is refused rather than truncated or misread.
std::vector<unsigned char> read_model(const char* path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) throw CoreError(std::string("Unable to open Sonarvelle model: ") + path);
  if (fseeko(file.get(), 0, SEEK_END) != 0)
    throw CoreError("Unable to read the complete Sonarvelle model");
  const off_t size = ftello(file.get());
  // ftello returns -1 on failure, so this test catches that as well as an empty file, before the
  // size is converted to unsigned.
  if (size < 1) throw CoreError("Sonarvelle model is empty");
  if (static_cast<std::uint64_t>(size) >= 0xFFFFFFFFull)
    throw CoreError("Unable to read the complete Sonarvelle model");
  if (fseeko(file.get(), 0, SEEK_SET) != 0)
    throw CoreError("Unable to read the complete Sonarvelle model");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  std::size_t total = 0;
  // fread may deliver less than asked, so reading goes on from where it stopped. A count of 0
  // means end of file or an error; the check after the loop then rejects the partial buffer, for
  // instance when the file shrank after it was measured.
  while (total < bytes.size()) {
    const std::size_t n = std::fread(bytes.data() + total, 1, bytes.size() - total, file.get());
    if (n == 0) break;
    total += n;
  }
  if (total < bytes.size()) throw CoreError("Unable to read the complete Sonarvelle model");
  return bytes;
}

// A null or empty mode selects the default, but an unknown name throws, so a misspelt mode is not
// silently replaced by another.
std::uint32_t chunk_flag(const char* chunk_mode) {
  const char* name =
      (chunk_mode == nullptr || chunk_mode[0] == '\0') ? kDefaultChunkMode : chunk_mode;
  const int index = chunk_mode_index(name);
  if (index < 0) throw CoreError(std::string("Unknown Sonarvelle chunk mode: ") + name);
  return kChunkModes[index].option;
}

// Karaoke needs vocals and residual (slots 0 and 3); the other types need vocals, drums, bass and
// other (0, 1, 2, 4). This must hold before calibrate runs, since calibrate uses these slots as
// indexes into the output array without testing for -1. A slot set that changes here must change
// there too.
bool required_slots_present(const SonarvelleLiveAdapter& a) {
  static constexpr int kKaraoke[] = {0, 3};
  static constexpr int kFourStems[] = {0, 1, 2, 4};
  const auto check = [&](const auto& slots) {
    return std::all_of(std::begin(slots), std::end(slots),
                       [&](int slot) { return a.stem_slots[slot] >= 0; });
  };
  return a.separation_type == LIVE_SEPARATION_TYPE_KARAOKE ? check(kKaraoke) : check(kFourStems);
}

// Calibration limits after clamping. The defaults apply when the caller gives no policy: one
// output discarded, two measured, and infinite limits, so utilization is measured but not
// restricted.
struct Policy {
  std::uint32_t warmup = 1;
  std::uint32_t measured = 2;
  double max_mean = std::numeric_limits<double>::infinity();
  double max_peak = std::numeric_limits<double>::infinity();
};

// Brings caller values into range: warm-up at most 31, measured between 1 and 32. At least one
// measured output is required because the means divide by that count. For example, a warm-up of 40
// with 0 measured becomes 31 and 1.
Policy clamp_policy(const SonarvelleCalibrationPolicy* given) {
  Policy p;
  if (given == nullptr) return p;
  // Zero, negative, infinite and NaN limits all mean "no limit".
  const auto limit = [](double v) {
    return (std::isfinite(v) && v > 0.0) ? v : std::numeric_limits<double>::infinity();
  };
  p.warmup = std::min(given->warmup_outputs, 31u);
  p.measured = given->measured_outputs == 0 ? 1u : std::min(given->measured_outputs, 32u);
  p.max_mean = limit(given->max_mean_utilization);
  p.max_peak = limit(given->max_peak_utilization);
  return p;
}

// Runs the separator on a constant test signal until warm-up + measured outputs came out,
// timing each call against the audio time of its window.
void calibrate(SonarvelleLiveAdapter& a, const Policy& policy) {
  const std::uint32_t wanted = policy.warmup + policy.measured;
  // The two counts are clamped separately, so their sum can still be too large: 31 warm-up and 2
  // measured outputs make 33 and are refused here.
  if (wanted > 32) throw CoreError("Sonarvelle calibration requests too many output samples");

  SonarvelleSeparator& separator = *a.separator;
  std::vector<float> input;
  std::uint32_t produced = 0;
  double sum_ms = 0.0, max_ms = 0.0, sum_utilization = 0.0, max_utilization = 0.0;
  // Some calls may return no output while the separator fills up, so 32 calls beyond the wanted
  // outputs are allowed. With the default of 3 outputs the loop stops after 35 calls at the
  // latest, rather than running forever on a separator that yields nothing.
  for (std::uint32_t call = 0; call < wanted + 32 && produced < wanted; ++call) {
    const std::uint32_t window = frames_needed_at_least_1(separator);
    // The first call is left out because a freshly started stream may ask for a different window
    // than a running one. The largest later request is kept.
    if (call > 0) a.steady_state_frames = std::max(a.steady_state_frames, window);
    // The window is asked for again before every call, so the buffer follows its size. Two floats
    // per frame hold the interleaved left and right samples.
    input.resize(std::size_t{window} * 2);
    for (std::size_t i = 0; i < input.size(); i += 2) {
      input[i] = 0.01f;
      input[i + 1] = -0.01f;
    }
    // With interleaved input, one pointer carries both channels.
    void* inputs[1] = {input.data()};
    void** outputs = nullptr;
    // The clock encloses the separator call alone; filling the input and checking the output are
    // not charged to the model.
    const std::uint64_t start = now_ns();
    const unsigned result = separator.process(inputs, window, &outputs);
    const double ms = elapsed_ms(start, now_ns());
    if (failed(result)) throw CoreError("Sonarvelle calibration inference failed");
    // A call without output is no error, but it counts neither as warm-up nor as a measurement,
    // and its time is dropped.
    if (result == 0) continue;

    bool valid = outputs != nullptr;
    // The sample loop's break leaves that loop alone; the valid test in this condition is what
    // then ends the slot loop.
    for (std::uint32_t slot = 0; valid && slot < kStemSlots; ++slot) {
      const bool required =
          a.separation_type == LIVE_SEPARATION_TYPE_KARAOKE ? (slot == 0 || slot == 3) : slot != 3;
      if (!required) continue;
      // Outputs are ordered by the model's own stem index, so the slot has to be translated
      // through stem_slots.
      const float* stem = static_cast<const float*>(outputs[a.stem_slots[slot]]);
      if (stem == nullptr) {
        valid = false;
        break;
      }
      // A single NaN or infinity in a required stem fails the whole calibration. The result counts
      // frames, hence twice as many samples.
      for (std::size_t i = 0; i < std::size_t{result} * 2; ++i) {
        if (!std::isfinite(stem[i])) {
          valid = false;
          break;
        }
      }
    }
    if (!valid) throw CoreError("Sonarvelle calibration returned invalid stem output");

    // Utilization is processing time over the duration of the input window: 4410 frames at 44100
    // last 100 ms, so a 25 ms call gives 0.25. Above 1.0 the call took longer than its audio
    // lasts.
    const double audio_ms = static_cast<double>(window) / a.input_sample_rate * 1000.0;
    const double utilization =
        audio_ms > 0.0 ? ms / audio_ms : std::numeric_limits<double>::infinity();
    // Warm-up outputs are validated like the others but kept out of the statistics. With one
    // warm-up and two measured outputs taking 90, 30 and 20 ms, the mean is 25 and the maximum 30.
    if (produced >= policy.warmup) {
      sum_ms += ms;
      max_ms = std::max(max_ms, ms);
      sum_utilization += utilization;
      max_utilization = std::max(max_utilization, utilization);
    }
    ++produced;
  }
  if (produced < wanted) throw CoreError("Sonarvelle calibration did not produce enough output");

  // Missing the limits is not an exception: the summary records passed as 0 and the caller decides
  // what to do with the adapter.
  SonarvelleCalibrationSummary& s = a.summary;
  s.warmup_outputs = policy.warmup;
  s.measured_outputs = policy.measured;
  s.produced_outputs = produced;
  s.mean_process_ms = sum_ms / policy.measured;
  s.max_process_ms = max_ms;
  s.mean_utilization = sum_utilization / policy.measured;
  s.max_utilization = max_utilization;
  s.passed =
      (s.mean_utilization <= policy.max_mean && s.max_utilization <= policy.max_peak) ? 1 : 0;
  a.calibrated_process_ms = max_ms;
}

// Restarts the stream and feeds three silent windows, so the first live window meets a
// separator in its steady state; the frames in versus out give the alignment delay.
void prime_with_silence(SonarvelleLiveAdapter& a) {
  SonarvelleSeparator& separator = *a.separator;
  // Calibration has just pushed its test signal through this separator; without the restart that
  // content would run on into the priming and the live stream.
  separator.prepareForNewContent(a.input_sample_rate, a.options);
  std::vector<float> silence;
  // windows counts input frames at the input rate and results counts output frames at the output
  // rate, which is why both rates go into the alignment calculation below.
  std::uint64_t windows = 0, results = 0;
  for (int call = 0; call < 3; ++call) {
    const std::uint32_t window = frames_needed_at_least_1(separator);
    if (call > 0) a.steady_state_frames = std::max(a.steady_state_frames, window);
    silence.assign(std::size_t{window} * 2, 0.0f);
    void* inputs[1] = {silence.data()};
    void** outputs = nullptr;
    const unsigned result = separator.process(inputs, window, &outputs);
    if (failed(result)) throw CoreError("Sonarvelle silence prime failed");
    windows += window;
    results += result;
  }
  a.steady_state_frames = std::max(a.steady_state_frames, 1u);
  a.model_alignment_ms = live_calculate_model_alignment_ms(windows, a.input_sample_rate, results,
                                                           a.output_sample_rate);
}

// The same word must be used for construction and for every later prepareForNewContent call, so
// finish_adapter stores it in the adapter for priming and reset.
std::uint32_t option_word(const char* chunk_mode, std::uint32_t separation_type) {
  return chunk_flag(chunk_mode) | (separation_type == LIVE_SEPARATION_TYPE_KARAOKE
                                       ? kAdapterKaraokeOptions
                                       : kAdapterBaseOptions);
}

using SeparatorPtr = std::unique_ptr<SonarvelleSeparator, SeparatorDeleter>;

// Construction reports its failure through this getter, so it has to be checked before the
// separator is used for anything else.
void check_initialized(SonarvelleSeparator& separator) {
  if (const char* error = separator.getInitializationError())
    throw CoreError(std::string("Sonarvelle initialization failed: ") + error);
}

// Reads the model file and constructs its separator in `chunk_mode`. The creation clock starts
// here, before the file is read.
SonarvelleLiveModel* load_model(const char* model_path, std::uint32_t input_sample_rate,
                                const char* chunk_mode, std::uint32_t separation_type) {
  // A zero rate would later become a divisor when calibrate turns frames into milliseconds.
  if (input_sample_rate == 0) throw CoreError("Sonarvelle input sample rate is invalid");
  if (separation_type > LIVE_SEPARATION_TYPE_KARAOKE)
    throw CoreError("Sonarvelle separation type is invalid");
  const std::uint64_t started = now_ns();
  if (model_path == nullptr || model_path[0] == '\0')
    throw CoreError("Sonarvelle model path is empty");
  std::vector<unsigned char> bytes = read_model(model_path);
  // Evaluated after the file was read, so an unreadable model is reported ahead of an unknown
  // chunk mode.
  const std::uint32_t options = option_word(chunk_mode, separation_type);

  // The model is held by a unique_ptr until the end, so an initialization error thrown below frees
  // it together with its separator.
  auto model = std::make_unique<SonarvelleLiveModel>();
  model->separator.reset(new SonarvelleSeparator(
      bytes.data(), static_cast<unsigned>(bytes.size()), input_sample_rate, options, -1));
  // The separator keeps what it needs; the encrypted bytes can go now.
  std::vector<unsigned char>().swap(bytes);
  check_initialized(*model->separator);
  model->input_sample_rate = input_sample_rate;
  model->separation_type = separation_type;
  model->load_ns = now_ns() - started;
  // Ownership passes to the caller here: create_adapter wraps the pointer again, while the C entry
  // point hands it out until sonarvelle_live_model_destroy.
  return model.release();
}

// Whether silence is fed after a calibration that missed its limits. Always suits an adapter that
// is handed out for use regardless; WhenPassed saves three inference calls on one that did not
// pass, whose alignment then stays at 0.
enum class Priming { Always, WhenPassed };

// Everything after the separator's construction: stems, calibration, priming. `started` is the
// creation clock's start, `earlier_ns` time spent before it that the warm-up counts too.
SonarvelleLiveAdapter* finish_adapter(SeparatorPtr separator_owner,
                                      std::uint32_t input_sample_rate,
                                      std::uint32_t separation_type, std::uint32_t options,
                                      const SonarvelleCalibrationPolicy* policy,
                                      std::uint64_t started, std::uint64_t earlier_ns,
                                      Priming priming) {
  // Holds the adapter, and through it the separator, until release, so each throw below cleans up
  // both.
  auto adapter = std::make_unique<SonarvelleLiveAdapter>();
  adapter->separator = std::move(separator_owner);
  SonarvelleSeparator& separator = *adapter->separator;
  // Buffers are sized and walked as two samples per frame throughout, so another channel count
  // would break that layout.
  if (separator.getNumberOfChannels() != 2) throw CoreError("Sonarvelle model is not stereo");

  const char* backend = separator.getBackendName();
  adapter->backend = backend != nullptr ? backend : "unknown";
  adapter->input_sample_rate = input_sample_rate;
  adapter->separation_type = separation_type;
  adapter->output_sample_rate = separator.getOutputSamplerate();
  adapter->options = options;
  adapter->window_frames = frames_needed_at_least_1(separator);

  const unsigned stems = separator.getNumberOfStems();
  // Stems with unknown names are ignored and slots without a stem stay at -1. If two stems map to
  // one slot, such as "residual" and "instrumental", the later index wins.
  for (unsigned index = 0; index < stems; ++index) {
    const int slot = stem_slot_of(separator.getStemName(static_cast<unsigned char>(index)));
    if (slot >= 0) adapter->stem_slots[slot] = static_cast<std::int32_t>(index);
  }
  if (!required_slots_present(*adapter))
    throw CoreError("Sonarvelle model is missing a required product stem");

  // Calibration relies on the rates, separation type and stem slots set above. Priming comes after
  // it, because it restarts the stream and must leave the separator ready for live input.
  calibrate(*adapter, clamp_policy(policy));
  if (priming == Priming::Always || adapter->summary.passed == 1) prime_with_silence(*adapter);

  // Read again, since the window taken before calibration belonged to a stream that had not yet
  // run. Callers get this value from sonarvelle_live_frames_needed.
  adapter->window_frames = frames_needed_at_least_1(separator);
  // Earlier time is added to this clock: a load of 800 ms and 300 ms of creation report 1100 ms.
  // The minimum below keeps a huge value from wrapping in 32 bits.
  const std::uint64_t elapsed_ns = earlier_ns + (now_ns() - started);
  adapter->warmup_ms = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(elapsed_ns / 1'000'000, std::numeric_limits<std::uint32_t>::max()));
  return adapter.release();
}

SonarvelleLiveAdapter* create_adapter(const char* model_path, std::uint32_t input_sample_rate,
                                      const char* chunk_mode, std::uint32_t separation_type,
                                      const SonarvelleCalibrationPolicy* policy) {
  // Owns the model for the whole function; once its separator has been moved out, the rest is
  // freed on return or on a throw.
  std::unique_ptr<SonarvelleLiveModel> model(
      load_model(model_path, input_sample_rate, chunk_mode, separation_type));
  // Started after the load, because load_ns is passed on separately; an earlier start would count
  // the load twice.
  const std::uint64_t started = now_ns();
  // The adapter runs the loaded separator itself: nothing else will clone it.
  return finish_adapter(std::move(model->separator), input_sample_rate, separation_type,
                        option_word(chunk_mode, separation_type), policy, started,
                        model->load_ns, Priming::Always);
}

SonarvelleLiveAdapter* create_from_model(const SonarvelleLiveModel* model, const char* chunk_mode,
                                         const SonarvelleCalibrationPolicy* policy) {
  if (model == nullptr || !model->separator) throw CoreError("Sonarvelle model is not loaded");
  const std::uint64_t started = now_ns();
  // The chunk mode may differ from the one the model was loaded with, while rate and separation
  // type are taken from the model and cannot be changed per adapter.
  const std::uint32_t options = option_word(chunk_mode, model->separation_type);
  // The size 0xFFFFFFFF selects the clone form: the new separator shares the loaded model.
  SeparatorPtr clone(new SonarvelleSeparator(model->separator.get(), 0xFFFFFFFFu,
                                             model->input_sample_rate, options, -1));
  check_initialized(*clone);
  return finish_adapter(std::move(clone), model->input_sample_rate, model->separation_type,
                        options, policy, started, model->load_ns, Priming::WhenPassed);
}

}  // namespace

// Matching is exact and case-sensitive: "instrumental" gives 3, "Vocals" gives -1.
int stem_slot_of(const char* name) noexcept {
  if (name == nullptr) return -1;
  // The row number is the slot number, so the order of rows is part of the contract with
  // required_slots_present and calibrate. The second column holds an alternative name.
  static constexpr const char* kNames[][2] = {{"vocals", nullptr},
                                              {"drums", nullptr},
                                              {"bass", nullptr},
                                              {"residual", "instrumental"},
                                              {"other", nullptr}};
  for (int slot = 0; slot < static_cast<int>(kStemSlots); ++slot) {
    for (const char* candidate : kNames[slot])
      if (candidate != nullptr && std::strcmp(candidate, name) == 0) return slot;
  }
  return -1;
}

void SeparatorDeleter::operator()(SonarvelleSeparator* separator) const noexcept {
  delete separator;
}

}  // namespace live

using live::at_boundary;

extern "C" {

// Passes no policy, so the default counts apply and no utilization limit is enforced.
SonarvelleLiveAdapter* sonarvelle_live_create(const char* model_path, uint32_t input_sample_rate,
                                              const char* chunk_mode, uint32_t separation_type,
                                              char* error, size_t error_length) noexcept {
  return sonarvelle_live_create_calibrated(model_path, input_sample_rate, chunk_mode,
                                           separation_type, nullptr, error, error_length);
}

// Failures are thrown as exceptions inside and must not cross the C interface: at_boundary wraps
// the whole creation, with null as the failure result.
SonarvelleLiveAdapter* sonarvelle_live_create_calibrated(
    const char* model_path, uint32_t input_sample_rate, const char* chunk_mode,
    uint32_t separation_type, const SonarvelleCalibrationPolicy* policy, char* error,
    size_t error_length) noexcept {
  return at_boundary(error, error_length, live::kUnknownInitError,
                     static_cast<SonarvelleLiveAdapter*>(nullptr), [&] {
                       return live::create_adapter(model_path, input_sample_rate, chunk_mode,
                                                   separation_type, policy);
                     });
}

// Also frees the separator through its deleter. A null adapter is accepted, since deleting null
// does nothing.
void sonarvelle_live_destroy(SonarvelleLiveAdapter* adapter) noexcept { delete adapter; }

SonarvelleLiveModel* sonarvelle_live_model_load(const char* model_path, uint32_t input_sample_rate,
                                                const char* chunk_mode, uint32_t separation_type,
                                                char* error, size_t error_length) noexcept {
  return at_boundary(error, error_length, live::kUnknownInitError,
                     static_cast<SonarvelleLiveModel*>(nullptr), [&] {
                       return live::load_model(model_path, input_sample_rate, chunk_mode,
                                               separation_type);
                     });
}

// Frees the model's own separator; adapters made from it hold their clones separately. Null is
// accepted.
void sonarvelle_live_model_destroy(SonarvelleLiveModel* model) noexcept { delete model; }

SonarvelleLiveAdapter* sonarvelle_live_create_from_model(
    const SonarvelleLiveModel* model, const char* chunk_mode,
    const SonarvelleCalibrationPolicy* policy, char* error, size_t error_length) noexcept {
  return at_boundary(error, error_length, live::kUnknownInitError,
                     static_cast<SonarvelleLiveAdapter*>(nullptr),
                     [&] { return live::create_from_model(model, chunk_mode, policy); });
}

// Starts a new stream on the same separator with the stored rate and options. Calibration results,
// alignment and the steady-state window are kept, and no silence is fed again.
void sonarvelle_live_reset(SonarvelleLiveAdapter* adapter) noexcept {
  if (adapter == nullptr || !adapter->separator) return;
  adapter->separator->prepareForNewContent(adapter->input_sample_rate, adapter->options);
  // The restarted stream may want another window size than the running one did, so the cached
  // value has to be refreshed.
  adapter->window_frames = std::max(adapter->separator->getFramesNeeded(), 1u);
  // Both positions and the remembered last frame go together; leaving one behind would tie the
  // resampler's next output to the old stream.
  adapter->source_position = 0;
  adapter->output_position = 0;
  adapter->previous_valid = false;
  std::memset(adapter->previous, 0, sizeof adapter->previous);
}

// Returns the cached count without asking the separator. Like the getters below, it answers a null
// adapter with zero.
uint32_t sonarvelle_live_frames_needed(const SonarvelleLiveAdapter* adapter) noexcept {
  return adapter ? adapter->window_frames : 0;
}
// The largest window requested after the first call of calibration or priming, so it can differ
// from the current window above.
uint32_t sonarvelle_live_steady_state_frames(const SonarvelleLiveAdapter* adapter) noexcept {
  return adapter ? adapter->steady_state_frames : 0;
}
uint32_t sonarvelle_live_output_sample_rate(const SonarvelleLiveAdapter* adapter) noexcept {
  return adapter ? adapter->output_sample_rate : 0;
}
double sonarvelle_live_calibrated_process_ms(const SonarvelleLiveAdapter* adapter) noexcept {
  return adapter ? adapter->calibrated_process_ms : 0.0;
}
double sonarvelle_live_model_alignment_ms(const SonarvelleLiveAdapter* adapter) noexcept {
  return adapter ? adapter->model_alignment_ms : 0.0;
}
uint32_t sonarvelle_live_warmup_ms(const SonarvelleLiveAdapter* adapter) noexcept {
  return adapter ? adapter->warmup_ms : 0;
}
// A null adapter yields a zeroed summary, which reads as not passed.
SonarvelleCalibrationSummary sonarvelle_live_calibration_summary(
    const SonarvelleLiveAdapter* adapter) noexcept {
  return adapter ? adapter->summary : SonarvelleCalibrationSummary{};
}
// A null adapter is reported as an empty name, whereas a backend that gave no name reads
// "unknown".
void sonarvelle_live_backend(const SonarvelleLiveAdapter* adapter, char* destination,
                             size_t length) noexcept {
  live::copy_message(destination, length, adapter ? adapter->backend.c_str() : "");
}

}  // extern "C"
