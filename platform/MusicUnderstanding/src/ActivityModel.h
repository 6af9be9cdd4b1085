// The instrument activity classifier: a small network (one hidden layer of tanh units, one
// logistic output per instrument) over a block's features, trained by tools/TrainActivity.cpp on
// the activity dev set; its table is ActivityModel.inc, which tools/retrain-activity remakes.
#pragma once

#include <array>
#include <cstddef>

#include "ActivityFeatures.h"

namespace musicunderstanding {

// The instruments in the order of the classifier's outputs.
enum ActivityInstrument : size_t { kVocal = 0, kDrum = 1, kBass = 2 };
constexpr size_t kActivityInstruments = 3;

struct ActivityNetwork {
  static constexpr size_t kHidden = 16;
  // Features are centred and scaled before the network sees them.
  std::array<float, kActivityFeatures> mean{};
  std::array<float, kActivityFeatures> scale{};
  std::array<std::array<float, kActivityFeatures + 1>, kHidden> hidden{};               // weights, then bias
  std::array<std::array<float, kHidden + 1>, kActivityInstruments> output{};            // weights, then bias

  // Probability that each instrument plays in a block with these features.
  std::array<float, kActivityInstruments> probabilities(const float* features) const;
};

// The committed table.
const ActivityNetwork& activityNetwork();

}  // namespace musicunderstanding
