#include "separable_interpolator.hpp"

#include <algorithm>
#include <cmath>

namespace vt {
namespace {

float catmullRom(float x) {
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

}  // namespace

SeparableInterpolator::Taps SeparableInterpolator::makeTaps(int in, int out) {
  Taps taps;
  taps.index.resize(size_t(out) * 4);
  taps.weight.resize(size_t(out) * 4);
  for (int o = 0; o < out; ++o) {
    const double position = sourcePosition(o, in, out);
    const int base = int(std::floor(position));
    const float fraction = float(position - base);
    float sum = 0;
    for (int k = 0; k < 4; ++k) {
      const float w = catmullRom(fraction - float(k - 1));
      taps.index[size_t(o) * 4 + k] = std::clamp(base - 1 + k, 0, in - 1);
      taps.weight[size_t(o) * 4 + k] = w;
      sum += w;
    }
    for (int k = 0; k < 4; ++k) taps.weight[size_t(o) * 4 + k] /= sum;
  }
  return taps;
}

SeparableInterpolator::SeparableInterpolator(int inWidth, int inHeight, int outWidth, int outHeight, int channels,
                                             int workers)
    : inWidth_(inWidth),
      outWidth_(outWidth),
      channels_(channels),
      columns_(makeTaps(inWidth, outWidth)),
      rows_(makeTaps(inHeight, outHeight)),
      scratch_(size_t(workers), std::vector<float>(size_t(inWidth) * size_t(channels))) {}

void SeparableInterpolator::scaleRows(const SourcePlane& in, const DestinationPlane& out, int rowBegin, int rowEnd,
                                      int worker) {
  float* column = scratch_[size_t(worker)].data();
  const int samples = inWidth_ * channels_;
  for (int y = rowBegin; y < rowEnd; ++y) {
    const int* ri = &rows_.index[size_t(y) * 4];
    const float* rw = &rows_.weight[size_t(y) * 4];
    const std::uint8_t* r0 = in.data + ri[0] * in.stride;
    const std::uint8_t* r1 = in.data + ri[1] * in.stride;
    const std::uint8_t* r2 = in.data + ri[2] * in.stride;
    const std::uint8_t* r3 = in.data + ri[3] * in.stride;
    for (int i = 0; i < samples; ++i) {
      column[i] = rw[0] * float(r0[i]) + rw[1] * float(r1[i]) + rw[2] * float(r2[i]) + rw[3] * float(r3[i]);
    }
    std::uint8_t* row = out.data + y * out.stride;
    for (int x = 0; x < outWidth_; ++x) {
      const int* ci = &columns_.index[size_t(x) * 4];
      const float* cw = &columns_.weight[size_t(x) * 4];
      for (int c = 0; c < channels_; ++c) {
        const float v = cw[0] * column[ci[0] * channels_ + c] + cw[1] * column[ci[1] * channels_ + c] +
                        cw[2] * column[ci[2] * channels_ + c] + cw[3] * column[ci[3] * channels_ + c];
        row[x * channels_ + c] = std::uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
    }
  }
}

}  // namespace vt
