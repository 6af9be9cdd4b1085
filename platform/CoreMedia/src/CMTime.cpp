/*
 * Does exact arithmetic on times kept as an integer value over an integer timescale. Each
 * operation first settles the special kinds, which are invalid, indefinite and the infinities, and
 * only then touches the numbers. Products are formed in 128 bits, and a sum that does not fit 64
 * bits becomes an infinity instead of wrapping. Precision that may have been lost is recorded in
 * the rounded flag, which addition hands on to its result.
 */
#include "CoreMedia/CoreMedia.h"

#include <cmath>
#include <numeric>

extern "C" {

const CMTime kCMTimeInvalid = {0, 0, 0, 0};
const CMTime kCMTimeIndefinite = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};
const CMTime kCMTimePositiveInfinity = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity, 0};
const CMTime kCMTimeNegativeInfinity = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0};
// The timescale is 1, so that zero is a usable number for division and addition.
const CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};

CMTime CMTimeMake(int64_t value, int32_t timescale) {
  // A time needs a positive timescale to mean anything.
  if (timescale <= 0) return kCMTimeInvalid;
  return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

CMTime CMTimeMakeWithSeconds(double seconds, int32_t preferredTimescale) {
  if (std::isnan(seconds) || preferredTimescale <= 0) return kCMTimeInvalid;
  if (std::isinf(seconds)) return seconds > 0 ? kCMTimePositiveInfinity : kCMTimeNegativeInfinity;
  double scale = preferredTimescale;
  // Shrink the timescale until the value fits, as the framework does for huge times.
  while (std::fabs(seconds * scale) >= 9.2e18 && scale > 1) scale = std::floor(scale / 2);
  // The limit of 9.2e18 lies just below INT64_MAX, which keeps the cast further down in range. For
  // 1e16 s at timescale 1000 the product 1e19 is too large, so the scale halves to 500 and the
  // value becomes 5e18.
  double exact = seconds * scale;
  // Too large even at timescale 1, so only an infinity is left.
  if (std::fabs(exact) >= 9.2e18) return seconds > 0 ? kCMTimePositiveInfinity : kCMTimeNegativeInfinity;
  // Follows the current rounding mode, by default half to even: 0.25 s at timescale 10 is 2.5 and
  // becomes 2, with the rounded flag set.
  double rounded = std::nearbyint(exact);
  CMTime t{static_cast<int64_t>(rounded), static_cast<int32_t>(scale), kCMTimeFlags_Valid, 0};
  if (rounded != exact) t.flags |= kCMTimeFlags_HasBeenRounded;
  return t;
}

double CMTimeGetSeconds(CMTime time) {
  if (CMTIME_IS_INVALID(time) || CMTIME_IS_INDEFINITE(time)) return NAN;
  if (CMTIME_IS_POSITIVE_INFINITY(time)) return INFINITY;
  if (CMTIME_IS_NEGATIVE_INFINITY(time)) return -INFINITY;
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

namespace {

// Rank of the non-numeric kinds in the framework's total order.
int kindRank(CMTime t) {
  if (CMTIME_IS_INVALID(t)) return 4;
  if (CMTIME_IS_POSITIVE_INFINITY(t)) return 3;
  if (CMTIME_IS_INDEFINITE(t)) return 2;
  if (CMTIME_IS_NEGATIVE_INFINITY(t)) return 0;
  // Numbers rank between negative infinity and indefinite.
  return 1;
}

}  // namespace

int32_t CMTimeCompare(CMTime time1, CMTime time2) {
  int r1 = kindRank(time1), r2 = kindRank(time2);
  if (r1 != r2) return r1 < r2 ? -1 : 1;
  // Two times of the same special kind are equal, whatever their other fields hold.
  if (r1 != 1) return 0;
  if (time1.epoch != time2.epoch) return time1.epoch < time2.epoch ? -1 : 1;
  if (time1.timescale <= 0 || time2.timescale <= 0) {
    // Numeric flag with a broken timescale: fall back to the seconds the framework would report.
    double s1 = CMTimeGetSeconds(time1), s2 = CMTimeGetSeconds(time2);
    return s1 < s2 ? -1 : (s1 > s2 ? 1 : 0);
  }
  // Cross-multiplied in 128 bits, so no timescale pair can overflow.
  __int128 a = static_cast<__int128>(time1.value) * time2.timescale;
  // Both timescales are positive here, so the products keep the order of the fractions: 1/2
  // against 2/3 becomes 3 against 4.
  __int128 b = static_cast<__int128>(time2.value) * time1.timescale;
  return a < b ? -1 : (a > b ? 1 : 0);
}

CMTime CMTimeAdd(CMTime lhs, CMTime rhs) {
  if (CMTIME_IS_INVALID(lhs) || CMTIME_IS_INVALID(rhs)) return kCMTimeInvalid;
  bool lpos = CMTIME_IS_POSITIVE_INFINITY(lhs), rpos = CMTIME_IS_POSITIVE_INFINITY(rhs);
  bool lneg = CMTIME_IS_NEGATIVE_INFINITY(lhs), rneg = CMTIME_IS_NEGATIVE_INFINITY(rhs);
  // Has to come before the single-infinity checks, which would otherwise return whichever sign
  // they test first.
  if ((lpos && rneg) || (lneg && rpos)) return kCMTimeInvalid;
  // Indefinite wins over an infinity on the other side.
  if (CMTIME_IS_INDEFINITE(lhs) || CMTIME_IS_INDEFINITE(rhs)) return kCMTimeIndefinite;
  if (lpos || rpos) return kCMTimePositiveInfinity;
  if (lneg || rneg) return kCMTimeNegativeInfinity;
  if (lhs.timescale <= 0 || rhs.timescale <= 0) return kCMTimeInvalid;
  if (lhs.epoch != rhs.epoch) return kCMTimeInvalid;

  CMTimeFlags rounded = (lhs.flags | rhs.flags) & kCMTimeFlags_HasBeenRounded;
  // The least common multiple keeps the sum exact: 1/2 + 1/3 becomes 3/6 + 2/6 = 5/6.
  __int128 scale = std::lcm(static_cast<int64_t>(lhs.timescale), static_cast<int64_t>(rhs.timescale));
  if (scale <= kCMTimeMaxTimescale) {
    __int128 sum = static_cast<__int128>(lhs.value) * (scale / lhs.timescale) +
                   static_cast<__int128>(rhs.value) * (scale / rhs.timescale);
    if (sum > INT64_MAX) return kCMTimePositiveInfinity;
    if (sum < INT64_MIN) return kCMTimeNegativeInfinity;
    return CMTime{static_cast<int64_t>(sum), static_cast<int32_t>(scale), kCMTimeFlags_Valid | rounded, lhs.epoch};
  }
  // No common timescale fits: use the larger one and mark the result as rounded.
  int32_t target = lhs.timescale > rhs.timescale ? lhs.timescale : rhs.timescale;
  auto rescale = [target](CMTime t) -> __int128 {
    __int128 num = static_cast<__int128>(t.value) * target;
    // Division truncates toward zero and the remainder takes the sign of the numerator. Taking -5
    // from timescale 2 to 3 gives -15 / 2, so q is -7 and r is -1, and the half moves q on to -8.
    __int128 q = num / t.timescale, r = num % t.timescale;
    // round half away from zero
    if (2 * (r < 0 ? -r : r) >= t.timescale) q += (num < 0 ? -1 : 1);
    return q;
  };
  // Each side is rounded on its own before the addition, so the sum can be off by up to one unit
  // of the target timescale.
  __int128 sum = rescale(lhs) + rescale(rhs);
  if (sum > INT64_MAX) return kCMTimePositiveInfinity;
  if (sum < INT64_MIN) return kCMTimeNegativeInfinity;
  // The flag is set even when both conversions happened to come out exact.
  return CMTime{static_cast<int64_t>(sum), target, kCMTimeFlags_Valid | kCMTimeFlags_HasBeenRounded, lhs.epoch};
}

CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration) { return CMTimeRange{start, duration}; }

// The rules of CMTimeAdd apply, so an invalid start or duration gives an invalid end, and an
// infinite duration on a numeric start gives an infinite one.
CMTime CMTimeRangeGetEnd(CMTimeRange range) { return CMTimeAdd(range.start, range.duration); }

}  // extern "C"
