// CoreMedia stand-in: rational media times and time ranges, with the framework's flags and
// arithmetic rules. C interface, as the framework's.
#pragma once

#include <cstdint>

extern "C" {

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef int64_t CMTimeEpoch;
typedef uint32_t CMTimeFlags;

// The other flags count only together with Valid, so a CMTime filled with zeros is invalid.
enum : CMTimeFlags {
  kCMTimeFlags_Valid = 1u << 0,
  kCMTimeFlags_HasBeenRounded = 1u << 1,
  kCMTimeFlags_PositiveInfinity = 1u << 2,
  kCMTimeFlags_NegativeInfinity = 1u << 3,
  kCMTimeFlags_Indefinite = 1u << 4,
  // With one of these set, the flag is the whole meaning and value and timescale are ignored.
  kCMTimeFlags_ImpliedValueFlagsMask =
      kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite,
};

enum : CMTimeScale { kCMTimeMaxTimescale = 0x7fffffffL };

// Stands for value / timescale seconds: value 3 with timescale 2 is 1.5 s.
typedef struct {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  // Compared before the value, so a later epoch is greater whatever the seconds. Numeric times of
  // different epochs cannot be added and give an invalid time.
  CMTimeEpoch epoch;
} CMTime;

// Holds a length, not an end. CMTimeRangeGetEnd works the end out by addition.
typedef struct {
  CMTime start;
  CMTime duration;
} CMTimeRange;

extern const CMTime kCMTimeInvalid;
extern const CMTime kCMTimeIndefinite;
extern const CMTime kCMTimePositiveInfinity;
extern const CMTime kCMTimeNegativeInfinity;
extern const CMTime kCMTimeZero;

CMTime CMTimeMake(int64_t value, int32_t timescale);
CMTime CMTimeMakeWithSeconds(double seconds, int32_t preferredTimescale);
double CMTimeGetSeconds(CMTime time);
// -1, 0 or 1. Invalid sorts above everything, then positive infinity, then indefinite; negative
// infinity sorts below everything.
int32_t CMTimeCompare(CMTime time1, CMTime time2);
CMTime CMTimeAdd(CMTime lhs, CMTime rhs);

CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration);
CMTime CMTimeRangeGetEnd(CMTimeRange range);

}  // extern "C"

// These macros may evaluate their argument more than once, so pass a variable and not a call with
// side effects.
#define CMTIME_IS_VALID(time) ((bool)(((time).flags & kCMTimeFlags_Valid) != 0))
#define CMTIME_IS_INVALID(time) (!CMTIME_IS_VALID(time))
#define CMTIME_IS_POSITIVE_INFINITY(time) \
  ((bool)(CMTIME_IS_VALID(time) && (((time).flags & kCMTimeFlags_PositiveInfinity) != 0)))
#define CMTIME_IS_NEGATIVE_INFINITY(time) \
  ((bool)(CMTIME_IS_VALID(time) && (((time).flags & kCMTimeFlags_NegativeInfinity) != 0)))
#define CMTIME_IS_INDEFINITE(time) \
  ((bool)(CMTIME_IS_VALID(time) && (((time).flags & kCMTimeFlags_Indefinite) != 0)))
// Valid must be set and the infinity and indefinite flags clear. HasBeenRounded is left out of the
// mask, so a rounded time is still numeric.
#define CMTIME_IS_NUMERIC(time) \
  ((bool)(((time).flags & (kCMTimeFlags_Valid | kCMTimeFlags_ImpliedValueFlagsMask)) == kCMTimeFlags_Valid))
