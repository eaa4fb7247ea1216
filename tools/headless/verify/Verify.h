// The verifier's six checks of a headless run, from the source it played, what the speaker heard
// and the snapshots file:
//   1. before Live (until the first active snapshot less the device's buffer and safety offset)
//      the speaker is the source (residual ≤ −60 dB), from where the source is first heard
//      (digital silence at the very start of the recording is not compared; at least 100 ms
//      must be); this fixes which source frame each speaker frame holds (the mapping);
//   2. from the muting snapshot (plus the device latency and one buffer) until the mix begins,
//      silence (every |x| ≤ 1e-6), and the mix begins no later than the later of the first live
//      snapshot plus the player's 20 ms start delay and the device latency, and the capture's
//      start (by the snapshot after the route's starting one) plus D: the first frames the player
//      gets may be separated from before the capture began, and hold silence;
//   3. while live (from 50 ms after the mix began until the stopping snapshot) the speaker is
//      g × the source delayed by D: level within ±0.5 dB of g, residual ≤ −30 dB in every 1 s
//      window, D steady within 2 ms across the windows; both compared in the band the pipeline
//      lets through unchanged (the separation runs at 44.1 kHz: at another device rate nothing
//      above the model's Nyquist frequency comes back and the converters roll off before it, so
//      both are compared below 0.65 × the lower Nyquist frequency);
//   4. D within its bounds around E0 = playout buffer + 20 ms: at least E0 − (buffer + safety),
//      at most E0 + the capture lag + the conversion lag + 2 ms (+ the model alignment, one hop
//      and the longest inference with the core session; + on a sound server, as much as its
//      moves delayed the source, check 5's shift when it is a delay: D is measured against
//      check 1's mapping, which the move of the player to the capture sink shifted too; a shift
//      that moved the source earlier widens nothing);
//   5. after the off snapshot (plus the device latency and 50 ms) the source again, on the
//      mapping of check 1 (on a sound server, whose moves of the stream may drop or repeat a few
//      frames, found again within 100 ms of it); a recording too short for it that stops before
//      the run's last snapshot is said to have ended early;
//   6. the snapshots' phases and statuses follow a normal start and a normal off.
// Snapshot host times become speaker frames through the header's sinkStartHostNs: frames output
// at host time h are heard at frame (h − sinkStart) × rate + latency.
//
// Checks 1, 3 and 5 name the dropouts in what they compare: at least 1 ms of digital silence
// where the source sounds, what a sound server that missed a cycle plays in its place.
//
// Real-time runs carry noise the checks tolerate, each by what was measured of it: where the
// recording sits in host time is known to the header's placement uncertainty (measured by the
// runner; 0 on the simulated server), so every window drawn from snapshot times keeps that far
// from the events that bound it; the mix's start may also fall anywhere in the device cycle the
// player starts in, so check 2 allows the placement uncertainty plus one device buffer. A mix
// that begins later than that, or never, still fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "HeadlessAudio.h"
#include "RunLog.h"

namespace headless {

struct CheckResult {
  std::string name;
  bool passed = false;
  std::string figures;
};

struct Verdict {
  std::vector<CheckResult> checks;  // the six, in order
  // D in speaker frames (the mean over the live windows), when check 3 could measure it.
  std::optional<double> delayFrames;

  bool passed() const;
  // One line per check: "[n] name: figures PASS|FAIL".
  std::string text() const;
};

Verdict verifyRun(const Audio& source, const Audio& speaker, const RunLog& log);

// Reads the three files and verifies; false with *error when one cannot be read.
bool verifyFiles(const std::string& sourcePath, const std::string& speakerPath, const std::string& snapshotsPath,
                 Verdict* verdict, std::string* error);

}  // namespace headless
