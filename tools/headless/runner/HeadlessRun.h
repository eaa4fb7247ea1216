// One headless run: the system's audio is a looping sound file played through the simulated
// audio server, or whatever plays on the desktop's sound server (--backend pulse); what the
// default device's speaker hears is recorded; Live is turned on with the options' desired state,
// runs, is turned off, and the engine is shut down.
//
//   [ before ] Live on ... [ seconds ] ... Live off, until the off snapshot, [ after ], shutdown
//
// The output files are checked before anything else (exit 1, nothing muted). The first failure
// the engine publishes ends the run at once: no more waiting, the engine is shut down, and the
// snapshots and the speaker recording made so far are written. A stop request (Ctrl+C) ends
// the Live period early the way its end would: Live off, until the off snapshot, [ after ]
// (itself cut short by a request that comes during it), shutdown; one before Live is turned
// on skips Live. The speaker recording is written to its file as it is made, so it stays a valid
// WAV whenever the process ends, and the run's memory does not grow with its length.
//
// Wiring: ca::BackendScope over simaudio::Server (one output device with the options' rate,
// buffer, latency and safety; aggregates with the options' buffer); a looping source; the
// device recorded to the speaker file; the program's live engine (makeLiveSystemEngine: the
// muted capture, the device monitor and the stem playback graph) with a
// LiveChunkPreferencesRepository over in-memory defaults (the selection from --chunk), the
// shipped pitch factory, telemetry over the no-op reporter and the diagnostics file when asked;
// sessions from the real-time core or the fake session, the models found through
// SONARVELLE_SDK_ROOT. On virtual time (fake session only) one VirtualTimeDriver carries the
// server, the engine and the session's clock seam, session work runs on a DeferredRunner pumped
// between steps, and the run is the same, to the sample, every time.
//
// On the sound server: pulseaudio_backend::Backend on libpulse's default server (PULSE_SERVER
// and the like pick another), the default sink as the device and its monitor, through an
// unmuted tap, as the speaker recording (SpeakerMonitor); nothing is played by the run itself
// but the recording's silent stream. A run whose recording heard nothing but digital silence from
// the first live snapshot to the off fails (status 2), unless the options silence every stem.
// Without a recording the speaker is not listened to at all (a reader of a sink's monitor makes
// the sink run at the latency it asks for, which hides what an idle sink's latency does to Live).
//
// A run succeeds only when Live was live for at least half of the --seconds asked (kLeastLiveShare),
// by the snapshots' times: one that kept recovering, or fell back to "Ready for audio", or took
// most of the run to start, fails (status 2) and says so. Its summary says how long Live was
// live, how many times it left live for another phase than stopping (recoveries) and, on the
// sound server, how many underflows the server reported for Live's output (buffers written late
// or not at all; the speaker recording's own silent stream is left out).
//
// Turning Live off: the off snapshot normally comes within a second, but the stop waits for the
// sound server, which may answer late (a server that was frozen answers once it continues, and
// libpulse gives up on a request after 30 s, which turns Live off as a failure). The run waits
// for the off up to kOffLimit; one that came later than kOffPromptly is reported with how long
// it took, and the run still passes: the audio came back. Only an off that never came (the audio
// did not come back) fails the run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "RunOptions.h"
#include "StopSignal.h"

namespace ca {
class Backend;
}
namespace dispatch {
class TimeSource;
}

namespace headless {

// How long turning Live off may take before the run says it was late, and at most.
inline constexpr std::chrono::seconds kOffPromptly{5};
inline constexpr std::chrono::seconds kOffLimit{60};
// How long the run waits, at its end, for the sound server to hand over the speaker's frames up
// to then.
inline constexpr std::chrono::seconds kRecordingCatchUp{5};
// The least share of the time asked that Live must have been live for the run to succeed.
inline constexpr double kLeastLiveShare = 0.5;

struct RunOutcome {
  int exitCode = 2;     // 0 Live was live for at least kLeastLiveShare of the time asked and
                        // ended with a normal off; 1 unreadable input or
                        // unwritable output; 128 + the signal when a stop request ended it
                        // otherwise cleanly; 2 otherwise
  std::string message;  // why, when not 0; with 0, what else happened (an off that came late)
  // Once Live was turned on: how long it was live out of the time asked, how many recoveries it
  // made and, on the sound server, how many underflows its output had.
  std::string summary;
};

// For tests: what the run installs instead of the simulated server it made (a decorator of it),
// given the run's time source.
using BackendWrapper =
    std::function<std::shared_ptr<ca::Backend>(std::shared_ptr<ca::Backend>, dispatch::TimeSource&)>;

// `sourcePath` is the file to play (the input, or the demo clip already written). `stop`, when
// given, is polled between the run's steps.
RunOutcome runHeadless(const RunOptions& options, const std::string& sourcePath, const StopRequest* stop = nullptr,
                       const BackendWrapper& wrapBackend = {});

}  // namespace headless
