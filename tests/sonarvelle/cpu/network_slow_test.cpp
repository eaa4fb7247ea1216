// The whole network against the scalar reference at 32 frames (a second frame count, one head).
#include <gtest/gtest.h>

#include "test_support.h"

namespace sv::cpu {
namespace {

TEST(CpuNetworkSlow, MatchesTheScalarReferenceAt32Frames) { test::expectMatchesReference(1, 32); }

}  // namespace
}  // namespace sv::cpu
