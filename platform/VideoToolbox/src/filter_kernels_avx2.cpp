// The filter kernels with AVX2: two rows of the 6 x 6 block per 16-lane multiply-add. Built with
// -mavx2 for this file only and chosen at run time.
#include <immintrin.h>

#include <algorithm>

#include "learned_upscaler.hpp"

namespace vt {
namespace {

inline __m256i twoRows(const std::uint8_t* a, const std::uint8_t* b) {
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(lo, hi));
}

inline __m256i partialSums(const std::uint8_t* block, std::ptrdiff_t stride, const std::int16_t* filter) {
  const auto* f = reinterpret_cast<const __m256i*>(filter);
  __m256i acc = _mm256_madd_epi16(twoRows(block, block + stride), _mm256_load_si256(f));
  acc = _mm256_add_epi32(acc, _mm256_madd_epi16(twoRows(block + 2 * stride, block + 3 * stride),
                                                _mm256_load_si256(f + 1)));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(twoRows(block + 4 * stride, block + 5 * stride),
                                                 _mm256_load_si256(f + 2)));
}

inline int horizontalSum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

int avx2Dot(const std::uint8_t* block, std::ptrdiff_t stride, const std::int16_t* filter) {
  return horizontalSum(partialSums(block, stride, filter));
}

void avx2ExactRow(const std::uint8_t* top, std::ptrdiff_t stride, const std::uint8_t* hashes,
                  const std::int16_t* phaseRow, const AxisSample* columns, int width, std::uint8_t* out) {
  const __m256i half = _mm256_set1_epi32(kFilterOne / 2);
  int x = 0;
  // Eight samples at a time: their partial sums are reduced together and packed to bytes.
  for (; x + 8 <= width; x += 8) {
    __m256i s[8];
    for (int k = 0; k < 8; ++k) {
      const AxisSample& c = columns[x + k];
      s[k] = partialSums(top + c.cell - 2, stride, phaseRow + std::size_t(c.phase * kHashCount + hashes[c.cell]) * 48);
    }
    // Pairwise horizontal adds fold eight vectors of eight sums into one vector of eight totals.
    const __m256i a = _mm256_hadd_epi32(s[0], s[1]);
    const __m256i b = _mm256_hadd_epi32(s[2], s[3]);
    const __m256i c = _mm256_hadd_epi32(s[4], s[5]);
    const __m256i d = _mm256_hadd_epi32(s[6], s[7]);
    const __m256i ab = _mm256_hadd_epi32(a, b);
    const __m256i cd = _mm256_hadd_epi32(c, d);
    // ab holds samples 0-3 in its low half's lanes and their other halves in the high half.
    const __m256i lo = _mm256_permute2x128_si256(ab, cd, 0x20);
    const __m256i hi = _mm256_permute2x128_si256(ab, cd, 0x31);
    __m256i total = _mm256_add_epi32(lo, hi);
    total = _mm256_srai_epi32(_mm256_add_epi32(total, half), kFilterShift);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
  }
  for (; x < width; ++x) {
    const AxisSample& c = columns[x];
    const int raw = avx2Dot(top + c.cell - 2, stride, phaseRow + std::size_t(c.phase * kHashCount + hashes[c.cell]) * 48);
    out[x] = std::uint8_t(std::clamp((raw + kFilterOne / 2) >> kFilterShift, 0, 255));
  }
}

}  // namespace

FilterKernels avx2Kernels() { return {avx2Dot, avx2ExactRow}; }

}  // namespace vt
