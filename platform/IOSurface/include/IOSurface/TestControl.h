// What tests may observe of the IOSurface stand-in.
#pragma once

#include <IOSurface/IOSurface.h>

// True while the reference names a surface that exists; tests check a handle before reading it.
bool IOSurfaceTestIsLive(IOSurfaceRef surface);
// Surfaces created and not yet released to their end.
size_t IOSurfaceTestLiveCount(void);
