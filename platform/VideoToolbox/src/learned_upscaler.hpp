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

// Each band of output rows classifies the input rows it reads (a few more than its share) in the
// gradient plane of the thread that runs it, so that bands never wait for one another.
class LearnedUpscaler {
 public:
  // `workers` is how many threads may call scaleBand at once, each with its own number.
  LearnedUpscaler(int inWidth, int inHeight, int outWidth, int outHeight, const FilterBank& bank, int workers);

  // Output rows [y0, y1).
  void scaleBand(const SourcePlane& in, const DestinationPlane& out, int y0, int y1, int worker);

 private:
  struct AlignedFree {
    void operator()(std::int16_t* p) const;
  };

  const std::int16_t* filterFor(int phaseY, int phaseX, int hash) const {
    return filters_.get() + (std::size_t((phaseY * bank_.phases + phaseX) * kHashCount + hash) * 48);
  }
  int sampleAt(const GradientHasher& hasher, const AxisSample& row, bool second, const AxisSample& column,
               bool secondColumn) const;
  void filterRows(const GradientHasher& hasher, const DestinationPlane& out, int y0, int y1) const;

  const FilterBank& bank_;
  int inHeight_;
  int outWidth_;
  std::vector<GradientHasher> hashers_;
  std::vector<AxisSample> rows_;
  std::vector<AxisSample> columns_;
  bool columnsExact_;
  // The bank's filters with each row of 6 padded to 8 for vector loads.
  std::unique_ptr<std::int16_t[], AlignedFree> filters_;
};

// The raw filter sum over the 6 x 6 input block at `block` (fixed point, kFilterShift).
using FilterDot = int (*)(const std::uint8_t* block, std::ptrdiff_t stride, const std::int16_t* filter);
// Filters one output row where every column sits on a trained phase.
using ExactRow = void (*)(const std::uint8_t* top, std::ptrdiff_t stride, const std::uint8_t* hashes,
                          const std::int16_t* phaseRow, const AxisSample* columns, int width, std::uint8_t* out);

struct FilterKernels {
  FilterDot dot;
  ExactRow exactRow;
};
// The fastest kernels this processor runs.
const FilterKernels& filterKernels();
FilterKernels scalarKernels();
FilterKernels avx2Kernels();

}  // namespace vt
