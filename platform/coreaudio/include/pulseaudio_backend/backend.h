// The desktop sound server behind the HAL calls (a ca::Backend) over libpulse, which PulseAudio
// and PipeWire's pulse server both speak. One threaded main loop; on it one connection for the
// server's objects and events, and one more per audio stream (on PipeWire's pulse server a record
// stream made on a connection after another of its streams gets its data in bursts).
//
// How the HAL's objects map onto the server (decided here, once)
//   System object (1)   'dOut' = the object of the server's default sink. 'id2p' (qualifier: a
//                       pid) = a process object for this process (always, made at creation) or
//                       for a process that has a playback stream (a sink input whose
//                       "application.process.id" is that pid); 0 otherwise.
//   Output devices      the sinks. Object IDs are given on first sight (from 2 up) and stay the
//                       sink's for the life of this backend; none is reused.
//     'livn'  1 while the sink exists, whatever its state (idle sinks are suspended, not dead);
//             a removed sink fires its 'livn' listeners once and is then an unknown object.
//     'nsrt'  the sink's sample rate.           'uid '  the sink's name.
//     'lnam'  the sink's description.           'slay'  (output scope) one stream with the
//                                                        sink's channel count (channel map).
//     'fsiz'  the IO cycle: the period our streams ask for as their request size and fragment,
//             10 ms at the sink's rate (480 frames at 48 kHz), or the server's own cycle when
//             that is longer. PipeWire runs its graph at the shortest cycle its streams ask for,
//             but at least its clock.min-quantum and always at clock.force-quantum when set
//             (read from PipeWire's "settings" metadata, at most a second old, when the server
//             is PipeWire's pulse server); it then hands a record stream a cycle at a time and
//             asks a playback stream for as much. A change of the settings fires no listener:
//             the next read has it.
//     'ltnc'  (output) the sink's own latency in frames once our playback plays on it: the larger
//             of its configured and current latency when last seen, at most the target length
//             our playback stream asks of it less two periods (a sink runs at the shortest
//             latency its streams ask for; idle or with a large-buffered player it reports
//             seconds).
//     'saft'  (output) what our playback stream keeps queued beyond one IO cycle: its target
//             length is kPlaybackPeriods periods, or one cycle and kPlaybackPeriods − 1 periods
//             when the cycle is longer; so 'ltnc' + 'saft' + 'fsiz' is the delay from an IO
//             procedure's buffer to the sink's output.
//   Process taps        'tfmt' = 32-bit float, interleaved stereo, at the rate of the monitor the
//                       tap records; 'tuid' = the description's uuid (a new one when empty).
//     muted (CATapMuted, and CATapMutedWhenTapped, treated alike): a private null sink is loaded
//             (module-null-sink, float32 stereo at the default sink's rate, named
//             "marlo_live_capture_<pid>_<serial>", described "Marlo Live capture", its owner's
//             pid and start time in its properties), and every sink input the tap hears is moved
//             onto it; so are sink inputs that appear later, as the subscription reports them.
//             The tap hears every stream except this process's own (by pid or by connection,
//             whatever the description says) and those of excluded process objects. Destroying
//             the tap moves each stream still on the sink back to the sink it came from, and
//             unloads the sink. A stream that played on the default sink follows the default:
//             it goes to the default sink as it is when given back (the user may have chosen
//             another meanwhile); so does one whose sink is gone.
//             While a muting tap of another running Live instance exists (a capture sink whose
//             owner runs), a muting tap is refused with kAudioHardwareIllegalOperationError.
//             Destroying a muting tap whose sink could not be removed (the server refused, or did
//             not answer) fails and keeps the tap, so that a later destroy can finish the work.
//     unmuted (CATapUnmuted): records the default sink's monitor and moves nothing.
//   Aggregate devices   over one tap; 'nsrt' the tap's rate, 'fsiz' the IO cycle, input-scope
//                       'slay' one stereo stream. An IO procedure of an aggregate is a record
//                       stream on the tap's monitor, float32 stereo at the tap's rate. It is called
//                       with one interleaved stereo buffer of at most kMaxIOFrames frames per
//                       call; the input time's host time is CLOCK_MONOTONIC at the read minus the
//                       stream's latency (pa_stream_get_latency), flagged invalid while the server
//                       has not yet reported timing.
//   IO procedures of a sink are playback streams on that sink, float32 interleaved with the
//                       sink's channels and rate, rendered at most one IO cycle ('fsiz') at a
//                       time; the output time's host time is when the buffer's first frame will be
//                       heard.
//   Listeners           pa_context_subscribe (server, sink and sink-input events); each change of
//                       a mapped value ('dOut', 'livn', 'nsrt', 'fsiz', 'lnam', 'slay') is one call
//                       on the caller's queue (null: the backend's own serial queue).
//
// Statuses
//   The server refusing to load the capture sink or to move a stream onto it (anything but "the
//   stream is gone meanwhile") makes AudioHardwareCreateProcessTap fail with
//   kAudioHardwareIllegalOperationError, after undoing what it did (a sound server asks no
//   permission: its refusals are not the permission status); refusing a record or playback
//   stream makes AudioDeviceStart fail with it. Once the connection is lost every call fails
//   with kAudioHardwareNotRunningError. failureCause() says in words why the latest of these
//   failed (the server is gone; another Live instance holds the capture; the server's refusal).
//
// A lost server (or a record stream the server ends)
//   Every started IO procedure of an aggregate is called one last time with one input buffer of
//   two channels whose data is non-null and whose byte size is 0: less than one frame, which the
//   capture treats as a device failure (its ring error, status -10874). Then the sinks' 'livn'
//   and the system's 'dOut' listeners fire.
//
// Connecting again
//   While the connection is down, the calls that begin a use of the server connect again: reading
//   the system object's 'dOut' (a Live start reads it first), AudioHardwareCreateProcessTap (Live's
//   mute and the permission probe) and AudioHardwareDestroyProcessTap. Each attempt waits at most
//   the request timeout; one that fails leaves every call failing as before. A new connection
//   lists the server afresh: every sink gets a new object (the old ones are gone, their 'livn'
//   fired) and the system's 'dOut' listeners fire. A muting tap of the lost connection is undone
//   on the new one when its capture sink is still there (the server only dropped us), and is
//   forgotten otherwise: its sink went with the server. Destroying it then fails with
//   kAudioHardwareBadObjectError, as for any object that is gone; so does destroying it while
//   the server is still unreachable (refused: there is no server, so no sink either). A server
//   that does not answer (frozen) keeps the tap: the destroy fails with
//   kAudioHardwareNotRunningError and may be tried again.
//
// Nothing stranded
//   At creation, and whenever a tap is created, capture sinks whose owner is gone (pid not
//   running, or running with another start time) have their streams moved to the default sink
//   and are unloaded. A guard process (see guard executable below) hears of every capture sink
//   and moved stream, and undoes them if this process ends without releasing them (killed,
//   crashed). The guard runs in a session of its own, so a kill of this process's group or
//   session leaves it running, and it keeps a reserve process of its own that does the same
//   once both this process and the guard have ended (both killed at once). Destroying the
//   backend releases every tap it still holds.
//
// Threads: as hardware.h says. IO procedures run on the main-loop thread with its lock held;
// they may read properties and stop themselves; the calls that wait for the server (tap and
// aggregate creation and destruction, starting, the others listed in hardware.h) fail with
// kAudioHardwareIllegalOperationError there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "coreaudio/backend.h"

namespace pulseaudio_backend {

using ca::AudioObjectID;
using ca::OSStatus;

inline constexpr std::uint32_t kMaxIOFrames = 4096;
inline constexpr std::uint32_t kPlaybackPeriods = 4;

struct Config {
  // libpulse's server string ("unix:/run/user/1000/pulse/native"); empty: libpulse's own lookup
  // (PULSE_SERVER, client.conf, the user's runtime folder). The server is never spawned.
  std::string server;
  std::string applicationName = "Marlo Live";
  // The guard program; empty: marlo-pulse-guard beside this program's executable, else the one
  // in the build tree.
  std::string guardExecutable;
  // True: a server that cannot be reached at creation is no error; the backend starts without a
  // connection (connected() false, failureCause() says why) and connects when Live starts.
  bool startWithoutServer = false;
  // How long one request to the server (or a connection attempt) may wait for its answer, here
  // and in the guard; zero: libpulse's own bound (30 s).
  std::chrono::milliseconds requestTimeout{0};
};

class Backend final : public ca::Backend {
 public:
  // Connects, undoes leftovers and starts the guard. Null with `*error` set (a sentence naming
  // the cause) when the server cannot be reached (unless config.startWithoutServer) or the guard
  // cannot be started.
  static std::shared_ptr<Backend> create(const Config& config, std::string* error);
  // Releases every tap still held and stops every stream. Call after the clients are gone.
  ~Backend() override;

  // Whether the connection to the server is up.
  bool connected() const;
  // The object of the sink with this name; 0 when there is none.
  AudioObjectID deviceForSinkName(const std::string& name) const;
  // The capture sink of a muting tap; empty for other taps and unknown objects.
  std::string captureSinkName(AudioObjectID tap) const;
  // How many capture sinks of dead owners creation found and undid.
  int leftoversUndoneAtStart() const;
  // The guard's process ID.
  std::int32_t guardPid() const;
  // How many times the server found a playback stream of an IO procedure empty when it came to
  // play it (an underflow: the procedure's buffers came late or not at all), over every one since
  // creation, leaving out those of the procedure `except` of `device` while it exists. Any thread
  // but the loop's (an IO procedure's).
  std::uint64_t playbackUnderflows(AudioObjectID device = 0, ca::AudioDeviceIOProcID except = nullptr) const;
  // Why the latest refused or failed call failed, as a phrase ("the sound server is gone: …",
  // "another Live instance, process N, holds the system audio capture", the server's refusal);
  // empty when nothing failed. The connection's loss outranks everything else.
  std::string failureCause() const override;

  // ca::Backend
  OSStatus getPropertyData(AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                           void* outData) override;
  bool hasProperty(AudioObjectID object, const ca::AudioObjectPropertyAddress& address) override;
  OSStatus addPropertyListener(AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                               dispatch::Executor* queue, ca::AudioObjectPropertyListenerBlock block) override;
  OSStatus removePropertyListener(AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                                  dispatch::Executor* queue, const ca::AudioObjectPropertyListenerBlock& block) override;
  OSStatus createProcessTap(const ca::CATapDescription& description, AudioObjectID* outTap) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus createAggregateDevice(const ca::AggregateDeviceDescription& description, AudioObjectID* outDevice) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus createIOProcID(AudioObjectID device, ca::AudioDeviceIOProc proc, void* clientData,
                          ca::AudioDeviceIOProcID* outID) override;
  OSStatus destroyIOProcID(AudioObjectID device, ca::AudioDeviceIOProcID id) override;
  OSStatus deviceStart(AudioObjectID device, ca::AudioDeviceIOProcID id) override;
  OSStatus deviceStop(AudioObjectID device, ca::AudioDeviceIOProcID id) override;
  std::shared_ptr<const dispatch::Clock> hostClock() const override;
  std::uint64_t hostTicksPerSecond() const override;

  struct Impl;

 private:
  Backend();
  std::unique_ptr<Impl> impl_;
};

}  // namespace pulseaudio_backend
