// The audio system held in memory: the system object (device list, default output) and the
// devices. One mutex guards the model; notifications are queued while it is held, so once a
// listener's removal has returned no new call of it can be queued.
#include <CoreAudio/CoreAudio.h>
#include <CoreAudio/TestControl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Text {
  bool present = false;
  std::string bytes;
};

struct Device {
  AudioObjectID id = 0;
  Text uid;
  Text name;
  UInt32 transport = 0;
  UInt32 outputStreams = 0;
  UInt32 inputStreams = 0;
  bool hasDataSource = false;
  UInt32 dataSource = 0;
  Float64 nominalRate = 0;
  std::vector<AudioValueRange> rates;
  bool deferRateChanges = false;
};

struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  dispatch_queue_t queue;  // retained while registered
  AudioObjectPropertyListenerBlock block;
};

struct Failure {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  CAControlOperation operation;
  OSStatus status;
};

struct Model {
  std::mutex mutex;
  std::vector<Device> devices;  // in device-list order
  AudioObjectID defaultOutput = kAudioObjectUnknown;
  AudioObjectID nextId = 100;
  std::vector<Listener> listeners;
  std::vector<Failure> failures;
  // Runs the listeners that were registered without a queue.
  dispatch_queue_t ownQueue = dispatch_queue_create("coreaudio.notifications", DISPATCH_QUEUE_SERIAL);
};

// Never destroyed: queue threads may call in while the process exits.
Model& TheModel() {
  static Model* model = new Model;
  return *model;
}

// A value as the property read delivers it.
struct Value {
  enum Kind { kScalar, kList, kString } kind = kScalar;
  std::vector<UInt8> bytes;  // kScalar and kList
  UInt32 itemSize = 0;       // kList
  const Text* text = nullptr;  // kString
};

template <class T>
void Put(Value& value, const T& item) {
  const auto* raw = reinterpret_cast<const UInt8*>(&item);
  value.bytes.insert(value.bytes.end(), raw, raw + sizeof(T));
}

bool Matches(UInt32 wanted, UInt32 actual, UInt32 wildcard) {
  return wanted == wildcard || actual == wildcard || wanted == actual;
}

bool AddressMatches(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return Matches(a.mSelector, b.mSelector, kAudioObjectPropertySelectorWildcard) &&
         Matches(a.mScope, b.mScope, kAudioObjectPropertyScopeWildcard) &&
         Matches(a.mElement, b.mElement, kAudioObjectPropertyElementWildcard);
}

bool SameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

Device* FindDevice(Model& model, AudioObjectID id) {
  for (Device& device : model.devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

bool ObjectExists(Model& model, AudioObjectID id) {
  return id == kAudioObjectSystemObject || FindDevice(model, id) != nullptr;
}

OSStatus InjectedFailure(Model& model, AudioObjectID object, const AudioObjectPropertyAddress& address,
                         CAControlOperation operation) {
  for (const Failure& failure : model.failures) {
    if (failure.object == object && failure.operation == operation &&
        Matches(failure.selector, address.mSelector, kAudioObjectPropertySelectorWildcard) &&
        Matches(failure.scope, address.mScope, kAudioObjectPropertyScopeWildcard)) {
      return failure.status;
    }
  }
  return noErr;
}

bool HasOutput(const Device& device) {
  return device.outputStreams > 0;
}

OSStatus Lookup(Model& model, AudioObjectID object, const AudioObjectPropertyAddress& address, Value& value) {
  if (!ObjectExists(model, object)) return kAudioHardwareBadObjectError;
  if (address.mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
  const AudioObjectPropertySelector selector = address.mSelector;
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyDevices) {
      value.kind = Value::kList;
      value.itemSize = sizeof(AudioObjectID);
      for (const Device& device : model.devices) Put(value, device.id);
      return noErr;
    }
    if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
      Put(value, model.defaultOutput);
      return noErr;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  const Device& device = *FindDevice(model, object);
  if (selector == kAudioDevicePropertyStreams) {
    // Streams are not modelled as objects; their ids only have to be distinct within the device.
    const UInt32 outputs = address.mScope == kAudioObjectPropertyScopeInput ? 0 : device.outputStreams;
    const UInt32 inputs = address.mScope == kAudioObjectPropertyScopeOutput ? 0 : device.inputStreams;
    value.kind = Value::kList;
    value.itemSize = sizeof(AudioObjectID);
    for (UInt32 i = 0; i < outputs + inputs; ++i) Put(value, AudioObjectID(0x80000000u | i));
    return noErr;
  }
  if (selector == kAudioDevicePropertyDeviceUID || selector == kAudioObjectPropertyName) {
    value.kind = Value::kString;
    value.text = selector == kAudioObjectPropertyName ? &device.name : &device.uid;
    return noErr;
  }
  if (selector == kAudioDevicePropertyTransportType) {
    Put(value, device.transport);
    return noErr;
  }
  if (selector == kAudioDevicePropertyDataSource) {
    if (!device.hasDataSource || address.mScope != kAudioObjectPropertyScopeOutput) {
      return kAudioHardwareUnknownPropertyError;
    }
    Put(value, device.dataSource);
    return noErr;
  }
  if (selector == kAudioDevicePropertyNominalSampleRate) {
    Put(value, device.nominalRate);
    return noErr;
  }
  if (selector == kAudioDevicePropertyAvailableNominalSampleRates) {
    value.kind = Value::kList;
    value.itemSize = sizeof(AudioValueRange);
    for (const AudioValueRange& range : device.rates) Put(value, range);
    return noErr;
  }
  return kAudioHardwareUnknownPropertyError;
}

UInt32 ValueSize(const Value& value) {
  return value.kind == Value::kString ? UInt32(sizeof(CFStringRef)) : UInt32(value.bytes.size());
}

// Queues one call of every listener block of the object that listens to one of the addresses;
// a block that listens to several of them gets them all in that one call. Model lock held.
void Notify(Model& model, AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed) {
  struct Delivery {
    dispatch_queue_t queue;
    AudioObjectPropertyListenerBlock block;
    std::vector<AudioObjectPropertyAddress> addresses;
  };
  std::vector<Delivery> deliveries;
  for (const Listener& listener : model.listeners) {
    if (listener.object != object) continue;
    dispatch_queue_t queue = listener.queue ? listener.queue : model.ownQueue;
    auto delivery = std::find_if(deliveries.begin(), deliveries.end(), [&](const Delivery& d) {
      return d.queue == queue && d.block == listener.block;
    });
    if (delivery != deliveries.end()) continue;
    std::vector<AudioObjectPropertyAddress> addresses;
    for (const AudioObjectPropertyAddress& address : changed) {
      // Every registration of this block on this queue counts, whichever address it was made for.
      bool heard = std::any_of(model.listeners.begin(), model.listeners.end(), [&](const Listener& other) {
        return other.object == object && (other.queue ? other.queue : model.ownQueue) == queue &&
               other.block == listener.block && AddressMatches(other.address, address);
      });
      if (heard) addresses.push_back(address);
    }
    if (addresses.empty()) continue;
    deliveries.push_back({queue, listener.block, std::move(addresses)});
  }
  for (Delivery& delivery : deliveries) {
    dispatch_async(delivery.queue, [block = delivery.block, addresses = std::move(delivery.addresses)] {
      block(UInt32(addresses.size()), addresses.data());
    });
  }
}

void NotifyOne(Model& model, AudioObjectID object, AudioObjectPropertySelector selector,
               AudioObjectPropertyScope scope) {
  Notify(model, object, {{selector, scope, kAudioObjectPropertyElementMain}});
}

void SetDefaultOutputLocked(Model& model, AudioObjectID id) {
  if (model.defaultOutput == id) return;
  model.defaultOutput = id;
  NotifyOne(model, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
            kAudioObjectPropertyScopeGlobal);
}

void SetNominalRateLocked(Model& model, Device& device, Float64 rate) {
  if (device.nominalRate == rate) return;
  device.nominalRate = rate;
  NotifyOne(model, device.id, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
}

void DropListeners(Model& model, AudioObjectID object) {
  auto gone = std::stable_partition(model.listeners.begin(), model.listeners.end(),
                                    [object](const Listener& l) { return l.object != object; });
  for (auto it = gone; it != model.listeners.end(); ++it) {
    if (it->queue) dispatch_release(it->queue);
  }
  model.listeners.erase(gone, model.listeners.end());
}

bool RateOffered(const Device& device, Float64 rate) {
  return std::any_of(device.rates.begin(), device.rates.end(),
                     [rate](const AudioValueRange& r) { return rate >= r.mMinimum && rate <= r.mMaximum; });
}

Text CopyText(const CAControlText& text) {
  Text copy;
  copy.present = text.bytes != nullptr;
  if (copy.present) copy.bytes.assign(text.bytes, text.length);
  return copy;
}

}  // namespace

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (!address) return false;
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  Value value;
  return Lookup(model, object, *address, value) == noErr;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outDataSize) {
  if (!address || !outDataSize) return kAudioHardwareIllegalOperationError;
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  if (OSStatus failure = InjectedFailure(model, object, *address, kCAControlGetSize)) return failure;
  Value value;
  if (OSStatus status = Lookup(model, object, *address, value)) return status;
  *outDataSize = ValueSize(value);
  return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
  if (!address || !ioDataSize || !outData) return kAudioHardwareIllegalOperationError;
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  if (OSStatus failure = InjectedFailure(model, object, *address, kCAControlGetData)) return failure;
  Value value;
  if (OSStatus status = Lookup(model, object, *address, value)) return status;
  if (value.kind == Value::kList) {
    const UInt32 items = std::min<UInt32>(*ioDataSize / value.itemSize, UInt32(value.bytes.size() / value.itemSize));
    *ioDataSize = items * value.itemSize;
    std::memcpy(outData, value.bytes.data(), *ioDataSize);
    return noErr;
  }
  const UInt32 size = ValueSize(value);
  if (*ioDataSize < size) return kAudioHardwareBadPropertySizeError;
  if (value.kind == Value::kString) {
    CFStringRef string = nullptr;
    if (value.text->present) {
      string = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(value.text->bytes.data()),
                                       CFIndex(value.text->bytes.size()), kCFStringEncodingUTF8, false);
    }
    std::memcpy(outData, &string, sizeof string);
  } else {
    std::memcpy(outData, value.bytes.data(), size);
  }
  *ioDataSize = size;
  return noErr;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 inDataSize, const void* inData) {
  if (!address || !inData) return kAudioHardwareIllegalOperationError;
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  if (OSStatus failure = InjectedFailure(model, object, *address, kCAControlSetData)) return failure;
  Value value;
  if (OSStatus status = Lookup(model, object, *address, value)) return status;
  const AudioObjectPropertySelector selector = address->mSelector;
  if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyDefaultOutputDevice) {
    if (inDataSize != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    AudioObjectID id;
    std::memcpy(&id, inData, sizeof id);
    const Device* device = FindDevice(model, id);
    if (!device || !HasOutput(*device)) return kAudioHardwareBadDeviceError;
    SetDefaultOutputLocked(model, id);
    return noErr;
  }
  Device* device = FindDevice(model, object);
  if (device && selector == kAudioDevicePropertyNominalSampleRate) {
    if (inDataSize != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    Float64 rate;
    std::memcpy(&rate, inData, sizeof rate);
    if (!RateOffered(*device, rate)) return kAudioDeviceUnsupportedFormatError;
    if (!device->deferRateChanges) SetNominalRateLocked(model, *device, rate);
    return noErr;
  }
  if (device && selector == kAudioDevicePropertyDataSource) {
    if (inDataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 source;
    std::memcpy(&source, inData, sizeof source);
    if (device->dataSource != source) {
      device->dataSource = source;
      NotifyOne(model, object, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
    }
    return noErr;
  }
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  if (OSStatus failure = InjectedFailure(model, object, *address, kCAControlAddListener)) return failure;
  if (!ObjectExists(model, object)) return kAudioHardwareBadObjectError;
  if (queue) dispatch_retain(queue);
  model.listeners.push_back({object, *address, queue, std::move(listener)});
  return noErr;
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  if (OSStatus failure = InjectedFailure(model, object, *address, kCAControlRemoveListener)) return failure;
  if (!ObjectExists(model, object)) return kAudioHardwareBadObjectError;
  auto found = std::find_if(model.listeners.begin(), model.listeners.end(), [&](const Listener& l) {
    return l.object == object && SameAddress(l.address, *address) && l.queue == queue && l.block == listener;
  });
  if (found == model.listeners.end()) return kAudioHardwareIllegalOperationError;
  if (found->queue) dispatch_release(found->queue);
  model.listeners.erase(found);
  return noErr;
}

void CAControlReset(void) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  for (const Listener& listener : model.listeners) {
    if (listener.queue) dispatch_release(listener.queue);
  }
  model.listeners.clear();
  model.devices.clear();
  model.failures.clear();
  model.defaultOutput = kAudioObjectUnknown;
  model.nextId = 100;
}

AudioObjectID CAControlAddDevice(const CAControlDevice* spec) {
  if (!spec) return kAudioObjectUnknown;
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  AudioObjectID id = spec->id;
  if (id == kAudioObjectUnknown) {
    while (ObjectExists(model, model.nextId) || model.nextId == kAudioObjectUnknown) ++model.nextId;
    id = model.nextId++;
  } else if (ObjectExists(model, id)) {
    return kAudioObjectUnknown;
  }
  Device device;
  device.id = id;
  device.uid = CopyText(spec->uid);
  device.name = CopyText(spec->name);
  device.transport = spec->transport;
  device.outputStreams = spec->outputStreams;
  device.inputStreams = spec->inputStreams;
  device.hasDataSource = spec->hasDataSource;
  device.dataSource = spec->dataSource;
  device.nominalRate = spec->nominalRate;
  if (spec->rates) device.rates.assign(spec->rates, spec->rates + spec->rateCount);
  device.deferRateChanges = spec->deferRateChanges;
  model.devices.push_back(std::move(device));
  NotifyOne(model, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
  return id;
}

Boolean CAControlRemoveDevice(AudioObjectID id) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  auto found = std::find_if(model.devices.begin(), model.devices.end(), [id](const Device& d) { return d.id == id; });
  if (found == model.devices.end()) return false;
  model.devices.erase(found);
  DropListeners(model, id);
  NotifyOne(model, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
  if (model.defaultOutput == id) {
    auto next = std::find_if(model.devices.begin(), model.devices.end(), HasOutput);
    SetDefaultOutputLocked(model, next == model.devices.end() ? kAudioObjectUnknown : next->id);
  }
  return true;
}

Boolean CAControlSetDefaultOutput(AudioObjectID id) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  // The system never names a missing device, but tests may, to show how a stale id is handled.
  SetDefaultOutputLocked(model, id);
  return true;
}

Boolean CAControlSetNominalRate(AudioObjectID id, Float64 rate) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  Device* device = FindDevice(model, id);
  if (!device) return false;
  SetNominalRateLocked(model, *device, rate);
  return true;
}

Boolean CAControlSetDataSource(AudioObjectID id, UInt32 dataSource) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  Device* device = FindDevice(model, id);
  if (!device) return false;
  const bool changed = !device->hasDataSource || device->dataSource != dataSource;
  device->hasDataSource = true;
  device->dataSource = dataSource;
  if (changed) NotifyOne(model, id, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
  return true;
}

void CAControlFail(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                   CAControlOperation operation, OSStatus status) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  std::erase_if(model.failures, [&](const Failure& f) {
    return f.object == object && f.selector == selector && f.scope == scope && f.operation == operation;
  });
  if (status != noErr) model.failures.push_back({object, selector, scope, operation, status});
}

void CAControlNotify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
  if (count == 0 || !addresses) return;
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  Notify(model, object, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count));
}

std::size_t CAControlListenerCount(void) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  return model.listeners.size();
}

void CAControlSettle(void) {
  Model& model = TheModel();
  std::vector<dispatch_queue_t> queues;
  {
    std::lock_guard lock(model.mutex);
    queues.push_back(model.ownQueue);
    for (const Listener& listener : model.listeners) {
      if (listener.queue && std::find(queues.begin(), queues.end(), listener.queue) == queues.end()) {
        queues.push_back(listener.queue);
      }
    }
    for (dispatch_queue_t queue : queues) dispatch_retain(queue);
  }
  // A serial queue runs a block only after everything queued before it.
  for (dispatch_queue_t queue : queues) {
    dispatch_sync(queue, [] {});
    dispatch_release(queue);
  }
}
