// The audio system as the property calls see it: the system object (device list, default output)
// and each device's properties. Each backend keeps one; reads, rate checks and change detection
// are the same whichever backend fills it.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <string>
#include <vector>

namespace coreaudio {

struct Text {
  bool present = false;  // false: the property reads as a null CFString reference
  std::string bytes;

  bool operator==(const Text&) const = default;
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

  bool operator==(const Device& other) const;
};

struct DeviceTable {
  std::vector<Device> devices;  // in device-list order
  AudioObjectID defaultOutput = kAudioObjectUnknown;
};

// A value as the property read delivers it.
struct Value {
  enum Kind { kScalar, kList, kString } kind = kScalar;
  std::vector<UInt8> bytes;    // kScalar and kList
  UInt32 itemSize = 0;         // kList
  const Text* text = nullptr;  // kString: points into the table, valid while the backend's lock is held
};

Device* FindDevice(DeviceTable& table, AudioObjectID id);
const Device* FindDevice(const DeviceTable& table, AudioObjectID id);
bool ObjectExists(const DeviceTable& table, AudioObjectID id);
bool HasOutput(const Device& device);
bool RateOffered(const Device& device, Float64 rate);

// The value of a property, or the status CoreAudio gives for it.
OSStatus Lookup(const DeviceTable& table, AudioObjectID object, const AudioObjectPropertyAddress& address,
                Value& value);
UInt32 ValueSize(const Value& value);
// Delivers a looked-up value into the caller's buffer as AudioObjectGetPropertyData does.
OSStatus CopyValue(const Value& value, UInt32* ioDataSize, void* outData);

// One notification: the object and the addresses of its properties that changed.
struct Change {
  AudioObjectID object;
  std::vector<AudioObjectPropertyAddress> addresses;
};

// The notifications that take `before` to `after`: the system object's first, then each device
// that is in both, in the order of `after`.
std::vector<Change> Changes(const DeviceTable& before, const DeviceTable& after);

}  // namespace coreaudio
