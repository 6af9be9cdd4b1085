// How PipeWire's objects read as CoreAudio properties. Pure functions over what the daemon sent,
// kept apart from the connection so that they can be tested without a daemon.
//
// Where the mapping is not one-to-one:
// - PipeWire has one clock for the whole graph (`clock.force-rate` in the `settings` metadata), not
//   a rate per device. Setting one sink's nominal rate sets the graph's: every running sink follows
//   a few milliseconds later, and every sink reports a rate change.
// - An idle (suspended) sink has no format of its own. Its nominal rate is the rate it would open
//   at: the forced rate when one is set and allowed, else the graph's default `clock.rate`, kept to
//   what the sink's EnumFormat accepts. The addon reports that as "rate"; once the sink runs it
//   reports the rate of the sink's Format, which is what the hardware really runs at.
// - PipeWire never refuses a rate (it ignores one outside `clock.allowed-rates`), so the available
//   rates are the allowed rates that the sink's EnumFormat accepts, and a write of any other rate
//   is refused here with kAudioDeviceUnsupportedFormatError rather than sent.
#pragma once

#include <MacTypes.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

struct spa_pod;

namespace coreaudio::pipewire {

using Properties = std::map<std::string, std::string>;

// The rates one raw audio format (an EnumFormat entry, or the Format) admits.
struct RateChoice {
  enum Kind { kFixed, kRange, kList } kind = kFixed;
  Float64 preferred = 0;             // the default
  Float64 minimum = 0, maximum = 0;  // kRange
  std::vector<Float64> values;       // kList

  bool Admits(Float64 rate) const;
};

// The rate property of a raw audio format; none for another media type or a format without one.
std::optional<RateChoice> ParseRate(const spa_pod* format);

// An active route of a card (headphones, speaker, line out...).
struct Route {
  UInt32 index = 0;
  bool output = false;
  int device = -1;  // the card's profile device that the route belongs to
  std::string name;
  std::string portType;  // "port.type" of the route's info, when given
};

std::optional<Route> ParseRoute(const spa_pod* route);

// The graph clock as the `settings` metadata describes it.
struct Clock {
  Float64 rate = 48000;  // clock.rate
  Float64 forceRate = 0;  // clock.force-rate; 0: none
  std::vector<Float64> allowed;  // clock.allowed-rates; empty: only clock.rate
};

Clock ParseClock(const Properties& settings);
// The sink name in a `default.audio.sink` value ({"name": "..."}); none when there is no name.
std::optional<std::string> DefaultSinkName(const std::string& json);
// The numbers of a JSON array such as "[ 44100, 48000 ]"; non-numbers are skipped.
std::vector<Float64> ParseNumberList(const std::string& json);

// kAudioDeviceTransportType* from the node's device (null for a node without one) and the node.
UInt32 TransportType(const Properties* device, const Properties& node);
// The data source id of the sink's active output route: 'hdpn' for headphones, 'ispk' for a
// speaker, else the route's index. None when the sink's device reports no output route.
std::optional<UInt32> DataSource(const std::vector<Route>& routes, const Properties& node);

std::vector<Float64> AvailableRates(const Clock& clock, const std::vector<RateChoice>& enumFormats);
// The rate of the running sink's Format when it has one; otherwise the rate it would open at.
Float64 NominalRate(const Clock& clock, const std::vector<RateChoice>& enumFormats,
                    const std::optional<Float64>& formatRate);

}  // namespace coreaudio::pipewire
