// What can disturb a running route, reported by the Core Audio property monitor, the muted
// capture and the stem playback graph, forwarded by the route facade and judged by the engine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Models/EnumTable.h"

namespace marlo {

// The raw value is the case name ("defaultOutput"); nothing else converts.
enum class MacSystemAudioRouteChangeKind {
  defaultOutput,                // monitor: the default output device changed (object 1, the system)
  deviceAlive,                  // monitor: the output device's alive state changed
  nominalSampleRate,            // monitor: its nominal sample rate changed
  bufferFrameSize,              // monitor: its buffer frame size changed
  streamConfiguration,          // monitor: its output stream configuration changed
  captureConfiguration,         // capture worker failed (the aggregate device, the message)
  engineConfiguration,          // playback graph: its audio engine's configuration changed
  nativeOutputGenerationReset,  // playback graph: the stem output began a new generation
  nativeOutputDiscontinuity,    // playback graph: the stem output lost continuity
  pitchProcessingFailure,       // playback graph: pitch processing failed
};

template <>
struct EnumTraits<MacSystemAudioRouteChangeKind> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{MacSystemAudioRouteChangeKind::defaultOutput, "defaultOutput"},
      EnumCase{MacSystemAudioRouteChangeKind::deviceAlive, "deviceAlive"},
      EnumCase{MacSystemAudioRouteChangeKind::nominalSampleRate, "nominalSampleRate"},
      EnumCase{MacSystemAudioRouteChangeKind::bufferFrameSize, "bufferFrameSize"},
      EnumCase{MacSystemAudioRouteChangeKind::streamConfiguration, "streamConfiguration"},
      EnumCase{MacSystemAudioRouteChangeKind::captureConfiguration, "captureConfiguration"},
      EnumCase{MacSystemAudioRouteChangeKind::engineConfiguration, "engineConfiguration"},
      EnumCase{MacSystemAudioRouteChangeKind::nativeOutputGenerationReset, "nativeOutputGenerationReset"},
      EnumCase{MacSystemAudioRouteChangeKind::nativeOutputDiscontinuity, "nativeOutputDiscontinuity"},
      EnumCase{MacSystemAudioRouteChangeKind::pitchProcessingFailure, "pitchProcessingFailure"},
  };
};
static_assert(enumTableIsInOrder<MacSystemAudioRouteChangeKind>());

struct MacSystemAudioRouteChange {
  MacSystemAudioRouteChangeKind kind = MacSystemAudioRouteChangeKind::defaultOutput;
  std::uint32_t objectID = 0;         // the Core Audio object concerned
  std::optional<std::string> reason;  // the failure message or the graph's reason
  bool operator==(const MacSystemAudioRouteChange&) const = default;
};

}  // namespace marlo
