// The host clock of the kernel interface: a monotonic tick count and the ratio that turns ticks
// into nanoseconds. C interface, as the system's.
#pragma once

#include <cstdint>

extern "C" {

typedef int kern_return_t;
enum : kern_return_t { KERN_SUCCESS = 0, KERN_INVALID_ARGUMENT = 4 };

struct mach_timebase_info {
  uint32_t numer;
  uint32_t denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

// Ticks of a clock that never goes back and keeps counting while the process sleeps.
uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);

}  // extern "C"
