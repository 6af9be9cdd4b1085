// A separable cubic (Catmull-Rom) resampler for planes of one or more interleaved channels; the
// chroma path of the scaler. Tap positions and weights are worked out once per size. Each input
// row is resampled across once and kept while the output rows that read it are made.
#pragma once

#include <cstdint>
#include <vector>

#include "planes.hpp"

namespace vt {

// out[s] = the sum over k < 4 of weight[k * count + s] * in[index[k * count + s]].
using AcrossRow = void (*)(const float* in, const std::int32_t* index, const float* weight, int count, float* out);
// out[s] = the rows' samples s weighted by weight[0 .. 3], rounded and clamped to 0 .. 255.
using DownRow = void (*)(const float* const rows[4], const float* weight, int count, std::uint8_t* out);

struct InterpolatorKernels {
  AcrossRow across;
  DownRow down;
};
const InterpolatorKernels& interpolatorKernels();
InterpolatorKernels scalarInterpolatorKernels();
InterpolatorKernels avx2InterpolatorKernels();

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

  // One worker's input row as floats and the last four input rows resampled across, in slots by
  // row number modulo 4.
  struct Scratch {
    std::vector<float> input;
    std::vector<float> rows;
    int held[4];
  };
  const float* acrossRow(const SourcePlane& in, int row, Scratch& scratch) const;

  int inWidth_;
  int outWidth_;
  int channels_;
  Taps rows_;
  // Across taps per output sample (not pixel), tap by tap: index[k * count + s].
  std::vector<std::int32_t> acrossIndex_;
  std::vector<float> acrossWeight_;
  std::vector<Scratch> scratch_;
};

}  // namespace vt
