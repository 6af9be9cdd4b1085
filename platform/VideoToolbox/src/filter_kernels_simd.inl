// The filter kernels with AVX2: two rows of the 6 x 6 block per 16-lane multiply-add. A block is
// widened once and serves every sample of its cell in the row, and of the second row when there
// is one. Included by one file per instruction set, each built with its own flags and chosen at
// run time; with VT_FILTER_VNNI set, each multiply-add accumulates in one instruction.
#include <immintrin.h>

#include <algorithm>
#include <climits>

#include "learned_upscaler.hpp"

namespace vt {
namespace {

inline __m256i twoRows(const std::uint8_t* a, const std::uint8_t* b) {
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(lo, hi));
}

struct Block {
  __m256i rows01, rows23, rows45;
};

inline Block blockAt(const std::uint8_t* block, std::ptrdiff_t stride) {
  return {twoRows(block, block + stride), twoRows(block + 2 * stride, block + 3 * stride),
          twoRows(block + 4 * stride, block + 5 * stride)};
}

inline __m256i partialSums(const Block& b, const std::int16_t* filter) {
  const auto* f = reinterpret_cast<const __m256i*>(filter);
#if VT_FILTER_VNNI
  const __m256i acc = _mm256_dpwssd_avx_epi32(_mm256_madd_epi16(b.rows01, _mm256_load_si256(f)), b.rows23,
                                              _mm256_load_si256(f + 1));
  return _mm256_dpwssd_avx_epi32(acc, b.rows45, _mm256_load_si256(f + 2));
#else
  const __m256i acc = _mm256_add_epi32(_mm256_madd_epi16(b.rows01, _mm256_load_si256(f)),
                                       _mm256_madd_epi16(b.rows23, _mm256_load_si256(f + 1)));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(b.rows45, _mm256_load_si256(f + 2)));
#endif
}

// Four pairwise sums of the partial sums of samples 0-1, 2-3, 4-5, 6-7 to one vector of their
// eight totals.
inline __m256i fold(const __m256i pairs[4]) {
  const __m256i ab = _mm256_hadd_epi32(pairs[0], pairs[1]);
  const __m256i cd = _mm256_hadd_epi32(pairs[2], pairs[3]);
  // ab holds samples 0-3 in its low half's lanes and their other halves in the high half.
  return _mm256_add_epi32(_mm256_permute2x128_si256(ab, cd, 0x20), _mm256_permute2x128_si256(ab, cd, 0x31));
}

// Eight vectors of partial sums to one vector of their eight totals.
inline __m256i totals(const __m256i s[8]) {
  const __m256i pairs[4] = {_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]), _mm256_hadd_epi32(s[4], s[5]),
                            _mm256_hadd_epi32(s[6], s[7])};
  return fold(pairs);
}

inline void storePixels(__m256i total, std::uint8_t* out) {
  total = _mm256_srai_epi32(_mm256_add_epi32(total, _mm256_set1_epi32(kFilterOne / 2)), kFilterShift);
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

inline void store(__m256i total, std::uint8_t* out) { storePixels(total, out); }
inline void store(__m256i total, std::int32_t* out) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), total); }

inline int horizontalSum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

inline void storeOne(int raw, std::uint8_t* out) {
  *out = std::uint8_t(std::clamp((raw + kFilterOne / 2) >> kFilterShift, 0, 255));
}
inline void storeOne(int raw, std::int32_t* out) { *out = raw; }

// Columns [x0, x1), any phases: a block is loaded again only where the cell changes.
template <bool Two, typename Out>
void sums(const RowJob& job, int x0, int x1, Out* first, Out* second) {
  const AxisSample* columns = job.columns;
  const std::int16_t* const filters = job.filters;
  const std::uint8_t* const hashes = job.hashes;
  const std::uint8_t* const top = job.top;
  const std::ptrdiff_t stride = job.stride, secondRow = job.secondRow;
  const std::size_t classStride = job.classStride;
  int cell = INT_MIN;
  Block block{};
  const std::int16_t* classFilters = nullptr;
  auto filterFor = [&](int x) -> const std::int16_t* {
    const AxisSample& c = columns[x];
    if (c.cell != cell) {
      cell = c.cell;
      block = blockAt(top + cell - 2, stride);
      classFilters = filters + hashes[cell] * classStride;
    }
    return classFilters + c.phase * kPaddedFilter;
  };
  int x = x0;
  for (; x + 8 <= x1; x += 8) {
    __m256i a[4], b[4];
#pragma GCC unroll 4
    for (int pair = 0; pair < 4; ++pair) {
      const std::int16_t* f0 = filterFor(x + 2 * pair);
      const __m256i a0 = partialSums(block, f0);
      __m256i b0{};
      if constexpr (Two) b0 = partialSums(block, f0 + secondRow);
      const std::int16_t* f1 = filterFor(x + 2 * pair + 1);
      a[pair] = _mm256_hadd_epi32(a0, partialSums(block, f1));
      if constexpr (Two) b[pair] = _mm256_hadd_epi32(b0, partialSums(block, f1 + secondRow));
    }
    store(fold(a), first + x);
    if constexpr (Two) store(fold(b), second + x);
  }
  for (; x < x1; ++x) {
    const std::int16_t* filter = filterFor(x);
    storeOne(horizontalSum(partialSums(block, filter)), first + x);
    if constexpr (Two) storeOne(horizontalSum(partialSums(block, filter + secondRow)), second + x);
  }
}

// Aligned columns [x0, x1): the Phases samples of each cell in turn, with no bookkeeping per
// sample. Pairs of samples are folded as they come, which keeps the sums in registers.
template <int Phases, bool Two, typename Out>
void cellSums(const RowJob& job, int x0, int x1, Out* first, Out* second) {
  static_assert(8 % Phases == 0);
  const std::int16_t* const filters = job.filters;
  const std::uint8_t* const hashes = job.hashes;
  const std::uint8_t* const top = job.top;
  const std::ptrdiff_t stride = job.stride, secondRow = job.secondRow;
  const std::size_t classStride = job.classStride;
  for (int x = x0; x < x1; x += 8) {
    const int cell0 = job.columns[x].cell;
    __m256i a[4], b[4];
#pragma GCC unroll 8
    for (int pair = 0; pair < 4; ++pair) {
      // Samples 2 * pair and 2 * pair + 1: of one cell, or (one phase to a cell) of two.
      const int k0 = 2 * pair, k1 = 2 * pair + 1;
      const int cellA = cell0 + k0 / Phases, cellB = cell0 + k1 / Phases;
      const Block blockA = blockAt(top + cellA - 2, stride);
      const std::int16_t* fa = filters + hashes[cellA] * classStride + (k0 % Phases) * kPaddedFilter;
      const std::int16_t* fb = filters + hashes[cellB] * classStride + (k1 % Phases) * kPaddedFilter;
      const Block blockB = cellB == cellA ? blockA : blockAt(top + cellB - 2, stride);
      a[pair] = _mm256_hadd_epi32(partialSums(blockA, fa), partialSums(blockB, fb));
      if constexpr (Two) {
        b[pair] = _mm256_hadd_epi32(partialSums(blockA, fa + secondRow), partialSums(blockB, fb + secondRow));
      }
    }
    store(fold(a), first + x);
    if constexpr (Two) store(fold(b), second + x);
  }
}

template <bool Two, typename Out>
void rowSums(const RowJob& job, Out* first, Out* second) {
  const int begin = job.alignedBegin, end = job.alignedEnd;
  if (begin < end && (job.phases == 2 || job.phases == 4)) {
    sums<Two>(job, 0, begin, first, second);
    if (job.phases == 2) {
      cellSums<2, Two>(job, begin, end, first, second);
    } else {
      cellSums<4, Two>(job, begin, end, first, second);
    }
    sums<Two>(job, end, job.width, first, second);
  } else {
    sums<Two>(job, 0, job.width, first, second);
  }
}

void avx2Rows(const RowJob& job, std::uint8_t* first, std::uint8_t* second) {
  if (second != nullptr) {
    rowSums<true>(job, first, second);
  } else {
    rowSums<false>(job, first, second);
  }
}

void avx2RawRows(const RowJob& job, std::int32_t* first, std::int32_t* second) {
  if (second != nullptr) {
    rowSums<true>(job, first, second);
  } else {
    rowSums<false>(job, first, second);
  }
}

// The same arithmetic in the same order as the portable blend, eight samples at a time.
void avx2Blend(const std::int32_t* const raw[4], const float* firstWeight, const float* secondWeight, float rowWeight,
               int width, std::uint8_t* out) {
  const __m256 top = _mm256_set1_ps(1 - rowWeight), bottom = _mm256_set1_ps(rowWeight);
  auto load = [](const std::int32_t* p) { return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); };
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256 w1 = _mm256_loadu_ps(firstWeight + x), w2 = _mm256_loadu_ps(secondWeight + x);
    __m256 value = _mm256_mul_ps(load(raw[0] + x), _mm256_mul_ps(top, w1));
    value = _mm256_add_ps(value, _mm256_mul_ps(load(raw[1] + x), _mm256_mul_ps(top, w2)));
    value = _mm256_add_ps(value, _mm256_mul_ps(load(raw[2] + x), _mm256_mul_ps(bottom, w1)));
    value = _mm256_add_ps(value, _mm256_mul_ps(load(raw[3] + x), _mm256_mul_ps(bottom, w2)));
    storePixels(_mm256_cvtps_epi32(value), out + x);
  }
  if (x < width) {
    const std::int32_t* const rest[4] = {raw[0] + x, raw[1] + x, raw[2] + x, raw[3] + x};
    scalarKernels().blend(rest, firstWeight + x, secondWeight + x, rowWeight, width - x, out + x);
  }
}

}  // namespace
}  // namespace vt
