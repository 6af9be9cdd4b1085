// How PipeWire's objects read as CoreAudio properties, from pods and metadata values as the daemon
// sends them.
#include <CoreAudio/CoreAudio.h>
#include <gtest/gtest.h>
#include <spa/param/audio/format.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/param/route.h>
#include <spa/pod/builder.h>
#include <spa/utils/type.h>

#include <climits>

#include "pipewire_mapping.hpp"

namespace coreaudio::pipewire {
namespace {

// Builds one pod at a time into its own buffer.
class Pods {
 public:
  // The builder keeps a pointer into this object's own buffer, so a copied Pods would still write
  // to the original. The pods it returns lie in that buffer too, and a Pods has to outlive their
  // last use.
  Pods() { spa_pod_builder_init(&builder_, buffer_, sizeof buffer_); }
  spa_pod_builder* builder() { return &builder_; }

 private:
  // First in the class, the buffer starts at the object's own alignment, which the pointers inside
  // the builder set. Pods are laid out in 8-byte units, so the parser may read them in place.
  uint8_t buffer_[2048];
  spa_pod_builder builder_{};
};

// The rate is a parameter pack because a macro such as SPA_POD_Int(44100) expands to several
// arguments, a type string and then the values. They pass through to the builder's variadic call,
// so they must keep the exact types that call reads back. The pod returned points into `pods`.
template <class... Rate>
spa_pod* RawFormat(Pods& pods, uint32_t id, Rate... rate) {
  return static_cast<spa_pod*>(spa_pod_builder_add_object(
      pods.builder(), SPA_TYPE_OBJECT_Format, id, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_AUDIO_rate, rate...));
}

TEST(PipeWireMapping, RatesOfAFormat) {
  Pods fixed, range, list, encoded;
  std::optional<RateChoice> rate = ParseRate(RawFormat(fixed, SPA_PARAM_Format, SPA_POD_Int(44100)));
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->kind, RateChoice::kFixed);
  EXPECT_EQ(rate->preferred, 44100);
  EXPECT_TRUE(rate->Admits(44100));
  EXPECT_FALSE(rate->Admits(48000));

  // A range is written as default, minimum, maximum. The 705600 checked below is 16 times 44100,
  // far above the default, and is admitted because only the two bounds count.
  rate = ParseRate(RawFormat(range, SPA_PARAM_EnumFormat, SPA_POD_CHOICE_RANGE_Int(48000, 1, INT32_MAX)));
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->kind, RateChoice::kRange);
  EXPECT_EQ(rate->preferred, 48000);
  EXPECT_TRUE(rate->Admits(705600));

  // The count of 3 includes the default, which comes first, so 48000 appears twice: once as the
  // default and once among the alternatives 44100 and 48000.
  rate = ParseRate(RawFormat(list, SPA_PARAM_EnumFormat, SPA_POD_CHOICE_ENUM_Int(3, 48000, 44100, 48000)));
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->kind, RateChoice::kList);
  EXPECT_TRUE(rate->Admits(44100));
  EXPECT_FALSE(rate->Admits(96000));

  // A passthrough format (IEC 958 and the like) says nothing about the PCM rates.
  auto* iec = static_cast<spa_pod*>(spa_pod_builder_add_object(
      encoded.builder(), SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_audio), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_iec958),
      SPA_FORMAT_AUDIO_rate, SPA_POD_Int(48000)));
  EXPECT_FALSE(ParseRate(iec));
  EXPECT_FALSE(ParseRate(nullptr));

  // Values that are not 32-bit integers, or a choice that claims a size below its own header
  // (whose count of values would wrap to billions): both are refused, not read.
  Pods longs, short_;
  EXPECT_FALSE(ParseRate(RawFormat(longs, SPA_PARAM_EnumFormat, SPA_POD_CHOICE_ENUM_Long(2, 48000, 44100))));
  spa_pod* cut = RawFormat(short_, SPA_PARAM_EnumFormat, SPA_POD_CHOICE_ENUM_Int(3, 48000, 44100, 48000));
  // The lookup returns a const pointer, but the pod lies in the writable buffer of `short_`, so
  // casting the const away to damage it is legal.
  auto* prop = const_cast<spa_pod_prop*>(spa_pod_find_prop(cut, nullptr, SPA_FORMAT_AUDIO_rate));
  ASSERT_NE(prop, nullptr);
  // A choice body opens with 16 bytes: type, flags and the child's own header. With a size of 4,
  // the unsigned 4 - 16 wraps round instead of going negative.
  prop->value.size = 4;
  EXPECT_FALSE(ParseRate(cut));
}

TEST(PipeWireMapping, ARouteWhoseChoiceOverrunsItIsRefused) {
  // The name as a choice of none whose string claims more bytes than the choice holds: spa's
  // parser would read the string's end past the pod.
  Pods pods;
  spa_pod_builder* b = pods.builder();
  spa_pod_frame frame, choice;
  spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route);
  spa_pod_builder_add(b, SPA_PARAM_ROUTE_index, SPA_POD_Int(3), SPA_PARAM_ROUTE_direction,
                      SPA_POD_Id(SPA_DIRECTION_OUTPUT), 0);
  // This writes just the property's key and flags; the next pod built, here the choice, becomes
  // its value.
  spa_pod_builder_prop(b, SPA_PARAM_ROUTE_name, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_None, 0);
  spa_pod_builder_string(b, "speaker");
  // Frames are popped innermost first, the choice before the object around it. The pointer stays
  // valid after the second pop because the buffer never moves.
  auto* name = static_cast<spa_pod_choice*>(spa_pod_builder_pop(b, &choice));
  auto* route = static_cast<spa_pod*>(spa_pod_builder_pop(b, &frame));
  // The intact route has to parse first, so that the refusal below can come only from the changed
  // size. It also shows that a name wrapped in a choice of none is accepted.
  ASSERT_TRUE(ParseRoute(route));
  // "speaker" with its terminating zero takes 8 bytes; the child now claims 1048576, far beyond
  // the 2048-byte buffer.
  name->body.child.size = 1 << 20;
  EXPECT_FALSE(ParseRoute(route));
}

TEST(PipeWireMapping, ActiveRouteGivesTheDataSource) {
  Pods headphones, line;
  spa_pod_builder* b = headphones.builder();
  spa_pod_frame frame;
  spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route);
  spa_pod_builder_add(b, SPA_PARAM_ROUTE_index, SPA_POD_Int(3), SPA_PARAM_ROUTE_direction,
                      SPA_POD_Id(SPA_DIRECTION_OUTPUT), SPA_PARAM_ROUTE_device, SPA_POD_Int(4), SPA_PARAM_ROUTE_name,
                      SPA_POD_String("analog-output-headphones"), 0);
  // The info is a struct holding a count of pairs and then the keys and values in turn; the 1
  // stands for the single "port.type" pair.
  spa_pod_builder_prop(b, SPA_PARAM_ROUTE_info, 0);
  spa_pod_builder_add_struct(b, SPA_POD_Int(1), SPA_POD_String("port.type"), SPA_POD_String("headphones"));
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(b, &frame));
  std::optional<Route> route = ParseRoute(pod);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->index, 3u);
  EXPECT_TRUE(route->output);
  EXPECT_EQ(route->device, 4);
  EXPECT_EQ(route->portType, "headphones");

  const Route speaker{1, true, 4, "analog-output-speaker", "speaker"};
  const Route lineOut{2, true, 5, "analog-output-lineout", "line"};
  // The microphone shares profile device 4 with the speaker and is listed before it below, so
  // matching by device without checking the direction would pick the wrong route.
  const Route mic{7, false, 4, "analog-input-mic", "mic"};
  // Routes are matched by the node's "card.profile.device". Without that property list order
  // decides: of mic, lineOut and speaker, the first output is lineOut, giving its index 2 rather
  // than 'ispk'.
  struct Case {
    const char* what;
    std::vector<Route> routes;
    Properties node;
    std::optional<UInt32> expected;
  } cases[] = {
      {"headphones", {*route}, {{"card.profile.device", "4"}}, FourCharCodeFromString("hdpn")},
      {"speaker", {mic, speaker}, {{"card.profile.device", "4"}}, FourCharCodeFromString("ispk")},
      {"another route: its index", {lineOut}, {{"card.profile.device", "5"}}, 2u},
      {"the route of another profile device", {speaker}, {{"card.profile.device", "5"}}, std::nullopt},
      {"no profile device: the first output route", {mic, lineOut, speaker}, {}, 2u},
      {"no output route", {mic}, {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DataSource(c.routes, c.node), c.expected) << c.what;
}

TEST(PipeWireMapping, TransportFromTheCard) {
  // The profile name belongs to the node, not the card: the same PCI card reads as built-in or as
  // HDMI depending on which of its nodes is asked about.
  const Properties hdmi{{"device.profile.name", "hdmi-stereo"}};
  struct Case {
    const char* what;
    std::optional<Properties> card;
    Properties node;
    UInt32 expected;
  } cases[] = {
      {"null sink", std::nullopt, {}, kAudioDeviceTransportTypeVirtual},
      {"usb", Properties{{"device.api", "alsa"}, {"device.bus", "usb"}}, {}, kAudioDeviceTransportTypeUSB},
      {"bluez", Properties{{"device.api", "bluez5"}}, {}, kAudioDeviceTransportTypeBluetooth},
      {"built-in", Properties{{"device.api", "alsa"}, {"device.bus", "pci"}}, {}, kAudioDeviceTransportTypeBuiltIn},
      {"built-in hdmi", Properties{{"device.api", "alsa"}, {"device.bus", "pci"}}, hdmi, kAudioDeviceTransportTypeHDMI},
      {"unknown bus", Properties{{"device.api", "alsa"}}, {}, kAudioDeviceTransportTypeUnknown},
  };
  for (const Case& c : cases) {
    // An empty optional becomes a null pointer, the form in which TransportType takes a node that
    // has no device.
    EXPECT_EQ(TransportType(c.card ? &*c.card : nullptr, c.node), c.expected) << c.what;
  }
}

TEST(PipeWireMapping, MetadataValues) {
  EXPECT_EQ(DefaultSinkName(R"({"name":"desk-dac"})"), "desk-dac");
  EXPECT_EQ(DefaultSinkName(R"({ "other": 1, "name": "a \"quoted\" sink" })"), "a \"quoted\" sink");
  EXPECT_EQ(DefaultSinkName("{}"), std::nullopt);
  EXPECT_EQ(DefaultSinkName("desk-dac"), std::nullopt);
  // A name that is itself an object counts as no name.
  EXPECT_EQ(DefaultSinkName(R"({"name":{"nested":1}})"), std::nullopt);
  EXPECT_EQ(ParseNumberList("[ 44100, 48000, x, 96000 ]"), (std::vector<Float64>{44100, 48000, 96000}));
  // A bare number is not an array, so it yields no rates instead of a list of one.
  EXPECT_TRUE(ParseNumberList("48000").empty());
  // Not numbers a rate can be (and NaN would break the sorting of the rates).
  EXPECT_EQ(ParseNumberList("[ nan, inf, 1e999, 48000 ]"), (std::vector<Float64>{48000}));

  const Clock clock = ParseClock(
      {{"clock.rate", "48000"}, {"clock.force-rate", "0"}, {"clock.allowed-rates", "[ 44100, 48000, 96000 ]"}});
  EXPECT_EQ(clock.rate, 48000);
  EXPECT_EQ(clock.forceRate, 0);
  EXPECT_EQ(clock.allowed, (std::vector<Float64>{44100, 48000, 96000}));
  EXPECT_EQ(ParseClock({}).rate, 48000) << "PipeWire's default";
}

TEST(PipeWireMapping, RatesOfASink) {
  const RateChoice any{RateChoice::kRange, 48000, 1, INT32_MAX, {}};
  const RateChoice only44{RateChoice::kFixed, 44100, 0, 0, {}};
  const Clock plain{48000, 0, {44100, 48000, 88200, 96000}};
  const Clock forced{48000, 96000, {44100, 48000, 88200, 96000}};
  // 22050 is missing from the allowed list, so the graph ignores it and an idle sink falls back to
  // clock.rate, 48000.
  const Clock forcedOutside{48000, 22050, {44100, 48000}};
  const Clock noList{44100, 0, {}};

  EXPECT_EQ(AvailableRates(plain, {any}), (std::vector<Float64>{44100, 48000, 88200, 96000}));
  // The result is the overlap of both sides: of the four allowed rates, the fixed format accepts
  // 44100 alone.
  EXPECT_EQ(AvailableRates(plain, {only44}), (std::vector<Float64>{44100}));
  EXPECT_EQ(AvailableRates(plain, {}), plain.allowed) << "formats not known: the allowed rates";
  EXPECT_EQ(AvailableRates(noList, {any}), (std::vector<Float64>{44100}));

  struct Case {
    const char* what;
    Clock clock;
    std::vector<RateChoice> formats;
    std::optional<Float64> running;
    Float64 expected;
  } cases[] = {
      {"idle: the graph's rate", plain, {any}, std::nullopt, 48000},
      {"idle: the forced rate", forced, {any}, std::nullopt, 96000},
      {"idle: a forced rate the graph ignores", forcedOutside, {any}, std::nullopt, 48000},
      {"idle: a sink that cannot open at the graph's rate", forced, {only44}, std::nullopt, 44100},
      {"running: its format", forced, {any}, 88200, 88200},
  };
  // A running format's rate wins outright, so 88200 is reported although 96000 is forced. When
  // idle, the sink's formats have the last word: with 96000 forced, a sink fixed at 44100 still
  // reports 44100.
  for (const Case& c : cases) EXPECT_EQ(NominalRate(c.clock, c.formats, c.running), c.expected) << c.what;
}

}  // namespace
}  // namespace coreaudio::pipewire
