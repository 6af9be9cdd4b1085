// Instrument activity: where the vocals, the drums and the bass play. The classifier
// (ActivityModel.h) marks each block of the features (ActivityFeatures.h); the marks become spans as
// a person would mark them: on the beats of the song's own map, gaps shorter than a bar bridged,
// nothing shorter than a bar, and silence and a fade-out at the end nobody's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ActivityFeatures.h"
#include "ActivityModel.h"
#include "Engine.h"

namespace musicunderstanding {

// Blocks marked as playing, one flag per block for each instrument.
struct ActivityMarks {
  std::array<std::vector<bool>, kActivityInstruments> playing;
};

class ActivityAnalyser {
 public:
  ActivityAnalyser();
  ~ActivityAnalyser();
  void push(const float* samples, size_t count);
  // Empty when the audio is too short to hold a block.
  std::optional<ActivityMarks> finish();

 private:
  ActivityFeatures features_;
};

// The marked blocks of one instrument as sorted, disjoint spans in samples, within [0, total).
// `beats` and `bars` are the rhythm's (either may be empty).
std::vector<Span> activitySpans(const std::vector<bool>& playing, const std::vector<int64_t>& beats,
                                const std::vector<int64_t>& bars, int64_t total);

}  // namespace musicunderstanding
