// A separable cubic (Catmull-Rom) resampler for planes of one or more interleaved channels; the
// chroma path of the scaler. Tap positions and weights are worked out once per size. Each input
// row is resampled across once and kept while the output rows that read it are made.
#pragma once

#include <cstdint>
#include <vector>

#include "planes.hpp"

namespace vt {

// Output pixel x of `pixels` from the four input pixels start[x] .. start[x] + 3 (which may lie
// two beyond either side of the row: the row is padded), channel by channel, with the weights
// weight[(x * 4 + k) * channels + c]: (w0 a0 + w2 a2) + (w1 a1 + w3 a3).
using AcrossRow = void (*)(const float* in, const std::int32_t* start, const float* weight, int pixels, int channels,
                           float* out);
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

  // One worker's input row as floats, kPad pixels repeated on either side, and the last four
  // input rows resampled across, in slots by row number modulo 4.
  struct Scratch {
    std::vector<float> input;
    std::vector<float> rows;
    int held[4];
  };
  const float* acrossRow(const SourcePlane& in, int row, Scratch& scratch) const;

  static constexpr int kPad = 2;

  int inWidth_;
  int outWidth_;
  int channels_;
  Taps rows_;
  // Across: the first of each output pixel's four input pixels, and their weights repeated for
  // each channel.
  std::vector<std::int32_t> acrossStart_;
  std::vector<float> acrossWeight_;
  std::vector<Scratch> scratch_;
};

}  // namespace vt
