// Accuracy of the analysis behind the program, on synthetic tracks whose truth is known.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "Support.h"

using namespace songmaptest;

namespace {

nlohmann::json songMapOf(const std::string& path) {
  ProcessResult run = runSongMap({path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return nlohmann::json::parse(run.out);
}

class SongMapTempo : public testing::TestWithParam<double> {};

// C major from 0 s, A major from `change` to the end (twice `change`).
void expectTwoKeys(const nlohmann::json& map, double change) {
  nlohmann::json keys = map["keys"];
  ASSERT_EQ(keys.size(), 2u) << keys.dump();
  EXPECT_EQ(keys[0][2], "C");
  EXPECT_EQ(keys[0][3], "major");
  EXPECT_EQ(keys[1][2], "A");
  EXPECT_EQ(keys[1][3], "major");
  EXPECT_EQ(keys[0][0], 0.0);
  EXPECT_NEAR(keys[0][1].get<double>(), change, 3);
  EXPECT_EQ(keys[0][1], keys[1][0]);
  EXPECT_NEAR(keys[1][1].get<double>(), 2 * change, 0.05);
}


}  // namespace

// 4/4 drum tracks: the tempo within 2 % (a fast song must not come out at half speed, nor a slow
// one at double speed) and every beat within 70 ms of a true one, with no true beat missed after
// the tracker settles.
TEST_P(SongMapTempo, DrumTrackGivesTempoAndBeats) {
  const double bpm = GetParam();
  const double seconds = 20;
  ScratchDir dir;
  makeTrack({"drums", std::to_string(bpm), std::to_string(seconds), dir.file("drums.wav")});
  nlohmann::json map = songMapOf(dir.file("drums.wav"));

  ASSERT_TRUE(map["bpm"].is_number());
  EXPECT_NEAR(map["bpm"].get<double>(), bpm, bpm * 0.02);

  const double period = 60 / bpm;
  std::vector<double> beats = map["beats"].get<std::vector<double>>();
  ASSERT_FALSE(beats.empty());
  double worst = 0;
  for (double t : beats) worst = std::max(worst, std::fabs(t - std::round(t / period) * period));
  EXPECT_LE(worst, 0.070);

  size_t truths = 0, found = 0;
  for (double truth = std::ceil(2 / period) * period; truth < seconds - 1; truth += period, ++truths) {
    for (double t : beats)
      if (std::fabs(t - truth) <= 0.070) {
        ++found;
        break;
      }
  }
  EXPECT_EQ(found, truths);

  // Bars fall on beats, one every four.
  std::vector<double> bars = map["bars"].get<std::vector<double>>();
  ASSERT_GE(bars.size(), 3u);
  for (size_t i = 1; i < bars.size(); ++i) EXPECT_NEAR(bars[i] - bars[i - 1], 4 * period, 0.070);
}

INSTANTIATE_TEST_SUITE_P(Drums, SongMapTempo, testing::Values(80.0, 120.0, 170.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)) + "bpm"; });

// Clips shorter than the tempo tracker's window (a few bars of a loop) still give a tempo and
// every beat after the first second. Their tempo octave is not settled yet: on some draws of the
// drum noise a clip this short comes out at twice its tempo (the hi-hat's eighths), so the octave
// is allowed here and checked on the longer tracks above.
TEST(SongMapTempo, ShortClipGivesTempoAndBeats) {
  const double bpm = 100, period = 60 / bpm;
  for (double seconds : {4.0, 6.0}) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    ScratchDir dir;
    makeTrack({"drums", std::to_string(bpm), std::to_string(seconds), dir.file("clip.wav")});
    nlohmann::json map = songMapOf(dir.file("clip.wav"));
    ASSERT_TRUE(map["bpm"].is_number()) << map.dump();
    const double found = map["bpm"].get<double>();
    EXPECT_NEAR(found, found > 1.5 * bpm ? 2 * bpm : bpm, bpm * 0.02);
    std::vector<double> beats = map["beats"].get<std::vector<double>>();
    for (double truth = std::ceil(1 / period) * period; truth < seconds - 0.5; truth += period) {
      bool found = false;
      for (double t : beats) found = found || std::fabs(t - truth) <= 0.070;
      EXPECT_TRUE(found) << "no beat at " << truth << " s in " << map["beats"].dump();
    }
  }
}

// C major for 16 s, then A major: the key regions say so, and the change is within 3 s of 16 s.
// The same under drums with 12 s for each key (the demo's song), where the detector hears some of
// the A major chords as A minor.
TEST(SongMapKey, RegionsFollowAChangeOfKey) {
  for (bool drums : {false, true}) {
    SCOPED_TRACE(drums ? "under drums, 12 s a key" : "chords alone, 16 s a key");
    const double change = drums ? 12 : 16;
    ScratchDir dir;
    const std::string file = dir.file(drums ? "song.flac" : "keys.ogg");
    if (drums)
      makeTrack({"song", "120", std::to_string(static_cast<int>(change)), file});
    else
      makeTrack({"keys", std::to_string(change), file});
    expectTwoKeys(songMapOf(file), change);
  }
}

