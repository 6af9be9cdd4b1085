// Test control of the VideoToolbox stand-in: what the system would decide (support, accepted
// factors, failures) and a gate that keeps a worker inside a call until the test lets it go.
#pragma once

#include <VideoToolbox/VideoToolbox.h>

#include <cstddef>

enum VTControlStep { kVTControlStartSession = 0, kVTControlProcess = 1 };

// Supported, every factor accepted, no failures, no holds (waiting calls are let go).
void VTControlReset(void);
void VTControlSetSupported(bool supported);
// A refused factor makes initWithFrameWidth:frameHeight:scaleFactor: return null at every size.
void VTControlRefuseScaleFactor(float scaleFactor, bool refuse);
// From now on the step fails with an NSError (after the hold, if any).
void VTControlFail(VTControlStep step, bool fail);
// While held, a call of the step waits inside the framework; lifting the hold lets it go on.
void VTControlHold(VTControlStep step, bool hold);
// Calls of the step waiting at the hold now.
size_t VTControlWaiting(VTControlStep step);
// Time of the last frame that reached processing, and how many did since the last reset.
CMTime VTControlLastPresentationTime(void);
size_t VTControlFramesSeen(void);
