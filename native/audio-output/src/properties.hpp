// CoreAudio property readers. They keep no state, take no lock and may run on any thread.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <optional>
#include <string>
#include <vector>

namespace audio_output {

AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope);

// Every device id, input-only devices included, in CoreAudio's order.
std::vector<AudioObjectID> AllDevices();
// The default output device, or 0.
AudioObjectID DefaultOutput();
bool HasOutput(AudioObjectID id);
// A CFString property as UTF-8; empty when it cannot be read.
std::string StringProperty(AudioObjectID id, AudioObjectPropertySelector selector);
std::string Transport(AudioObjectID id);
std::optional<std::string> DataSource(AudioObjectID id);
// Hertz; 0 when it cannot be read.
Float64 NominalRate(AudioObjectID id);
// The selectable rates, ascending, no two less than 1 Hz apart.
std::vector<Float64> ListedRates(AudioObjectID id);

}  // namespace audio_output
