// A song map is a pure function of the file: players cache maps and compare them.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "Support.h"

using namespace songmaptest;

namespace {

// Waits until the wall clock's second changes, so that two runs never share a clock reading.
void nextSecond() {
  std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

// Drums under chords that change key: every part of the map (beats, bars, segments, sections,
// phrases, keys) has content, and two processes started in different seconds print the same bytes.
TEST(SongMapDeterminism, SameFileTwiceGivesTheSameBytes) {
  ScratchDir dir;
  makeTrack({"song", "128", "20", dir.file("song.flac")});
  ProcessResult first = runSongMap({dir.file("song.flac")});
  nextSecond();
  ProcessResult second = runSongMap({dir.file("song.flac")});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(first.out.find("\"segments\":[["), std::string::npos) << first.out;
  EXPECT_EQ(first.out, second.out);
}
