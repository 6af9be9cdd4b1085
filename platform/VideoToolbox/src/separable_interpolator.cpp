/*
 * Enlarges a plane in two passes: input rows are resampled across into floats, then four of those
 * are weighted down into each output row of bytes. The constructor prepares taps for both
 * directions, which scaleRows calls only read. scaleRows asks acrossRow for the four rows it
 * needs, and acrossRow reuses those still held in the worker's scratch. Calls running at once must
 * therefore use different worker numbers.
 */
#include "separable_interpolator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vt {
namespace {

// Weight of a tap at distance x: 1 at 0, and 0 at 1 and from 2 on. Halfway between two pixels the
// taps get -0.0625, 0.5625, 0.5625 and -0.0625, which sum to 1.
float catmullRom(float x) {
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

// Even and odd taps are summed apart because the AVX2 loop adds its register halves that way;
// another grouping could round differently.
void scalarAcross(const float* in, const std::int32_t* start, const float* weight, int pixels, int channels,
                  float* out) {
  for (int x = 0; x < pixels; ++x) {
    const float* a = in + std::ptrdiff_t(start[x]) * channels;
    const float* w = weight + std::size_t(x) * 4 * std::size_t(channels);
    for (int c = 0; c < channels; ++c) {
      out[x * channels + c] = (w[c] * a[c] + w[2 * channels + c] * a[2 * channels + c]) +
                              (w[channels + c] * a[channels + c] + w[3 * channels + c] * a[3 * channels + c]);
    }
  }
}

// Negative weights can push the sum outside 0 .. 255, and converting such a float to a byte is
// undefined, so the clamp comes before the cast.
void scalarDown(const float* const rows[4], const float* weight, int count, std::uint8_t* out) {
  for (int s = 0; s < count; ++s) {
    const float v = weight[0] * rows[0][s] + weight[1] * rows[1][s] + weight[2] * rows[2][s] + weight[3] * rows[3][s];
    out[s] = std::uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f));
  }
}

bool hasAvx2() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

InterpolatorKernels scalarInterpolatorKernels() { return {scalarAcross, scalarDown}; }

const InterpolatorKernels& interpolatorKernels() {
  static const InterpolatorKernels kernels = hasAvx2() ? avx2InterpolatorKernels() : scalarInterpolatorKernels();
  return kernels;
}

// From 4 to 8 samples, sample 0 lies at -0.25, so base is -1, the fraction 0.75, and the taps -2
// .. 1 clamp to 0, 0, 0, 1. Dividing by the sum removes rounding error, so flat input keeps its
// level.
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
    : inWidth_(inWidth), outWidth_(outWidth), channels_(channels), rows_(makeTaps(inHeight, outHeight)) {
  // The taps of a pixel are its four neighbours, clamped at the picture's edges; with the row
  // padded they are four in a row, as long as they reach no further than the padding.
  const std::size_t channelCount = std::size_t(channels);
  acrossStart_.resize(std::size_t(outWidth));
  acrossWeight_.resize(std::size_t(outWidth) * 4 * channelCount);
  for (int x = 0; x < outWidth; ++x) {
    const double position = sourcePosition(x, inWidth, outWidth);
    const int first = int(std::floor(position)) - 1;
    // The across kernels read first .. first + 3 unclamped, so these must lie within the padded
    // row. From 4 to 8 pixels, the last one lies at 3.25, giving first 2 and a last tap of 5, the
    // outermost padded pixel.
    if (first < -kPad || first + 3 >= inWidth + kPad) throw std::invalid_argument("the interpolator only enlarges");
    acrossStart_[std::size_t(x)] = first;
  }
  const Taps columns = makeTaps(inWidth, outWidth);
  for (std::size_t x = 0; x < std::size_t(outWidth); ++x) {
    for (std::size_t k = 0; k < 4; ++k) {
      // Repeating each weight per channel lines the weights up with the interleaved samples, so
      // eight of each can be multiplied directly.
      for (std::size_t c = 0; c < channelCount; ++c) acrossWeight_[(x * 4 + k) * channelCount + c] = columns.weight[x * 4 + k];
    }
  }
  // A held value of -1 marks an empty slot; tap rows are clamped to 0 or more, so none matches it.
  Scratch scratch{std::vector<float>((std::size_t(inWidth) + 2 * kPad) * channelCount),
                  std::vector<float>(4 * std::size_t(outWidth) * channelCount), {-1, -1, -1, -1}};
  scratch_.assign(std::size_t(workers), scratch);
}

// The result stays valid until a row with the same number modulo 4 is asked for. Held rows are
// matched by number alone, not by plane.
const float* SeparableInterpolator::acrossRow(const SourcePlane& in, int row, Scratch& scratch) const {
  const int count = outWidth_ * channels_;
  float* resampled = scratch.rows.data() + std::size_t(row & 3) * std::size_t(count);
  if (scratch.held[row & 3] == row) return resampled;
  const std::uint8_t* bytes = in.data + std::ptrdiff_t(row) * in.stride;
  // Starting kPad pixels into the buffer makes the negative indexes of the left padding valid.
  float* input = scratch.input.data() + kPad * channels_;
  for (int i = 0; i < inWidth_ * channels_; ++i) input[i] = float(bytes[i]);
  for (int p = 1; p <= kPad; ++p) {
    for (int c = 0; c < channels_; ++c) {
      input[-p * channels_ + c] = input[c];
      input[(inWidth_ - 1 + p) * channels_ + c] = input[(inWidth_ - 1) * channels_ + c];
    }
  }
  interpolatorKernels().across(input, acrossStart_.data(), acrossWeight_.data(), outWidth_, channels_, resampled);
  scratch.held[row & 3] = row;
  return resampled;
}

void SeparableInterpolator::scaleRows(const SourcePlane& in, const DestinationPlane& out, int rowBegin, int rowEnd,
                                      int worker) {
  Scratch& scratch = scratch_[size_t(worker)];
  // Rows held from another call may be of another frame.
  std::fill(std::begin(scratch.held), std::end(scratch.held), -1);
  const int count = outWidth_ * channels_;
  for (int y = rowBegin; y < rowEnd; ++y) {
    // A row's four taps lie on at most four neighbouring input rows, so their slots differ.
    const int* index = &rows_.index[size_t(y) * 4];
    // At the picture's edges clamped taps repeat a row, such as 0, 0, 0, 1; the repeats find it
    // held and return the same pointer.
    const float* const rows[4] = {acrossRow(in, index[0], scratch), acrossRow(in, index[1], scratch),
                                  acrossRow(in, index[2], scratch), acrossRow(in, index[3], scratch)};
    interpolatorKernels().down(rows, &rows_.weight[size_t(y) * 4], count, out.data + y * out.stride);
  }
}

}  // namespace vt
