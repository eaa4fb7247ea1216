// The contract suite every LiveEngineService implementation runs (LiveEngineService.h): the
// scripted engine now, the real engine when it joins. A target instantiates it with
//
//   INSTANTIATE_TEST_SUITE_P(Name, LiveEngineContract, testing::Values(target), targetName);
//
// after adding live_engine_contract.cpp to its test's sources. The suite waits for events with
// generous time-outs (never sleeps); a target that cannot be driven into a failure leaves
// `induceFailure` empty and the failure cases are skipped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Engine/LiveEngineService.h"

namespace marlo::contract {

struct LiveEngineContractTarget {
  std::string name;
  // A new engine over `chunkPreferences` with `pitchShift` (null: unavailable).
  LiveEngineServiceFactory make;
  // Makes the running session of `engine` fail with `code`; empty when the target cannot.
  std::function<void(LiveEngineService& engine, LiveFailureCode code)> induceFailure;
};

class LiveEngineContract : public testing::TestWithParam<LiveEngineContractTarget> {};

std::string targetName(const testing::TestParamInfo<LiveEngineContractTarget>& info);

}  // namespace marlo::contract
