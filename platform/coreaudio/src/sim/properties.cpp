// The properties of every kind of object, as one table: AudioObjectHasProperty answers from it,
// AudioObjectGetPropertyData reads through it. A row names the object kind, selector and scope
// (element: always the main one), an optional existence test and the reader.
#include <cstring>

#include "server_impl.h"

namespace simaudio {

using namespace ca;
using namespace detail;

namespace {

enum class Kind { system, tap, output, aggregate };

// What a reader gets: the object and the caller's buffers. State lock held.
struct Read {
  Server::Impl& s;
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  // classify() sets the one pointer that fits the object's kind and leaves the others null; none
  // is set for the system object. Readers follow it unchecked, which holds because find() matches
  // a row's kind first.
  const Tap* tap = nullptr;
  const OutputDevice* output = nullptr;
  const AggregateDevice* aggregate = nullptr;
  std::uint32_t qualifierSize = 0;
  const void* qualifier = nullptr;
  std::uint32_t* ioSize = nullptr;
  void* out = nullptr;

  template <class T>
  OSStatus value(const T& v) const {
    // *ioSize comes in as the buffer's capacity and goes out as the bytes written: a double read
    // into 16 bytes leaves 8. Too small a buffer is an error that leaves both size and buffer as
    // they were.
    if (*ioSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, &v, sizeof(T));
    *ioSize = sizeof(T);
    return kAudioHardwareNoError;
  }
  // A string, unless a test overrode it (possibly with a null reference).
  OSStatus string(const std::string& actual) const {
    std::optional<std::string> v = actual;
    // An override for this very object is tried first, then the one under object 0, which serves
    // for objects without their own.
    for (AudioObjectID key : {object, AudioObjectID{0}})
      if (auto it = s.stringOverrides.find({key, selector}); it != s.stringOverrides.end()) {
        v = it->second;
        break;
      }
    // The result is assigned, not copied as bytes, so the caller's buffer must really hold a
    // StringRef. An empty optional is written as a default-constructed one and still counts as
    // success.
    if (*ioSize < sizeof(StringRef)) return kAudioHardwareBadPropertySizeError;
    *static_cast<StringRef*>(out) = v ? StringRef(*v) : StringRef();
    *ioSize = sizeof(StringRef);
    return kAudioHardwareNoError;
  }
  OSStatus float64(double actual) const {
    for (AudioObjectID key : {object, AudioObjectID{0}})
      if (auto it = s.floatOverrides.find({key, selector}); it != s.floatOverrides.end()) return value<double>(it->second);
    return value<double>(actual);
  }
  OSStatus uint32(std::uint32_t actual) const {
    for (AudioObjectID key : {object, AudioObjectID{0}})
      if (auto it = s.uint32Overrides.find({key, selector}); it != s.uint32Overrides.end())
        return value<std::uint32_t>(it->second);
    return value<std::uint32_t>(actual);
  }
  OSStatus streams(std::uint32_t channels) const {
    AudioBufferList list{};
    // An interleaved layout: 2 channels make one buffer of 2 channels, not two buffers. With 0
    // channels the list stays zeroed and reports no buffers, yet is still written in full.
    if (channels > 0) {
      list.mNumberBuffers = 1;
      list.mBuffers[0].mNumberChannels = channels;
    }
    return value(list);
  }
};

struct Row {
  Kind kind;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  OSStatus (*read)(const Read&);
  // Runs before the caller's buffers are put into Read, so it may look at the object but not at
  // out, ioSize or the qualifier.
  bool (*exists)(const Read&) = nullptr;  // null: always
};

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;

OSStatus processObject(const Read& r) {
  if (!r.qualifier || r.qualifierSize < sizeof(std::int32_t)) return kAudioHardwareBadPropertySizeError;
  std::int32_t pid;
  std::memcpy(&pid, r.qualifier, sizeof pid);
  AudioObjectID result = 0;
  // An unknown pid is not an error: the call succeeds with object 0. The client's own pid gets the
  // same answer while clientVisible is false.
  if (auto it = r.s.processes.find(pid); it != r.s.processes.end() && (pid != r.s.config.clientPid || r.s.clientVisible))
    result = it->second.object;
  return r.value<std::uint32_t>(result);
}

OSStatus tapFormat(const Read& r) {
  // The override comes before the rate check, so a test can have a format reported even while
  // there is no usable rate.
  if (r.s.tapFormatOverride) return r.value(*r.s.tapFormatOverride);
  const double rate = r.s.tapRateLocked();
  if (rate <= 0) return kAudioHardwareNotReadyError;
  return r.value(makeFloatStreamDescription(rate, r.tap->description.isMono ? 1 : 2, true));
}

// Readers that go through string(), float64() or uint32() heed the overrides; those that call
// value() or streams() bypass them, as the aggregate's buffer size and latency do. Scopes match
// exactly: an output's latency is found under the output scope, not the global one.
const Row kProperties[] = {
    {Kind::system, kAudioHardwarePropertyDefaultOutputDevice, kGlobal, [](const Read& r) { return r.uint32(r.s.defaultOutput); }},
    {Kind::system, kAudioHardwarePropertyTranslatePIDToProcessObject, kGlobal, processObject},

    {Kind::tap, kAudioTapPropertyUID, kGlobal, [](const Read& r) { return r.string(r.tap->uid); }},
    {Kind::tap, kAudioTapPropertyFormat, kGlobal, tapFormat},

    {Kind::output, kAudioDevicePropertyDeviceIsAlive, kGlobal, [](const Read& r) { return r.uint32(r.output->alive ? 1 : 0); }},
    {Kind::output, kAudioDevicePropertyNominalSampleRate, kGlobal, [](const Read& r) { return r.float64(r.output->rate); }},
    {Kind::output, kAudioDevicePropertyDeviceUID, kGlobal, [](const Read& r) { return r.string(r.output->uid); }},
    {Kind::output, kAudioObjectPropertyName, kGlobal, [](const Read& r) { return r.string(r.output->name); }},
    {Kind::output, kAudioDevicePropertyBufferFrameSize, kGlobal, [](const Read& r) { return r.uint32(r.output->bufferFrames); }},
    {Kind::output, kAudioDevicePropertyLatency, kOutput, [](const Read& r) { return r.uint32(r.output->latencyFrames); }},
    {Kind::output, kAudioDevicePropertySafetyOffset, kOutput, [](const Read& r) { return r.uint32(r.output->safetyOffsetFrames); }},
    {Kind::output, kAudioDevicePropertyStreamConfiguration, kOutput, [](const Read& r) { return r.streams(r.output->channels); },
     [](const Read& r) { return r.output->hasStreamConfiguration; }},

    {Kind::aggregate, kAudioDevicePropertyDeviceIsAlive, kGlobal, [](const Read& r) { return r.value<std::uint32_t>(1); }},
    {Kind::aggregate, kAudioDevicePropertyNominalSampleRate, kGlobal, [](const Read& r) { return r.float64(r.aggregate->rate); }},
    {Kind::aggregate, kAudioDevicePropertyDeviceUID, kGlobal, [](const Read& r) { return r.string(r.aggregate->uid); }},
    {Kind::aggregate, kAudioObjectPropertyName, kGlobal, [](const Read& r) { return r.string(r.aggregate->name); }},
    {Kind::aggregate, kAudioDevicePropertyBufferFrameSize, kGlobal, [](const Read& r) { return r.value<std::uint32_t>(r.aggregate->io.bufferFrames); }},
    {Kind::aggregate, kAudioDevicePropertyLatency, kInput, [](const Read& r) { return r.value<std::uint32_t>(0); }},
    {Kind::aggregate, kAudioDevicePropertySafetyOffset, kInput, [](const Read& r) { return r.value<std::uint32_t>(0); }},
    {Kind::aggregate, kAudioDevicePropertyStreamConfiguration, kInput, [](const Read& r) { return r.streams(2); }},
};

// Fills in the object of `r`; false when there is none.
bool classify(Read& r, Kind* kind) {
  // Process objects are not searched for, so a property read on one ends as a bad object. On
  // false, *kind is left unset and must not be used.
  Server::Impl& s = r.s;
  if (r.object == kAudioObjectSystemObject) {
    *kind = Kind::system;
  } else if (auto t = s.taps.find(r.object); t != s.taps.end()) {
    *kind = Kind::tap;
    r.tap = t->second.get();
  } else if (auto o = s.outputs.find(r.object); o != s.outputs.end()) {
    *kind = Kind::output;
    r.output = o->second.get();
  } else if (auto a = s.aggregates.find(r.object); a != s.aggregates.end()) {
    *kind = Kind::aggregate;
    r.aggregate = a->second.get();
  } else {
    return false;
  }
  return true;
}

const Row* find(Kind kind, const AudioObjectPropertyAddress& address, const Read& r) {
  if (address.mElement != kAudioObjectPropertyElementMain) return nullptr;
  for (const Row& row : kProperties)
    if (row.kind == kind && row.selector == address.mSelector && row.scope == address.mScope)
      return !row.exists || row.exists(r) ? &row : nullptr;
  return nullptr;
}

}  // namespace

OSStatus Server::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                 void* outData) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state);
  const std::uint32_t sel = address.mSelector;
  auto done = [&](OSStatus st) { return s.logLocked(Call::getPropertyData, object, sel, st); };
  // An injected fault goes ahead of the checks, so it can hit even an object that does not exist.
  // After it the order is object, property, buffers, reader: null buffers on an unknown object
  // report the bad object.
  if (auto f = s.takeFaultLocked(Call::getPropertyData, sel, object)) return done(*f);
  Read r{s, object, sel};
  Kind kind;
  if (!classify(r, &kind)) return done(kAudioHardwareBadObjectError);
  const Row* row = find(kind, address, r);
  if (!row) return done(kAudioHardwareUnknownPropertyError);
  if (!ioDataSize || !outData) return done(kAudio_ParamError);
  r.qualifierSize = qualifierSize;
  r.qualifier = qualifier;
  r.ioSize = ioDataSize;
  r.out = outData;
  // Still under the state lock, since the reader follows plain pointers into objects held by the
  // server's maps.
  return done(row->read(r));
}

bool Server::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state);
  // No fault is taken, nothing is logged and the reader does not run. True therefore does not
  // promise a successful read: a tap's format exists even when getPropertyData() would answer
  // kAudioHardwareNotReadyError.
  Read r{s, object, address.mSelector};
  Kind kind;
  return classify(r, &kind) && find(kind, address, r) != nullptr;
}

}  // namespace simaudio
