// A native stem output registered with a fake session, as the session bridge sets it up:
// created, its callbacks enabled (generation 1 arrives), then attached. Events, discontinuities
// and the session's received reports are recorded.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "Audio/LiveNativeStemOutput.h"
#include "FakeLiveSession.h"

namespace marlo::testing {

inline constexpr std::uint32_t kRate = 44100;
inline constexpr std::uint32_t kChannels = 2;

inline LiveSessionConfig fourStemConfig() {
  return LiveSessionConfig{"medium", LIVE_SEPARATION_TYPE_FOUR_STEMS, "/models/4stems128cm17.crypt", "chunk32X",
                           kRate, kChannels, 512};
}

// Five stem planes of `frames` stereo frames; sample = position + 1000 x stem + channel / 2.
inline std::vector<float> stemPlanes(std::uint64_t start, std::uint32_t frames) {
  std::vector<float> out(std::size_t{frames} * LIVE_STEM_SLOT_COUNT * kChannels);
  for (std::uint32_t s = 0; s < LIVE_STEM_SLOT_COUNT; ++s)
    for (std::uint32_t i = 0; i < frames; ++i)
      for (std::uint32_t c = 0; c < kChannels; ++c)
        out[(std::size_t{s} * frames + i) * kChannels + c] =
            static_cast<float>(start + i) + 1000.0f * static_cast<float>(s) + 0.5f * static_cast<float>(c);
  return out;
}

// A report as a tuple, so lists of them print and compare whole.
using ReportFields = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t>;
inline ReportFields fieldsOf(const LiveNativeOutputReport& r) {
  return {r.generation, r.queued_frames, r.rendered_frames, r.missing_frames, r.last_render_time_ns, r.running};
}

// One output and one fake session, set up in the constructor and torn down in the destructor,
// so a table can build a fresh one per case.
struct OutputRig {
  explicit OutputRig(fakelive::SessionSettings settings = {}) {
    fakelive::FakeLiveCore::shared().reset();
    fakelive::FakeLiveCore::shared().setSessionSettings(std::move(settings));
    const LiveSessionConfig config = fourStemConfig();
    char error[256] = {};
    session = calls.createCalibrated(&config, error, sizeof error);
    if (session == nullptr) {
      ADD_FAILURE() << "fake session: " << error;
      return;
    }
    const LiveNativeStemOutputCallbacks callbacks = output.callbacks();
    EXPECT_TRUE(calls.enableNativeStemOutput(session, &callbacks));
    output.attach(session, calls);
    output.setHandlers([this](const LiveNativeStemEvent& e) { events.push_back(e); },
                       [this] { ++discontinuities; });
  }
  ~OutputRig() {
    calls.destroy(session);
    fakelive::FakeLiveCore::shared().reset();
  }
  OutputRig(const OutputRig&) = delete;
  OutputRig& operator=(const OutputRig&) = delete;

  fakelive::FakeLiveSession& fake() { return *fakelive::FakeLiveCore::from(session); }
  std::size_t reportCount() { return fake().reports().size(); }
  LiveNativeOutputReport lastReport() { return fake().reports().back().report; }
  void write(std::uint64_t generation, std::uint64_t start, std::uint32_t frames) {
    const std::vector<float> planes = stemPlanes(start, frames);
    output.receiveWrite(generation, start, frames, planes.data());
  }

  LiveSessionCalls calls = fakelive::fakeLiveSessionCalls();
  LiveNativeStemOutput output;  // outlives the session, which the destructor destroys first
  LiveSession* session = nullptr;
  std::vector<LiveNativeStemEvent> events;
  int discontinuities = 0;
};

class NativeOutputFixture : public ::testing::Test, public OutputRig {};

}  // namespace marlo::testing
