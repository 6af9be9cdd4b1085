// Structure a player can skip by: the parts of a song start and end on its bar lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support.h"

using namespace songmaptest;

// Drums under chords that change key halfway: the parts the segmenter finds (on its own grid of
// 0.4 s) are moved onto bar lines, sections are whole segments, and phrases nest in segments.
TEST(SongMapStructure, BoundariesLieOnBarsAndNest) {
  ScratchDir dir;
  makeTrack({"song", "128", "20", dir.file("song.flac")});
  ProcessResult run = runSongMap({dir.file("song.flac")});
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json map = nlohmann::json::parse(run.out);
  // Enough parts that the check means something.
  ASSERT_GE(map["segments"].size(), 3u) << run.out;
  ASSERT_GE(map["sections"].size(), 2u) << run.out;
  ASSERT_FALSE(map["phrases"].empty()) << run.out;
  EXPECT_EQ(map["segments"].front()[0], map["sections"].front()[0]);
  EXPECT_EQ(map["segments"].back()[1], map["sections"].back()[1]);
  for (const std::string& fault : structureFaults(map)) ADD_FAILURE() << fault << "\n" << run.out;
  // Segments follow one another without gaps or overlaps.
  for (size_t i = 1; i < map["segments"].size(); ++i) EXPECT_EQ(map["segments"][i][0], map["segments"][i - 1][1]) << run.out;
}
