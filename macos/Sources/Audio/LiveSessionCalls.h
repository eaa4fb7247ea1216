// The live_session_ functions as a table, so that everything above the real-time core (the
// session bridge, the native stem output, capture and playback) reaches a session through one
// set of pointers and a fake session can stand in for the core anywhere.
//
// Contract
// - Every entry has exactly the signature of the flat function it is named after
//   (shared/include/MarloLiveCore.h) and the same behaviour; the table adds nothing.
// - A table is plain data, copied freely; the functions it points at are safe to call from any
//   thread, as the core's are. complete() tells whether every entry is set.
// - The session handle a table's create returns is only ever given back to the same table.
#pragma once

#include <MarloLiveCore.h>

namespace marlo {

struct LiveSessionCalls {
  decltype(&live_session_create_calibrated) createCalibrated = nullptr;
  decltype(&live_session_destroy) destroy = nullptr;
  decltype(&live_session_startup_calibration) startupCalibration = nullptr;
  decltype(&live_session_inference_operation_state) inferenceOperationState = nullptr;
  decltype(&live_session_capture_interleaved_at_time_ns) captureInterleavedAtTimeNs = nullptr;
  decltype(&live_session_notify_capture_discontinuity) notifyCaptureDiscontinuity = nullptr;
  decltype(&live_session_enable_native_stem_output) enableNativeStemOutput = nullptr;
  decltype(&live_session_report_native_output_state) reportNativeOutputState = nullptr;
  decltype(&live_session_report_native_output_peak) reportNativeOutputPeak = nullptr;
  decltype(&live_session_report_native_output_render_time) reportNativeOutputRenderTime = nullptr;
  decltype(&live_session_native_render_heartbeat_count) nativeRenderHeartbeatCount = nullptr;
  decltype(&live_session_native_output_peak) nativeOutputPeak = nullptr;
  decltype(&live_session_output_sample_rate) outputSampleRate = nullptr;
  decltype(&live_session_failure_trigger) failureTrigger = nullptr;
  decltype(&live_session_snapshot) snapshot = nullptr;

  constexpr bool complete() const {
    return createCalibrated && destroy && startupCalibration && inferenceOperationState &&
           captureInterleavedAtTimeNs && notifyCaptureDiscontinuity && enableNativeStemOutput &&
           reportNativeOutputState && reportNativeOutputPeak && reportNativeOutputRenderTime &&
           nativeRenderHeartbeatCount && nativeOutputPeak && outputSampleRate && failureTrigger &&
           snapshot;
  }
};

// The real-time core's own functions. Inline, so that only a target that calls it needs the
// core's library (marlo_live_core): the fake session and the native stem output include this
// header without linking the core.
inline LiveSessionCalls coreLiveSessionCalls() {
  return LiveSessionCalls{
      &live_session_create_calibrated,
      &live_session_destroy,
      &live_session_startup_calibration,
      &live_session_inference_operation_state,
      &live_session_capture_interleaved_at_time_ns,
      &live_session_notify_capture_discontinuity,
      &live_session_enable_native_stem_output,
      &live_session_report_native_output_state,
      &live_session_report_native_output_peak,
      &live_session_report_native_output_render_time,
      &live_session_native_render_heartbeat_count,
      &live_session_native_output_peak,
      &live_session_output_sample_rate,
      &live_session_failure_trigger,
      &live_session_snapshot,
  };
}

}  // namespace marlo
