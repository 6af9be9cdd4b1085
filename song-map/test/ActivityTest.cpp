// Where the vocals, the drums and the bass play: songs of the activity dev set
// (bench/song-map/activity-songs.js) rendered here with their truth from the MIDI tracks, and
// recordings of guitar alone, which have none of the three.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Support.h"

using namespace songmaptest;

namespace {

using Spans = std::vector<std::pair<double, double>>;
const char* const kInstruments[] = {"vocal", "drum", "bass"};

Spans spansOf(const nlohmann::json& list) {
  Spans out;
  for (const auto& s : list) out.emplace_back(s[0].get<double>(), s[1].get<double>());
  return out;
}

// Whether the middle of each quarter-second frame lies in a span.
std::vector<bool> frames(const Spans& spans, double seconds) {
  std::vector<bool> on(static_cast<size_t>(seconds / 0.25), false);
  for (size_t i = 0; i < on.size(); ++i) {
    const double t = (static_cast<double>(i) + 0.5) * 0.25;
    on[i] = std::any_of(spans.begin(), spans.end(), [&](const auto& s) { return t >= s.first && t < s.second; });
  }
  return on;
}

// Frame F-measure of `found` against `truth` (1 when both are empty).
double frameF(const Spans& truth, const Spans& found, double seconds) {
  const std::vector<bool> want = frames(truth, seconds), got = frames(found, seconds);
  double hits = 0, marks = 0, wanted = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    hits += want[i] && got[i];
    marks += got[i];
    wanted += want[i];
  }
  return marks + wanted > 0 ? 2 * hits / (marks + wanted) : 1;
}

// Share of the frames marked in `found`.
double markedShare(const Spans& found, double seconds) {
  const std::vector<bool> got = frames(found, seconds);
  return got.empty() ? 0 : static_cast<double>(std::count(got.begin(), got.end(), true)) / static_cast<double>(got.size());
}

bool covers(const Spans& spans, double from, double to) {
  return std::any_of(spans.begin(), spans.end(), [&](const auto& s) { return s.first < to && s.second > from; });
}

const char* const kMissingTools =
    "fluidsynth, sox, espeak-ng or the General MIDI soundfont is missing (apt-get install fluidsynth fluid-soundfont-gm sox espeak-ng)";

// Renders a song of the dev sets, cut to `seconds`; the grid and truth land in `truth`. False
// (and the test skipped) when fluidsynth, sox, the soundfont or espeak-ng is missing.
bool render(const std::string& name, const std::string& seconds, const std::string& wav, nlohmann::json& truth) {
  ProcessResult done = runProgram(BAND_SONG, {name, seconds, wav});
  if (done.status == 3) return false;
  EXPECT_EQ(done.status, 0) << done.err;
  truth = nlohmann::json::parse(done.out);
  return true;
}

nlohmann::json songMapOf(const std::string& file) {
  ProcessResult run = runSongMap({file});
  EXPECT_EQ(run.status, 0) << run.err;
  return nlohmann::json::parse(run.out);
}

}  // namespace

// A sung line over the band, then four bars of bass alone, then drums, bass and the singer
// without guitars: each instrument is found where it plays (frame F at least 0.85), and the
// breakdown has neither drums nor voice in it. The spans keep the rules: sorted and apart, from
// beat to beat of the same map, none shorter than a bar.
TEST(SongMapActivity, FollowsTheDropOutsOfARenderedSong) {
  ScratchDir dir;
  nlohmann::json truth;
  if (!render("bass-breakdown-singer-96", "36", dir.file("song.wav"), truth))
    GTEST_SKIP() << kMissingTools;
  const nlohmann::json map = songMapOf(dir.file("song.wav"));
  const std::vector<double> beats = map["beats"].get<std::vector<double>>();
  const std::vector<double> bars = map["bars"].get<std::vector<double>>();
  ASSERT_GE(bars.size(), 2u) << map.dump();
  const double bar = bars[1] - bars[0];
  for (const char* instrument : kInstruments) {
    SCOPED_TRACE(instrument);
    const Spans found = spansOf(map[instrument]);
    EXPECT_GE(frameF(spansOf(truth[instrument]), found, 36), 0.85) << map[instrument].dump() << " against " << truth[instrument].dump();
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_NE(std::find(beats.begin(), beats.end(), found[i].first), beats.end()) << found[i].first;
      EXPECT_NE(std::find(beats.begin(), beats.end(), found[i].second), beats.end()) << found[i].second;
      EXPECT_GE(found[i].second - found[i].first, bar * 0.9);
      if (i > 0) {
        EXPECT_LT(found[i - 1].second, found[i].first);
      }
    }
  }
  // The breakdown: bars 9 to 12, 20.5 s to 30.5 s; its middle is nobody's but the bass's.
  EXPECT_FALSE(covers(spansOf(map["drum"]), 22, 29)) << map["drum"].dump();
  EXPECT_FALSE(covers(spansOf(map["vocal"]), 22, 29)) << map["vocal"].dump();
  EXPECT_TRUE(covers(spansOf(map["bass"]), 22, 29)) << map["bass"].dump();
}

// The same band and singer fading out over their last ten seconds: the fade is nobody's once it
// has fallen 6 dB (at 15.5 s), and what comes before it keeps its instruments.
TEST(SongMapActivity, AFadeOutIsNobodys) {
  ScratchDir dir;
  nlohmann::json truth;
  if (!render("bass-breakdown-singer-96", "20.5", dir.file("song.wav"), truth))
    GTEST_SKIP() << kMissingTools;
  ProcessResult faded = runProgram("/usr/bin/sox", {dir.file("song.wav"), dir.file("faded.wav"), "trim", "0", "20.5", "fade", "0", "20.5", "10"});
  ASSERT_EQ(faded.status, 0) << faded.err;
  const nlohmann::json map = songMapOf(dir.file("faded.wav"));
  for (const char* instrument : kInstruments) {
    SCOPED_TRACE(instrument);
    const Spans found = spansOf(map[instrument]);
    EXPECT_TRUE(covers(found, 2, 9)) << map[instrument].dump();
    EXPECT_FALSE(covers(found, 16, 20.5)) << map[instrument].dump();
  }
}

// Overdriven guitars alone, eight bars of a song's start: no vocals, drums or bass.
TEST(SongMapActivity, GuitarAloneMarksNone) {
  ScratchDir dir;
  nlohmann::json truth;
  if (!render("guitar-alone-start-flute-160", "12.5", dir.file("guitar.wav"), truth))
    GTEST_SKIP() << kMissingTools;
  const nlohmann::json map = songMapOf(dir.file("guitar.wav"));
  for (const char* instrument : kInstruments) EXPECT_TRUE(map[instrument].empty()) << instrument << ": " << map[instrument].dump();
}

// Real guitar alone: the guitar stems of fretsonfire-songs-muldjord, together marked as having
// any one of the three for at most 5% of their length.
TEST(SongMapActivity, RealGuitarStemsMarkAlmostNone) {
  const std::string script = std::string(VANTREL_SOURCE_DIR) + "/bench/song-map/real-songs";
  ProcessResult list = runProgram(script, {});
  if (list.status == 3) GTEST_SKIP() << list.err;
  ASSERT_EQ(list.status, 0) << list.err;
  std::istringstream lines(list.out);
  std::string line;
  int stems = 0;
  double length = 0;
  std::map<std::string, double> marked;
  while (std::getline(lines, line)) {
    const std::string guitar = line.substr(line.rfind('\t') + 1);
    SCOPED_TRACE(guitar);
    const nlohmann::json map = songMapOf(guitar);
    ProcessResult probe = runProgram("/bin/sh", {"-c", "exec ffprobe -v error -show_entries format=duration -of csv=p=0 \"$0\"", guitar});
    ASSERT_EQ(probe.status, 0) << probe.err;
    const double seconds = std::stod(probe.out);
    ASSERT_GT(seconds, 60);
    for (const char* instrument : kInstruments) marked[instrument] += markedShare(spansOf(map[instrument]), seconds) * seconds;
    length += seconds;
    ++stems;
  }
  EXPECT_EQ(stems, 4);
  for (const char* instrument : kInstruments) EXPECT_LE(marked[instrument] / length, 0.05) << instrument;
}
