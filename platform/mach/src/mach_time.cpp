#include "mach/mach_time.h"

#include <time.h>

extern "C" {

// Ticks are 1/24 µs, as on Apple silicon, so callers that skip the timebase get wrong figures here
// just as they would there.
uint64_t mach_absolute_time(void) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned __int128 nanoseconds = static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + now.tv_nsec;
  return static_cast<uint64_t>(nanoseconds * 3 / 125);
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return KERN_INVALID_ARGUMENT;
  info->numer = 125;
  info->denom = 3;
  return KERN_SUCCESS;
}

}  // extern "C"
