// The scripted SonarvelleSeparator; see fake_separator_control.h for the scenario format.
#include "fake_separator_control.h"

#include <chunk_modes.h>
#include <sonarvelle/SonarvelleSeparator.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace fake_sonarvelle {
namespace {

constexpr unsigned kFail = 0xFFFFFFFFu;

// Shared by the separators and the control functions, with one mutex for its fields. The gate and
// the permits wait on the same condition variable, so changes use notify_all and each waiter
// rechecks its own condition.
struct Global {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Construction> constructions;
  int live = 0;
  std::uint64_t process_calls = 0;
  std::function<void(double)> sink;
  std::map<std::string, double> cost_override;
  std::map<std::string, int> fail_next;
  bool gate_open = false;
  int at_gate = 0;
  int permits = -1;  // -1: unlimited
  int waiting_permit = 0;
  std::set<std::string> texts;  // initialization errors stay valid for the process
};

Global& global() {
  static Global g;
  return g;
}

std::string mode_of(unsigned options) { return live::chunk_mode_of_options(options).name; }

// The lowest chunk bit set wins, by the order of the table. With chunk 4096, 0x40 gives (4096 >>
// 2) * 3 = 3072 and 0x400 gives (4096 >> 6) * 63 = 4032; with none of these bits the model's own
// overlap applies.
unsigned overlap_of(unsigned options, unsigned chunk, unsigned normal) {
  static const std::pair<unsigned, std::pair<unsigned, unsigned>> kBits[] = {
      {0x20, {1, 1}},   {0x40, {2, 3}},   {0x80, {3, 7}},
      {0x100, {4, 15}}, {0x200, {5, 31}}, {0x400, {6, 63}}};
  for (const auto& [bit, rule] : kBits)
    if (options & bit) return (chunk >> rule.first) * rule.second;
  return normal;
}

void charge(double ms) {
  if (!(ms > 0.0)) return;
  std::function<void(double)> sink;
  {
    std::lock_guard lock(global().mutex);
    // Copied under the lock and called after its release, so a sink may use the control functions,
    // which lock the same non-recursive mutex. For the same reason callers must not hold it.
    sink = global().sink;
  }
  if (sink) sink(ms);
}

// Scenario lines with the mode overrides already applied.
class Scenario {
 public:
  Scenario(const void* bytes, std::uint64_t size, const std::string& mode) {
    const std::string text(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "FAKE1") {
      valid_ = false;
      return;
    }
    // Suffixed keys are kept apart and laid over the plain ones at the end, so they win wherever
    // they stand in the text.
    std::map<std::string, std::string> moded;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      const auto at = key.find('@');
      if (at == std::string::npos) {
        values_[key] = value;
      } else if (key.substr(at + 1) == mode) {
        moded[key.substr(0, at)] = value;
      }
    }
    for (const auto& [k, v] : moded) values_[k] = v;
  }
  bool valid() const { return valid_; }
  bool has(const std::string& key) const { return values_.count(key) != 0; }
  std::string text(const std::string& key, const std::string& fallback) const {
    const auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
  }
  // The fallback covers only a missing key; a value that is not a number reads as 0.
  double number(const std::string& key, double fallback) const {
    const auto it = values_.find(key);
    return it == values_.end() ? fallback : std::strtod(it->second.c_str(), nullptr);
  }
  std::vector<std::string> list(const std::string& key) const {
    std::vector<std::string> out;
    const auto it = values_.find(key);
    if (it == values_.end()) return out;
    std::string item;
    std::istringstream in(it->second);
    while (std::getline(in, item, ',')) out.push_back(item);
    if (!it->second.empty() && it->second.back() == ',') out.emplace_back();
    return out;
  }

 private:
  bool valid_ = true;
  std::map<std::string, std::string> values_;
};

}  // namespace

void reset() {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  // live, at_gate and waiting_permit are not cleared, because the destructor or the waiting thread
  // still lowers them and would take them below zero. The error texts stay too, as separators may
  // point to them.
  g.constructions.clear();
  g.process_calls = 0;
  g.sink = nullptr;
  g.cost_override.clear();
  g.fail_next.clear();
  g.gate_open = false;
  g.permits = -1;
  g.changed.notify_all();
}

std::vector<Construction> constructions() {
  std::lock_guard lock(global().mutex);
  return global().constructions;
}

int live_instances() {
  std::lock_guard lock(global().mutex);
  return global().live;
}

std::uint64_t process_calls() {
  std::lock_guard lock(global().mutex);
  return global().process_calls;
}

void set_time_sink(std::function<void(double)> sink) {
  std::lock_guard lock(global().mutex);
  global().sink = std::move(sink);
}

void set_cost_ms(const std::string& mode, double ms) {
  std::lock_guard lock(global().mutex);
  global().cost_override[mode] = ms;
}

void fail_next_runs(const std::string& mode, int count) {
  std::lock_guard lock(global().mutex);
  global().fail_next[mode] = count;
}

void open_gate() {
  std::lock_guard lock(global().mutex);
  global().gate_open = true;
  global().changed.notify_all();
}

int waiting_at_gate() {
  std::lock_guard lock(global().mutex);
  return global().at_gate;
}

void limit_process(int permits) {
  std::lock_guard lock(global().mutex);
  global().permits = std::max(permits, 0);
  global().changed.notify_all();
}

void add_process_permits(int permits) {
  std::lock_guard lock(global().mutex);
  // Ignored without a limit: adding 3 to the -1 that means unlimited would set a limit of 2.
  if (global().permits >= 0) global().permits += permits;
  global().changed.notify_all();
}

void unlimited_process() {
  std::lock_guard lock(global().mutex);
  global().permits = -1;
  global().changed.notify_all();
}

int waiting_for_permit() {
  std::lock_guard lock(global().mutex);
  return global().waiting_permit;
}

std::string scenario(const std::vector<std::string>& lines) {
  std::string text = "FAKE1\n";
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace fake_sonarvelle

using namespace fake_sonarvelle;

// The fake's whole streaming state, under the name the public header forward-declares.
namespace sv {
// Collects input at the model rate until chunk_ frames are there, runs the chunk, emits its first
// chunk_ - overlap_ frames and keeps the rest for the next one. Between calls valid_ is below
// chunk_ unless pending_ is set, when the full chunk waits for a retry. This state has no lock of
// its own.
class SeparatorCore {
 public:
  SeparatorCore(const Scenario& s, unsigned input_rate, unsigned options, std::string mode,
                std::string scenario_text)
      : mode_(std::move(mode)), scenario_text_(std::move(scenario_text)) {
    channels_ = static_cast<unsigned>(s.number("channels", 2));
    model_rate_ = static_cast<unsigned>(s.number("rate", 44100));
    chunk_ = static_cast<unsigned>(s.number("chunk", 4096));
    normal_overlap_ = static_cast<unsigned>(s.number("overlap", chunk_ / 16));
    backend_ = s.text("backend", "Fake CPU");
    null_backend_ = backend_ == "<null>";
    cost_ms_ = s.number("cost_ms", 0.0);
    silent_left_ = static_cast<long>(s.number("silent_chunks", 0));
    nan_ = s.number("nan", 0) != 0;
    for (const auto& r : s.list("fail_runs"))
      fail_runs_.insert(std::strtoull(r.c_str(), nullptr, 10));
    model_stems_ = s.has("stems") ? s.list("stems") : std::vector<std::string>{"vocals"};
    for (std::size_t i = 0; i < model_stems_.size(); ++i)
      gains_.push_back(static_cast<float>(
          s.number("gain." + model_stems_[i], static_cast<double>(i + 1) / 8.0)));
    prepare(input_rate, options);
  }

  // Restarts the stream, for the constructor and for prepareForNewContent(). runs_ and
  // silent_left_ go on, because the scenario counts them from construction.
  void prepare(unsigned input_rate, unsigned options) {
    options_ = options;
    input_rate_ = input_rate == 0 ? model_rate_ : input_rate;
    residual_ = (options & kOptionResidual) != 0;
    stems_ = static_cast<unsigned>(model_stems_.size()) + (residual_ ? 1 : 0);
    // The cap keeps the hop at one frame or more, so a successful run leaves room for new input.
    overlap_ = std::min(overlap_of(options, chunk_, normal_overlap_), chunk_ - 1);
    chunk_buffer_.assign(std::size_t{chunk_} * 2, 0.0f);
    valid_ = 0;
    pending_ = false;
    consumed_ = 0;
    generated_ = 0;
    outputs_.assign(stems_, {});
    pointers_.assign(stems_, nullptr);
  }

  // Input frames that just complete the chunk. At 48000 in, 44100 model rate and a fresh chunk of
  // 4096, target is 4095 and 4095 * 48000 / 44100 + 1 gives 4458: that many frames make
  // ceil(4095.79) = 4096, while 4457 make only 4095.
  unsigned frames_needed() const {
    if (pending_) return 0;
    const std::uint64_t need = chunk_ - valid_;
    if (input_rate_ == model_rate_) return static_cast<unsigned>(need);
    // Smallest k with ceil((consumed + k) m / r) >= generated + need.
    const std::uint64_t target = generated_ + need - 1;
    const std::uint64_t inputs = target * input_rate_ / model_rate_ + 1;
    return static_cast<unsigned>(inputs - consumed_);
  }

  unsigned process(void** inputs, unsigned frames, void*** outputs) {
    *outputs = pointers_.data();
    {
      std::unique_lock lock(global().mutex);
      // Counted before the wait, so a blocked call already shows in process_calls().
      ++global().process_calls;
      if (global().permits >= 0) {
        ++global().waiting_permit;
        global().changed.wait(lock, [] { return global().permits != 0; });
        --global().waiting_permit;
        if (global().permits > 0) --global().permits;
      }
    }
    if (inputs == nullptr) return 0;
    if (inputs[0] == nullptr || (options_ & 0x14) != 0x14 || channels_ != 2) return kFail;
    const float* in = static_cast<const float*>(inputs[0]);
    double cost = 0.0;
    std::uint64_t produced = 0;
    bool ok = true;
    // The retry comes before new input: the buffer is full, and a write at valid_ would land past
    // its end.
    if (pending_) ok = run_chunk(produced, cost);
    for (unsigned i = 0; ok && i < frames; ++i) {
      // Working from running totals keeps rounding from building up. From 22050 to 44100 each
      // frame is copied twice; from 48000 to 44100 some give no copy, first the thirteenth, as
      // ceil(12 * 0.91875) and ceil(13 * 0.91875) are both 12.
      const std::uint64_t next = ceil_div((consumed_ + 1) * model_rate_, input_rate_);
      const std::uint64_t copies = next - generated_;
      ++consumed_;
      for (std::uint64_t c = 0; c < copies && ok; ++c) {
        chunk_buffer_[std::size_t{valid_} * 2] = in[std::size_t{i} * 2];
        chunk_buffer_[std::size_t{valid_} * 2 + 1] = in[std::size_t{i} * 2 + 1];
        ++valid_;
        ++generated_;
        if (valid_ == chunk_) ok = run_chunk(produced, cost);
      }
    }
    // Charges the sum of this call's runs, failed ones included, with the mutex free as charge()
    // requires.
    charge(cost);
    // Set after the runs, because a resize in run_chunk() may move a stem's storage. The vectors
    // do not shrink, so only the returned count says how many frames are new.
    for (unsigned s = 0; s < stems_; ++s) pointers_[s] = outputs_[s].data();
    return ok ? static_cast<unsigned>(produced) : kFail;
  }

  const std::string& scenario_text() const { return scenario_text_; }
  unsigned channels() const { return channels_; }
  unsigned model_rate() const { return model_rate_; }
  const char* backend() const { return null_backend_ ? nullptr : backend_.c_str(); }
  unsigned stems() const { return stems_; }
  const char* stem_name(unsigned index) const {
    if (index < model_stems_.size())
      return model_stems_[index] == "<null>" ? nullptr : model_stems_[index].c_str();
    if (residual_ && index == model_stems_.size()) return "residual";
    return nullptr;
  }

 private:
  static std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

  // A retry counts as a new run: with fail_runs=2,3 the second chunk fails twice and run 4
  // delivers it. Failure leaves the buffer as it is for that retry.
  bool run_chunk(std::uint64_t& produced, double& cost) {
    ++runs_;
    double run_cost = cost_ms_;
    bool fail = fail_runs_.count(runs_) != 0;
    {
      std::lock_guard lock(global().mutex);
      const auto c = global().cost_override.find(mode_);
      if (c != global().cost_override.end()) run_cost = c->second;
      auto f = global().fail_next.find(mode_);
      if (f != global().fail_next.end() && f->second > 0) {
        --f->second;
        fail = true;
      }
    }
    cost += run_cost;
    if (fail) {
      pending_ = true;
      return false;
    }
    pending_ = false;
    const unsigned hop = chunk_ - overlap_;
    // Silent chunks produce no frames but still slide the buffer below. A negative count is not
    // lowered, so it never ends.
    if (silent_left_ != 0) {
      if (silent_left_ > 0) --silent_left_;
    } else {
      for (unsigned s = 0; s < stems_; ++s) {
        auto& out = outputs_[s];
        out.resize(std::max<std::size_t>(out.size(), (produced + hop) * 2));
        for (unsigned f = 0; f < hop; ++f) {
          for (unsigned c = 0; c < 2; ++c) {
            const float x = chunk_buffer_[std::size_t{f} * 2 + c];
            float y;
            // With gains 0.125 and 0.25 the residual is 0.875 of the input without stem 0 and
            // 0.625 without both. It comes from the input, not from written stems, so the NaN
            // below does not spread to it.
            if (s < gains_.size()) {
              y = x * gains_[s];
            } else if (options_ & kOptionResidualOfStem0) {
              y = x - x * gains_[0];
            } else {
              y = x;
              for (float g : gains_) y -= x * g;
            }
            if (nan_ && s == 0) y = std::numeric_limits<float>::quiet_NaN();
            out[(produced + f) * 2 + c] = y;
          }
        }
      }
      produced += hop;
    }
    // The overlap becomes the start of the next chunk: with 4096 and 256, frames 3840 to 4095 move
    // to 0 to 255 and 3840 new ones are needed. Source and destination may overlap, which
    // std::copy allows when the destination begins first.
    std::copy(chunk_buffer_.begin() + std::ptrdiff_t{hop} * 2, chunk_buffer_.end(),
              chunk_buffer_.begin());
    valid_ = overlap_;
    return true;
  }

  std::string mode_;
  std::string scenario_text_;
  unsigned channels_ = 2, model_rate_ = 44100, chunk_ = 4096, normal_overlap_ = 256;
  std::string backend_;
  bool null_backend_ = false;
  double cost_ms_ = 0.0;
  long silent_left_ = 0;
  bool nan_ = false;
  std::set<std::uint64_t> fail_runs_;
  std::vector<std::string> model_stems_;
  std::vector<float> gains_;

  unsigned options_ = 0, input_rate_ = 0, stems_ = 0, overlap_ = 0;
  bool residual_ = false;
  std::vector<float> chunk_buffer_;
  unsigned valid_ = 0;
  bool pending_ = false;
  // consumed_ counts input frames and generated_ model-rate frames since prepare(); runs_ counts
  // since construction.
  std::uint64_t runs_ = 0, consumed_ = 0, generated_ = 0;
  std::vector<std::vector<float>> outputs_;
  std::vector<void*> pointers_;
};
}  // namespace sv

// Failure is reported by initializationError and a null core, not by an exception, so the
// destructor runs for failed objects too. live is therefore raised before the first check.
SonarvelleSeparator::SonarvelleSeparator(void* model, unsigned modelSize, unsigned inputSampleRate,
                                         unsigned options, int /*reserved*/)
    : core(nullptr), initializationError(nullptr) {
  Global& g = global();
  const std::string mode = mode_of(options);
  const bool clone = modelSize == 0xFFFFFFFFu;
  {
    std::lock_guard lock(g.mutex);
    ++g.live;
    g.constructions.push_back({options, inputSampleRate, modelSize, mode, clone});
  }
  if (model == nullptr) {
    initializationError = "model is null";
    return;
  }
  std::string text;
  if (clone) {
    // The clone form reads its scenario from the source, in its own chunk mode.
    const auto* source = static_cast<const SonarvelleSeparator*>(model);
    if (source->core == nullptr) {
      initializationError = "clone source has no model";
      return;
    }
    text = source->core->scenario_text();
  } else {
    text.assign(static_cast<const char*>(model), modelSize);
  }
  const Scenario s(text.data(), text.size(), mode);
  if (!s.valid()) {
    initializationError = "invalid model info";
    return;
  }
  if (s.number("block_ctor", 0) != 0) {
    // The block ends the lock before charge(), which takes the same mutex.
    std::unique_lock lock(g.mutex);
    ++g.at_gate;
    g.changed.notify_all();
    g.changed.wait(lock, [&] { return g.gate_open; });
    --g.at_gate;
  }
  charge(s.number(clone ? "clone_ms" : "ctor_ms", 0.0));
  if (!s.text("init_error", "").empty()) {
    std::lock_guard lock(g.mutex);
    // The set's nodes do not move, so the pointer stays good after later insertions and after this
    // object is gone.
    initializationError = g.texts.insert(s.text("init_error", "")).first->c_str();
    return;
  }
  // Set last, so a non-null core means success. The scenario holds its own copies, so text can be
  // moved.
  core = new sv::SeparatorCore(s, inputSampleRate, options, mode, std::move(text));
}

SonarvelleSeparator::~SonarvelleSeparator() {
  delete core;
  std::lock_guard lock(global().mutex);
  --global().live;
}

const char* SonarvelleSeparator::getInitializationError() { return initializationError; }
unsigned SonarvelleSeparator::getNumberOfChannels() { return core ? core->channels() : 0; }
unsigned SonarvelleSeparator::getOutputSamplerate() { return core ? core->model_rate() : 0; }
const char* SonarvelleSeparator::getBackendName() { return core ? core->backend() : ""; }
unsigned char SonarvelleSeparator::getNumberOfStems() {
  return core ? static_cast<unsigned char>(core->stems()) : 0;
}
const char* SonarvelleSeparator::getStemName(unsigned char index) {
  return core ? core->stem_name(index) : nullptr;
}
unsigned SonarvelleSeparator::getFramesNeeded() { return core ? core->frames_needed() : 0; }
void SonarvelleSeparator::prepareForNewContent(unsigned inputSampleRate, unsigned options) {
  if (core) core->prepare(inputSampleRate, options);
}
unsigned SonarvelleSeparator::process(void** inputs, unsigned frames, void*** outputs) {
  if (core == nullptr) return 0xFFFFFFFFu;
  return core->process(inputs, frames, outputs);
}
