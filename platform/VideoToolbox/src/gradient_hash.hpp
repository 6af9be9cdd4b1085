// Per-cell classes of the local gradient for the learned luma filters. A cell is the square
// between four neighbouring input pixels; its class comes from the structure tensor of the
// gradients around it: the angle of the dominant direction (16 bins over 180 degrees), its
// strength and its coherence (3 bins each, at thresholds learned with the filters). The input is
// first copied into a plane with replicated borders, which the filters read as well.
//
// The work runs in three stages over rows, each of which may be split between threads: padRows,
// gradientRows, hashRows; a stage needs the previous one finished for all rows.
#pragma once

#include <cstdint>
#include <vector>

#include "planes.hpp"

namespace vt {

inline constexpr int kAngleBins = 16;
inline constexpr int kStrengthBins = 3;
inline constexpr int kCoherenceBins = 3;
inline constexpr int kHashCount = kAngleBins * kStrengthBins * kCoherenceBins;
// The structure tensor's weights, 1, 3, 3, 1 in each direction, sum to 64.
inline constexpr float kTensorNorm = 1.0f / 64.0f;
inline constexpr float kPi = 3.14159265f;
// fastAtan2's polynomial; the AVX2 form uses the same.
inline constexpr float kAtanA = 0.2447f;
inline constexpr float kAtanB = 0.0663f;

struct HashThresholds {
  float strength[kStrengthBins - 1];
  float coherence[kCoherenceBins - 1];
};

// Angle, strength and coherence of one cell's (normalised) structure tensor [a b; b c].
struct CellFeatures {
  int angleBin;
  float strength;
  float coherence;
};
CellFeatures cellFeatures(float a, float b, float c);
int hashOf(const CellFeatures& features, const HashThresholds& thresholds);

// The four gradient rows that a row of cells reads, for each product, from the cell at `at` on.
struct TensorRows {
  const float* xx[4];
  const float* xy[4];
  const float* yy[4];
  TensorRows from(int at) const {
    return {{xx[0] + at, xx[1] + at, xx[2] + at, xx[3] + at},
            {xy[0] + at, xy[1] + at, xy[2] + at, xy[3] + at},
            {yy[0] + at, yy[1] + at, yy[2] + at, yy[3] + at}};
  }
};

// Classes of `count` cells in a row from the weighted sums of gradient products of its four
// gradient rows. The AVX2 form gives the same classes.
using HashLine = void (*)(const TensorRows& rows, int count, const HashThresholds& thresholds, std::uint8_t* out);
void hashLineScalar(const TensorRows& rows, int count, const HashThresholds& thresholds, std::uint8_t* out);
void hashLineAvx2(const TensorRows& rows, int count, const HashThresholds& thresholds, std::uint8_t* out);

// Gradient products of one padded pixel row, given it and its neighbours above and below (at
// column 0): entry j of `count` sums the products of columns j - 2 .. j + 1 with weights 1, 3, 3, 1.
// The AVX2 form gives the same sums.
using GradientLine = void (*)(const std::uint8_t* above, const std::uint8_t* row, const std::uint8_t* below,
                              int count, float* xx, float* xy, float* yy);
void gradientLineScalar(const std::uint8_t* above, const std::uint8_t* row, const std::uint8_t* below, int count,
                        float* xx, float* xy, float* yy);
void gradientLineAvx2(const std::uint8_t* above, const std::uint8_t* row, const std::uint8_t* below, int count,
                      float* xx, float* xy, float* yy);

class GradientHasher {
 public:
  // Border replicated around the copy, in pixels.
  static constexpr int kPad = 8;

  GradientHasher(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }

  // Stage 1: input rows [y0, y1) into the padded plane; the part that copies the first (last) row
  // also fills the border above (below).
  void padRows(const SourcePlane& luma, int y0, int y1);
  // Stage 2: gradient products of pixel rows [y0, y1), y in [0, gradientRowCount()), kept for
  // the whole picture (the first call makes room for them).
  int gradientRowCount() const { return height_ + 5; }
  void gradientRows(int y0, int y1);
  // Stage 3: classes of cell rows [i0, i1), i in [0, cellRowCount()); cell row i lies between
  // input rows i - 1 and i.
  int cellRowCount() const { return height_ + 2; }
  void hashRows(int i0, int i1, const HashThresholds& thresholds);
  // Stages 2 and 3 at once for cell rows [i0, i1), with only the four gradient rows that a cell
  // row needs kept, so that they stay in cache. The same classes as hashRows.
  void classifyRows(int i0, int i1, const HashThresholds& thresholds);
  // For the trainer: the features of cell rows [i0, i1), cellColumnCount() per row.
  int cellColumnCount() const { return width_ + 2; }
  void featureRows(int i0, int i1, std::vector<CellFeatures>& out) const;

  // Pixel (y, 0) of the padded plane; y and the column may go kPad beyond the picture.
  const std::uint8_t* padded(int y) const { return &padded_[std::size_t(y + kPad) * paddedStride_ + kPad]; }
  std::ptrdiff_t paddedStride() const { return std::ptrdiff_t(paddedStride_); }
  // The class of cell (y, x), whose top-left pixel is (y, x); y and x from -1 to height, width.
  const std::uint8_t* hashes(int y) const { return &hashes_[std::size_t(y + 1) * cellStride_ + 1]; }

 private:
  void tensorAt(int cellRow, int cellColumn, float& a, float& b, float& c) const;

  int width_;
  int height_;
  std::size_t paddedStride_;
  std::vector<std::uint8_t> padded_;
  std::size_t cellStride_;
  // Gradient products summed across each cell's four columns with weights 1, 3, 3, 1.
  std::vector<float> xx_, xy_, yy_;
  std::vector<std::uint8_t> hashes_;
  // classifyRows' gradient rows: row r in slot r % 4.
  std::vector<float> ringXx_, ringXy_, ringYy_;
  TensorRows tensorRows(const std::vector<float>& xx, const std::vector<float>& xy, const std::vector<float>& yy,
                        const int rows[4]) const;
};

}  // namespace vt
