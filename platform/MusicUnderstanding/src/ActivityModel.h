// The instrument activity classifier: a few small networks (one hidden layer of tanh units, one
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
  // Networks trained from different seeds, whose probabilities are averaged: with a dev set of a
  // few dozen songs, one network's answer on a song it never heard depends much on its seed.
  static constexpr size_t kMembers = 5;
  // Features are centred and scaled before the networks see them.
  std::array<float, kActivityFeatures> mean{};
  std::array<float, kActivityFeatures> scale{};
  struct Member {
    std::array<std::array<float, kActivityFeatures + 1>, kHidden> hidden{};     // weights, then bias
    std::array<std::array<float, kHidden + 1>, kActivityInstruments> output{};  // weights, then bias
  };
  std::array<Member, kMembers> members{};

  // Probability that each instrument plays in a block with these features.
  std::array<float, kActivityInstruments> probabilities(const float* features) const;
};

// The committed table.
const ActivityNetwork& activityNetwork();

}  // namespace musicunderstanding
