// The notifications a change of the device table gives: what a backend that learns the whole
// system state at once (PipeWire) tells the listeners.
#include <gtest/gtest.h>

#include "device_table.hpp"

namespace coreaudio {
namespace {

// The uid follows from the id, and the rates list stays the same whatever rate is passed. Two
// sinks with one id therefore differ in nominalRate alone.
Device Sink(AudioObjectID id, Float64 rate = 48000) {
  Device device;
  device.id = id;
  device.uid = {true, "sink-" + std::to_string(id)};
  device.outputStreams = 1;
  device.nominalRate = rate;
  device.rates = {{44100, 44100}, {48000, 48000}};
  return device;
}

// Keeps the object and the selectors, dropping scope and element, so that results compare with
// plain literals. Order is preserved, which makes the order of changes and of selectors part of
// what the test checks.
std::vector<std::pair<AudioObjectID, std::vector<AudioObjectPropertySelector>>> Summary(
    const std::vector<Change>& changes) {
  std::vector<std::pair<AudioObjectID, std::vector<AudioObjectPropertySelector>>> summary;
  for (const Change& change : changes) {
    std::vector<AudioObjectPropertySelector> selectors;
    for (const AudioObjectPropertyAddress& address : change.addresses) selectors.push_back(address.mSelector);
    summary.emplace_back(change.object, selectors);
  }
  return summary;
}

// Each table starts from sinks 20 and 21 with 20 as default and alters one thing, except the one
// that loses sink 20.
TEST(DeviceTable, ChangesNameWhatChangedOnWhichObject) {
  const DeviceTable before{{Sink(20), Sink(21)}, 20};
  DeviceTable rate = before;
  rate.devices[1].nominalRate = 96000;
  DeviceTable source = before;
  source.devices[0].hasDataSource = true;
  source.devices[0].dataSource = FourCharCodeFromString("hdpn");
  // Sink 20 disappears, 21 becomes the default and its rate goes from 48000 to 96000, so system
  // and device changes are expected together.
  DeviceTable gone{{Sink(21, 96000)}, 21};
  DeviceTable renamed = before;
  renamed.devices[0].name = {true, "Desk"};

  using Notified = decltype(Summary({}));
  struct Case {
    const char* what;
    // A reference, so the tables above must outlive the array.
    const DeviceTable& after;
    Notified expected;
  } cases[] = {
      {"nothing", before, {}},
      {"a rate", rate, {{21, {kAudioDevicePropertyNominalSampleRate}}}},
      {"a data source", source, {{20, {kAudioDevicePropertyDataSource}}}},
      {"a name", renamed, {{20, {kAudioObjectPropertyName}}}},
      {"the default device removed, and the rate of the other changed",
       gone,
       {{kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultOutputDevice}},
        {21, {kAudioDevicePropertyNominalSampleRate}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Summary(Changes(before, c.after)), c.expected) << c.what;
  // The reverse direction: sink 20 returns as default and 21 drops back from 96000 to 48000.
  EXPECT_EQ(Summary(Changes(gone, before)),
            (Notified{{kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultOutputDevice}},
                       {21, {kAudioDevicePropertyNominalSampleRate}}}))
      << "a device added: the list, not the new device's own properties";
}

}  // namespace
}  // namespace coreaudio
