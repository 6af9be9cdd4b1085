// The chroma interpolator's loops with AVX2, eight samples at a time, with the same arithmetic in
// the same order as the portable ones. Built with -mavx2 for this file only.
#include <immintrin.h>

#include "separable_interpolator.hpp"

namespace vt {
namespace {

// Two channels, four pixels at a time: each pixel's four taps are one load of eight samples.
void avx2Across(const float* in, const std::int32_t* start, const float* weight, int pixels, int channels,
                float* out) {
  if (channels != 2) {
    scalarInterpolatorKernels().across(in, start, weight, pixels, channels, out);
    return;
  }
  auto taps = [&](int x) { return _mm256_mul_ps(_mm256_loadu_ps(weight + 8 * x), _mm256_loadu_ps(in + 2 * start[x])); };
  // Two pixels' taps as [taps 0 and 1 of p, of q | taps 2 and 3 of p, of q] summed: (w0 a0 + w2 a2)
  // and (w1 a1 + w3 a3) for each channel of p and of q.
  auto halves = [](__m256 p, __m256 q) {
    return _mm256_add_ps(_mm256_permute2f128_ps(p, q, 0x20), _mm256_permute2f128_ps(p, q, 0x31));
  };
  int x = 0;
  for (; x + 4 <= pixels; x += 4) {
    const __m256 p02 = halves(taps(x), taps(x + 2));
    const __m256 p13 = halves(taps(x + 1), taps(x + 3));
    // Lanes 0, 1 of each half hold the even-tap sums, lanes 2, 3 the odd-tap sums.
    const __m256 even = _mm256_shuffle_ps(p02, p13, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 odd = _mm256_shuffle_ps(p02, p13, _MM_SHUFFLE(3, 2, 3, 2));
    _mm256_storeu_ps(out + 2 * x, _mm256_add_ps(even, odd));
  }
  if (x < pixels) scalarInterpolatorKernels().across(in, start + x, weight + 8 * x, pixels - x, 2, out + 2 * x);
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
