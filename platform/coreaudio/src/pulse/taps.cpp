// Process taps (a capture sink that other programs' streams are moved onto, or the default
// sink's monitor) and aggregate devices over them.
#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "foundation/log.h"
#include "impl.h"
#include "pipewire_targets.h"

namespace pulseaudio_backend {

using namespace ca;
using namespace detail;

namespace {

const foundation::Logger& routeLog() {
  static const foundation::Logger log(foundation::kSubsystem, "audio-route");
  return log;
}

// A move the server refuses for the stream's own sake (PA_STREAM_DONT_MOVE): not a failure of
// the server, which answers other moves as usual.
bool refusedForTheStream(int error) { return error == PA_ERR_INVALID || error == PA_ERR_NOTSUPPORTED; }

// An asynchronous move from the loop thread; a refusal holds the stream instead.
struct PendingMove {
  Backend::Impl* impl;
  std::string sinkName;
  SinkInputInfo input;
  std::map<std::string, StoredEntry> entries;  // the stream's stream-restore entry, read first
};

// Hands `pending` to the operation that answers for it. A connection that ends before the answer
// (the server killed meanwhile) cancels the operation without calling its callback: the note is
// freed then.
void awaitAnswer(pa_operation* op, PendingMove* pending) {
  pa_operation_set_state_callback(
      op,
      [](pa_operation* o, void* userdata) {
        if (pa_operation_get_state(o) == PA_OPERATION_CANCELLED) delete static_cast<PendingMove*>(userdata);
      },
      pending);
  pa_operation_unref(op);
}

void startMove(pa_context* context, PendingMove* pending) {
  auto done = [](pa_context* c, int success, void* userdata) {
    std::unique_ptr<PendingMove> p(static_cast<PendingMove*>(userdata));
    if (!success && refusedForTheStream(pa_context_errno(c))) p->impl->hold(p->sinkName, p->input, false);
  };
  if (pa_operation* op = pa_context_move_sink_input_by_name(context, pending->input.index, pending->sinkName.c_str(), done, pending))
    awaitAnswer(op, pending);
  else
    delete pending;
}

// The entries read for a stream that appeared during Live: noted, then the stream is moved
// (unless the tap is being released meanwhile). A failed read notes nothing.
void onEntryBeforeMove(pa_context* c, const pa_ext_stream_restore_info* info, int eol, void* userdata) {
  auto* p = static_cast<PendingMove*>(userdata);
  if (eol == 0) {
    if (info && info->name && p->input.restoreKey == info->name) p->entries[info->name] = toStoredEntry(*info);
    return;
  }
  Backend::Impl::Tap* tap = p->impl->tapBySinkName(p->sinkName);
  if (!tap || tap->releasing) {
    delete p;
    return;
  }
  if (eol > 0) p->impl->keepStoredEntry(*tap, p->input, p->entries);
  startMove(c, p);
}

}  // namespace

// --- helpers (lock held) ---

bool Backend::Impl::carriesOurOutput(const SinkInputInfo& input) const {
  const Sink* heard = defaultSink();
  if (!heard) return false;
  // The chain from the default sink, link by link: each stream that feeds from a sink of the
  // chain carries it on, and the sink it plays on joins the chain.
  std::set<std::uint32_t> chainSinks = {heard->info.index};
  std::set<std::uint32_t> chainStreams;
  auto streamOf = [&](const Input& in) -> const SinkInputInfo& { return in.info.index == input.index ? input : in.info; };
  auto consider = [&](const SinkInputInfo& stream) {
    if (chainStreams.count(stream.index) || isCaptureSinkIndex(stream.sink)) return false;
    if (client->isOwnClient(stream.client)) return false;
    for (const std::uint32_t sink : chainSinks) {
      auto it = sinks.find(sink);
      if (it == sinks.end() || !feedsFrom(stream, it->second.info)) continue;
      chainStreams.insert(stream.index);
      if (stream.sink != PA_INVALID_INDEX) chainSinks.insert(stream.sink);
      return true;
    }
    return false;
  };
  for (bool grew = true; grew && !chainStreams.count(input.index);) {
    grew = consider(input);
    for (const auto& [index, in] : inputs) grew = consider(streamOf(in)) || grew;
  }
  return chainStreams.count(input.index) > 0;
}

bool Backend::Impl::feedsFrom(const SinkInputInfo& stream, const SinkInfo& sink) const {
  // A stream that plays on the sink itself is a player of it, not what carries it on.
  if (stream.sink == sink.index) return false;
  if (sameMaker(stream, sink.ownerModule, PA_INVALID_INDEX, sink.nodeClient, sink.linkGroup)) return true;
  // A program (or module) that records the sink's monitor and plays on.
  if (sink.monitorSourceIndex == PA_INVALID_INDEX) return false;
  for (const auto& [index, out] : recorders)
    if (out.source == sink.monitorSourceIndex && sameMaker(stream, out.ownerModule, out.client, out.nodeClient, out.linkGroup))
      return true;
  return false;
}

bool Backend::Impl::sameMaker(const SinkInputInfo& stream, std::uint32_t module, std::uint32_t pulseClient,
                              std::uint32_t nodeClient, const std::string& linkGroup) {
  if (!linkGroup.empty() && stream.linkGroup == linkGroup) return true;
  if (nodeClient != PA_INVALID_INDEX && stream.nodeClient == nodeClient) return true;
  if (pulseClient != PA_INVALID_INDEX || stream.client != PA_INVALID_INDEX) return pulseClient == stream.client;
  // Neither has a client: a module's own, which streams of clients never are (theirs name the
  // protocol's module).
  return module != PA_INVALID_INDEX && stream.ownerModule == module;
}

void Backend::Impl::readRecorders() {
  auto outputs = client->sourceOutputs();
  if (!outputs) return;  // the events' picture stays
  recorders.clear();
  for (const auto& out : *outputs) updateRecorder(out);
}

void Backend::Impl::giveBackChainStreams() {
  Tap* tap = currentMutingTap();
  if (!tap) return;
  std::vector<std::uint32_t> givenBack;
  for (const auto& [index, origin] : tap->origins) {
    auto in = inputs.find(index);
    if (in == inputs.end() || in->second.info.sink != tap->sinkIndex) continue;
    // Where it would play without us: where it came from, or the default it followed.
    const std::string back = origin.empty() ? defaultSinkName : origin;
    const Sink* to = sinkByName(back);
    if (!to) continue;
    SinkInputInfo there = in->second.info;
    there.sink = to->info.index;
    if (!carriesOurOutput(there)) continue;
    if (pa_operation* op = pa_context_move_sink_input_by_name(client->context(), index, back.c_str(), nullptr, nullptr))
      pa_operation_unref(op);
    givenBack.push_back(index);
    const std::uint32_t stream = index;  // a structured binding is not captured (clang)
    const std::int32_t pid = there.pid;
    events.async([stream, pid] {
      routeLog().notice("operation=capture stream=%u pid=%d state=given-back cause=%{public}s",
                        {stream, pid, "the stream carries the new default output on to the device"});
    });
  }
  // Back where it came from, it is no longer ours to move back (a move back to its origin is not
  // taken for the user's own, so the server's change event keeps it).
  for (const std::uint32_t index : givenBack) {
    tap->programs.erase(index);
    if (tap->origins.erase(index) && guard) guard->movedBack(tap->sinkName, index);
  }
}

void Backend::Impl::keepTheDefaultOutputAwake(Tap& tap) {
  // A virtual sink that carries the default output on to devices (a combine sink's own streams
  // to them) and is left with no stream of a program may fall to a long latency of its own
  // (PulseAudio's combine sink idles at 200 ms, and its streams to the devices keep that much
  // queued), which a stream that joins it then gets and the sink works off only slowly: Live's
  // output, which joins it once its programs are captured, would be heard far too late, and the
  // devices hear nothing of it. Silence of ours plays there for the tap's life instead, so the
  // sink never idles.
  const Sink* output = defaultSink();
  if (!output || std::none_of(inputs.begin(), inputs.end(), [&](const auto& in) { return feedsFrom(in.second.info, output->info); }))
    return;
  IoStream::Setup keeping;
  keeping.kind = IoStream::Kind::playback;
  keeping.endpoint = output->info.name;
  keeping.rate = output->info.rate;
  keeping.channels = output->info.channels;
  keeping.periodFrames = periodFrames(output->info.rate);
  tap.keeper = std::make_unique<IoStream>(keeping);
  if (tap.keeper->start(*client) != kAudioHardwareNoError) tap.keeper.reset();  // Live goes on without it
}

Backend::Impl::Tap* Backend::Impl::tapBySinkName(const std::string& name) {
  for (auto& [id, t] : taps)
    if (t.sinkName == name) return &t;
  return nullptr;
}

void Backend::Impl::hold(const std::string& sinkName, const SinkInputInfo& input, bool wait) {
  Tap* tap = tapBySinkName(sinkName);
  if (!tap || tap->releasing) return;
  tap->programs.erase(input.index);
  if (tap->origins.erase(input.index) && guard) guard->movedBack(sinkName, input.index);
  if (tap->held.count(input.index)) return;
  // A stream that starts muted while we hold another of its program's was muted by the session
  // manager restoring our own mute (WirePlumber stores it per program): ours to undo as well.
  // Any other muted stream was muted by the user and stays as it is.
  const bool oursAlready = input.mute && !input.application.empty() &&
                           std::any_of(tap->held.begin(), tap->held.end(),
                                       [&](const auto& h) { return h.second == input.application; });
  if (input.mute && !oursAlready) return;
  // The guard hears of it before the mute, so an exit in between still unmutes it.
  if (guard) guard->held(sinkName, input.index);
  if (!input.mute) {
    if (wait) {
      if (!client->muteSinkInput(input.index, true)) {
        if (guard) guard->freed(sinkName, input.index);
        return;
      }
      tap = tapBySinkName(sinkName);  // the wait let other threads in
      if (!tap || tap->releasing) {
        if (client->muteSinkInput(input.index, false) && guard) guard->freed(sinkName, input.index);
        return;
      }
    } else if (pa_operation* op = pa_context_set_sink_input_mute(client->context(), input.index, 1, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }
  tap->held[input.index] = input.application;
  const std::uint32_t index = input.index;
  const std::int32_t pid = input.pid;
  // Not from the loop thread, which also runs the audio.
  events.async([index, pid] {
    routeLog().notice("operation=capture stream=%u pid=%d state=muted cause=%{public}s",
                      {index, pid, "the sound server refused to move the stream (its program forbids it); muted while Live runs"});
  });
}

bool Backend::Impl::tapHears(const Tap& tap, const SinkInputInfo& input) {
  if (client->isOwnClient(input.client)) return false;  // one of our connections
  if (input.pid == owner.pid) return false;  // our process, whatever the description says
  if (input.standIn) return false;  // a guard's, putting a program's stored output back
  if (isCaptureSinkIndex(input.sink) || input.sink == tap.sinkIndex) return false;
  if (carriesOurOutput(input)) return false;
  const AudioObjectID process = processObject(input.pid);
  const auto& listed = tap.description.processes;
  const bool inList = process && std::find(listed.begin(), listed.end(), process) != listed.end();
  return tap.description.isExclusive ? !inList : inList;
}

Backend::Impl::Tap* Backend::Impl::currentMutingTap() {
  for (auto it = taps.rbegin(); it != taps.rend(); ++it)
    if (it->second.muting && !it->second.releasing && !it->second.stale) return &it->second;
  return nullptr;
}

void Backend::Impl::keepStoredEntry(Tap& tap, const SinkInputInfo& input, const std::map<std::string, StoredEntry>& entries) {
  if (input.restoreKey.empty() || tap.stored.count(input.restoreKey)) return;
  StoredEntry entry = storedEntryOf(entries, input.restoreKey);
  // The guard hears of it before the move, so an exit in between still puts it back.
  if (guard) guard->kept(tap.sinkName, entry);
  tap.stored.emplace(input.restoreKey, std::move(entry));
}

int Backend::Impl::capture(Tap& tap, const SinkInputInfo& input, bool wait) {
  if (!tap.origins.count(input.index)) {
    auto from = sinks.find(input.sink);
    std::string origin = from == sinks.end() ? std::string() : from->second.info.name;
    // A stream that appeared just now (the loop thread's capture), or is on no sink yet, is on its
    // way to the output it asked for, if it asked for one: PipeWire links a new stream a moment
    // after it appears.
    if ((from == sinks.end() || !wait) && !input.target.empty() && sinkByName(input.target) && !isCaptureSink(input.target))
      origin = input.target;
    // A program's stream on the default sink follows the default, as it would have without us,
    // unless it asked for that sink itself. A module's or node's own stream (no client: a
    // loopback's, a remap's) goes back to the very sink it fed, which may be made the default
    // meanwhile.
    if (origin == defaultSinkName && input.target != origin && input.client != PA_INVALID_INDEX) origin.clear();
    tap.origins[input.index] = origin;
    MovedProgram program{input.role, input.applicationId, input.application, origin, !origin.empty() && input.target == origin};
    // The guard hears of it before the move, so an exit in between still finds the way back.
    if (guard) guard->moved(tap.sinkName, input.index, origin, program);
    tap.programs[input.index] = std::move(program);
  }
  if (!wait) {
    // From the loop thread, which cannot wait: the answers come to the loop thread (first the
    // program's stream-restore entry, when it has one not noted yet, then the move's), and a
    // stream that may not be moved is held where it is.
    auto* pending = new PendingMove{this, tap.sinkName, input, {}};
    if (!input.restoreKey.empty() && !tap.stored.count(input.restoreKey)) {
      if (pa_operation* op = pa_ext_stream_restore_read(client->context(), onEntryBeforeMove, pending)) {
        awaitAnswer(op, pending);
        return 0;
      }
    }
    startMove(client->context(), pending);
    return 0;
  }
  const std::string sinkName = tap.sinkName;  // `tap` may not be touched across the wait's callbacks' erasures
  if (client->moveSinkInput(input.index, sinkName)) return 0;
  const int error = client->error();
  if (refusedForTheStream(error)) {
    hold(sinkName, input, true);  // Live goes on without it: muted rather than captured
    return 0;
  }
  if (error != PA_ERR_NOENTITY) {
    refusal = std::string("the sound server refused to move a stream onto the capture sink: ") +
              pa_strerror(error ? error : PA_ERR_UNKNOWN);
    return error ? error : PA_ERR_UNKNOWN;
  }
  // The stream ended meanwhile.
  tap.programs.erase(input.index);
  if (tap.origins.erase(input.index) && guard) guard->movedBack(sinkName, input.index);
  return 0;
}

void Backend::Impl::keepChosenEntry(Tap& tap, const std::string& key, const std::string& output) {
  // PipeWire's pulse server keeps no entries (WirePlumber stores the move itself).
  if (onPipeWire) return;
  auto kept = tap.stored.find(key);
  if (kept == tap.stored.end()) return;
  // What stream-restore made of the entry: the output the move chose, the rest as it was.
  StoredEntry chosen = kept->second;
  chosen.present = true;
  chosen.device = output;
  if (guard) guard->chose(tap.sinkName, chosen);
  kept->second = std::move(chosen);
}

bool Backend::Impl::releaseCaptureSink(Tap& tap) {
  tap.releasing = true;
  tap.pacer.reset();
  tap.keeper.reset();
  const std::string name = tap.sinkName;
  const auto origins = tap.origins;  // the event handler edits the tap's copy meanwhile
  // Not released on failure: the guard still has it and undoes it when this process ends.
  // Streams that chose their output themselves go back there as their own choice, not ours.
  std::vector<OwnChoice> ownChoices;
  auto stored = tap.stored;  // `tap` may not be touched across the waits below
  const auto held = std::exchange(tap.held, {});  // `tap` may not be touched across the waits below
  // A sink someone else removed during Live: the server moved its streams on (to the default), and
  // they go back where they came from all the same. (A stale tap's streams went with their server.)
  if (!tap.stale) {
    const auto listed = client->sinks();
    if (listed && std::none_of(listed->begin(), listed->end(), [&](const SinkInfo& sink) { return sink.name == name; }))
      giveBackMovedOn(*client, origins, &ownChoices);
  }
  const bool unloaded = restoreAndUnload(*client, name, origins, &ownChoices);
  if (!ownChoices.empty()) clearStreamTargets(ownChoices, kTargetsWait);
  // The mix ends either way. A stream gone meanwhile: nothing to undo.
  // One the server did not answer for stays with the guard, which unmutes it when this process ends.
  for (const auto& [index, application] : held)
    if ((client->muteSinkInput(index, false) || client->error() == PA_ERR_NOENTITY) && guard) guard->freed(name, index);
  // Once every move and unmute is made (each saves the program's entry): the entries as they were,
  // and as the user chose meanwhile.
  if (const Tap* now = tapBySinkName(name)) stored = now->stored;
  if (!unloaded || !restoreStoredEntries(*client, name, stored)) return false;
  if (guard) guard->released(name);
  return true;
}

void Backend::Impl::stopStreamsOfTap(const std::string& tapUID) {
  for (auto& [id, a] : aggregates) {
    if (a.tapUID != tapUID) continue;
    if (auto d = procs.find(id); d != procs.end())
      for (auto& [pid, p] : d->second)
        if (p.stream) p.stream->stop();
  }
}

// --- taps ---

OSStatus Backend::createProcessTap(const CATapDescription& description, AudioObjectID* outTap) {
  Impl& s = *impl_;
  Locked lock(*s.client);
  if (s.client->inLoopThread()) return kAudioHardwareIllegalOperationError;
  // Live's mute and the permission probe begin here: a server that came back is used.
  if (!s.establish()) return kAudioHardwareNotRunningError;
  // Also the permission probe's path: whatever a dead instance left is undone first.
  sweepLeftovers(*s.client, s.owner);
  const bool muting = description.muteBehavior != CATapMuteBehavior::CATapUnmuted;
  if (muting) {
    // Two instances would take each other's streams (ours cannot be moved: the move is refused).
    if (auto other = otherRunningOwner(*s.client, s.owner)) {
      s.refusal = "another Live instance, process " + std::to_string(other->pid) + ", holds the system audio capture";
      return kAudioHardwareIllegalOperationError;
    }
  }

  Impl::Tap tap;
  tap.id = s.nextObject++;
  tap.uid = description.uuid.empty() ? makeUUIDString() : description.uuid;
  if (s.tapByUID(tap.uid)) return kAudioHardwareIllegalOperationError;
  tap.description = description;
  tap.muting = muting;
  const Impl::Sink* heard = s.defaultSink();
  tap.rate = heard && heard->info.rate ? heard->info.rate : 48000;
  const AudioObjectID id = tap.id;
  if (!tap.muting) {
    s.taps.emplace(id, std::move(tap));
    *outTap = id;
    return kAudioHardwareNoError;
  }

  // A sound server asks no permission: its refusals are refusals, not the permission status.
  auto refused = [&s] { return s.client->ready() ? kAudioHardwareIllegalOperationError : kAudioHardwareNotRunningError; };
  tap.sinkName = detail::captureSinkName(s.owner, s.nextSinkSerial++);
  tap.module = s.client->loadModule("module-null-sink", captureSinkArguments(tap.sinkName, tap.rate, s.owner));
  if (tap.module == PA_INVALID_INDEX) {
    s.refusal = std::string("the sound server refused to load the capture sink: ") + pa_strerror(s.client->error());
    return refused();
  }
  if (s.guard) s.guard->sinkCreated(tap.sinkName);
  auto info = s.client->sinkByName(tap.sinkName);
  if (!info) {
    if (restoreAndUnload(*s.client, tap.sinkName, {}) && s.guard) s.guard->released(tap.sinkName);
    s.refusal = "the sound server lost the capture sink as it was made";
    return refused();
  }
  tap.sinkIndex = info->index;
  tap.monitor = info->monitorSource;
  tap.rate = info->rate;
  s.updateSink(*info);
  IoStream::Setup pacing;
  pacing.kind = IoStream::Kind::record;
  pacing.endpoint = tap.monitor;
  pacing.rate = tap.rate;
  pacing.periodFrames = Impl::periodFrames(tap.rate);
  tap.pacer = std::make_unique<IoStream>(pacing);
  if (tap.pacer->start(*s.client) != kAudioHardwareNoError) {
    tap.pacer.reset();
    if (restoreAndUnload(*s.client, tap.sinkName, {}) && s.guard) s.guard->released(tap.sinkName);
    s.refusal = "the sound server refused to record the capture sink";
    return refused();
  }
  // The sink began with a two-second block before the pacer asked for less; a suspend and
  // resume restarts its clock at the pacer's latency. A server without it only starts slower.
  s.client->suspendSink(tap.sinkName, true);
  s.client->suspendSink(tap.sinkName, false);
  s.taps.emplace(id, std::move(tap));

  // From here on the event handler also moves streams that appear.
  s.readRecorders();
  auto inputs = s.client->sinkInputs();
  int refusal = inputs ? 0 : s.client->error();
  // stream-restore's entries, read once before the first move (none without the module).
  std::optional<std::map<std::string, StoredEntry>> entries;
  if (inputs && std::any_of(inputs->begin(), inputs->end(), [](const SinkInputInfo& in) { return !in.restoreKey.empty(); }))
    entries = readStoredEntries(*s.client);
  if (inputs) {
    // The chain to the device is followed over every stream, as the server lists them now.
    for (const auto& input : *inputs) s.inputs[input.index] = Impl::Input{input};
    if (auto it = s.taps.find(id); it != s.taps.end()) s.keepTheDefaultOutputAwake(it->second);
    for (const auto& input : *inputs) {
      auto it = s.taps.find(id);
      if (it == s.taps.end() || !s.tapHears(it->second, input)) continue;
      if (entries) s.keepStoredEntry(it->second, input, *entries);
      if ((refusal = s.capture(it->second, input, true)) != 0) break;
    }
  }
  if (refusal) {
    if (auto it = s.taps.find(id); it != s.taps.end()) {
      s.releaseCaptureSink(it->second);
      s.taps.erase(id);
    }
    return refused();
  }
  *outTap = id;
  return kAudioHardwareNoError;
}

OSStatus Backend::destroyProcessTap(AudioObjectID tap) {
  Impl& s = *impl_;
  Locked lock(*s.client);
  if (s.client->inLoopThread()) return kAudioHardwareIllegalOperationError;
  if (!s.taps.count(tap)) return kAudioHardwareBadObjectError;
  // Connecting again settles a tap of the lost connection (undone, or gone with the server).
  s.establish();
  auto it = s.taps.find(tap);
  if (it == s.taps.end()) return kAudioHardwareBadObjectError;
  if (!s.alive) {
    // No server at all holds no capture sink: the tap went with it, and what its moves stored is
    // put back once a server runs again (the guard too keeps it). One that does not answer may
    // still hold it: kept for a later try.
    if (it->second.muting && !s.serverAbsent) return kAudioHardwareNotRunningError;
    const bool muting = it->second.muting;
    if (muting) {
      it->second.pacer.reset();
      s.unsettled.push_back(std::move(it->second));
    }
    s.taps.erase(it);
    return muting ? kAudioHardwareBadObjectError : kAudioHardwareNoError;
  }
  // Aggregates still running over the tap stop hearing it (rather than failing with the sink).
  s.stopStreamsOfTap(it->second.uid);
  if (it->second.muting && !s.releaseCaptureSink(it->second)) {
    // Kept, so that a later destroy can still remove the sink and give the streams back.
    s.refusal = std::string("the sound server did not remove the capture sink: ") +
                pa_strerror(s.client->error() ? s.client->error() : PA_ERR_UNKNOWN);
    return s.client->ready() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
  }
  s.taps.erase(tap);
  return kAudioHardwareNoError;
}

// --- aggregate devices ---

OSStatus Backend::createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) {
  Impl& s = *impl_;
  Locked lock(*s.client);
  if (!s.alive) return kAudioHardwareNotRunningError;
  if (!description.is_object()) return kAudio_ParamError;
  Impl::Aggregate a;
  auto uid = description.find(kAudioAggregateDeviceUIDKey);
  if (uid == description.end() || !uid->is_string() || uid->get<std::string>().empty()) return kAudio_ParamError;
  a.uid = uid->get<std::string>();
  for (const auto& [index, sink] : s.sinks)
    if (sink.info.name == a.uid) return kAudioHardwareIllegalOperationError;
  for (const auto& [id, other] : s.aggregates)
    if (other.uid == a.uid) return kAudioHardwareIllegalOperationError;
  if (auto it = description.find(kAudioAggregateDeviceNameKey); it != description.end()) {
    if (!it->is_string()) return kAudio_ParamError;
    a.name = it->get<std::string>();
  }
  for (const char* key : {kAudioAggregateDeviceIsPrivateKey, kAudioAggregateDeviceTapAutoStartKey}) {
    auto it = description.find(key);
    if (it != description.end() && !it->is_boolean()) return kAudio_ParamError;
  }
  if (auto it = description.find(kAudioAggregateDeviceTapListKey); it != description.end()) {
    if (!it->is_array() || it->size() > 1) return kAudio_ParamError;  // one tap is what a stream can record
    for (const auto& entry : *it) {
      auto tuid = entry.is_object() ? entry.find(kAudioSubTapUIDKey) : entry.end();
      if (!entry.is_object() || tuid == entry.end() || !tuid->is_string()) return kAudio_ParamError;
      const auto* tap = s.tapByUID(tuid->get<std::string>());
      if (!tap) return kAudioHardwareBadObjectError;
      a.tapUID = tap->uid;
      a.rate = tap->rate;
    }
  }
  a.id = s.nextObject++;
  const AudioObjectID id = a.id;
  s.aggregates.emplace(id, std::move(a));
  *outDevice = id;
  return kAudioHardwareNoError;
}

OSStatus Backend::destroyAggregateDevice(AudioObjectID device) {
  Impl& s = *impl_;
  Locked lock(*s.client);
  // Every IO procedure runs on the loop thread, so this may be the device's own.
  if (s.client->inLoopThread()) return kAudioHardwareIllegalOperationError;
  auto it = s.aggregates.find(device);
  if (it == s.aggregates.end()) return kAudioHardwareBadObjectError;
  s.procs.erase(device);  // stops its streams; the lock keeps their callbacks out
  s.aggregates.erase(it);
  return kAudioHardwareNoError;
}

}  // namespace pulseaudio_backend
