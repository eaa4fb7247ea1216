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
// unmuted tap, as the speaker recording (SpeakerMonitor); nothing is played by the run itself.
#pragma once

#include <string>

#include "RunOptions.h"
#include "StopSignal.h"

namespace headless {

struct RunOutcome {
  int exitCode = 2;     // 0 Live reached live and ended with a normal off; 1 unreadable input or
                        // unwritable output; 128 + the signal when a stop request ended it
                        // otherwise cleanly; 2 otherwise
  std::string message;  // why, when not 0
};

// `sourcePath` is the file to play (the input, or the demo clip already written). `stop`, when
// given, is polled between the run's steps.
RunOutcome runHeadless(const RunOptions& options, const std::string& sourcePath, const StopRequest* stop = nullptr);

}  // namespace headless
