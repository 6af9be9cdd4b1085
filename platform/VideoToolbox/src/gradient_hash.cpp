/*
 * Turns luma pixels into one small class number per cell. Gradient products are summed across
 * columns by gradientLine, then down four rows by hashLine, which derives angle, strength and
 * coherence and packs them into a byte. After padRows there are two routes: gradientRows followed
 * by hashRows keeps the products of the whole picture, while classifyRows keeps four rows in a
 * ring. featureRows needs the first route, because it reads the products that only gradientRows
 * stores.
 */
#include "gradient_hash.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vt {
namespace {

// atan2 to within about 0.002 rad, plenty for bins 11 degrees wide and much cheaper.
float fastAtan2(float y, float x) {
  // Folds the vector into one octant, where z runs from 0 to 1, then undoes the folds in order.
  // For y = 1, x = -1, z is 1 and the polynomial gives pi / 4, which x < 0 turns into 3 pi / 4.
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float big = std::max(ax, ay);
  if (big == 0) return 0;
  const float z = std::min(ax, ay) / big;
  float angle = (kPi / 4) * z - z * (z - 1) * (kAtanA + kAtanB * z);
  if (ay > ax) angle = kPi / 2 - angle;
  if (x < 0) angle = kPi - angle;
  return y < 0 ? -angle : angle;
}

bool hasAvx2() {
#if defined(__x86_64__)
  // The callers below run during static initialisation, possibly before the CPU detection has been
  // set up.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// Chosen once at start-up. Static initialisers in other files can't rely on these pointers, which
// may still be null then.
const HashLine hashLine = hasAvx2() ? hashLineAvx2 : hashLineScalar;
const GradientLine gradientLine = hasAvx2() ? gradientLineAvx2 : gradientLineScalar;

}  // namespace

// Takes the eigenvalues of the tensor, half of trace plus or minus spread. With a = 4 and b = c =
// 0 they are 4 and 0, so strength is 2, coherence nearly 1, the doubled angle 0 and the bin 8.
CellFeatures cellFeatures(float a, float b, float c) {
  const float trace = a + c;
  const float spread = std::sqrt((a - c) * (a - c) + 4 * b * b);
  const float l1 = 0.5f * (trace + spread);
  // Rounding can push the smaller eigenvalue just below zero, and its square root would then be
  // NaN.
  const float l2 = std::max(0.5f * (trace - spread), 0.0f);
  const float s1 = std::sqrt(l1), s2 = std::sqrt(l2);
  CellFeatures f;
  f.strength = s1;
  // The small term keeps a flat cell, where both roots are 0, from dividing zero by zero.
  f.coherence = (s1 - s2) / (s1 + s2 + 1e-6f);
  // The doubled angle of the dominant gradient direction, so that opposite directions agree.
  const float doubled = fastAtan2(2 * b, a - c);
  // An angle of exactly pi would give bin 16, so it is held at 15.
  f.angleBin = std::min(int((doubled + kPi) * (kAngleBins / (2 * kPi))), kAngleBins - 1);
  return f;
}

// Mixed-radix index: angle bin 8, strength 2 and coherence 1 give (8 * 3 + 2) * 3 + 1 = 79. The
// largest is 143, which fits the byte it is stored in.
int hashOf(const CellFeatures& f, const HashThresholds& t) {
  const int strength = (f.strength >= t.strength[0]) + (f.strength >= t.strength[1]);
  const int coherence = (f.coherence >= t.coherence[0]) + (f.coherence >= t.coherence[1]);
  return (f.angleBin * kStrengthBins + strength) * kCoherenceBins + coherence;
}

GradientHasher::GradientHasher(int width, int height)
    : width_(width),
      height_(height),
      paddedStride_((std::size_t(width) + 2 * kPad + 31) / 32 * 32),
      padded_(paddedStride_ * std::size_t(height + 2 * kPad)),
      cellStride_(std::size_t(width) + 2),
      hashes_(cellStride_ * std::size_t(height + 2)),
      ringXx_(4 * cellStride_),
      ringXy_(ringXx_.size()),
      ringYy_(ringXx_.size()) {}

void GradientHasher::padRows(const SourcePlane& luma, int y0, int y1) {
  auto fill = [&](int target, int source) {
    std::uint8_t* row = &padded_[std::size_t(target + kPad) * paddedStride_];
    const std::uint8_t* in = luma.data + std::ptrdiff_t(source) * luma.stride;
    std::memset(row, in[0], kPad);
    std::memcpy(row + kPad, in, std::size_t(width_));
    // Fills to the end of the stride, which is rounded up to a multiple of 32 and so may exceed
    // kPad. Width 100 gives a stride of 128 and 20 bytes here.
    std::memset(row + kPad + width_, in[width_ - 1], paddedStride_ - kPad - std::size_t(width_));
  };
  for (int y = y0; y < y1; ++y) fill(y, y);
  if (y0 == 0) {
    for (int y = -kPad; y < 0; ++y) fill(y, 0);
  }
  if (y1 == height_) {
    for (int y = height_; y < height_ + kPad; ++y) fill(y, height_ - 1);
  }
}

// Reads columns -3 to count + 1 of `row`, so the caller's border must reach that far; kPad covers
// it.
void gradientLineScalar(const std::uint8_t* above, const std::uint8_t* row, const std::uint8_t* below, int count,
                        float* xx, float* xy, float* yy) {
  for (int j = 0; j < count; ++j) {
    float sxx = 0, sxy = 0, syy = 0;
    for (int i = 0; i < 4; ++i) {
      const int x = j - 2 + i;
      const float gx = 0.5f * (float(row[x + 1]) - float(row[x - 1]));
      const float gy = 0.5f * (float(below[x]) - float(above[x]));
      // Products are multiples of 1/4 below 2^15, so these sums are exact in any order.
      const float w = (i == 0 || i == 3) ? 1.0f : 3.0f;
      sxx += w * (gx * gx);
      sxy += w * (gx * gy);
      syy += w * (gy * gy);
    }
    xx[j] = sxx;
    xy[j] = sxy;
    yy[j] = syy;
  }
}

// Gradient row r holds input row r - 2; entry j + 1 sums the products of columns j - 1 .. j + 2,
// so that it serves cell column j (from -1 to width).
void GradientHasher::gradientRows(int r0, int r1) {
  // Made only here, so a hasher that uses just classifyRows never holds these arrays.
  if (xx_.empty()) {
    xx_.resize(cellStride_ * std::size_t(height_ + 5));
    xy_.resize(xx_.size());
    yy_.resize(xx_.size());
  }
  for (int r = r0; r < r1; ++r) {
    const std::uint8_t* row = padded(r - 2);
    const std::size_t at = std::size_t(r) * cellStride_;
    gradientLine(row - paddedStride_, row, row + paddedStride_, width_ + 2, &xx_[at], &xy_[at], &yy_[at]);
  }
}

// Cell row i (top-left pixel row i - 1) uses input rows i - 2 .. i + 1: gradient rows i .. i + 3.
void GradientHasher::tensorAt(int i, int j, float& a, float& b, float& c) const {
  const std::size_t at = std::size_t(i) * cellStride_ + std::size_t(j);
  const std::size_t s = cellStride_;
  a = kTensorNorm * (xx_[at] + 3 * (xx_[at + s] + xx_[at + 2 * s]) + xx_[at + 3 * s]);
  b = kTensorNorm * (xy_[at] + 3 * (xy_[at + s] + xy_[at + 2 * s]) + xy_[at + 3 * s]);
  c = kTensorNorm * (yy_[at] + 3 * (yy_[at + s] + yy_[at + 2 * s]) + yy_[at + 3 * s]);
}

void hashLineScalar(const TensorRows& r, int count, const HashThresholds& thresholds, std::uint8_t* out) {
  for (int j = 0; j < count; ++j) {
    const float a = kTensorNorm * (r.xx[0][j] + 3 * (r.xx[1][j] + r.xx[2][j]) + r.xx[3][j]);
    const float b = kTensorNorm * (r.xy[0][j] + 3 * (r.xy[1][j] + r.xy[2][j]) + r.xy[3][j]);
    const float c = kTensorNorm * (r.yy[0][j] + 3 * (r.yy[1][j] + r.yy[2][j]) + r.yy[3][j]);
    out[j] = std::uint8_t(hashOf(cellFeatures(a, b, c), thresholds));
  }
}

// `rows` holds row numbers for the whole-picture arrays but slot numbers for the ring.
TensorRows GradientHasher::tensorRows(const std::vector<float>& xx, const std::vector<float>& xy,
                                      const std::vector<float>& yy, const int rows[4]) const {
  TensorRows t;
  for (int k = 0; k < 4; ++k) {
    const std::size_t at = std::size_t(rows[k]) * cellStride_;
    t.xx[k] = &xx[at];
    t.xy[k] = &xy[at];
    t.yy[k] = &yy[at];
  }
  return t;
}

void GradientHasher::hashRows(int i0, int i1, const HashThresholds& thresholds) {
  for (int i = i0; i < i1; ++i) {
    const int rows[4] = {i, i + 1, i + 2, i + 3};
    hashLine(tensorRows(xx_, xy_, yy_, rows), width_ + 2, thresholds, &hashes_[std::size_t(i) * cellStride_]);
  }
}

// Each call fills the ring afresh, so ranges may come in any order, but calls on one hasher must
// not overlap because they share it.
void GradientHasher::classifyRows(int i0, int i1, const HashThresholds& thresholds) {
  auto gradientRow = [&](int r) {
    const std::uint8_t* row = padded(r - 2);
    const std::size_t at = std::size_t(r & 3) * cellStride_;
    gradientLine(row - paddedStride_, row, row + paddedStride_, width_ + 2, &ringXx_[at], &ringXy_[at], &ringYy_[at]);
  };
  for (int r = i0; r < i0 + 3 && r < i1 + 3; ++r) gradientRow(r);
  for (int i = i0; i < i1; ++i) {
    // Replaces the row no longer needed. For i = 5, row 8 goes into slot 0 over row 4, and the
    // slots in row order are 1, 2, 3, 0.
    gradientRow(i + 3);
    const int slots[4] = {i & 3, (i + 1) & 3, (i + 2) & 3, (i + 3) & 3};
    hashLine(tensorRows(ringXx_, ringXy_, ringYy_, slots), width_ + 2, thresholds,
             &hashes_[std::size_t(i) * cellStride_]);
  }
}

// Appends to `out` row by row without clearing it.
void GradientHasher::featureRows(int i0, int i1, std::vector<CellFeatures>& out) const {
  for (int i = i0; i < i1; ++i) {
    for (int j = 0; j < width_ + 2; ++j) {
      float a, b, c;
      tensorAt(i, j, a, b, c);
      out.push_back(cellFeatures(a, b, c));
    }
  }
}

}  // namespace vt
