// Beats on band recordings: songs of the band dev set (bench/song-map/band-songs.js), drums, bass
// and overdriven guitars in the rhythms that mislead a beat tracker, rendered here by fluidsynth
// with the General MIDI soundfont. Their grid is the MIDI's.
#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "Support.h"

using namespace songmaptest;

namespace {

struct BandSong {
  const char* name;
  const char* why;
};

// What each does to a beat tracker.
const BandSong kSongs[] = {
    {"kick-on-the-and-100", "the bass drum on the \"and\" of one and three: found at 200 BPM by the old tracker"},
    {"crash-ride-offkick-128", "a crash on every eighth over a syncopated bass drum: off the beat throughout in the old tracker"},
    {"offbeat-guitar-150", "guitar chords on every \"and\", which pull the beat onto them or to two thirds of the tempo"},
    {"half-time-chorus-150", "a chorus with the snare on three only, between two at full time"},
    {"shuffle-112", "swung eighths on hi-hat, guitar and bass: off the beat throughout in the old tracker"},
    {"disco-rock-124", "an open hi-hat and guitar chords on every \"and\" over a bass drum on every beat: off the beat throughout in the old tracker"},
    {"slow-blues-twelve-eight-62", "a 12/8 blues whose hats and guitar play every triplet: once found at three times its tempo"},
};

void PrintTo(const BandSong& song, std::ostream* out) { *out << song.name; }

class SongMapBandMusic : public testing::TestWithParam<BandSong> {};

}  // namespace

// Tempo within 2 %, and beats on the grid (F-measure within ±70 ms at least 0.9) once the tracker
// has had three seconds. Bars are not checked: the 3/4 and 6/8 songs of the set count bars of
// four, and these songs are here for their beats.
TEST_P(SongMapBandMusic, BeatsFollowTheMidiGrid) {
  const BandSong& song = GetParam();
  SCOPED_TRACE(song.why);
  ScratchDir dir;
  const std::string wav = dir.file("song.wav");
  ProcessResult render = runProgram(BAND_SONG, {song.name, "0", wav});
  if (render.status == 3) GTEST_SKIP() << render.err;
  ASSERT_EQ(render.status, 0) << render.err;
  nlohmann::json grid = nlohmann::json::parse(render.out);

  ProcessResult run = runSongMap({wav});
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json map = nlohmann::json::parse(run.out);
  ASSERT_TRUE(map["bpm"].is_number()) << run.out;
  const double bpm = grid["bpm"].get<double>();
  EXPECT_NEAR(map["bpm"].get<double>(), bpm, bpm * 0.02);
  std::vector<double> truth = grid["beats"].get<std::vector<double>>();
  EXPECT_GE(fMeasure(truth, map["beats"].get<std::vector<double>>(), 3, truth.back() - 1), 0.9) << map["beats"].dump();
}

INSTANTIATE_TEST_SUITE_P(BandSet, SongMapBandMusic, testing::ValuesIn(kSongs), [](const auto& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name;
});
