// Where the property calls go: the in-memory model, or PipeWire when a daemon is reachable. Both
// keep what the calls read in a device table and deliver notifications the same way.
#pragma once

#include <CoreAudio/TestControl.h>

#include <mutex>

#include "device_table.hpp"
#include "listener_table.hpp"

namespace coreaudio {

class Backend {
 public:
  explicit Backend(const char* notificationQueueLabel) : listeners(notificationQueueLabel) {}
  virtual ~Backend() = default;

  virtual const char* Name() const = 0;
  // The failure a test has set for the operation, or noErr. `mutex` is held.
  virtual OSStatus InjectedFailure(AudioObjectID, const AudioObjectPropertyAddress&, CAControlOperation) {
    return noErr;
  }
  // Takes `mutex` itself: PipeWire must not hold it while it waits for the daemon.
  virtual OSStatus SetProperty(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                               const void* data) = 0;

  // Guards `table` and `listeners`. Notifications are queued while it is held.
  std::mutex mutex;
  DeviceTable table;
  ListenerTable listeners;
};

// Chosen once, on the process's first call.
Backend& ActiveBackend();
Backend& ModelBackend();
// A backend connected to the PipeWire daemon that PIPEWIRE_REMOTE or XDG_RUNTIME_DIR names, or null
// when none answers.
Backend* ConnectPipeWire();

}  // namespace coreaudio
