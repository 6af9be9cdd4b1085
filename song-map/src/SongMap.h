// vantrel-song-map: analyses one audio file with MusicUnderstanding and prints its song map as
// one JSON document on standard output.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoreMedia/CoreMedia.h"
#include "Foundation/Foundation.h"
#include "MusicUnderstanding/MusicUnderstanding.h"

namespace songmap {

// Start-up: argument check, platform check, then one analysis; exits the process with the status.
struct SongMapHelper {
  [[noreturn]] static void main(int argc, char** argv);
  // The same without exiting, for tests: returns the status main would exit with.
  static int32_t run(int argc, char** argv);
};

// Opens the file, runs the analysis, prints the document (or the failure); returns 0 or 1.
int32_t analyse(const std::string& path);

// Seconds rounded to the millisecond, halves away from zero.
double roundToMillisecond(double seconds);

// Beat or bar times in seconds: unusable times dropped, then only values that do not go back.
std::vector<double> times(const std::vector<CMTime>& list);

// Ranges as [start, end] seconds, sorted by start (stable), unusable or inverted ones dropped.
std::vector<std::array<double, 2>> ranges(const std::vector<CMTimeRange>& list);

// The eleven-member song map of one analysis result.
std::shared_ptr<const NSDictionary> songMap(const MusicUnderstandingSession::SessionResult& result);

// The unqualified name of the dynamic type of the exception being handled (call inside a catch).
std::string currentErrorTypeName();

}  // namespace songmap
