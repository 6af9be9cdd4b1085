#include "learned_upscaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vt {
namespace {

constexpr int kPaddedFilter = 48;  // 6 rows of 8

int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

std::uint8_t toPixel(int raw) { return std::uint8_t(std::clamp((raw + kFilterOne / 2) >> kFilterShift, 0, 255)); }

}  // namespace

std::vector<AxisSample> axisSamples(int in, int out, int phases) {
  std::vector<AxisSample> samples(static_cast<std::size_t>(out));
  for (int o = 0; o < out; ++o) {
    // Trained phases sit at whole numbers of t.
    const double t = sourcePosition(o, in, out) * phases - 0.5;
    int q = int(std::floor(t));
    double w = t - q;
    if (w > 1 - 1e-6) {
      ++q;
      w = 0;
    } else if (w < 1e-6) {
      w = 0;
    }
    AxisSample& s = samples[std::size_t(o)];
    s.cell = floorDiv(q, phases);
    s.phase = q - s.cell * phases;
    s.cell2 = floorDiv(q + 1, phases);
    s.phase2 = q + 1 - s.cell2 * phases;
    s.weight2 = float(w);
  }
  return samples;
}

void LearnedUpscaler::AlignedFree::operator()(std::int16_t* p) const { std::free(p); }

LearnedUpscaler::LearnedUpscaler(int inWidth, int inHeight, int outWidth, int outHeight, const FilterBank& bank,
                                 int workers)
    : bank_(bank),
      inHeight_(inHeight),
      outWidth_(outWidth),
      hashers_(static_cast<std::size_t>(workers), GradientHasher(inWidth, inHeight)),
      rows_(axisSamples(inHeight, outHeight, bank.phases)),
      columns_(axisSamples(inWidth, outWidth, bank.phases)),
      columnsExact_(std::all_of(columns_.begin(), columns_.end(), [](const AxisSample& s) { return s.weight2 == 0; })) {
  const std::size_t count = std::size_t(bank.phases) * std::size_t(bank.phases) * kHashCount;
  auto* filters = static_cast<std::int16_t*>(std::aligned_alloc(32, count * kPaddedFilter * sizeof(std::int16_t)));
  if (filters == nullptr) throw std::bad_alloc();
  filters_.reset(filters);
  std::memset(filters, 0, count * kPaddedFilter * sizeof(std::int16_t));
  for (std::size_t f = 0; f < count; ++f) {
    for (int r = 0; r < kFilterTaps; ++r) {
      std::memcpy(filters + f * kPaddedFilter + r * 8, bank.coefficients + f * kFilterSize + r * kFilterTaps,
                  kFilterTaps * sizeof(std::int16_t));
    }
  }
}

void LearnedUpscaler::scaleBand(const SourcePlane& in, const DestinationPlane& out, int y0, int y1, int worker) {
  if (y0 >= y1) return;
  GradientHasher& hasher = hashers_[std::size_t(worker)];
  // Cells the band reads: rows are in order, and a blend reaches one cell further.
  const int first = rows_[std::size_t(y0)].cell;
  const int last = rows_[std::size_t(y1 - 1)].cell2;
  // Their classes need input rows first - 2 .. last + 3 (gradients of rows first - 1 .. last + 2),
  // which the filters read too.
  hasher.padRows(in, std::max(first - 2, 0), std::min(last + 4, inHeight_));
  hasher.gradientRows(first + 1, last + 5);
  hasher.hashRows(first + 1, last + 2, bank_.thresholds);
  filterRows(hasher, out, y0, y1);
}

int LearnedUpscaler::sampleAt(const GradientHasher& hasher, const AxisSample& row, bool secondRow,
                              const AxisSample& column, bool secondColumn) const {
  const int cellY = secondRow ? row.cell2 : row.cell;
  const int cellX = secondColumn ? column.cell2 : column.cell;
  const int hash = hasher.hashes(cellY)[cellX];
  const std::int16_t* filter =
      filterFor(secondRow ? row.phase2 : row.phase, secondColumn ? column.phase2 : column.phase, hash);
  return filterKernels().dot(hasher.padded(cellY - 2) + cellX - 2, hasher.paddedStride(), filter);
}

void LearnedUpscaler::filterRows(const GradientHasher& hasher, const DestinationPlane& out, int y0, int y1) const {
  const FilterKernels& kernels = filterKernels();
  for (int y = y0; y < y1; ++y) {
    const AxisSample& row = rows_[std::size_t(y)];
    std::uint8_t* line = out.data + std::ptrdiff_t(y) * out.stride;
    if (row.weight2 == 0 && columnsExact_) {
      kernels.exactRow(hasher.padded(row.cell - 2), hasher.paddedStride(), hasher.hashes(row.cell),
                       filterFor(row.phase, 0, 0), columns_.data(), outWidth_, line);
      continue;
    }
    for (int x = 0; x < outWidth_; ++x) {
      const AxisSample& column = columns_[std::size_t(x)];
      float value = float(sampleAt(hasher, row, false, column, false)) * (1 - row.weight2) * (1 - column.weight2);
      if (column.weight2 != 0) value += float(sampleAt(hasher, row, false, column, true)) * (1 - row.weight2) * column.weight2;
      if (row.weight2 != 0) {
        value += float(sampleAt(hasher, row, true, column, false)) * row.weight2 * (1 - column.weight2);
        if (column.weight2 != 0) value += float(sampleAt(hasher, row, true, column, true)) * row.weight2 * column.weight2;
      }
      line[x] = toPixel(int(std::lround(value)));
    }
  }
}

// ---- the portable kernels ----

namespace {

int scalarDot(const std::uint8_t* block, std::ptrdiff_t stride, const std::int16_t* filter) {
  int sum = 0;
  for (int r = 0; r < kFilterTaps; ++r) {
    const std::uint8_t* in = block + r * stride;
    const std::int16_t* f = filter + r * 8;
    for (int c = 0; c < kFilterTaps; ++c) sum += int(in[c]) * int(f[c]);
  }
  return sum;
}

void scalarExactRow(const std::uint8_t* top, std::ptrdiff_t stride, const std::uint8_t* hashes,
                    const std::int16_t* phaseRow, const AxisSample* columns, int width, std::uint8_t* out) {
  for (int x = 0; x < width; ++x) {
    const AxisSample& c = columns[x];
    const std::int16_t* filter = phaseRow + std::size_t(c.phase * kHashCount + hashes[c.cell]) * kPaddedFilter;
    out[x] = toPixel(scalarDot(top + c.cell - 2, stride, filter));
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

FilterKernels scalarKernels() { return {scalarDot, scalarExactRow}; }

const FilterKernels& filterKernels() {
  static const FilterKernels kernels = hasAvx2() ? avx2Kernels() : scalarKernels();
  return kernels;
}

}  // namespace vt
