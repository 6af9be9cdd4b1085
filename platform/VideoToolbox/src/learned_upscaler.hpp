// The luma path of the scaler: every output sample is a learned 6 x 6 filter over the input
// around it, chosen by the sample's phase within its input cell and the cell's gradient class.
// Where the output size is not an exact multiple of the input (853 -> 1280 at 1.5), a sample
// between two trained phases blends the two filters' results.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gradient_hash.hpp"
#include "learned_filters.hpp"
#include "planes.hpp"

namespace vt {

// Where one output row or column samples the input: its cell and the offset of its phase's
// filters, and for a blend the next trained phase and its weight (0 for an exact phase).
struct AxisSample {
  std::int32_t cell;
  std::int32_t phase;
  std::int32_t cell2;
  std::int32_t phase2;
  float weight2;
};

// Sample positions of `out` samples over `in`, for filters with `phases` phases.
std::vector<AxisSample> axisSamples(int in, int out, int phases);

// A filter's 6 rows of 6 coefficients, each row padded to 8 for vector loads.
inline constexpr int kPaddedFilter = 48;

// One cell row of output: one output row, or two rows with different vertical phases whose
// samples read the same input blocks, so that each block is loaded once for both.
struct RowJob {
  const std::uint8_t* top;      // padded input row cell - 2, column 0
  std::ptrdiff_t stride;
  const std::uint8_t* hashes;   // classes of the cell row
  const std::int16_t* filters;  // the first row's phase in the class-major table
  std::ptrdiff_t secondRow;     // from the first row's filters to the second's
  std::size_t classStride;      // coefficients per class
  const AxisSample* columns;
  int width;
  // Columns [alignedBegin, alignedEnd) come in whole cells, `phases` to a cell with their phases
  // in order, a multiple of 8 of them; an empty range where they do not.
  int phases;
  int alignedBegin;
  int alignedEnd;
};

// The run of columns that RowJob::alignedBegin and alignedEnd describe, as {begin, end}.
struct ColumnRun {
  int begin;
  int end;
};
ColumnRun alignedColumns(const std::vector<AxisSample>& columns, int phases);

// Writes the rows as pixels, or as raw sums (fixed point, kFilterShift) for blending.
using FilterRows = void (*)(const RowJob& job, std::uint8_t* first, std::uint8_t* second);
using RawRows = void (*)(const RowJob& job, std::int32_t* first, std::int32_t* second);
// Pixels of a sample between trained phases: the raw sums of the four neighbouring phases
// weighted by (1 - rowWeight) * firstWeight, (1 - rowWeight) * secondWeight, rowWeight *
// firstWeight and rowWeight * secondWeight, in that order, rounded to nearest even.
using BlendRow = void (*)(const std::int32_t* const raw[4], const float* firstWeight, const float* secondWeight,
                          float rowWeight, int width, std::uint8_t* out);

struct FilterKernels {
  FilterRows rows;
  RawRows rawRows;
  BlendRow blend;
};
// The fastest kernels this processor runs; both give the same pixels.
const FilterKernels& filterKernels();
FilterKernels scalarKernels();
FilterKernels avx2Kernels();
FilterKernels avxVnniKernels();

// Each band of output rows classifies the input rows it reads (a few more than its share) in the
// gradient plane of the thread that runs it, so that bands never wait for one another.
class LearnedUpscaler {
 public:
  // A frame's filters are those of two neighbouring banks blended in steps of 1 / kBlendSteps,
  // so that they change little when the blockiness changes a little.
  static constexpr int kBlendSteps = 4;
  // A frame keeps the previous frame's blend unless its own lies more than this many steps from
  // it, so that a video whose blockiness hovers between two steps does not switch to and fro.
  static constexpr float kBlendHold = 0.75f;

  // `banks` (one factor's, by rising blockiness, at least one) stay alive with the upscaler.
  // `workers` is how many threads may call scaleBand at once, each with its own number.
  LearnedUpscaler(int inWidth, int inHeight, int outWidth, int outHeight, std::vector<const FilterBank*> banks,
                  int workers);

  // Sets the filters for the next frames from the frame's blockiness; before the frame's bands.
  // Until the first call, the first bank's. Makes a blend's filters the first time it is taken.
  void chooseFilters(float blockiness);
  // Where the filters lie along the banks: 0 for the first bank alone, 1 for the second alone,
  // 0.25 for three quarters of the first and one of the second.
  float blend() const { return float(level_) / kBlendSteps; }

  // Output rows [y0, y1).
  void scaleBand(const SourcePlane& in, const DestinationPlane& out, int y0, int y1, int worker);

 private:
  struct AlignedFree {
    void operator()(std::int16_t* p) const;
  };

  // Where a blockiness lies along the banks, as blend() counts.
  float position(float blockiness) const;
  // The filters of blend level `level` (level / kBlendSteps along the banks), unless made already.
  void makeFilters(int level);
  RowJob jobFor(const GradientHasher& hasher, int cell, int phase, const std::vector<AxisSample>& columns) const;
  void filterRows(const GradientHasher& hasher, const DestinationPlane& out, int y0, int y1, int worker);

  std::vector<const FilterBank*> banks_;
  int level_ = 0;
  bool chosen_ = false;  // level_ comes from a frame
  int phases_;
  int inHeight_;
  int outWidth_;
  std::vector<GradientHasher> hashers_;
  std::vector<AxisSample> rows_;
  std::vector<AxisSample> columns_;
  ColumnRun aligned_;
  // The columns' second phases, for blends; empty when every column sits on a trained phase.
  std::vector<AxisSample> secondColumns_;
  std::vector<float> firstWeights_, secondWeights_;
  // Raw sums of the four neighbouring phases of a blended row, per worker.
  std::vector<std::vector<std::int32_t>> blendScratch_;
  // The filters of each blend level made so far, class by class ([class][phase y][phase x]) so
  // that the phases of one cell lie together, with each row of 6 padded to 8 for vector loads.
  std::vector<std::unique_ptr<std::int16_t[], AlignedFree>> filters_;
  std::size_t classStride_;
};

}  // namespace vt
