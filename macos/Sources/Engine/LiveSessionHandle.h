// LiveSessionHandle: the engine's owner of exactly one live session of the real-time core.
//
// Construction checks the model file, creates and calibrates the session, enables its native
// stem output into a LiveNativeStemOutput and attaches that output; it blocks through the whole
// calibration (seconds), so callers run it off their own executor. It throws LiveError and then
// leaves nothing behind:
// - no model file at DeveloperConfiguration::modelURL: message "Sonarvelle model is missing: "
//   followed by the profile's file name and, in parentheses after "searched ", every path
//   looked at (DeveloperConfiguration::modelSearchPaths, comma-separated), before any call to
//   the core;
// - creation fails with a text that mentions real-time ability ("realtime" or "real-time", in
//   any letter case): presentation(performanceIncompatible, text); any other text: message(text);
// - native output cannot be enabled: the session is destroyed; message "Unable to configure
//   native macOS stem output".
//
// Every call to the core goes through calls() (the core's functions unless a fake's were given);
// the native output reports through it, and the playback graph, capture and the route use it
// with raw(). snapshot() may be called from any thread and takes no lock of its own.
//
// Destruction destroys the session first (the core joins its inference thread there, so no
// callback runs afterwards) and only then releases the native output, whose address the session
// holds unretained. It waits for a separator call in flight and so may block for as long as that
// call hangs: never drop the last reference on an executor that must stay responsive.
#pragma once

#include <MarloLiveCore.h>

#include <cstdint>
#include <memory>

#include "Audio/LiveNativeStemOutput.h"
#include "Audio/LiveSessionCalls.h"
#include "Engine/SharedLiveSessionSnapshot.h"
#include "Models/LiveChunkMode.h"
#include "Models/LiveModelProfile.h"
#include "Support/DeveloperConfiguration.h"

namespace marlo {

class LiveSessionHandle {
 public:
  static constexpr std::uint32_t kChannels = 2;
  static constexpr std::size_t kErrorBufferSize = 2048;

  // `calls` defaults to the core's own functions; the default is taken where the constructor is
  // called, so only callers that use it need the core's library (marlo_live_core).
  LiveSessionHandle(const DeveloperConfiguration& configuration, const LiveModelProfile& profile,
                    LiveChunkMode startingChunkMode, std::uint32_t sampleRate, std::uint32_t renderQuantumFrames,
                    const LiveSessionCalls& calls = coreLiveSessionCalls());
  ~LiveSessionHandle();
  LiveSessionHandle(const LiveSessionHandle&) = delete;
  LiveSessionHandle& operator=(const LiveSessionHandle&) = delete;

  LiveSession* raw() const { return raw_; }
  const LiveSessionCalls& calls() const { return calls_; }
  std::uint32_t sampleRate() const { return sampleRate_; }  // the capture rate
  std::uint32_t channels() const { return kChannels; }
  const std::shared_ptr<LiveNativeStemOutput>& nativeOutput() const { return nativeOutput_; }

  // The core's snapshot, then its failure trigger (not atomic together: the trigger may belong
  // to a failure latched in between).
  SharedLiveSessionSnapshot snapshot() const;

 private:
  LiveSessionCalls calls_;
  std::uint32_t sampleRate_;
  std::shared_ptr<LiveNativeStemOutput> nativeOutput_;
  LiveSession* raw_ = nullptr;
};

}  // namespace marlo
