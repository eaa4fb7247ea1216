// The backend's state. Everything here except `listeners` and `events` is guarded by the main-loop
// lock (client->lock()): the public calls take it, and libpulse's callbacks run with it held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client.h"
#include "coreaudio/tap_description.h"
#include "dispatch/serial_queue.h"
#include "guard_link.h"
#include "io_stream.h"
#include "../listener_registry.h"
#include "owner.h"
#include "pipewire_targets.h"
#include "stream_restore.h"
#include "pulseaudio_backend/backend.h"

namespace pulseaudio_backend {

struct Backend::Impl {
  struct Sink {
    AudioObjectID id = 0;
    detail::SinkInfo info;
  };
  struct Input {
    detail::SinkInputInfo info;
    // The last sink it was seen on (PipeWire shows a stream on no sink while it links it).
    std::uint32_t lastSink = PA_INVALID_INDEX;
  };
  struct Tap {
    AudioObjectID id = 0;
    std::string uid;
    ca::CATapDescription description;
    bool muting = false;
    std::uint32_t rate = 48000;
    // Muting taps: the capture sink and where each stream moved onto it came from.
    std::uint32_t module = PA_INVALID_INDEX;
    std::string sinkName;
    std::uint32_t sinkIndex = PA_INVALID_INDEX;
    std::string monitor;
    std::map<std::uint32_t, std::string> origins;
    // The programs of the streams in `origins`, as WirePlumber keys their stored targets: what a
    // stand-in puts back once the streams went with their server (pipewire_targets.h).
    std::map<std::uint32_t, detail::MovedProgram> programs;
    // Streams the server refused to move (their program forbids it), muted by us instead for the
    // tap's life, and their program's name; unmuted when it ends.
    std::map<std::uint32_t, std::string> held;
    // stream-restore's entries of the programs whose streams were moved or muted, as they were
    // before the first of them was (by key); put back when the tap ends.
    std::map<std::string, detail::StoredEntry> stored;
    bool releasing = false;  // takes no new streams
    bool stale = false;      // made on a connection that was lost since
    // Reads the capture sink's monitor for the tap's whole life. A null sink renders in blocks of
    // the latency its readers ask for, two seconds when none asks; without a reader from the
    // start (see createProcessTap), the streams moved onto it would be consumed two seconds
    // ahead and the first capture would come that late.
    std::unique_ptr<detail::IoStream> pacer;
    // Plays silence on the default output for the tap's life (see keepTheDefaultOutputAwake).
    std::unique_ptr<detail::IoStream> keeper;
  };
  struct Proc {
    std::uintptr_t id = 0;
    ca::AudioDeviceIOProc fn = nullptr;
    void* clientData = nullptr;
    std::unique_ptr<detail::IoStream> stream;  // while started
    // The underflows of its playback streams so far (see IoStream::Setup).
    std::unique_ptr<std::atomic<std::uint64_t>> underflows = std::make_unique<std::atomic<std::uint64_t>>(0);
  };
  struct Aggregate {
    AudioObjectID id = 0;
    std::string uid;
    std::string name;
    std::string tapUID;
    std::uint32_t rate = 48000;
  };

  Config config;
  detail::Owner owner;
  std::unique_ptr<detail::Client> client;
  std::unique_ptr<detail::GuardLink> guard;
  std::shared_ptr<const dispatch::Clock> clock;
  dispatch::SerialQueue events{"pulse-audio-notifications", dispatch::Priority::userInitiated};
  ca::detail::ListenerRegistry listeners{events};

  bool alive = false;  // the connection is up
  bool connecting = false;  // establish() runs (and waits)
  bool serverAbsent = false;  // the latest attempt to connect found no server at all
  std::string lostCause;  // why the connection went down (or could not be made), once it did
  std::string refusal;    // why the latest refused call was refused
  AudioObjectID nextObject = 2;
  std::uintptr_t nextProc = 1;
  std::uint32_t nextSinkSerial = 1;
  int leftoversAtStart = 0;
  int sweptAtConnect = 0;  // capture sinks of dead owners the latest connection undid
  // The server is PipeWire's pulse server (as the latest connection found it): its graph's clock
  // is read from PipeWire itself (see cycleFrames()).
  std::atomic<bool> onPipeWire{false};
  // PipeWire's clock settings as last read and when; guarded by clockLock, not the main-loop lock
  // (the read waits for PipeWire, which the loop thread must not).
  std::mutex clockLock;
  std::optional<detail::ClockSettings> clockSettings;
  std::optional<std::chrono::steady_clock::time_point> clockReadAt;
  std::atomic<std::uint64_t> playbackUnderflows{0};  // of every IO procedure's playback streams

  AudioObjectID clientProcess = 0;
  std::map<std::int32_t, AudioObjectID> processes;  // pid → process object
  std::map<std::uint32_t, Sink> sinks;              // sink index → sink
  std::map<std::uint32_t, Input> inputs;            // sink-input index → stream
  std::string defaultSinkName;
  // The server's recording streams but ours (who records which monitor), by index: read when a
  // muting tap is made and kept by the server's events. A program that records a sink's monitor
  // and plays on carries that sink's sound on.
  std::map<std::uint32_t, detail::SourceOutputInfo> recorders;
  std::map<AudioObjectID, Tap> taps;
  // Muting taps given up while no server ran: their sinks went with it, but what their moves
  // stored (stream-restore's entries, WirePlumber's targets) is put back once one runs again
  // (settleLostTap). Until then the guard keeps them too.
  std::vector<Tap> unsettled;
  std::map<AudioObjectID, Aggregate> aggregates;
  std::map<AudioObjectID, std::map<std::uintptr_t, Proc>> procs;  // by device (sink or aggregate)

  ~Impl();

  // --- lookups ---
  const Sink* sinkByObject(AudioObjectID id) const;
  const Sink* sinkByName(const std::string& name) const;
  const Sink* defaultSink() const;
  // The default sink; when the one the server named is gone but outputs remain, waits a short
  // while for the server to name the next (lock held; not on the loop thread, where it does not
  // wait).
  const Sink* awaitDefaultSink();
  const Tap* tapByUID(const std::string& uid) const;
  bool isCaptureSinkIndex(std::uint32_t sink) const;
  bool objectExists(AudioObjectID id) const;
  AudioObjectID processObject(std::int32_t pid);
  static std::uint32_t periodFrames(std::uint32_t rate);
  // The IO cycle our streams get at this rate: the period they ask for (periodFrames), or the
  // server's graph cycle when that is longer (a PipeWire held at 1024-frame cycles hands a
  // record stream 1024 frames at a time and asks a playback stream for as many). PipeWire's
  // clock settings as last read decide it (refreshClock()); PulseAudio's sinks run at what our
  // streams ask.
  std::uint32_t cycleFrames(std::uint32_t rate);
  // What a playback stream of ours keeps queued beyond one IO cycle at this rate (see
  // playbackTargetFrames()).
  std::uint32_t queuedBeyondCycle(std::uint32_t rate);
  // Reads PipeWire's clock settings again when the server is PipeWire's and the last reading is
  // older than a second. Without the main-loop lock, not on the loop thread.
  void refreshClock();

  // --- the connection (backend.cpp) ---
  // Connects when the connection is down, lists the server afresh and settles the taps of the
  // lost connection (see backend.h). Lock held; not on the loop thread. Whether it is up.
  bool establish(std::string* why = nullptr);
  // A muting tap of a lost connection, once connected again: settled (settleLostTap) and erased.
  // Whether it was.
  bool settleStaleTap(AudioObjectID id);
  // A muting tap of a lost connection, once connected again: undone when its sink is still there
  // (releaseCaptureSink); when the sink went with its server, what its moves stored is put back.
  // Lock held, not on the loop thread. Whether it was (false: the server did not answer).
  bool settleLostTap(Tap& tap);

  // --- server events (loop thread) ---
  void onContextState(pa_context_state_t state);
  void onEvent(pa_subscription_event_type_t type, std::uint32_t index);
  void updateSink(const detail::SinkInfo& info);
  void removeSink(std::uint32_t index);
  void updateDefaultSink(const std::string& name);
  void updateInput(const detail::SinkInputInfo& info, bool isNew);
  void removeInput(std::uint32_t index);
  void updateRecorder(const detail::SourceOutputInfo& info);

  // --- taps (taps.cpp) ---
  // Whether the tap takes this stream: not ours, not on a capture sink, not one that carries our
  // output on to the device (carriesOurOutput), heard by its description.
  bool tapHears(const Tap& tap, const detail::SinkInputInfo& input);
  // Whether the stream carries the default sink's sound on towards the device: followed link by
  // link from the default sink, a stream feeds from a sink when it is of the same PipeWire link
  // group, client or module (a remap, combine, echo-cancel or loopback module's stream, a PipeWire
  // loopback's or filter chain's), or of a program or module that records the sink's monitor
  // (a relay); the sink it plays on is the next link. Moving one would capture our own mix again
  // and silence the device. Every other stream, a module's too, is not.
  bool carriesOurOutput(const detail::SinkInputInfo& input) const;
  bool feedsFrom(const detail::SinkInputInfo& stream, const detail::SinkInfo& sink) const;
  // Whether the stream was made by the same link group, node client, pulse client or (neither
  // having a pulse client) module as the other object.
  static bool sameMaker(const detail::SinkInputInfo& stream, std::uint32_t module, std::uint32_t pulseClient,
                        std::uint32_t nodeClient, const std::string& linkGroup);
  // Plays silence on the default sink for the tap's life when it is a virtual sink whose own
  // streams carry it on to devices (see the definition). Not on the loop thread.
  void keepTheDefaultOutputAwake(Tap& tap);
  // Notes the server's recording streams but ours (not on the loop thread).
  void readRecorders();
  // After the default changed: streams on the capture sink that carry the new default on (a
  // virtual sink made the default during Live) go back where they came from (loop thread).
  void giveBackChainStreams();
  Tap* tapBySinkName(const std::string& name);
  // A stream that cannot be moved: muted for the life of the tap on this capture sink instead
  // (unless muted already), and logged once. `wait`: synchronously (not on the loop thread).
  void hold(const std::string& sinkName, const detail::SinkInputInfo& input, bool wait);
  // The newest muting tap, if any.
  Tap* currentMutingTap();
  // Notes the stream's stream-restore entry in `entries` (read before any of Live's moves or
  // mutes of its program) unless the tap has it already, and tells the guard.
  void keepStoredEntry(Tap& tap, const detail::SinkInputInfo& input, const std::map<std::string, detail::StoredEntry>& entries);
  // Moves a stream onto the tap's sink and notes where it came from (nothing for a stream on the
  // default sink, which goes back to whatever is the default then). `wait`: synchronously
  // (not on the loop thread), returning the libpulse error (0: moved or gone meanwhile).
  int capture(Tap& tap, const detail::SinkInputInfo& input, bool wait);
  // Moves the tap's streams back and unloads its sink (lock held, not on the loop thread). A sink
  // someone else removed during Live: the streams the server moved off it go back all the same.
  // False when the sink could not be unloaded.
  bool releaseCaptureSink(Tap& tap);
  // After the user moved a stream of the program with stream-restore entry `key` off the tap's
  // sink to `output`: the entry as that move saved it replaces the one kept, so that it is what
  // goes back (the user's choice).
  void keepChosenEntry(Tap& tap, const std::string& key, const std::string& output);
  // Stops every stream of the aggregates over this tap.
  void stopStreamsOfTap(const std::string& tapUID);
};

}  // namespace pulseaudio_backend
