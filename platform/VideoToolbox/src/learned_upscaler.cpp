/*
 * Turns output positions into cell and phase indices once, at construction, then filters bands of
 * rows from those tables. A frame goes first through chooseFilters, which settles the blend level
 * and builds its filter table if needed, then through scaleBand, which pads and classifies the
 * input rows a band reads and hands row jobs to the kernels. Bands share the position tables and
 * filters read-only, while padded pixels, classes and raw sums belong to a worker number. So
 * chooseFilters must not run while bands do, and bands running at once need different workers. The
 * portable kernels and the choice by processor come last.
 */
#include "learned_upscaler.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vt {
namespace {

// Rounds towards minus infinity for positive b, where plain division would round towards zero: -1
// over 2 gives -1, so samples before the first pixel centre land in cell -1 and their phase stays
// non-negative.
int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Halves round up and the clamp comes after the shift: 6144, which is 1.5, becomes 8192 >> 12 = 2,
// and a negative sum ends at 0.
std::uint8_t toPixel(int raw) { return std::uint8_t(std::clamp((raw + kFilterOne / 2) >> kFilterShift, 0, 255)); }

}  // namespace

// Splits each position into a whole phase number q and a remainder w, then q into cell and phase.
// With 2 phases, position -0.25 gives t = -1, hence cell -1, phase 1, weight 0.
std::vector<AxisSample> axisSamples(int in, int out, int phases) {
  std::vector<AxisSample> samples(static_cast<std::size_t>(out));
  for (int o = 0; o < out; ++o) {
    // Trained phases sit at whole numbers of t.
    const double t = sourcePosition(o, in, out) * phases - 0.5;
    int q = int(std::floor(t));
    double w = t - q;
    // Rounding error can leave an exact phase just below or above its whole number. Snapping it
    // makes weight2 exactly 0, which the tests for the unblended path compare against.
    if (w > 1 - 1e-6) {
      ++q;
      w = 0;
    } else if (w < 1e-6) {
      w = 0;
    }
    AxisSample& s = samples[std::size_t(o)];
    s.cell = floorDiv(q, phases);
    s.phase = q - s.cell * phases;
    // Filled in even for weight 0. After a cell's last phase this wraps to phase 0 of the next
    // cell.
    s.cell2 = floorDiv(q + 1, phases);
    s.phase2 = q + 1 - s.cell2 * phases;
    s.weight2 = float(w);
  }
  return samples;
}

// Skips to the first column with phase 0, then extends the run while each column is exact and
// follows on from the start.
ColumnRun alignedColumns(const std::vector<AxisSample>& columns, int phases) {
  const int count = int(columns.size());
  int begin = 0;
  while (begin < count && columns[std::size_t(begin)].phase != 0) ++begin;
  int end = begin;
  while (end < count) {
    const AxisSample& c = columns[std::size_t(end)];
    const int step = end - begin;
    if (c.weight2 != 0 || c.cell != columns[std::size_t(begin)].cell + step / phases || c.phase != step % phases) break;
    ++end;
  }
  // Whole groups of 8 only: a run of 127 columns is cut to 120. If the phases do not divide 8, a
  // group would end inside a cell, so the run is given as empty.
  end = begin + (end - begin) / 8 * 8;
  return end > begin && 8 % phases == 0 ? ColumnRun{begin, end} : ColumnRun{0, 0};
}

// The tables come from std::aligned_alloc, so they must go back through free, not delete[].
void LearnedUpscaler::AlignedFree::operator()(std::int16_t* p) const { std::free(p); }

LearnedUpscaler::LearnedUpscaler(int inWidth, int inHeight, int outWidth, int outHeight,
                                 std::vector<const FilterBank*> banks, int workers)
    : banks_(std::move(banks)),
      phases_(banks_.front()->phases),
      inHeight_(inHeight),
      outWidth_(outWidth),
      hashers_(static_cast<std::size_t>(workers), GradientHasher(inWidth, inHeight)),
      rows_(axisSamples(inHeight, outHeight, phases_)),
      columns_(axisSamples(inWidth, outWidth, phases_)),
      aligned_(alignedColumns(columns_, phases_)),
      classStride_(std::size_t(phases_) * std::size_t(phases_) * kPaddedFilter) {
  const bool columnsExact =
      std::all_of(columns_.begin(), columns_.end(), [](const AxisSample& s) { return s.weight2 == 0; });
  const bool rowsExact = std::all_of(rows_.begin(), rows_.end(), [](const AxisSample& s) { return s.weight2 == 0; });
  // A non-empty secondColumns_ is also the flag by which filterRows knows that columns blend.
  if (!columnsExact) {
    for (const AxisSample& c : columns_) secondColumns_.push_back({c.cell2, c.phase2, c.cell2, c.phase2, 0});
  }
  // Needed for exact columns too, since a blended row reads both arrays; the weights are then 1
  // and 0.
  for (const AxisSample& c : columns_) {
    firstWeights_.push_back(1 - c.weight2);
    secondWeights_.push_back(c.weight2);
  }
  if (!columnsExact || !rowsExact) {
    blendScratch_.assign(std::size_t(workers), std::vector<std::int32_t>(4 * std::size_t(outWidth)));
  }

  // A level's filters are made when a frame first needs them (the first bank's now): a session
  // that only ever sees clean frames makes no others.
  filters_.resize(std::size_t(banks_.size() - 1) * kBlendSteps + 1);
  // Level 0 must exist before any frame is measured, as scaleBand may run without chooseFilters.
  // Three banks give 9 slots, levels 0 to 8.
  makeFilters(0);
}

void LearnedUpscaler::makeFilters(int level) {
  if (filters_[std::size_t(level)]) return;
  const std::size_t phasePairs = std::size_t(phases_) * std::size_t(phases_);
  const std::size_t count = phasePairs * kHashCount;
  // aligned_alloc wants a size that is a multiple of the alignment; a padded filter takes 96
  // bytes, three times 32.
  auto* filters = static_cast<std::int16_t*>(std::aligned_alloc(32, count * kPaddedFilter * sizeof(std::int16_t)));
  if (filters == nullptr) throw std::bad_alloc();
  filters_[std::size_t(level)].reset(filters);
  // Clears the two spare coefficients of each padded row, so that a vector load of 8 adds nothing
  // from the extra pixels.
  std::memset(filters, 0, count * kPaddedFilter * sizeof(std::int16_t));
  // Bank `low` with the share `high` of the next one.
  const std::size_t low = std::size_t(level / kBlendSteps);
  const int high = level % kBlendSteps;
  const std::int16_t* first = banks_[low]->coefficients;
  // Level 5 is bank 1 with a quarter of bank 2. The last level has no share of a next bank, so
  // nothing past the end of banks_ is read.
  const std::int16_t* second = high > 0 ? banks_[low + 1]->coefficients : nullptr;
  // The banks are [phase y][phase x][class]; ours is [class][phase y][phase x].
  for (std::size_t pair = 0; pair < phasePairs; ++pair) {
    for (std::size_t hash = 0; hash < std::size_t(kHashCount); ++hash) {
      const std::size_t from = (pair * kHashCount + hash) * kFilterSize;
      const std::int16_t* filter = first + from;
      std::int16_t blended[kFilterSize];
      if (high > 0) {
        int sum = 0, largest = 0;
        for (int i = 0; i < kFilterSize; ++i) {
          const int n = first[from + std::size_t(i)] * (kBlendSteps - high) + second[from + std::size_t(i)] * high;
          // Rounds to nearest with halves away from zero, alike for both signs: n = 6 gives 2 and
          // n = -6 gives -2.
          blended[i] = std::int16_t(n >= 0 ? (n + kBlendSteps / 2) / kBlendSteps : -((kBlendSteps / 2 - n) / kBlendSteps));
          sum += blended[i];
          // The largest coefficient takes the correction because there it matters least in
          // proportion: a sum of 4094 adds 2 to it.
          if (std::abs(blended[i]) > std::abs(blended[largest])) largest = i;
        }
        // Rounding must not move the sum off one, or flat areas would shift.
        blended[largest] = std::int16_t(blended[largest] + kFilterOne - sum);
        filter = blended;
      }
      std::int16_t* to = filters + hash * classStride_ + pair * kPaddedFilter;
      for (int r = 0; r < kFilterTaps; ++r) {
        std::memcpy(to + r * 8, filter + r * kFilterTaps, kFilterTaps * sizeof(std::int16_t));
      }
    }
  }
}

float LearnedUpscaler::position(float blockiness) const {
  // Written as a negation so that a NaN also falls back to the first bank.
  if (!(blockiness > banks_.front()->blockiness)) return 0;
  for (std::size_t b = 0; b + 1 < banks_.size(); ++b) {
    const float from = banks_[b]->blockiness, to = banks_[b + 1]->blockiness;
    // Here from <= blockiness < to, so the divisor is above zero. Between banks at 0.1 and 0.3, a
    // value of 0.15 gives 0.25.
    if (blockiness < to) return float(b) + (blockiness - from) / (to - from);
  }
  return float(banks_.size() - 1);
}

void LearnedUpscaler::chooseFilters(float blockiness) {
  const float steps = position(blockiness) * kBlendSteps;
  // From level 2, a frame at 2.7 steps stays there while one at 2.8 moves to 3. The first frame
  // skips the hold, since level_ does not yet come from a frame.
  if (!chosen_ || std::fabs(steps - float(level_)) > kBlendHold) level_ = int(std::lround(steps));
  chosen_ = true;
  makeFilters(level_);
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
  // Cell y is the hasher's cell row y + 1, so cells first to last are rows [first + 1, last + 2).
  // The first bank's thresholds serve for any blend.
  hasher.classifyRows(first + 1, last + 2, banks_.front()->thresholds);
  filterRows(hasher, out, y0, y1, worker);
}

// The job keeps pointers into the hasher, the filters and `columns`, so these must outlive it. The
// aligned run was measured on columns_ only; secondColumns_ lies one phase further on and gets an
// empty run, recognised by address.
RowJob LearnedUpscaler::jobFor(const GradientHasher& hasher, int cell, int phase,
                               const std::vector<AxisSample>& columns) const {
  return RowJob{hasher.padded(cell - 2),
                hasher.paddedStride(),
                hasher.hashes(cell),
                filters_[std::size_t(level_)].get() + std::size_t(phase) * std::size_t(phases_) * kPaddedFilter,
                0,
                classStride_,
                columns.data(),
                outWidth_,
                phases_,
                &columns == &columns_ ? aligned_.begin : 0,
                &columns == &columns_ ? aligned_.end : 0};
}

void LearnedUpscaler::filterRows(const GradientHasher& hasher, const DestinationPlane& out, int y0, int y1,
                                 int worker) {
  const FilterKernels& kernels = filterKernels();
  const std::ptrdiff_t phaseRow = std::ptrdiff_t(phases_) * kPaddedFilter;
  auto line = [&](int y) { return out.data + std::ptrdiff_t(y) * out.stride; };
  for (int y = y0; y < y1; ++y) {
    const AxisSample& row = rows_[std::size_t(y)];
    if (secondColumns_.empty() && row.weight2 == 0) {
      RowJob job = jobFor(hasher, row.cell, row.phase, columns_);
      // The next row on the same cell shares its input blocks.
      const AxisSample* next = y + 1 < y1 ? &rows_[std::size_t(y + 1)] : nullptr;
      if (next != nullptr && next->weight2 == 0 && next->cell == row.cell) {
        // At 2 phases, going from phase 0 to phase 1 skips 2 * 48 = 96 coefficients. A pair split
        // by a band's end is filtered as two single rows.
        job.secondRow = (next->phase - row.phase) * phaseRow;
        kernels.rows(job, line(y), line(y + 1));
        ++y;
      } else {
        kernels.rows(job, line(y), nullptr);
      }
      continue;
    }
    // A blend: the raw sums of the neighbouring phases, weighted. Where only one direction
    // blends, the other's sums stand in with weight 0.
    std::int32_t* scratch = blendScratch_[std::size_t(worker)].data();
    // In the order blend expects: this row phase with the first and second column phases, then the
    // next row phase with both.
    std::int32_t* raw[4] = {scratch, scratch + outWidth_, scratch + 2 * outWidth_, scratch + 3 * outWidth_};
    const bool blendColumns = !secondColumns_.empty();
    const AxisSample* next = y + 1 < y1 ? &rows_[std::size_t(y + 1)] : nullptr;
    // An exact row gets this far only if the columns blend, so secondColumns_ is filled here.
    if (row.weight2 == 0 && next != nullptr && next->weight2 == 0 && next->cell == row.cell) {
      // Two rows on one cell row, only the columns blending: their sums share the input blocks.
      const std::ptrdiff_t secondRow = (next->phase - row.phase) * phaseRow;
      RowJob job = jobFor(hasher, row.cell, row.phase, columns_);
      job.secondRow = secondRow;
      kernels.rawRows(job, raw[0], raw[2]);
      job = jobFor(hasher, row.cell, row.phase, secondColumns_);
      job.secondRow = secondRow;
      kernels.rawRows(job, raw[1], raw[3]);
      // The row weight is 0, so the last two entries count for nothing and only have to point at
      // readable sums.
      const std::int32_t* const upper[4] = {raw[0], raw[1], raw[0], raw[1]};
      const std::int32_t* const lower[4] = {raw[2], raw[3], raw[2], raw[3]};
      kernels.blend(upper, firstWeights_.data(), secondWeights_.data(), 0, outWidth_, line(y));
      kernels.blend(lower, firstWeights_.data(), secondWeights_.data(), 0, outWidth_, line(y + 1));
      ++y;
      continue;
    }
    auto sums = [&](int cell, int phase, std::int32_t* firstColumns, std::int32_t* secondColumns) {
      kernels.rawRows(jobFor(hasher, cell, phase, columns_), firstColumns, nullptr);
      if (blendColumns) kernels.rawRows(jobFor(hasher, cell, phase, secondColumns_), secondColumns, nullptr);
    };
    sums(row.cell, row.phase, raw[0], raw[1]);
    // Without column blending each second weight is 0, so pointing at the first sums saves a
    // filter pass and changes no pixel.
    if (!blendColumns) raw[1] = raw[0];
    if (row.weight2 != 0) {
      sums(row.cell2, row.phase2, raw[2], raw[3]);
      if (!blendColumns) raw[3] = raw[2];
    } else {
      raw[2] = raw[0];
      raw[3] = raw[1];
    }
    kernels.blend(raw, firstWeights_.data(), secondWeights_.data(), row.weight2, outWidth_, line(y));
  }
}

// ---- the portable kernels ----

namespace {

// The filter steps 8 coefficients a row, the input its own stride. Even 36 products of 255 and
// 32768 total about 301 million, well within an int.
int scalarDot(const std::uint8_t* block, std::ptrdiff_t stride, const std::int16_t* filter) {
  int sum = 0;
  for (int r = 0; r < kFilterTaps; ++r) {
    const std::uint8_t* in = block + r * stride;
    const std::int16_t* f = filter + r * 8;
    for (int c = 0; c < kFilterTaps; ++c) sum += int(in[c]) * int(f[c]);
  }
  return sum;
}

// Finds each column's filter by class, then phase: with 2 phases a class spans 192 coefficients,
// so class 3, phase 1 starts 624 after job.filters. A column's cell may be -1, which both the
// padded row and the classes allow for.
template <typename Sink>
void scalarSums(const RowJob& job, bool two, Sink sink) {
  for (int x = 0; x < job.width; ++x) {
    const AxisSample& c = job.columns[x];
    const std::int16_t* filter = job.filters + job.hashes[c.cell] * job.classStride + std::size_t(c.phase) * kPaddedFilter;
    const std::uint8_t* block = job.top + c.cell - 2;
    sink(x, scalarDot(block, job.stride, filter), two ? scalarDot(block, job.stride, filter + job.secondRow) : 0);
  }
}

void scalarRows(const RowJob& job, std::uint8_t* first, std::uint8_t* second) {
  scalarSums(job, second != nullptr, [&](int x, int a, int b) {
    first[x] = toPixel(a);
    if (second != nullptr) second[x] = toPixel(b);
  });
}

void scalarRawRows(const RowJob& job, std::int32_t* first, std::int32_t* second) {
  scalarSums(job, second != nullptr, [&](int x, int a, int b) {
    first[x] = a;
    if (second != nullptr) second[x] = b;
  });
}

void scalarBlend(const std::int32_t* const raw[4], const float* firstWeight, const float* secondWeight, float rowWeight,
                 int width, std::uint8_t* out) {
  const float top = 1 - rowWeight;
  for (int x = 0; x < width; ++x) {
    const float value = float(raw[0][x]) * (top * firstWeight[x]) + float(raw[1][x]) * (top * secondWeight[x]) +
                        float(raw[2][x]) * (rowWeight * firstWeight[x]) +
                        float(raw[3][x]) * (rowWeight * secondWeight[x]);
    out[x] = toPixel(int(std::nearbyint(value)));
  }
}

// The instruction sets of this processor that the kernels use.
struct Features {
  bool avx2 = false;
  bool avxVnni = false;
};
Features features() {
  Features f;
#if defined(__x86_64__)
  // Has to come before __builtin_cpu_supports if the first call is made from a static constructor.
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  // AVX-VNNI is CPUID leaf 7, subleaf 1, EAX bit 4; asked directly, since clang 14 (the fuzzers'
  // compiler) has no name for it in __builtin_cpu_supports. It uses the AVX2 registers, whose
  // saving by the system the avx2 test covers.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  f.avxVnni = f.avx2 && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 4)) != 0;
#endif
  return f;
}

}  // namespace

FilterKernels scalarKernels() { return {scalarRows, scalarRawRows, scalarBlend}; }

// Detection runs once, on the first call, and the language makes that safe between threads. The
// reference stays valid until the program exits.
const FilterKernels& filterKernels() {
  static const Features f = features();
  static const FilterKernels kernels = f.avxVnni ? avxVnniKernels() : f.avx2 ? avx2Kernels() : scalarKernels();
  return kernels;
}

}  // namespace vt
