// The program as the host runs it: exit statuses and what appears on each stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Support.h"

using namespace songmaptest;

namespace {

// This is the whole expected text, final newline included. The tests compare it for equality, so
// extra output on standard error fails them.
const std::string kUsage = "usage: vantrel-song-map <file>\n";

}  // namespace

// A lone empty string counts as a usage error with status 2, not as a path that fails to open with
// status 1.
TEST(SongMapProgram, WrongArgumentsGiveTheUsageAndStatus2) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no argument", {}},
      {"two arguments", {"a.wav", "b.wav"}},
      {"empty argument", {""}},
      {"empty and another", {"", "a.wav"}},
  };
  for (const auto& c : cases) {
    ProcessResult run = runSongMap(c.args);
    EXPECT_EQ(run.status, 2) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, kUsage) << c.name;
  }
}

// The version is set through an environment variable that reaches only the child. 26.99.9 shows
// that the major number decides: 26 is below 27 whatever follows it.
TEST(SongMapProgram, OlderSystemExitsWith3AndWritesNothing) {
  ScratchDir dir;
  // Even with a bad argument count the usage comes first; with one argument the version check
  // stops before anything is opened, so a missing file makes no difference.
  for (const char* version : {"26.4", "14.0", "26.99.9"}) {
    ProcessResult run = runSongMap({dir.file("missing.wav")}, {{"VANTREL_TEST_SYSTEM_VERSION", version}});
    EXPECT_EQ(run.status, 3) << version;
    EXPECT_EQ(run.out, "") << version;
    EXPECT_EQ(run.err, "") << version;
  }
  // From 27.0 on the analysis runs (and here fails on the missing file).
  for (const char* version : {"27.0", "27.0.1", "28"}) {
    // The same missing file now gives status 1 and an error, which shows that the silent status 3
    // above came from the version check. "28" covers a version with no minor part.
    ProcessResult run = runSongMap({dir.file("missing.wav")}, {{"VANTREL_TEST_SYSTEM_VERSION", version}});
    EXPECT_EQ(run.status, 1) << version;
    EXPECT_EQ(run.err, "analysis failed: CocoaError\n") << version;
  }
  // Both conditions hold here, no argument and an old version. Status 2 instead of 3 shows that
  // arguments are checked first.
  ProcessResult usage = runSongMap({}, {{"VANTREL_TEST_SYSTEM_VERSION", "26.4"}});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, kUsage);
}

TEST(SongMapProgram, UnreadableInputFailsWithTheErrorTypeName) {
  // Each stream below is a temporary that closes at the end of its statement, so the contents are
  // on disk before the program reads them.
  ScratchDir dir;
  { std::ofstream(dir.file("notes.txt")) << "these are words, not audio\n"; }
  { std::ofstream(dir.file("song.mp3")) << std::string(4096, 'x'); }
  { std::ofstream(dir.file("empty.wav")); }
  // A folder with an audio extension fails like a missing file, with CocoaError, while files that
  // open but hold no audio give AVError.
  ASSERT_EQ(mkdir(dir.file("folder.wav").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("missing.wav"), "analysis failed: CocoaError\n"},
      {dir.file("notes.txt"), "analysis failed: AVError\n"},
      {dir.file("song.mp3"), "analysis failed: AVError\n"},
      {dir.file("empty.wav"), "analysis failed: AVError\n"},
      {dir.file("folder.wav"), "analysis failed: CocoaError\n"},
  };
  for (const auto& c : cases) {
    ProcessResult run = runSongMap({c.path});
    EXPECT_EQ(run.status, 1) << c.path;
    EXPECT_EQ(run.out, "") << c.path;
    EXPECT_EQ(run.err, c.error) << c.path;
  }
}

TEST(SongMapProgram, RelativePathWithoutACurrentFolderFailsCleanly) {
  ScratchDir dir;
  // The shell enters a folder and removes it, so the relative name has no current directory to
  // resolve against. The extra "sh" fills $0, which makes the scratch path $1 and the program $2.
  // Because exec replaces the shell, the status is the program's own, and a crash would show as
  // -1.
  ProcessResult run = runProgram(
      "/bin/sh", {"-c", "mkdir \"$1/gone\" && cd \"$1/gone\" && rmdir \"$1/gone\" && exec \"$2\" song.wav", "sh",
                  dir.path(), SONG_MAP_PROGRAM});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "analysis failed: NSException\n");
}

TEST(SongMapProgram, PrintsTheSongMapOfARealTrack) {
  ScratchDir dir;
  makeTrack({"drums", "120", "16", dir.file("beat.flac")});
  // A relative path is taken from the current directory.
  ProcessResult run = runProgram("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" beat.flac", "sh", dir.path(), SONG_MAP_PROGRAM});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  // The first newline must also be the last byte, which rules out a second line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line only";
  EXPECT_EQ(run.out.find(' '), std::string::npos) << "compact";

  nlohmann::json map = nlohmann::json::parse(run.out);
  // The count comes before the lookups because operator[] on a non-const json object inserts a
  // null for a missing name and would change the size.
  EXPECT_EQ(map.size(), 11u);
  EXPECT_EQ(map["v"], 1);
  ASSERT_TRUE(map["bpm"].is_number());
  // The tolerance is 2 % of 120, so 117.6 to 122.4 passes while half or double tempo, 60 or 240,
  // fails.
  EXPECT_NEAR(map["bpm"].get<double>(), 120, 2.4);
  for (const char* member : {"beats", "bars"}) {
    ASSERT_TRUE(map[member].is_array()) << member;
    EXPECT_FALSE(map[member].empty()) << member;
    // Starting from 0 also rejects a negative first time. Equal neighbours are accepted.
    double last = 0;
    for (const auto& t : map[member]) {
      ASSERT_TRUE(t.is_number());
      EXPECT_GE(t.get<double>(), last) << member;
      last = t.get<double>();
      // A time of 1.2344 would become 1234.4, round to 1234 and come back as 1.234, which differs
      // and fails.
      EXPECT_DOUBLE_EQ(last, std::round(last * 1000) / 1000) << "rounded to the millisecond";
    }
  }
  // Every entry is a start and an end in seconds. An empty list passes this loop, so the members
  // that must have content for this track are checked separately below; vocal, drum and bass may
  // be empty.
  for (const char* member : {"phrases", "segments", "sections", "vocal", "drum", "bass"}) {
    ASSERT_TRUE(map[member].is_array()) << member;
    for (const auto& pair : map[member]) {
      ASSERT_EQ(pair.size(), 2u) << member;
      EXPECT_LE(pair[0].get<double>(), pair[1].get<double>()) << member;
    }
  }
  EXPECT_FALSE(map["segments"].empty());
  EXPECT_FALSE(map["sections"].empty());
  EXPECT_FALSE(map["phrases"].empty());
  ASSERT_FALSE(map["keys"].empty());
  // A key region holds start, end, key name and mode, in that order.
  for (const auto& region : map["keys"]) {
    ASSERT_EQ(region.size(), 4u);
    EXPECT_LE(region[0].get<double>(), region[1].get<double>());
    EXPECT_TRUE(region[2].is_string());
    EXPECT_TRUE(region[3] == "major" || region[3] == "minor");
  }
}

TEST(SongMapProgram, ReadsTheFormatsALibraryHolds) {
  ScratchDir dir;
  makeTrack({"drums", "120", "12", dir.file("drums.wav")});
  // Stereo at 48 kHz, so each file also goes through the mix-down and the resampler.
  for (const char* format : {"flac", "ogg", "aiff", "caf", "wv", "w64", "wav"}) {
    std::string path = dir.file(std::string("drums-48k.") + format);
    // sox picks the output format from the extension, and options placed before the output path
    // apply to the output.
    ProcessResult made = runProgram("/usr/bin/sox", {dir.file("drums.wav"), "-r", "48000", "-c", "2", path});
    ASSERT_EQ(made.status, 0) << format << ": " << made.err;
    ProcessResult run = runSongMap({path});
    ASSERT_EQ(run.status, 0) << format << ": " << run.err;
    nlohmann::json map = nlohmann::json::parse(run.out);
    ASSERT_TRUE(map["bpm"].is_number()) << format;
    EXPECT_NEAR(map["bpm"].get<double>(), 120, 2.4) << format;
  }
}

// A local file can hold a playlist that names network addresses; opening the file must not make
// the program fetch them. A listener on 127.0.0.1 stands in for the far end and counts callers.
TEST(SongMapProgram, PlaylistsInsideAFileReachNoNetwork) {
  // Close-on-exec keeps the listening socket out of the programs started below.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname reads it back for
  // the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept: the kernel completes connections into this queue by itself, which is
  // enough for poll to report them.
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  ScratchDir dir;
  { std::ofstream(dir.file("list.m3u8")) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" << url << "/a.ts\n#EXT-X-ENDLIST\n"; }
  { std::ofstream(dir.file("hidden.wav")) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" << url << "/b.ts\n#EXT-X-ENDLIST\n"; }
  { std::ofstream(dir.file("list.ffconcat")) << "ffconcat version 1.0\nfile " << url << "/c.wav\n"; }
  // hidden.wav has playlist text under an audio name, which covers detection by content as well as
  // by extension.
  for (const char* name : {"list.m3u8", "hidden.wav", "list.ffconcat"}) {
    ProcessResult run = runSongMap({dir.file(name)});
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(run.out, "") << name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the error type open.
    EXPECT_EQ(run.err.rfind("analysis failed: ", 0), 0u) << name << ": " << run.err;
  }
  // A zero timeout is enough because each run has already exited, so a connection it made would be
  // waiting in the queue.
  pollfd caller{listener, POLLIN, 0};
  EXPECT_EQ(poll(&caller, 1, 0), 0) << "the program connected to " << url;
  close(listener);
}

TEST(SongMapProgram, SilenceAndEmptyAudioGiveAnEmptyMapAndStatus0) {
  ScratchDir dir;
  // Length 0 gives a WAV file with a header but no samples. That is valid input with status 0,
  // unlike the zero-byte empty.wav above, which fails.
  for (const char* length : {"2", "0"}) {
    std::string path = dir.file(std::string("quiet-") + length + ".wav");
    ProcessResult made = runProgram("/usr/bin/sox", {"-n", "-r", "44100", path, "trim", "0", length});
    ASSERT_EQ(made.status, 0) << made.err;
    ProcessResult run = runSongMap({path});
    ASSERT_EQ(run.status, 0) << length << ": " << run.err;
    EXPECT_EQ(run.err, "");
    nlohmann::json map = nlohmann::json::parse(run.out);
    // Members without a result stay present, as null or an empty array, so readers can rely on all
    // 11.
    EXPECT_EQ(map.size(), 11u);
    EXPECT_TRUE(map["bpm"].is_null());
    for (const char* member : {"beats", "bars", "phrases", "segments", "sections", "vocal", "drum", "bass", "keys"})
      EXPECT_EQ(map[member], nlohmann::json::array()) << length << " s, " << member;
  }
}
