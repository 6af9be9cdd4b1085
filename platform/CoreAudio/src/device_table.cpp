/*
 * Answers property reads from a device table and works out which notifications turn one table into
 * another. Lookup checks the object, the element and the selector, and fills a Value; ValueSize
 * and CopyValue then turn that Value into the byte count or the buffer contents a caller receives.
 * A string Value holds a pointer into the table, so the table must stay unchanged from Lookup
 * until CopyValue is done. Changes compares two tables and names the affected addresses, using the
 * same scopes under which Lookup serves them. Nothing here locks; callers guard the table.
 */
#include "device_table.hpp"

#include <algorithm>
#include <cstring>

namespace coreaudio {
namespace {

// Appends the object's raw bytes in host order, so T must be trivially copyable. Repeated calls
// build a list: three device ids give 12 bytes.
template <class T>
void Put(Value& value, const T& item) {
  const auto* raw = reinterpret_cast<const UInt8*>(&item);
  value.bytes.insert(value.bytes.end(), raw, raw + sizeof(T));
}

// The four-iterator std::equal also compares lengths, so a shorter list never equals a longer one
// that starts the same. Order counts too.
bool SameRanges(const std::vector<AudioValueRange>& a, const std::vector<AudioValueRange>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AudioValueRange& x, const AudioValueRange& y) {
    return x.mMinimum == y.mMinimum && x.mMaximum == y.mMaximum;
  });
}

std::vector<AudioObjectID> Ids(const DeviceTable& table) {
  std::vector<AudioObjectID> ids;
  for (const Device& device : table.devices) ids.push_back(device.id);
  return ids;
}

AudioObjectPropertyAddress At(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

}  // namespace

// Written out because AudioValueRange has no operator== for a defaulted one to use. A new field
// has to be added here by hand, or Changes will skip devices that differ only in it.
bool Device::operator==(const Device& other) const {
  return id == other.id && uid == other.uid && name == other.name && transport == other.transport &&
         outputStreams == other.outputStreams && inputStreams == other.inputStreams &&
         hasDataSource == other.hasDataSource && dataSource == other.dataSource &&
         nominalRate == other.nominalRate && SameRanges(rates, other.rates) &&
         deferRateChanges == other.deferRateChanges;
}

Device* FindDevice(DeviceTable& table, AudioObjectID id) {
  for (Device& device : table.devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

// The cast only reuses the search above, which modifies nothing, and the result is const again on
// return.
const Device* FindDevice(const DeviceTable& table, AudioObjectID id) {
  return FindDevice(const_cast<DeviceTable&>(table), id);
}

bool ObjectExists(const DeviceTable& table, AudioObjectID id) {
  return id == kAudioObjectSystemObject || FindDevice(table, id) != nullptr;
}

bool HasOutput(const Device& device) {
  return device.outputStreams > 0;
}

// Both ends of a range are included. A fixed rate is a range with equal ends: {48000, 48000}
// offers 48000 and nothing else. A device with no ranges offers no rate.
bool RateOffered(const Device& device, Float64 rate) {
  return std::any_of(device.rates.begin(), device.rates.end(),
                     [rate](const AudioValueRange& r) { return rate >= r.mMinimum && rate <= r.mMaximum; });
}

// Expects a fresh Value: Put appends to bytes, and scalars rely on the default kind. The object is
// checked before the address, so an unknown id gives the bad-object status whatever property is
// asked for.
OSStatus Lookup(const DeviceTable& table, AudioObjectID object, const AudioObjectPropertyAddress& address,
                Value& value) {
  if (!ObjectExists(table, object)) return kAudioHardwareBadObjectError;
  if (address.mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
  const AudioObjectPropertySelector selector = address.mSelector;
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyDevices) {
      value.kind = Value::kList;
      value.itemSize = sizeof(AudioObjectID);
      for (const Device& device : table.devices) Put(value, device.id);
      return noErr;
    }
    if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
      Put(value, table.defaultOutput);
      return noErr;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  // Never null here: ObjectExists has accepted the id and the system object has returned above.
  const Device& device = *FindDevice(table, object);
  if (selector == kAudioDevicePropertyStreams) {
    // Streams are not modelled as objects; their ids only have to be distinct within the device.
    const UInt32 outputs = address.mScope == kAudioObjectPropertyScopeInput ? 0 : device.outputStreams;
    // Input and output scope each drop the other direction; another scope, such as global, gets
    // both. With 2 outputs and 1 input, output scope lists 2 ids, input scope 1 and global 3.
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
    // The one property that depends on scope for its existence: a device without a source, or a
    // question outside output scope, gets the unknown-property status.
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

// A string is delivered as a reference, so its size is that of a CFStringRef however long the text
// is.
UInt32 ValueSize(const Value& value) {
  return value.kind == Value::kString ? UInt32(sizeof(CFStringRef)) : UInt32(value.bytes.size());
}

OSStatus CopyValue(const Value& value, UInt32* ioDataSize, void* outData) {
  if (value.kind == Value::kList) {
    // A list is cut to the whole items that fit and still succeeds. With three 4-byte ids and a
    // 10-byte buffer, 10 / 4 gives 2 items, and the size reported back is 8.
    const UInt32 items = std::min<UInt32>(*ioDataSize / value.itemSize, UInt32(value.bytes.size() / value.itemSize));
    *ioDataSize = items * value.itemSize;
    std::memcpy(outData, value.bytes.data(), *ioDataSize);
    return noErr;
  }
  const UInt32 size = ValueSize(value);
  // Scalars and strings are never cut: too small a buffer fails with outData and the size
  // untouched, while a larger one is accepted and its size lowered to the bytes written.
  if (*ioDataSize < size) return kAudioHardwareBadPropertySizeError;
  if (value.kind == Value::kString) {
    CFStringRef string = nullptr;
    if (value.text->present) {
      // The caller owns the new string and has to release it, as with any CoreFoundation Create
      // function.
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

std::vector<Change> Changes(const DeviceTable& before, const DeviceTable& after) {
  std::vector<Change> changes;
  Change system{kAudioObjectSystemObject, {}};
  // Ids are compared in order, so a reordered list counts as changed as well as one that grew or
  // shrank.
  if (Ids(before) != Ids(after)) system.addresses.push_back(At(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal));
  if (before.defaultOutput != after.defaultOutput) {
    system.addresses.push_back(At(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal));
  }
  if (!system.addresses.empty()) changes.push_back(std::move(system));
  for (const Device& now : after.devices) {
    const Device* then = FindDevice(before, now.id);
    // A device that has just appeared gets no entry of its own; the device list change above
    // announces it.
    if (!then || *then == now) continue;
    Change change{now.id, {}};
    if (then->name != now.name) change.addresses.push_back(At(kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal));
    if (then->nominalRate != now.nominalRate) {
      change.addresses.push_back(At(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal));
    }
    if (!SameRanges(then->rates, now.rates)) {
      change.addresses.push_back(At(kAudioDevicePropertyAvailableNominalSampleRates, kAudioObjectPropertyScopeGlobal));
    }
    if (then->hasDataSource != now.hasDataSource || then->dataSource != now.dataSource) {
      change.addresses.push_back(At(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput));
    }
    // A difference in a field not compared above, such as uid or transport, leaves the list empty
    // and sends nothing.
    if (!change.addresses.empty()) changes.push_back(std::move(change));
  }
  return changes;
}

}  // namespace coreaudio
