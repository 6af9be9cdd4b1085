// What tests may observe of the CoreFoundation stand-in.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

// CoreFoundation objects created and not yet released to their end.
CFIndex CFTestLiveObjects(void);
