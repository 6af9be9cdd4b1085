// Helpers for the tests that run the program: a scratch folder, the track generator and a child
// process with both streams captured.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/fixtures/scratch_folder.hpp"

namespace songmaptest {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args`, the current environment plus `env`, no standard input.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});

// Runs the song map program on the given arguments.
ProcessResult runSongMap(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// A fresh temporary folder, removed with everything in it when the object goes (or, should the
// test process be killed, by a watchdog once it is gone).
class ScratchDir {
 public:
  ScratchDir() : folder_("song-map-test") {}
  const std::string& path() const { return folder_.path(); }
  std::string file(const std::string& name) const { return path() + "/" + name; }

 private:
  vantrel::test::ScratchFolder folder_;
};

// Makes a synthetic track with the generator script; see the script for the kinds.
void makeTrack(const std::vector<std::string>& args);

// F-measure of one-to-one matches within 70 ms of beat (or bar) times, counting only the times in
// [from, to].
double fMeasure(const std::vector<double>& truth, const std::vector<double>& found, double from, double to);

// What keeps a song map's structure from its bars: a boundary of "segments" or "sections" (other
// than the first start and the last end) that is not one of the "bars" (the same number), a section
// edge that is not a segment edge, a phrase that does not lie inside one segment. Empty when none.
std::vector<std::string> structureFaults(const nlohmann::json& map);

}  // namespace songmaptest
