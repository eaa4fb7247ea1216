// The whole network against the scalar reference at 32 frames (a second frame count, one head).
#include <gtest/gtest.h>

#include "test_support.h"

namespace sv::cpu {
namespace {

class CpuNetworkSlow : public ::testing::TestWithParam<KernelChoice> {};
INSTANTIATE_TEST_SUITE_P(Sets, CpuNetworkSlow, test::kernelSets(), test::setParamName);

TEST_P(CpuNetworkSlow, MatchesTheScalarReferenceAt32Frames) { test::expectMatchesReference(1, 32, GetParam()); }

}  // namespace
}  // namespace sv::cpu
