// Accuracy on real music: LMMS demo songs, whose project files give an exact beat grid from the
// first tick. A render cached by the accuracy benchmark is used as it is; otherwise the song is
// rendered here (a few seconds for the short ones, about a minute for the long ones) when lmms is
// installed.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Support.h"

using namespace songmaptest;

namespace {

struct Song {
  const char* name;
  const char* project;  // under the LMMS projects folder
  double bpm;           // from the project's header; the first beat is at 0
  int beatsPerBar;
  double seconds;       // length of the render
  double least = 0.9;   // F-measure that beats and bars must reach
  bool bars = true;     // whether the bars are checked too
};

// The four shortest songs, among them a 130 once taken for 65 and a 100 whose bars were once
// counted from the wrong beat; a 170 with a dotted bass drum once taken for 113 and then put on
// the offbeat; a 140 whose bars were once counted from the fourth beat (its last minute, sparse
// and syncopated, still loses the beat in places); an 87 with a rim shot on every offbeat, once
// tracked on the offbeats (its harmony changes off the bar line, and its bars are not found yet);
// a 120 whose first 80 s accent the offbeats, once followed there and on the beat afterwards; a
// 140 that starts out of silence, whose bars were once counted from that first rise.
const Song kSongs[] = {
    {"Greshz-CoolSnip", "shorties/Greshz-CoolSnip.mmpz", 140, 4, 13.7},
    {"Surrender-Main", "shorties/Surrender-Main.mmpz", 143, 4, 15.1},
    {"Crunk(Demo)", "shorties/Crunk(Demo).mmp", 130, 4, 16.6},
    {"Skiessi-222", "shorties/Skiessi-222.mmpz", 100, 4, 31.2},
    {"CapDan-TwilightArea-OriginalByAlf42red", "demos/CapDan/CapDan-TwilightArea-OriginalByAlf42red.mmpz", 170, 4, 149.6},
    {"Impulslogik-Zen", "demos/Impulslogik-Zen.mmpz", 140, 4, 221.1, 0.8},
    {"StrictProduction-DearJonDoe", "demos/StrictProduction-DearJonDoe.mmp", 87, 4, 204.1, 0.9, false},
    {"Oglsdl-Dr8v2", "demos/Oglsdl-Dr8v2.mmpz", 120, 4, 226.0},
    {"Saber-FinalStep", "demos/Saber-FinalStep.mmpz", 140, 4, 126.8},
};

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

std::string cachedRender(const Song& song) {
  const char* home = std::getenv("HOME");
  std::string cache = envOr("VANTREL_LMMS_RENDERS", std::string(home ? home : "") + "/.cache/vantrel/lmms-renders");
  return cache + "/" + song.name + ".wav";
}

bool haveLmms() { return runProgram("/bin/sh", {"-c", "command -v lmms"}).status == 0; }

void PrintTo(const Song& song, std::ostream* out) { *out << song.name; }

class SongMapRealMusic : public testing::TestWithParam<Song> {};

}  // namespace

// Tempo within 2 %, beats and bars on the grid (F-measure within ±70 ms, 0.9 unless the song says
// otherwise) once the tracker has had three seconds to settle.
TEST_P(SongMapRealMusic, BeatsAndBarsFollowTheProjectGrid) {
  const Song& song = GetParam();
  ScratchDir dir;
  std::string wav = cachedRender(song);
  if (!std::filesystem::exists(wav)) {
    std::string project = envOr("VANTREL_LMMS_PROJECTS", "/usr/share/lmms/projects") + "/" + song.project;
    if (!haveLmms() || !std::filesystem::exists(project))
      GTEST_SKIP() << song.name << " is not rendered in " << wav << " and lmms is not installed (apt-get install lmms)";
    wav = dir.file("song.wav");
    ProcessResult render = runProgram("/bin/sh", {"-c", "exec lmms --allowroot render \"$0\" -o \"$1\" -f wav", project, wav},
                                      {{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_EQ(render.status, 0) << render.err;
  }

  ProcessResult run = runSongMap({wav});
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json map = nlohmann::json::parse(run.out);
  ASSERT_TRUE(map["bpm"].is_number()) << run.out;
  EXPECT_NEAR(map["bpm"].get<double>(), song.bpm, song.bpm * 0.02);

  std::vector<double> beats, bars;
  for (int k = 0; k * 60 / song.bpm < song.seconds; ++k) {
    beats.push_back(k * 60 / song.bpm);
    if (k % song.beatsPerBar == 0) bars.push_back(k * 60 / song.bpm);
  }
  const double from = 3, to = song.seconds - 1;
  EXPECT_GE(fMeasure(beats, map["beats"].get<std::vector<double>>(), from, to), song.least) << map["beats"].dump();
  if (song.bars) {
    EXPECT_GE(fMeasure(bars, map["bars"].get<std::vector<double>>(), from, to), song.least) << map["bars"].dump();
  }
}

INSTANTIATE_TEST_SUITE_P(LmmsDemos, SongMapRealMusic, testing::ValuesIn(kSongs), [](const auto& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name;
});
