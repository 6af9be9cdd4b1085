// Tempo and beats on real band recordings: songs of Debian's fretsonfire-songs-muldjord (metal,
// drums, bass, distorted guitars), whose charts give the beat grid. The package is taken from the
// benchmark's cache (bench/song-map/real-songs) when it is there; a test never fetches it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support.h"

using namespace songmaptest;

namespace {

struct Recording {
  const char* name;
  const char* why;
};

const Recording kRecordings[] = {
    {"chaos_god", "170 BPM over a double bass drum: once found at half the charted tempo"},
    {"armygeddon", "170 BPM whose middle accents the off-beats: once tracked at 0.350 s a beat, which drifted half a beat"},
};

void PrintTo(const Recording& r, std::ostream* out) { *out << r.name; }

class SongMapRealRecording : public testing::TestWithParam<Recording> {};

}  // namespace

// Tempo within 2 %, beats on the chart's grid (F-measure within ±70 ms at least 0.9, from 5 s in to
// 5 s before the end), and the structure on the bars.
TEST_P(SongMapRealRecording, BeatsFollowTheChart) {
  const Recording& song = GetParam();
  SCOPED_TRACE(song.why);
  ProcessResult found = runProgram(REAL_SONGS, {song.name});
  if (found.status == 3) GTEST_SKIP() << found.err;
  ASSERT_EQ(found.status, 0) << found.err;
  nlohmann::json chart = nlohmann::json::parse(found.out);

  ProcessResult run = runSongMap({chart["wav"].get<std::string>()});
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json map = nlohmann::json::parse(run.out);
  ASSERT_TRUE(map["bpm"].is_number()) << run.out;
  const double bpm = chart["bpm"].get<double>();
  EXPECT_NEAR(map["bpm"].get<double>(), bpm, bpm * 0.02);
  const std::vector<double> truth = chart["beats"].get<std::vector<double>>();
  EXPECT_GE(fMeasure(truth, map["beats"].get<std::vector<double>>(), 5, truth.back() - 5), 0.9) << map["beats"].dump();
  for (const std::string& fault : structureFaults(map)) ADD_FAILURE() << fault;
}

INSTANTIATE_TEST_SUITE_P(Muldjord, SongMapRealRecording, testing::ValuesIn(kRecordings),
                         [](const auto& info) { return std::string(info.param.name); });
