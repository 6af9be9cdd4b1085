// The chroma interpolator's loops with AVX2, eight samples at a time, with the same arithmetic in
// the same order as the portable ones. Built with -mavx2 for this file only.
#include <immintrin.h>

#include "separable_interpolator.hpp"

namespace vt {
namespace {

void avx2Across(const float* in, const std::int32_t* index, const float* weight, int count, float* out) {
  int s = 0;
  for (; s + 8 <= count; s += 8) {
    auto tap = [&](int k) {
      const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + std::size_t(k) * count + s));
      return _mm256_mul_ps(_mm256_loadu_ps(weight + std::size_t(k) * count + s), _mm256_i32gather_ps(in, at, 4));
    };
    __m256 v = tap(0);
    v = _mm256_add_ps(v, tap(1));
    v = _mm256_add_ps(v, tap(2));
    v = _mm256_add_ps(v, tap(3));
    _mm256_storeu_ps(out + s, v);
  }
  for (; s < count; ++s) {
    float v = weight[s] * in[index[s]];
    for (int k = 1; k < 4; ++k) v += weight[k * count + s] * in[index[k * count + s]];
    out[s] = v;
  }
}

void avx2Down(const float* const rows[4], const float* weight, int count, std::uint8_t* out) {
  const __m256 w0 = _mm256_set1_ps(weight[0]), w1 = _mm256_set1_ps(weight[1]);
  const __m256 w2 = _mm256_set1_ps(weight[2]), w3 = _mm256_set1_ps(weight[3]);
  const __m256 half = _mm256_set1_ps(0.5f), zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255);
  int s = 0;
  for (; s + 8 <= count; s += 8) {
    __m256 v = _mm256_mul_ps(w0, _mm256_loadu_ps(rows[0] + s));
    v = _mm256_add_ps(v, _mm256_mul_ps(w1, _mm256_loadu_ps(rows[1] + s)));
    v = _mm256_add_ps(v, _mm256_mul_ps(w2, _mm256_loadu_ps(rows[2] + s)));
    v = _mm256_add_ps(v, _mm256_mul_ps(w3, _mm256_loadu_ps(rows[3] + s)));
    // The clamp's operands in this order keep a NaN out, as std::clamp does.
    v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, half), zero), top);
    const __m256i whole = _mm256_cvttps_epi32(v);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + s), _mm_packus_epi16(words, words));
  }
  if (s < count) {
    const float* const rest[4] = {rows[0] + s, rows[1] + s, rows[2] + s, rows[3] + s};
    scalarInterpolatorKernels().down(rest, weight, count - s, out + s);
  }
}

}  // namespace

InterpolatorKernels avx2InterpolatorKernels() { return {avx2Across, avx2Down}; }

}  // namespace vt
