/*
 * Checks the CMTime functions against worked values, covering conversion to seconds, ordering and
 * addition. The special kinds (invalid, indefinite and the two infinities) go through each of the
 * three, since their results come from rules and not from arithmetic on the value. Results are
 * compared either by meaning, through seconds or CMTimeCompare, or field by field through a local
 * helper when the exact representation matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "CoreMedia/CoreMedia.h"

namespace {

// Stricter than CMTimeCompare: 1/2 and 2/4 are the same moment but differ here, so a sum must also
// come out in the expected timescale.
bool same(CMTime a, CMTime b) {
  return a.value == b.value && a.timescale == b.timescale && a.flags == b.flags && a.epoch == b.epoch;
}

}  // namespace

TEST(CMTime, SecondsOfEachKind) {
  EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMTimeMake(3, 4)), 0.75);
  EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMTimeMake(-33, 16)), -2.0625);
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeInvalid)));
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeIndefinite)));
  EXPECT_EQ(CMTimeGetSeconds(kCMTimePositiveInfinity), INFINITY);
  EXPECT_EQ(CMTimeGetSeconds(kCMTimeNegativeInfinity), -INFINITY);
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMake(1, 0)));
  EXPECT_TRUE(CMTIME_IS_NUMERIC(CMTimeMake(1, 1)));
  for (CMTime t : {kCMTimeInvalid, kCMTimeIndefinite, kCMTimePositiveInfinity, kCMTimeNegativeInfinity})
    EXPECT_FALSE(CMTIME_IS_NUMERIC(t));
}

TEST(CMTime, CompareOrdersKindsAndCrossesTimescales) {
  // Ascending: negative infinity, numbers, indefinite, positive infinity, invalid.
  const CMTime ascending[] = {kCMTimeNegativeInfinity, CMTimeMake(-1, 1), CMTimeMake(1, 3), CMTimeMake(1, 2),
                              CMTimeMake(INT64_MAX, 1), kCMTimeIndefinite, kCMTimePositiveInfinity, kCMTimeInvalid};
  const size_t n = sizeof ascending / sizeof ascending[0];
  // Each pair is compared in both orders and with itself, so the test also catches an asymmetric
  // comparison.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      EXPECT_EQ(CMTimeCompare(ascending[i], ascending[j]), i < j ? -1 : (i > j ? 1 : 0)) << i << " vs " << j;
  EXPECT_EQ(CMTimeCompare(CMTimeMake(1, 2), CMTimeMake(500, 1000)), 0);
  // Values that would overflow a 64-bit cross product.
  EXPECT_EQ(CMTimeCompare(CMTimeMake(INT64_MAX, 1000000000), CMTimeMake(INT64_MAX - 1, 1000000000)), 1);
}

TEST(CMTime, AddFollowsTheFrameworkRules) {
  struct Case {
    const char* name;
    CMTime a, b, sum;
  } cases[] = {
      {"common timescale", CMTimeMake(1, 3), CMTimeMake(1, 2), CMTimeMake(5, 6)},
      {"negative", CMTimeMake(2, 1), CMTimeMake(-3, 1), CMTimeMake(-1, 1)},
      {"invalid wins", kCMTimeInvalid, kCMTimePositiveInfinity, kCMTimeInvalid},
      {"opposite infinities", kCMTimePositiveInfinity, kCMTimeNegativeInfinity, kCMTimeInvalid},
      {"indefinite", CMTimeMake(1, 1), kCMTimeIndefinite, kCMTimeIndefinite},
      {"infinity absorbs", CMTimeMake(1, 1), kCMTimeNegativeInfinity, kCMTimeNegativeInfinity},
      {"overflow", CMTimeMake(INT64_MAX, 1), CMTimeMake(1, 1), kCMTimePositiveInfinity},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(CMTimeAdd(c.a, c.b), c.sum)) << c.name;

  // An exact sum needs a common timescale near 10^18, far past the 32-bit timescale field, so the
  // result has to be rounded and flagged.
  CMTime rounded = CMTimeAdd(CMTimeMake(1, 1000000007), CMTimeMake(1, 999999937));
  EXPECT_TRUE(rounded.flags & kCMTimeFlags_HasBeenRounded);
  EXPECT_NEAR(CMTimeGetSeconds(rounded), 2e-9, 1e-9);
  // The end is start plus duration, 1/4 + 1/4, and stays 2/4: fractions are not reduced.
  EXPECT_TRUE(same(CMTimeRangeGetEnd(CMTimeRangeMake(CMTimeMake(1, 4), CMTimeMake(1, 4))), CMTimeMake(2, 4)));
}
