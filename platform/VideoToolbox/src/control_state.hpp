// The decisions tests make for the framework (see TestControl.h), read by the framework's calls.
#pragma once

#include <VideoToolbox/TestControl.h>

namespace vt {

bool controlSupported();
bool controlRefuses(float scaleFactor);
// Waits while the step is held, then tells whether it must fail.
bool controlPassGate(VTControlStep step);
void controlRecordFrame(CMTime presentationTimeStamp);

}  // namespace vt
