// A development root with empty model files of both profiles, the fake core reset around each
// test, and a handle built over the fake session's calls.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "Engine/LiveSessionHandle.h"
#include "FakeLiveSession.h"
#include "Models/LiveError.h"
#include "test_dir.h"

namespace marlo::testing {

class SessionHandleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fakelive::FakeLiveCore::shared().reset();
    for (const LiveModelProfile& p : LiveModelProfile::all()) dir.write("models/" + p.filename, "");
    configuration.sdkRoot = dir.path();
  }
  void TearDown() override {
    EXPECT_EQ(fakelive::FakeLiveCore::shared().liveSessions(), 0u) << "a session outlived its handle";
    fakelive::FakeLiveCore::shared().reset();
  }

  std::unique_ptr<LiveSessionHandle> make(const LiveModelProfile& profile = LiveModelProfile::medium(),
                                          LiveChunkMode mode = LiveChunkMode::chunk32X) {
    return std::make_unique<LiveSessionHandle>(configuration, profile, mode, 44100, 512, fakelive::fakeLiveSessionCalls());
  }
  // The error a construction throws; fails the test when it does not throw one.
  LiveError failure() {
    try {
      make();
    } catch (const LiveError& e) {
      return e;
    }
    ADD_FAILURE() << "no LiveError";
    return LiveError::message("");
  }
  static fakelive::FakeLiveSession& fake(const LiveSessionHandle& h) { return *fakelive::FakeLiveCore::from(h.raw()); }

  TestDir dir;
  DeveloperConfiguration configuration;
};

}  // namespace marlo::testing
