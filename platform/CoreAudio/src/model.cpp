// The audio system held in memory: the system object (device list, default output) and the
// devices, changed only through the test control calls. Notifications are queued while the lock
// is held, so once a listener's removal has returned no new call of it can be queued.
#include <CoreAudio/TestControl.h>

#include <algorithm>
#include <cstring>

#include "backend.hpp"

namespace coreaudio {
namespace {

// A rule that makes one operation on one object fail with a chosen status. Selector and scope may
// be wildcards, but the object must match exactly, and the element is not looked at.
struct Failure {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  CAControlOperation operation;
  OSStatus status;
};

bool Matches(UInt32 wanted, UInt32 actual, UInt32 wildcard) {
  return wanted == wildcard || actual == wildcard || wanted == actual;
}

// The table plus a list of failures to inject. Every member that reads or changes this state
// expects the mutex to be held, except SetProperty, which takes it itself. The control functions
// below lock first and then use the same Locked helpers, so a change notifies alike whether it
// came from a property call or a test.
class Model final : public Backend {
 public:
  Model() : Backend("coreaudio.notifications") {}

  const char* Name() const override { return "model"; }

  OSStatus InjectedFailure(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           CAControlOperation operation) override {
    // The first match in insertion order wins, so an earlier wildcard rule hides a later, more
    // specific one.
    for (const Failure& failure : failures) {
      if (failure.object == object && failure.operation == operation &&
          Matches(failure.selector, address.mSelector, kAudioObjectPropertySelectorWildcard) &&
          Matches(failure.scope, address.mScope, kAudioObjectPropertyScopeWildcard)) {
        return failure.status;
      }
    }
    return noErr;
  }

  OSStatus SetProperty(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                       const void* data) override {
    std::lock_guard lock(mutex);
    if (OSStatus failure = InjectedFailure(object, address, kCAControlSetData)) return failure;
    Value value;
    // Run only for its status: the object and property must be readable before they can be
    // written. Setting a data source on a device without one is refused here.
    if (OSStatus status = Lookup(table, object, address, value)) return status;
    const AudioObjectPropertySelector selector = address.mSelector;
    if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyDefaultOutputDevice) {
      if (size != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
      AudioObjectID id;
      // Copied rather than cast, because the caller's buffer carries no promise of alignment.
      std::memcpy(&id, data, sizeof id);
      const Device* device = FindDevice(table, id);
      // An input-only device is refused just like an id that is not in the table.
      if (!device || !HasOutput(*device)) return kAudioHardwareBadDeviceError;
      SetDefaultOutputLocked(id);
      return noErr;
    }
    // Null for the system object, which is why the branches below test the device first.
    Device* device = FindDevice(table, object);
    if (device && selector == kAudioDevicePropertyNominalSampleRate) {
      if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
      Float64 rate;
      std::memcpy(&rate, data, sizeof rate);
      if (!RateOffered(*device, rate)) return kAudioDeviceUnsupportedFormatError;
      // A deferring device accepts the rate but keeps its old one and notifies nobody. A device at
      // 44100 asked for 48000 returns noErr and still reads 44100 until CAControlSetNominalRate is
      // called.
      if (!device->deferRateChanges) SetNominalRateLocked(*device, rate);
      return noErr;
    }
    if (device && selector == kAudioDevicePropertyDataSource) {
      if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      UInt32 source;
      std::memcpy(&source, data, sizeof source);
      // Writing the value already in place succeeds without a notification.
      if (device->dataSource != source) {
        device->dataSource = source;
        NotifyOne(object, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
      }
      return noErr;
    }
    // The property exists but cannot be written, such as a device's name or the device list.
    return kAudioHardwareIllegalOperationError;
  }

  void NotifyOne(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    listeners.Notify(object, {{selector, scope, kAudioObjectPropertyElementMain}});
  }

  // Stores the id before notifying, so a listener that reads the property finds the new value. The
  // id is not checked; that is left to the callers.
  void SetDefaultOutputLocked(AudioObjectID id) {
    if (table.defaultOutput == id) return;
    table.defaultOutput = id;
    NotifyOne(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
  }

  void SetNominalRateLocked(Device& device, Float64 rate) {
    if (device.nominalRate == rate) return;
    device.nominalRate = rate;
    NotifyOne(device.id, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
  }

  std::vector<Failure> failures;
  // Next id to try for a device added without one; ids already in use are skipped.
  AudioObjectID nextId = 100;
};

Model& TheModel() {
  // Never destroyed: queue threads may call in while the process exits.
  static Model* model = new Model;
  return *model;
}

// Null bytes mean an absent text, which reads as a null string reference; a non-null pointer with
// length 0 is a present but empty text.
Text CopyText(const CAControlText& text) {
  Text copy;
  copy.present = text.bytes != nullptr;
  if (copy.present) copy.bytes.assign(text.bytes, text.length);
  return copy;
}

}  // namespace

Backend& ModelBackend() {
  return TheModel();
}

}  // namespace coreaudio

using coreaudio::Device;
using coreaudio::TheModel;

// Listeners go first and nobody is notified of the emptied table. Calls already queued still run.
// Numbering starts again at 100, so each test sees the same ids.
void CAControlReset(void) {
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  model.listeners.Clear();
  model.table = {};
  model.failures.clear();
  model.nextId = 100;
}

AudioObjectID CAControlAddDevice(const CAControlDevice* spec) {
  if (!spec) return kAudioObjectUnknown;
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  AudioObjectID id = spec->id;
  // With 100 already taken by an explicit id, the search moves on and hands out 101, leaving 102
  // to try next. The test for kAudioObjectUnknown matters only if the counter wraps round to it.
  if (id == kAudioObjectUnknown) {
    while (ObjectExists(model.table, model.nextId) || model.nextId == kAudioObjectUnknown) ++model.nextId;
    id = model.nextId++;
  } else if (ObjectExists(model.table, id)) {
    return kAudioObjectUnknown;
  }
  Device device;
  device.id = id;
  device.uid = coreaudio::CopyText(spec->uid);
  device.name = coreaudio::CopyText(spec->name);
  device.transport = spec->transport;
  device.outputStreams = spec->outputStreams;
  device.inputStreams = spec->inputStreams;
  device.hasDataSource = spec->hasDataSource;
  device.dataSource = spec->dataSource;
  device.nominalRate = spec->nominalRate;
  // Without a rate list the device offers no rate, and SetProperty then refuses each one.
  if (spec->rates) device.rates.assign(spec->rates, spec->rates + spec->rateCount);
  device.deferRateChanges = spec->deferRateChanges;
  model.table.devices.push_back(std::move(device));
  // Only the device list is announced: a new device does not become the default output by itself.
  model.NotifyOne(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
  return id;
}

Boolean CAControlRemoveDevice(AudioObjectID id) {
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  auto& devices = model.table.devices;
  auto found = std::find_if(devices.begin(), devices.end(), [id](const Device& d) { return d.id == id; });
  if (found == devices.end()) return false;
  devices.erase(found);
  // Dropped along with the device, so that a later device given the same id does not inherit its
  // listeners.
  model.listeners.DropObject(id);
  model.NotifyOne(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
  if (model.table.defaultOutput == id) {
    // The first remaining device with an output takes over, in list order. The device list
    // notification has gone out before this one.
    auto next = std::find_if(devices.begin(), devices.end(), coreaudio::HasOutput);
    model.SetDefaultOutputLocked(next == devices.end() ? kAudioObjectUnknown : next->id);
  }
  return true;
}

Boolean CAControlSetDefaultOutput(AudioObjectID id) {
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  // The system never names a missing device, but tests may, to show how a stale id is handled.
  model.SetDefaultOutputLocked(id);
  return true;
}

// Applies the rate even if the device does not offer it or defers changes; this is how a test
// completes a deferred change.
Boolean CAControlSetNominalRate(AudioObjectID id, Float64 rate) {
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  Device* device = FindDevice(model.table, id);
  if (!device) return false;
  model.SetNominalRateLocked(*device, rate);
  return true;
}

Boolean CAControlSetDataSource(AudioObjectID id, UInt32 dataSource) {
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  Device* device = FindDevice(model.table, id);
  if (!device) return false;
  // Worked out before the fields are overwritten. Gaining a source counts as a change even when
  // the number is the same: a device with no source and a stored 0, set to 0, still notifies.
  const bool changed = !device->hasDataSource || device->dataSource != dataSource;
  device->hasDataSource = true;
  device->dataSource = dataSource;
  if (changed) model.NotifyOne(id, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
  return true;
}

void CAControlFail(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                   CAControlOperation operation, OSStatus status) {
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  // Removes the rule with exactly these keys, so setting one twice replaces its status and noErr
  // just deletes it. Wildcards are compared literally: clearing a specific selector leaves a
  // wildcard rule active.
  std::erase_if(model.failures, [&](const coreaudio::Failure& f) {
    return f.object == object && f.selector == selector && f.scope == scope && f.operation == operation;
  });
  if (status != noErr) model.failures.push_back({object, selector, scope, operation, status});
}

// Sends the notification without changing the table or checking the object, so a test can announce
// several addresses at once or a change that did not happen.
void CAControlNotify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
  if (count == 0 || !addresses) return;
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  model.listeners.Notify(object, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count));
}
