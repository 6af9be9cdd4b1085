// Test control of the CoreAudio stand-in: tests change the in-memory model through these calls as
// the user or other applications would, and every change notifies the listeners of the
// properties it changes, on their queues. The model serves the property calls only when no
// PipeWire daemon is reachable or VANTREL_AUDIO_BACKEND=model is set; CAControlBackend says which.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstddef>

struct CAControlText {
  const char* bytes;  // null: the property reads as a null CFString reference
  std::size_t length;
};

struct CAControlDevice {
  AudioObjectID id;  // 0: the next free id
  CAControlText uid;
  CAControlText name;
  UInt32 transport;
  UInt32 outputStreams;
  UInt32 inputStreams;
  Boolean hasDataSource;
  UInt32 dataSource;
  Float64 nominalRate;
  const AudioValueRange* rates;
  UInt32 rateCount;
  // A rate write is accepted but takes effect only when the test sets the rate, as a device that
  // switches later does.
  Boolean deferRateChanges;
};

enum CAControlOperation : UInt32 {
  kCAControlGetSize,
  kCAControlGetData,
  kCAControlSetData,
  kCAControlAddListener,
  kCAControlRemoveListener,
};

// Removes every device, listener and failure; the default output becomes 0.
void CAControlReset(void);
// Appends a device to the device list; returns its id, or 0 when the id is taken or reserved.
AudioObjectID CAControlAddDevice(const CAControlDevice* device);
// False when there is no such device. A removed default output is replaced by the first remaining
// output device, or 0.
Boolean CAControlRemoveDevice(AudioObjectID device);
Boolean CAControlSetDefaultOutput(AudioObjectID device);
Boolean CAControlSetNominalRate(AudioObjectID device, Float64 rate);
Boolean CAControlSetDataSource(AudioObjectID device, UInt32 dataSource);
// From now on the operation on that property fails with the status; status 0 removes the rule.
// Selector and scope may be wildcards.
void CAControlFail(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                   CAControlOperation operation, OSStatus status);
// Delivers one notification about the given addresses of the object, as a change would.
void CAControlNotify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses);
// "pipewire" or "model": the backend that serves the property calls, chosen on the first call.
const char* CAControlBackend(void);
// Registered listeners (of the backend in use).
std::size_t CAControlListenerCount(void);
// Returns once every notification delivered so far (by the backend in use) has run. Not to be
// called from a listener.
void CAControlSettle(void);
