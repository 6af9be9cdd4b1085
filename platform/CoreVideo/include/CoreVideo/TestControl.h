// Test control of the CoreVideo stand-in.
#pragma once

#include <CoreVideo/CoreVideo.h>

// After `successes` more successful creations, CVPixelBufferCreate fails with
// kCVReturnAllocationFailed until the rule is lifted with a negative count.
void CVControlFailCreateAfter(long successes);
// Pixel buffers created and not yet released to their end.
size_t CVControlLiveBuffers(void);
