// The property calls, served by the backend chosen on first use (see backend.cpp).
#include <CoreAudio/CoreAudio.h>

#include "backend.hpp"

using coreaudio::ActiveBackend;
using coreaudio::Backend;
using coreaudio::Value;

// Runs the full Lookup and keeps only its status, so the answer depends on scope and element too:
// a data source asked for in global scope is reported as absent. Injected failures are not
// consulted.
Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (!address) return false;
  Backend& backend = ActiveBackend();
  std::lock_guard lock(backend.mutex);
  Value value;
  return Lookup(backend.table, object, *address, value) == noErr;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outDataSize) {
  if (!address || !outDataSize) return kAudioHardwareIllegalOperationError;
  Backend& backend = ActiveBackend();
  std::lock_guard lock(backend.mutex);
  // Asked before Lookup, so an injected status wins even for an object or property that does not
  // exist. noErr is zero and falls through.
  if (OSStatus failure = backend.InjectedFailure(object, *address, kCAControlGetSize)) return failure;
  Value value;
  if (OSStatus status = Lookup(backend.table, object, *address, value)) return status;
  *outDataSize = ValueSize(value);
  return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
  if (!address || !ioDataSize || !outData) return kAudioHardwareIllegalOperationError;
  Backend& backend = ActiveBackend();
  // Held until CopyValue has returned, because a string value points at text inside the table.
  std::lock_guard lock(backend.mutex);
  if (OSStatus failure = backend.InjectedFailure(object, *address, kCAControlGetData)) return failure;
  Value value;
  if (OSStatus status = Lookup(backend.table, object, *address, value)) return status;
  return CopyValue(value, ioDataSize, outData);
}

// Takes no lock itself, since both backends lock the mutex inside SetProperty. The PipeWire one
// also waits for the daemon with the mutex released: its loop thread needs it to commit the new
// table, and holding it here would stall that commit.
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 inDataSize, const void* inData) {
  if (!address || !inData) return kAudioHardwareIllegalOperationError;
  return ActiveBackend().SetProperty(object, *address, inDataSize, inData);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  Backend& backend = ActiveBackend();
  std::lock_guard lock(backend.mutex);
  if (OSStatus failure = backend.InjectedFailure(object, *address, kCAControlAddListener)) return failure;
  // Only the object is checked, not the property, so a listener may use wildcards or wait for a
  // property the device does not have yet.
  if (!ObjectExists(backend.table, object)) return kAudioHardwareBadObjectError;
  backend.listeners.Add(object, *address, queue, std::move(listener));
  return noErr;
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  Backend& backend = ActiveBackend();
  std::lock_guard lock(backend.mutex);
  if (OSStatus failure = backend.InjectedFailure(object, *address, kCAControlRemoveListener)) return failure;
  if (!ObjectExists(backend.table, object)) return kAudioHardwareBadObjectError;
  // The queue and block must be those given when adding; a second removal of a single registration
  // fails here.
  if (!backend.listeners.Remove(object, *address, queue, listener)) return kAudioHardwareIllegalOperationError;
  return noErr;
}

const char* CAControlBackend(void) {
  return ActiveBackend().Name();
}

std::size_t CAControlListenerCount(void) {
  Backend& backend = ActiveBackend();
  std::lock_guard lock(backend.mutex);
  return backend.listeners.Count();
}

// Waits until the notifications queued so far have run. Must not be called from a listener block,
// as dispatch_sync onto the queue it is running on would deadlock.
void CAControlSettle(void) {
  Backend& backend = ActiveBackend();
  std::vector<dispatch_queue_t> queues;
  {
    // Held only while collecting the queues. Listener blocks may make property calls that need
    // this mutex, so waiting with it held could deadlock.
    std::lock_guard lock(backend.mutex);
    queues = backend.listeners.RetainQueues();
  }
  // A serial queue runs a block only after everything queued before it.
  for (dispatch_queue_t queue : queues) {
    dispatch_sync(queue, [] {});
    // Balances the retain made by RetainQueues, which kept the queue alive even if its last
    // listener was removed during the wait.
    dispatch_release(queue);
  }
}
