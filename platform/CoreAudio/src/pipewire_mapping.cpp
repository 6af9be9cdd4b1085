/*
 * Turns the daemon's format and route pods, metadata JSON and property strings into plain rates,
 * routes and device facts. ParseRate and ParseRoute run as parameter events arrive, and the
 * backend keeps their results. The other exported functions work on stored values when the backend
 * builds its device picture: ParseClock feeds AvailableRates and NominalRate, and the kept routes
 * feed DataSource. Nothing here holds state between calls. Input that doesn't parse gives nullopt,
 * an empty list or an untouched default, so one bad value doesn't stop the rest of the picture.
 */
#include "pipewire_mapping.hpp"

#include <CoreAudio/CoreAudio.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/format-utils.h>
#include <spa/param/route.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace coreaudio::pipewire {
namespace {

// A finite number: "nan" or "inf" from the daemon would make no rate, and NaN breaks sorting.
std::optional<Float64> ToNumber(const char* text, int length) {
  // A JSON token points into a longer text and has no terminator of its own, while strtod needs
  // one, hence the copy. The whole token must be consumed: "48000" is a number, "48000Hz" is not.
  // A value too large for a double comes back infinite and is refused.
  std::string copy(text, std::size_t(length));
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<Float64> Number(const Properties& properties, const char* key) {
  auto found = properties.find(key);
  if (found == properties.end()) return std::nullopt;
  return ToNumber(found->second.data(), int(found->second.size()));
}

const std::string* Find(const Properties& properties, const char* key) {
  auto found = properties.find(key);
  return found == properties.end() ? nullptr : &found->second;
}

bool Is(const Properties* properties, const char* key, const char* value) {
  if (!properties) return false;
  const std::string* found = Find(*properties, key);
  return found && *found == value;
}

// Whether every choice in a pod, at any depth, holds its child: spa's parser takes a choice's child
// (and a choice's count of values) from the choice without checking that it fits, and reads past
// the pod when it does not. The daemon's protocol checks only the outermost size.
bool ChoicesFit(const spa_pod* pod, int depth = 0) {
  // Bounds the recursion: a pod nested deeper than this counts as not fitting, so its caller drops
  // it whole.
  if (depth > 16) return false;
  if (pod->type == SPA_TYPE_Choice) {
    if (pod->size < sizeof(spa_pod_choice_body)) return false;
    const spa_pod* child = SPA_POD_CHOICE_CHILD(reinterpret_cast<const spa_pod_choice*>(pod));
    // The child's size is that of one value, and the values follow the choice's 16-byte body
    // header. Three 32-bit integers make a body of 28 bytes, so a child size of 4 fits in the
    // remaining 12 but 40 does not. A choice without values is refused too, unless its child size
    // is 0.
    return child->size <= pod->size - sizeof(spa_pod_choice_body);
  }
  if (pod->type == SPA_TYPE_Object && pod->size >= sizeof(spa_pod_object_body)) {
    const auto* object = reinterpret_cast<const spa_pod_object*>(pod);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(object, prop) {
      if (!ChoicesFit(&prop->value, depth + 1)) return false;
    }
  }
  if (pod->type == SPA_TYPE_Struct) {
    // The fields are walked by hand, testing that each lies inside the body before it is looked
    // at.
    const void* body = SPA_POD_BODY_CONST(pod);
    for (auto* field = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, pod->size, field);
         field = static_cast<const spa_pod*>(spa_pod_next(field))) {
      if (!ChoicesFit(field, depth + 1)) return false;
    }
  }
  return true;
}

bool AdmittedByAny(const std::vector<RateChoice>& formats, Float64 rate) {
  // An empty list means no known restriction, so every rate is admitted. NominalRate relies on
  // this.
  return formats.empty() || std::any_of(formats.begin(), formats.end(),
                                        [rate](const RateChoice& choice) { return choice.Admits(rate); });
}

}  // namespace

bool RateChoice::Admits(Float64 rate) const {
  switch (kind) {
    case kFixed:
      return rate == preferred;
    case kRange:
      // Both ends are included. A stepped choice is stored as a range as well, so rates between
      // its steps are admitted.
      return rate >= minimum && rate <= maximum;
    case kList:
      return std::find(values.begin(), values.end(), rate) != values.end();
  }
  return false;
}

std::optional<RateChoice> ParseRate(const spa_pod* format) {
  uint32_t mediaType = 0;
  uint32_t mediaSubtype = 0;
  // ChoicesFit has to come first in this chain, because spa_format_parse already reads values
  // through choices.
  if (!format || !ChoicesFit(format) || spa_format_parse(format, &mediaType, &mediaSubtype) < 0) return std::nullopt;
  if (mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return std::nullopt;
  const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, SPA_FORMAT_AUDIO_rate);
  if (!prop) return std::nullopt;
  uint32_t count = 0;
  uint32_t choice = SPA_CHOICE_None;
  const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
  // The values are read as an array of 32-bit integers: each child must be one.
  if (!values || values->type != SPA_TYPE_Int || values->size != sizeof(int32_t) || count == 0) return std::nullopt;
  const auto* rates = static_cast<const int32_t*>(SPA_POD_BODY_CONST(values));
  RateChoice result;
  // The first value is the default for every kind of choice.
  result.preferred = rates[0];
  // A range lists default, minimum, maximum: 48000, 44100, 192000 prefers 48000 and admits 44100
  // to 192000. A step choice adds a fourth value, which is ignored.
  if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && count >= 3) {
    result.kind = RateChoice::kRange;
    result.minimum = rates[1];
    result.maximum = rates[2];
  } else if (choice == SPA_CHOICE_Enum) {
    // The default comes first; the alternatives follow and usually repeat it.
    result.kind = RateChoice::kList;
    // 48000, 44100, 48000 gives the list 44100, 48000. A lone value is kept as its own
    // alternative, so the list is not left empty.
    for (uint32_t i = count > 1 ? 1 : 0; i < count; ++i) result.values.push_back(rates[i]);
  }
  return result;
}

std::optional<Route> ParseRoute(const spa_pod* pod) {
  int32_t index = 0;
  uint32_t direction = 0;
  // Stays -1 when the route names no device, since that field is optional in the parse below. A
  // missing index or direction fails the parse instead.
  int32_t device = -1;
  const char* name = nullptr;
  spa_pod* info = nullptr;
  if (!pod || !ChoicesFit(pod) || spa_pod_parse_object(pod, SPA_TYPE_OBJECT_ParamRoute, nullptr, SPA_PARAM_ROUTE_index,
                                   SPA_POD_Int(&index), SPA_PARAM_ROUTE_direction, SPA_POD_Id(&direction),
                                   SPA_PARAM_ROUTE_device, SPA_POD_OPT_Int(&device), SPA_PARAM_ROUTE_name,
                                   SPA_POD_OPT_String(&name), SPA_PARAM_ROUTE_info, SPA_POD_OPT_Pod(&info)) < 0) {
    return std::nullopt;
  }
  Route route;
  route.index = UInt32(index);
  route.output = direction == SPA_DIRECTION_OUTPUT;
  route.device = device;
  // The parsed name points into the pod, so the route takes a copy that outlives the event.
  if (name) route.name = name;
  // info is Struct(Int n, String key, String value, ...)
  if (info && spa_pod_is_struct(info)) {
    spa_pod_parser parser;
    spa_pod_frame frame;
    spa_pod_parser_pod(&parser, info);
    int32_t pairs = 0;
    if (spa_pod_parser_push_struct(&parser, &frame) == 0 && spa_pod_parser_get_int(&parser, &pairs) == 0) {
      // The count comes from the daemon and is not relied on: the loop ends at the first string
      // that can't be read, and a negative count reads nothing.
      for (int32_t i = 0; i < pairs; ++i) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (spa_pod_parser_get_string(&parser, &key) < 0 || spa_pod_parser_get_string(&parser, &value) < 0) break;
        if (key && value && std::string_view(key) == "port.type") route.portType = value;
      }
    }
  }
  return route;
}

std::vector<Float64> ParseNumberList(const std::string& json) {
  std::vector<Float64> numbers;
  spa_json outer;
  spa_json array;
  spa_json_init(&outer, json.data(), json.size());
  // Text that is not an array gives an empty list, which AvailableRates and NominalRate take to
  // mean that only the clock's own rate is allowed.
  if (spa_json_enter_array(&outer, &array) <= 0) return numbers;
  const char* item = nullptr;
  int length = 0;
  while ((length = spa_json_next(&array, &item)) > 0) {
    if (auto number = ToNumber(item, length)) numbers.push_back(*number);
  }
  return numbers;
}

std::optional<std::string> DefaultSinkName(const std::string& json) {
  spa_json outer;
  spa_json object;
  spa_json_init(&outer, json.data(), json.size());
  if (spa_json_enter_object(&outer, &object) <= 0) return std::nullopt;
  char key[64];
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    const char* value = nullptr;
    // The value is read before the key is compared, so that an unwanted key's value is consumed
    // and the next read starts at a key.
    const int length = spa_json_next(&object, &value);
    if (length <= 0) break;
    if (std::string_view(key) != "name") continue;
    if (spa_json_is_container(value, length)) return std::nullopt;
    // The decoded string is no longer than its token, quotes and escapes included, so the token's
    // length plus a terminator is enough. The resize then cuts it to the decoded length.
    std::string name(std::size_t(length) + 1, '\0');
    if (spa_json_parse_stringn(value, length, name.data(), int(name.size())) <= 0) return std::nullopt;
    name.resize(std::char_traits<char>::length(name.c_str()));
    return name;
  }
  return std::nullopt;
}

Clock ParseClock(const Properties& settings) {
  Clock clock;
  // A missing, malformed, zero or negative number leaves the default; a force-rate of "0"
  // therefore forces nothing.
  if (auto rate = Number(settings, "clock.rate"); rate && *rate > 0) clock.rate = *rate;
  if (auto force = Number(settings, "clock.force-rate"); force && *force > 0) clock.forceRate = *force;
  if (const std::string* allowed = Find(settings, "clock.allowed-rates")) clock.allowed = ParseNumberList(*allowed);
  return clock;
}

UInt32 TransportType(const Properties* device, const Properties& node) {
  // Null sinks, loopbacks, filter chains and other sinks made in software have no device.
  if (!device) return kAudioDeviceTransportTypeVirtual;
  // Tested before the buses, so a card driven by bluez5 is Bluetooth whatever bus it reports.
  if (Is(device, "device.api", "bluez5") || Is(device, "device.bus", "bluetooth")) {
    return kAudioDeviceTransportTypeBluetooth;
  }
  if (Is(device, "device.bus", "usb")) return kAudioDeviceTransportTypeUSB;
  if (Is(device, "device.bus", "firewire")) return kAudioDeviceTransportTypeFireWire;
  if (Is(device, "device.bus", "pci") || Is(device, "device.bus", "isa") || Is(device, "device.bus", "platform")) {
    // The HDMI outputs of a built-in card are outputs of the display, not of the computer.
    const std::string* profile = Find(node, "device.profile.name");
    // "hdmi-stereo" is HDMI and "analog-stereo" built in. The profile is looked at only for these
    // buses: a USB card stays USB.
    if (profile && profile->starts_with("hdmi")) return kAudioDeviceTransportTypeHDMI;
    return kAudioDeviceTransportTypeBuiltIn;
  }
  return kAudioDeviceTransportTypeUnknown;
}

std::optional<UInt32> DataSource(const std::vector<Route>& routes, const Properties& node) {
  // A number outside int's range names no profile device (and converting it would be undefined).
  std::optional<int> profileDevice;
  if (auto number = Number(node, "card.profile.device"); number && *number >= INT_MIN && *number <= INT_MAX) {
    profileDevice = int(*number);
  }
  // The first output route on the sink's profile device decides; without a profile device, the
  // first output route does. Either the port type or the name is enough, so
  // "analog-output-headphones" gives 'hdpn' with no port type. A route that is neither headphones
  // nor speaker is identified by its index.
  for (const Route& route : routes) {
    if (!route.output || (profileDevice && route.device != *profileDevice)) continue;
    if (route.portType == "headphones" || route.name.find("headphones") != std::string::npos) {
      return FourCharCodeFromString("hdpn");
    }
    if (route.portType == "speaker" || route.name.find("speaker") != std::string::npos) {
      return FourCharCodeFromString("ispk");
    }
    return route.index;
  }
  return std::nullopt;
}

std::vector<Float64> AvailableRates(const Clock& clock, const std::vector<RateChoice>& enumFormats) {
  std::vector<Float64> rates = clock.allowed.empty() ? std::vector<Float64>{clock.rate} : clock.allowed;
  std::erase_if(rates, [&](Float64 rate) { return rate <= 0 || !AdmittedByAny(enumFormats, rate); });
  // unique drops only neighbouring duplicates, so the sort must come first. Allowed rates 48000,
  // 44100, 48000 on a sink admitting both become 44100, 48000.
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  return rates;
}

Float64 NominalRate(const Clock& clock, const std::vector<RateChoice>& enumFormats,
                    const std::optional<Float64>& formatRate) {
  // A running sink's actual format outranks anything worked out from the settings.
  if (formatRate) return *formatRate;
  // The graph ignores a forced rate that is not allowed.
  const bool forceAllowed =
      clock.forceRate > 0 && (clock.allowed.empty() ? clock.forceRate == clock.rate
                                                    : std::find(clock.allowed.begin(), clock.allowed.end(),
                                                                clock.forceRate) != clock.allowed.end());
  // With a clock rate of 48000 and 44100 forced, the graph runs at 44100 if the allowed list holds
  // it, and otherwise at 48000.
  const Float64 graph = forceAllowed ? clock.forceRate : clock.rate;
  // This fails only when enumFormats has an entry, which is what makes front() below valid.
  if (AdmittedByAny(enumFormats, graph)) return graph;
  // The sink cannot open at the graph's rate: it opens at its own and the adapter resamples.
  return enumFormats.front().preferred;
}

}  // namespace coreaudio::pipewire
