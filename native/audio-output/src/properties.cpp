/*
 * Asks Core Audio about its devices and turns the answers into plain values: ids, strings, rates
 * and short labels. The queries build their address with Address and read through ReadScalar or
 * ReadList, except HasOutput, which needs only a size. A failed read is not reported as an error
 * but becomes an empty result, zero, false, the unknown id, "other" or no value, so callers cannot
 * learn the cause. Nothing is kept between calls, so each one asks the system afresh.
 */
#include "properties.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace audio_output {
namespace {

// Used only to turn a continuous range into the discrete rates a user would pick.
constexpr Float64 kStandardRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};

// T must be the property's own type, since its size is what the system is told it may fill. On
// false, callers return their own fallback instead of the value.
template <class T>
bool ReadScalar(AudioObjectID id, const AudioObjectPropertyAddress& address, T& value) {
  UInt32 size = sizeof(T);
  return AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &value) == noErr;
}

// Reads a list property; an empty list when the size or the data cannot be read.
template <class T>
std::vector<T> ReadList(AudioObjectID id, const AudioObjectPropertyAddress& address) {
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(id, &address, 0, nullptr, &size) != noErr || size == 0) return {};
  // The size is in bytes and the division drops a partial item: 10 bytes of 4-byte ids make room
  // for 2.
  std::vector<T> items(size / sizeof(T));
  if (items.empty()) return {};
  // Passes in the room the vector really has, so the read cannot run past it; the call then
  // replaces it with the bytes delivered.
  size = UInt32(items.size() * sizeof(T));
  if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, items.data()) != noErr) return {};
  // Only what the read delivered: the list may have shrunk since its size was asked.
  items.resize(std::min<std::size_t>(items.size(), size / sizeof(T)));
  return items;
}

}  // namespace

// The main element stands for the device as a whole, not for a single channel.
AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

std::vector<AudioObjectID> AllDevices() {
  return ReadList<AudioObjectID>(kAudioObjectSystemObject,
                                 Address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal));
}

AudioObjectID DefaultOutput() {
  AudioObjectID id = kAudioObjectUnknown;
  if (!ReadScalar(kAudioObjectSystemObject,
                  Address(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal), id)) {
    return kAudioObjectUnknown;
  }
  return id;
}

// Asks only how large the list of output streams is. A device that only records has none, so its
// size is 0.
bool HasOutput(AudioObjectID id) {
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
  UInt32 size = 0;
  return AudioObjectGetPropertyDataSize(id, &address, 0, nullptr, &size) == noErr && size != 0;
}

// The selector must name a property whose value is a CFString. The read hands over a reference
// that this function has to release.
std::string StringProperty(AudioObjectID id, AudioObjectPropertySelector selector) {
  CFStringRef string = nullptr;
  if (!ReadScalar(id, Address(selector, kAudioObjectPropertyScopeGlobal), string) || !string) return {};
  std::string result;
  // The worst case for UTF-8, without the terminator, hence the extra byte below. It is negative
  // when the size cannot be represented, and the result then stays empty.
  const CFIndex maximum = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8);
  if (maximum >= 0) {
    const std::size_t size = std::size_t(maximum) + 1;
    auto buffer = std::make_unique<char[]>(size);  // zero-filled
    if (CFStringGetCString(string, buffer.get(), CFIndex(size), kCFStringEncodingUTF8)) result = buffer.get();
  }
  CFRelease(string);
  return result;
}

// "other" covers both a transport without a label here and one that could not be read.
std::string Transport(AudioObjectID id) {
  UInt32 code = 0;
  if (!ReadScalar(id, Address(kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal), code)) {
    return "other";
  }
  switch (code) {
    case kAudioDeviceTransportTypeAirPlay:
      return "airplay";
    case kAudioDeviceTransportTypeBluetooth:
    case kAudioDeviceTransportTypeBluetoothLE:
      return "bluetooth";
    case kAudioDeviceTransportTypeBuiltIn:
      return "built-in";
    case kAudioDeviceTransportTypeAggregate:
    case kAudioDeviceTransportTypeAutoAggregate:
      return "aggregate";
    case kAudioDeviceTransportTypeUSB:
      return "usb";
    case kAudioDeviceTransportTypeVirtual:
      return "virtual";
    default:
      return "other";
  }
}

// No value means the source could not be read, as with a device that has none; "other" means there
// is one, but neither of the two known here.
std::optional<std::string> DataSource(AudioObjectID id) {
  UInt32 code = 0;
  if (!ReadScalar(id, Address(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput), code)) {
    return std::nullopt;
  }
  if (code == FourCharCodeFromString("hdpn")) return "headphones";
  if (code == FourCharCodeFromString("ispk")) return "speaker";
  return "other";
}

Float64 NominalRate(AudioObjectID id) {
  Float64 rate = 0;
  if (!ReadScalar(id, Address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal), rate)) {
    return 0;
  }
  return rate;
}

// Returns the rates in ascending order, with near-duplicates merged.
std::vector<Float64> ListedRates(AudioObjectID id) {
  const std::vector<AudioValueRange> ranges = ReadList<AudioValueRange>(
      id, Address(kAudioDevicePropertyAvailableNominalSampleRates, kAudioObjectPropertyScopeGlobal));
  std::vector<Float64> rates;
  for (const AudioValueRange& range : ranges) {
    // A range narrower than 1 Hz is a single rate and is kept even if it is not a standard one.
    if (std::fabs(range.mMaximum - range.mMinimum) < 1.0) {
      rates.push_back(range.mMinimum);
      continue;
    }
    for (Float64 rate : kStandardRates) {
      // Half a hertz of slack keeps rates at the edges: 44100 to 96000 yields 44100, 48000, 88200
      // and 96000. A wide range that holds no standard rate adds nothing.
      if (rate >= range.mMinimum - 0.5 && rate <= range.mMaximum + 0.5) rates.push_back(rate);
    }
  }
  std::sort(rates.begin(), rates.end());
  std::vector<Float64> distinct;
  for (Float64 rate : rates) {
    // Relies on the sort, as it compares only with the last rate kept: 48000 followed by 48000.4
    // leaves just 48000.
    if (distinct.empty() || std::fabs(rate - distinct.back()) >= 1.0) distinct.push_back(rate);
  }
  return distinct;
}

}  // namespace audio_output
