// What the PipeWire daemon sends, read as CoreAudio properties: format and route pods (whose outer
// size the protocol has checked, and nothing inside), metadata values in JSON, and node and device
// properties.
//
// Input: records of a kind byte, a little-endian 16-bit length and that many bytes.
//   0 EnumFormat pod, 1 Route pod, 2 Format pod, 3 `default.audio.sink` value, 4 `settings`
//   property, 5 device property, 6 node property (both "key\0value"), 7 a JSON list of numbers.
#include <CoreAudio/CoreAudio.h>
#include <spa/pod/pod.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pipewire_mapping.hpp"

namespace {

using namespace coreaudio::pipewire;

// A pod as the daemon's message holds it: aligned, and no larger than the bytes it came in.
const spa_pod* Pod(const uint8_t* bytes, size_t size, std::vector<uint64_t>& storage) {
  storage.assign(size / 8 + 1, 0);
  std::memcpy(storage.data(), bytes, size);
  const auto* pod = reinterpret_cast<const spa_pod*>(storage.data());
  if (size < sizeof(spa_pod) || pod->size > size - sizeof(spa_pod)) return nullptr;
  return pod;
}

void Put(Properties& properties, const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const size_t split = text.find('\0');
  if (split == std::string::npos) return;
  properties[text.substr(0, split)] = text.substr(split + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<RateChoice> formats;
  std::vector<Route> routes;
  std::optional<Float64> formatRate;
  Properties settings, device, node;
  bool hasDevice = false;
  std::vector<uint64_t> storage;
  for (size_t at = 0; at + 3 <= size;) {
    const uint8_t kind = data[at] % 8;
    const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const uint8_t* body = data + at + 3;
    at += 3 + length;
    switch (kind) {
      case 0:
      case 2:
        if (const spa_pod* pod = Pod(body, length, storage)) {
          if (auto rate = ParseRate(pod)) {
            if (kind == 0) formats.push_back(*rate);
            else formatRate = rate->preferred;
          }
        }
        break;
      case 1:
        if (const spa_pod* pod = Pod(body, length, storage)) {
          if (auto route = ParseRoute(pod)) routes.push_back(*route);
        }
        break;
      case 3:
        (void)DefaultSinkName(std::string(reinterpret_cast<const char*>(body), length));
        break;
      case 4:
        Put(settings, body, length);
        break;
      case 5:
        Put(device, body, length);
        hasDevice = true;
        break;
      case 6:
        Put(node, body, length);
        break;
      case 7:
        for (Float64 number : ParseNumberList(std::string(reinterpret_cast<const char*>(body), length))) {
          if (!std::isfinite(number)) __builtin_trap();
        }
        break;
    }
  }
  const Clock clock = ParseClock(settings);
  (void)TransportType(hasDevice ? &device : nullptr, node);
  (void)DataSource(routes, node);
  for (Float64 rate : AvailableRates(clock, formats)) {
    if (!(rate > 0)) __builtin_trap();
  }
  (void)NominalRate(clock, formats, formatRate);
  return 0;
}
