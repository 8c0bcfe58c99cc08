/*
 * Drives the trim policy with made-up time points instead of real waiting: enough notes arm it,
 * each later note postpones the trim, and a granted trim disarms it.
 */
#include <gtest/gtest.h>

#include "kit/transport/quic/memory_return.hpp"

namespace velmor::transport::quic {
namespace {

using namespace std::chrono_literals;
using Clock = MemoryReturnPolicy::Clock;
const Clock::time_point t0{std::chrono::seconds(1000)};

TEST(MemoryReturnPolicy, TrimsOnceAfterAFloodHasBeenQuietForTheQuietTime) {
  MemoryReturnPolicy policy({3, 2s});
  policy.note(t0);
  policy.note(t0 + 1ms);
  EXPECT_EQ(policy.nextCheck(), std::nullopt) << "two are no flood";
  EXPECT_FALSE(policy.shouldTrim(t0 + 10s));
  policy.note(t0 + 2ms);
  // The deadline counts from the latest note, not the first: t0 + 2.002 s.
  EXPECT_EQ(policy.nextCheck(), t0 + 2ms + 2s);
  EXPECT_FALSE(policy.shouldTrim(t0 + 2s)) << "not quiet long enough";
  policy.note(t0 + 1s);  // the flood goes on: the quiet time starts again
  EXPECT_FALSE(policy.shouldTrim(t0 + 2s + 2ms));
  // The last note came at t0 + 1 s, so two quiet seconds end exactly here, and the boundary itself
  // counts.
  EXPECT_TRUE(policy.shouldTrim(t0 + 3s));
  EXPECT_FALSE(policy.shouldTrim(t0 + 4s)) << "once per flood";
  EXPECT_EQ(policy.nextCheck(), std::nullopt);
}

TEST(MemoryReturnPolicy, DefaultsWaitForAThousandInTwoQuietSeconds) {
  MemoryReturnPolicy policy;
  for (int i = 0; i < 999; ++i) policy.note(t0);
  EXPECT_EQ(policy.nextCheck(), std::nullopt);
  policy.note(t0);
  EXPECT_EQ(policy.nextCheck(), t0 + 2s);
}

}  // namespace
}  // namespace velmor::transport::quic
