// A separable cubic (Catmull-Rom) resampler for planes of one or more interleaved channels; the
// chroma path of the scaler. Tap positions and weights are worked out once per size.
#pragma once

#include <vector>

#include "planes.hpp"

namespace vt {

class SeparableInterpolator {
 public:
  // `workers` is how many threads may call scaleRows at once, each with its own number.
  SeparableInterpolator(int inWidth, int inHeight, int outWidth, int outHeight, int channels, int workers);

  // Writes output rows [rowBegin, rowEnd).
  void scaleRows(const SourcePlane& in, const DestinationPlane& out, int rowBegin, int rowEnd, int worker);

 private:
  struct Taps {
    std::vector<int> index;     // 4 per output sample, clamped to the picture
    std::vector<float> weight;  // 4 per output sample, summing to 1
  };
  static Taps makeTaps(int in, int out);

  int inWidth_;
  int outWidth_;
  int channels_;
  Taps columns_;
  Taps rows_;
  std::vector<std::vector<float>> scratch_;  // one input row's worth per worker
};

}  // namespace vt
