// The program's conversions on hand-made framework results.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "SongMap.h"

using songmap::ranges;
using songmap::roundToMillisecond;
using songmap::songMap;
using songmap::times;
using Pairs = std::vector<std::array<double, 2>>;
using Result = MusicUnderstandingSession::SessionResult;

namespace {

// Builds an exact rational time: at(5000, 10000) is 0.5 s.
CMTime at(int64_t value, int32_t timescale) { return CMTimeMake(value, timescale); }
// Uses microsecond ticks, so a value such as -0.0001 s is held as -100 ticks and does not vanish
// before the conversion sees it.
CMTime seconds(double s) { return CMTimeMakeWithSeconds(s, 1000000); }
CMTimeRange span(CMTime start, CMTime duration) { return CMTimeRangeMake(start, duration); }
CMTimeRange span(double start, double duration) { return span(seconds(start), seconds(duration)); }

// A time whose flags say numeric but whose timescale cannot give finite seconds.
CMTime zeroTimescale() { return CMTime{5, 0, kCMTimeFlags_Valid, 0}; }

// Sends the result through the real serialiser and parses the text again, so the tests compare
// what a reader of the document would get. The whitespace check works because no name in the
// document contains a space.
nlohmann::json serialised(const Result& result) {
  auto data = NSJSONSerialization::dataWithJSONObject(songMap(result), 0);
  std::string text(reinterpret_cast<const char*>(data->bytes()), data->length());
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << "document is not compact: " << text;
  return nlohmann::json::parse(text);
}

KeyResult::KeySignature signature(KeyResult::Tonic tonic, KeyResult::Mode mode) { return {tonic, mode}; }

}  // namespace

// The halves are multiples of 1/16, which binary floating point holds exactly: 2.0625 * 1000 is
// exactly 2062.5, a true tie. Rounding ties to even would give 2.062 there. 128.00049 is just
// short of a tie, at 128000.49, and goes down.
TEST(SongMapRounding, HalvesGoAwayFromZero) {
  struct Case {
    double in, out;
  } cases[] = {
      {2.0625, 2.063}, {1.0625, 1.063}, {0.0625, 0.063}, {-2.0625, -2.063},
      {0.0004, 0.0},   {0.4996, 0.5},   {128.00049, 128.0}, {0.0, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(roundToMillisecond(c.in), c.out) << c.in;
}

TEST(SongMapTimes, KeepsANonDecreasingSequence) {
  // 0.4996 rounds to 0.5 and repeats the last value; 0.9 goes backwards and is dropped.
  EXPECT_EQ(times({at(5000, 10000), at(4996, 10000), at(10004, 10000), at(9000, 10000)}),
            (std::vector<double>{0.5, 0.5, 1.0}));
  // The walk goes on after a dropped value.
  EXPECT_EQ(times({at(2, 1), at(1, 1), at(3, 1), at(3, 1)}), (std::vector<double>{2, 3, 3}));
  // 33/16 is exactly 2.0625 s, so the tie rule also shows through times().
  EXPECT_EQ(times({at(33, 16)}), (std::vector<double>{2.063}));
  EXPECT_TRUE(times({}).empty());
}

TEST(SongMapTimes, DropsUnusableTimes) {
  struct Case {
    const char* name;
    CMTime time;
  } cases[] = {
      {"invalid", kCMTimeInvalid},
      {"positive infinity", kCMTimePositiveInfinity},
      {"negative infinity", kCMTimeNegativeInfinity},
      {"indefinite", kCMTimeIndefinite},
      {"negative", at(-1, 10)},
      {"zero timescale", zeroTimescale()},
      {"valid flag missing", CMTime{1, 1, 0, 0}},
  };
  // Each unusable time stands between 1 s and 2 s, so the check also shows that its neighbours
  // survive and the walk goes on. The case without the valid flag would read as 1 s if its flags
  // were ignored, giving a second 1 in the list.
  for (const auto& c : cases) {
    EXPECT_EQ(times({at(1, 1), c.time, at(2, 1)}), (std::vector<double>{1, 2})) << c.name;
  }
  // The first usable value is kept even when unusable ones come before it.
  EXPECT_EQ(times({kCMTimeInvalid, at(0, 1)}), (std::vector<double>{0}));
}

TEST(SongMapRanges, SortsByStartKeepingTheFrameworkOrderOfTies) {
  // Equal starts (in different timescales) keep the order the framework gave: told apart by end.
  Pairs out = ranges({span(at(3, 1), at(1, 1)), span(at(1, 2), at(1, 1)), span(at(5, 10), at(2, 1)),
                      span(at(0, 1), at(1, 4)), span(at(500, 1000), at(0, 1))});
  // The starts 1/2, 5/10 and 500/1000 compare equal, and their ends stay in the given order 1.5,
  // 2.5, 0.5, which sorting by end would change.
  EXPECT_EQ(out, (Pairs{{0, 0.25}, {0.5, 1.5}, {0.5, 2.5}, {0.5, 0.5}, {3, 4}}));
  // Many ties: a stable sort is needed, not only a correct one.
  std::vector<CMTimeRange> ties;
  Pairs expected;
  // Even numbers start at 0 s and odd ones at 1 s, which makes two groups of twenty ties. Each
  // range lasts i milliseconds, so its end tells which one it is.
  for (int i = 0; i < 40; ++i) {
    ties.push_back(span(at(i % 2, 1), at(i, 1000)));
  }
  // Lists the even group, then the odd one, each in input order; i = 3 gives 1 and 1003 / 1000.0 =
  // 1.003. Dividing a whole number of milliseconds by 1000.0 is also the last step of
  // roundToMillisecond, so exact comparison of the doubles holds.
  for (int first : {0, 1})
    for (int i = first; i < 40; i += 2) expected.push_back({double(first), (first * 1000 + i) / 1000.0});
  EXPECT_EQ(ranges(ties), expected);
}

// The cases reach different checks. A start of -1 s with 3 s of duration ends at a usable 2 s, so
// only its start rules it out. A start of 2 s with -1 s of duration has two usable ends, 2 and 1,
// and falls only to the comparison of start with end.
TEST(SongMapRanges, DropsRangesWithUnusableEnds) {
  struct Case {
    const char* name;
    CMTimeRange range;
  } cases[] = {
      {"indefinite duration", span(at(1, 1), kCMTimeIndefinite)},
      {"infinite duration", span(at(1, 1), kCMTimePositiveInfinity)},
      {"negative start", span(at(-1, 1), at(3, 1))},
      {"invalid start", span(kCMTimeInvalid, at(1, 1))},
      {"end before zero", span(at(1, 1), at(-2, 1))},
      {"end before start", span(at(2, 1), at(-1, 1))},
      {"zero timescale start", span(zeroTimescale(), at(1, 1))},
  };
  // The range from 0 to 1 s is the control: it has to be the only one left.
  for (const auto& c : cases) {
    EXPECT_EQ(ranges({span(at(0, 1), at(1, 1)), c.range}), (Pairs{{0, 1}})) << c.name;
  }
}

TEST(SongMapRanges, RoundsBothEndsAndKeepsOverlapsAndRepeats) {
  // The end is start plus duration in the framework's arithmetic: 1/3 + 1/2 = 5/6.
  EXPECT_EQ(ranges({span(at(1, 3), at(1, 2))}), (Pairs{{0.333, 0.833}}));
  // A tiny negative duration that vanishes in rounding leaves start == end: kept.
  EXPECT_EQ(ranges({span(at(10001, 10000), at(-1, 10000))}), (Pairs{{1.0, 1.0}}));
  // Overlapping ranges are not merged and repeats are not removed; sorting only brings the two
  // equal ranges together ahead of the one starting at 1 s.
  EXPECT_EQ(ranges({span(0, 2), span(1, 2), span(0, 2)}), (Pairs{{0, 2}, {0, 2}, {1, 3}}));
}

TEST(SongMapDocument, EveryMemberIsPresentWhenTheFrameworkFindsNothing) {
  nlohmann::json map = serialised(Result{});
  // The version, bpm and the nine lists checked below make eleven.
  EXPECT_EQ(map.size(), 11u);
  // Needed beside the next check because the JSON library compares numbers by value, so 1.0 would
  // equal 1 there.
  EXPECT_TRUE(map["v"].is_number_integer());
  EXPECT_EQ(map["v"], 1);
  EXPECT_TRUE(map["bpm"].is_null());
  for (const char* member : {"beats", "bars", "phrases", "segments", "sections", "vocal", "drum", "bass", "keys"}) {
    ASSERT_TRUE(map.contains(member)) << member;
    EXPECT_TRUE(map[member].is_array() && map[member].empty()) << member;
  }
}

// The expected null stands for every tempo that cannot be used, including a missing one. Usable
// tempos are rounded like times: 119.9996 becomes 120.0, while 97.5 is left unchanged.
TEST(SongMapDocument, TempoIsUsedOnlyWhenFiniteAndPositive) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::optional<float> bpm;
    nlohmann::json expected;
  } cases[] = {
      {std::nullopt, nullptr}, {0.0f, nullptr},     {-120.0f, nullptr},
      {inf, nullptr},          {-inf, nullptr},     {std::numeric_limits<float>::quiet_NaN(), nullptr},
      {128.00049f, 128.0},     {119.9996f, 120.0},  {97.5f, 97.5},
  };
  for (const auto& c : cases) {
    Result result;
    result.rhythm = RhythmResult{c.bpm, {}, {}};
    // The -1 appears only in the failure message, where it marks the case without a tempo.
    EXPECT_EQ(serialised(result)["bpm"], c.expected) << (c.bpm ? *c.bpm : -1.0f);
  }
}

// Each list carries something its conversion has to change, so a member that bypassed times() or
// ranges() would show. Among the beats 0.4996 becomes a repeated 0.5 and 0.9 is dropped after 1.0;
// the structure lists hold ranges out of order, without a usable end and with a negative start.
TEST(SongMapDocument, BeatsBarsAndStructureGoThroughTheConversions) {
  Result result;
  result.rhythm = RhythmResult{120.0f, {at(5000, 10000), at(4996, 10000), at(10004, 10000), at(9000, 10000)},
                               {at(33, 16), kCMTimeIndefinite}};
  result.structure = StructureResult{{span(4, 4), span(0, 4)}, {span(0, 8), span(at(1, 1), kCMTimeIndefinite)},
                                     {span(at(-1, 1), at(9, 1)), span(0, 8)}};
  nlohmann::json map = serialised(result);
  EXPECT_EQ(map["bpm"], 120.0);
  EXPECT_EQ(map["beats"], nlohmann::json::parse("[0.5,0.5,1.0]"));
  EXPECT_EQ(map["bars"], nlohmann::json::parse("[2.063]"));
  EXPECT_EQ(map["phrases"], nlohmann::json::parse("[[0,4],[4,8]]"));
  EXPECT_EQ(map["segments"], nlohmann::json::parse("[[0,8]]"));
  EXPECT_EQ(map["sections"], nlohmann::json::parse("[[0,8]]"));
}

TEST(SongMapDocument, InstrumentsAreMatchedByExactRawValue) {
  Result others;
  // Each name is a near miss or unknown: "Vocal" differs in case from "vocal", and "drums" has one
  // letter more than "drum".
  others.instrumentActivity = InstrumentActivityResult{
      {{{"guitar"}, {span(0, 1)}}, {{"Vocal"}, {span(0, 1)}}, {{"drums"}, {span(0, 1)}}}};
  nlohmann::json map = serialised(others);
  for (const char* member : {"vocal", "drum", "bass"}) EXPECT_EQ(map[member], nlohmann::json::array()) << member;

  Result named;
  named.instrumentActivity = InstrumentActivityResult{{{InstrumentActivityResult::Instrument::vocal(), {span(5, 1), span(1, 2)}},
                                                       {InstrumentActivityResult::Instrument::drum(), {span(0, 10)}},
                                                       {InstrumentActivityResult::Instrument::bass(), {}},
                                                       {{"piano"}, {span(0, 3)}}}};
  map = serialised(named);
  // The ranges were given as 5 to 6 and then 1 to 3, so the result also shows that instrument
  // ranges are sorted.
  EXPECT_EQ(map["vocal"], nlohmann::json::parse("[[1,3],[5,6]]"));
  EXPECT_EQ(map["drum"], nlohmann::json::parse("[[0,10]]"));
  // An instrument reported without ranges looks the same as one that is not reported.
  EXPECT_EQ(map["bass"], nlohmann::json::array());
  // The piano ranges add no member of their own.
  EXPECT_EQ(map.size(), 11u);
}

TEST(SongMapDocument, KeyRegionsKeepTheFrameworkOrderAndSkipUnusableOnes) {
  using T = KeyResult::Tonic;
  using M = KeyResult::Mode;
  KeyResult key;
  // Four of the seven regions survive, in the given order even though their starts run 10, 0, 1,
  // 20. The F sharp region ends at 0.9999 s, which rounds to 1.0 and equals its start, so it stays
  // as [1,1].
  key.ranges = {
      {span(10, 10), signature(T::a, M::major)},
      {span(kCMTimeInvalid, seconds(5)), signature(T::c, M::major)},       // invalid start
      {span(0, 10), signature(T::c, M::minor)},
      {span(seconds(3), kCMTimeIndefinite), signature(T::d, M::major)},    // no usable end
      {span(seconds(4), seconds(-2)), signature(T::e, M::major)},          // start after end
      {span(seconds(1), seconds(-0.0001)), signature(T::fSharp, M::major)},  // equal once rounded
      {span(20, 5), signature(T::bFlat, static_cast<M>(7))},               // any other mode
  };
  Result result;
  result.key = key;
  EXPECT_EQ(serialised(result)["keys"],
            nlohmann::json::parse(R"([[10,20,"A","major"],[0,10,"C","minor"],[1,1,"F#","major"],[20,25,"Bb","minor"]])"));
}

TEST(SongMapDocument, TonicsAreNamedInDeclarationOrder) {
  // The names are indexed by the numeric value of the tonic, so this order has to match the
  // enumeration as well as the table in the program. A swap of two entries would mislabel keys
  // without any error.
  const char* names[] = {"Ab", "A#", "A", "Bb", "B", "C", "C#", "D", "Db", "D#", "Eb", "E", "F", "F#", "G", "Gb", "G#"};
  KeyResult key;
  for (int i = 0; i < 17; ++i)
    key.ranges.push_back({span(i, 1), signature(static_cast<KeyResult::Tonic>(i), KeyResult::Mode::major)});
  Result result;
  result.key = key;
  nlohmann::json keys = serialised(result)["keys"];
  // Stops the test here on a wrong count, before the loop indexes entries that may not exist.
  ASSERT_EQ(keys.size(), 17u);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(keys[i][2], names[i]) << i;
}

TEST(SongMapErrorTypeName, IsTheUnqualifiedDynamicTypeName) {
  // raise holds the throw as a function, so each exception is thrown inside the try block and its
  // name is read while it is being handled.
  struct Case {
    std::function<void()> raise;
    std::string name;
  } cases[] = {
      {[] { throw CocoaError(CocoaError::fileReadNoSuchFile, "missing"); }, "CocoaError"},
      {[] { throw AVError(AVError::fileFormatNotRecognized, "not audio"); }, "AVError"},
      {[] { throw MusicUnderstandingError(MusicUnderstandingError::analysisFailed, "x"); }, "MusicUnderstandingError"},
      {[] { throw std::out_of_range("x"); }, "out_of_range"},
      {[] { throw 42; }, "int"},
  };
  for (const auto& c : cases) {
    try {
      // Thrown through a base reference: the name is the dynamic type's, not the static one's.
      c.raise();
    } catch (const std::exception&) {
      // The handler sees only a std::exception reference, yet the expected name is that of the
      // thrown class, such as out_of_range without its std qualifier.
      EXPECT_EQ(songmap::currentErrorTypeName(), c.name);
    } catch (...) {
      // Reached by types that do not derive from std::exception, such as the thrown int.
      EXPECT_EQ(songmap::currentErrorTypeName(), c.name);
    }
  }
}

TEST(SongMapSerialiser, RejectsWhatJSONCannotHoldWithAnNSError) {
  auto map = NSMutableDictionary::dictionary();
  // The dictionary is built by hand because songMap turns a NaN tempo into null and would never
  // pass one on.
  map->setObject(NSNumber::numberWithDouble(std::nan("")), "bpm");
  try {
    NSJSONSerialization::dataWithJSONObject(map, 0);
    // Reached only if the call above returns without throwing.
    FAIL() << "serialised a NaN";
  } catch (...) {
    EXPECT_EQ(songmap::currentErrorTypeName(), "NSError");
  }
}
