// The filter kernels with AVX2: two rows of the 6 x 6 block per 16-lane multiply-add. A block is
// widened once and serves every sample of its cell in the row, and of the second row when there
// is one. Built with -mavx2 for this file only and chosen at run time.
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
  const __m256i acc = _mm256_add_epi32(_mm256_madd_epi16(b.rows01, _mm256_load_si256(f)),
                                       _mm256_madd_epi16(b.rows23, _mm256_load_si256(f + 1)));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(b.rows45, _mm256_load_si256(f + 2)));
}

// Eight vectors of partial sums to one vector of their eight totals.
inline __m256i totals(const __m256i s[8]) {
  const __m256i ab = _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
  const __m256i cd = _mm256_hadd_epi32(_mm256_hadd_epi32(s[4], s[5]), _mm256_hadd_epi32(s[6], s[7]));
  // ab holds samples 0-3 in its low half's lanes and their other halves in the high half.
  return _mm256_add_epi32(_mm256_permute2x128_si256(ab, cd, 0x20), _mm256_permute2x128_si256(ab, cd, 0x31));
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

template <bool Two, typename Out>
void sums(const RowJob& job, Out* first, Out* second) {
  const AxisSample* columns = job.columns;
  int cell = INT_MIN;
  Block block{};
  const std::int16_t* classFilters = nullptr;
  auto samples = [&](int x) -> const std::int16_t* {
    const AxisSample& c = columns[x];
    if (c.cell != cell) {
      cell = c.cell;
      block = blockAt(job.top + cell - 2, job.stride);
      classFilters = job.filters + job.hashes[cell] * job.classStride;
    }
    return classFilters + c.phase * kPaddedFilter;
  };
  int x = 0;
  for (; x + 8 <= job.width; x += 8) {
    __m256i a[8], b[8];
    for (int k = 0; k < 8; ++k) {
      const std::int16_t* filter = samples(x + k);
      a[k] = partialSums(block, filter);
      if constexpr (Two) b[k] = partialSums(block, filter + job.secondRow);
    }
    store(totals(a), first + x);
    if constexpr (Two) store(totals(b), second + x);
  }
  for (; x < job.width; ++x) {
    const std::int16_t* filter = samples(x);
    storeOne(horizontalSum(partialSums(block, filter)), first + x);
    if constexpr (Two) storeOne(horizontalSum(partialSums(block, filter + job.secondRow)), second + x);
  }
}

void avx2Rows(const RowJob& job, std::uint8_t* first, std::uint8_t* second) {
  if (second != nullptr) {
    sums<true>(job, first, second);
  } else {
    sums<false>(job, first, second);
  }
}

void avx2RawRows(const RowJob& job, std::int32_t* first, std::int32_t* second) {
  if (second != nullptr) {
    sums<true>(job, first, second);
  } else {
    sums<false>(job, first, second);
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

FilterKernels avx2Kernels() { return {avx2Rows, avx2RawRows, avx2Blend}; }

}  // namespace vt
