// The library's constant-Q segmenter, with its random start made reproducible: the library seeds
// the model from the clock, so the same file could give different segments from run to run.
#pragma once

#include <dsp/segmentation/ClusterMeltSegmenter.h>

namespace musicunderstanding {

class SeededSegmenter : public ClusterMeltSegmenter {
 public:
  explicit SeededSegmenter(const ClusterMeltSegmenterParams& params) : ClusterMeltSegmenter(params) {}
  size_t featureCount() const { return features.size(); }
  // The constant-Q spectra gathered so far, one per hop (segment() clears them).
  const std::vector<std::vector<double>>& spectra() const { return features; }
  // Segments the features gathered so far into `types` kinds of segment, the same way every time.
  void segment(int types) override;
};

}  // namespace musicunderstanding
