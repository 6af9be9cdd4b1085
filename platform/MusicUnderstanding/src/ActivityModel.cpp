/*
 * Standardises one block's features, runs them through each member network and averages the
 * logistic outputs, with weights from one shared table.
 */
#include "ActivityModel.h"

#include <cmath>

namespace musicunderstanding {

std::array<float, kActivityInstruments> ActivityNetwork::probabilities(const float* features) const {
  std::array<float, kActivityFeatures> x;
  for (size_t k = 0; k < kActivityFeatures; ++k) x[k] = (features[k] - mean[k]) * scale[k];
  std::array<float, kActivityInstruments> out{};
  for (const Member& m : members) {
    std::array<float, kHidden> h;
    for (size_t j = 0; j < kHidden; ++j) {
      float sum = m.hidden[j][kActivityFeatures];
      for (size_t k = 0; k < kActivityFeatures; ++k) sum += m.hidden[j][k] * x[k];
      h[j] = std::tanh(sum);
    }
    for (size_t i = 0; i < kActivityInstruments; ++i) {
      float sum = m.output[i][kHidden];
      for (size_t j = 0; j < kHidden; ++j) sum += m.output[i][j] * h[j];
      // Each output has its own logistic, so instruments can score high together and the three
      // need not sum to 1.
      out[i] += 1 / (1 + std::exp(-sum)) / kMembers;
    }
  }
  return out;
}

const ActivityNetwork& activityNetwork() {
  // Built on the first call, once even with several threads calling; later calls return the same
  // object.
  static const ActivityNetwork network = [] {
    ActivityNetwork n;
#include "ActivityModel.inc"
    return n;
  }();
  return network;
}

}  // namespace musicunderstanding
