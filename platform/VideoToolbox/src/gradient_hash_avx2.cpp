// The cell classes with AVX2, eight cells at a time, with the same arithmetic in the same order
// as the scalar form, so both give the same classes. Built with -mavx2 for this file only.
#include <immintrin.h>

#include "gradient_hash.hpp"

namespace vt {
namespace {

// Keeps the grouping of hashLineScalar. Floating-point sums depend on order, so regrouping or
// fusing these operations could move a cell across a threshold.
inline __m256 weighted(const float* const rows[4], int j) {
  const __m256 three = _mm256_set1_ps(3);
  const __m256 inner = _mm256_add_ps(_mm256_loadu_ps(rows[1] + j), _mm256_loadu_ps(rows[2] + j));
  const __m256 sum =
      _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(rows[0] + j), _mm256_mul_ps(three, inner)), _mm256_loadu_ps(rows[3] + j));
  return _mm256_mul_ps(_mm256_set1_ps(kTensorNorm), sum);
}

// The blend instruction takes its second operand where the mask is set, hence the swapped order.
inline __m256 select(__m256 mask, __m256 yes, __m256 no) { return _mm256_blendv_ps(no, yes, mask); }

// Loads exactly eight bytes and widens them to floats.
inline __m256 pixels(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

}  // namespace

void gradientLineAvx2(const std::uint8_t* above, const std::uint8_t* row, const std::uint8_t* below, int count,
                      float* xx, float* xy, float* yy) {
  // The products of columns -2 .. count + 1, then their weighted sums.
  float pxx[4096 + 16], pxy[4096 + 16], pyy[4096 + 16];
  // Entry j needs products j to j + 3, hence three more than count. At the largest frame width of
  // 4096, count is 4098 and products 4101, which fits the 4112 entries; a larger width limit needs
  // larger arrays.
  const int products = count + 3;
  const __m256 half = _mm256_set1_ps(0.5f);
  int k = 0;
  // Index k stands for column k - 2. The last full step reads no further than column count + 1,
  // the same limit as in the scalar form.
  for (; k + 8 <= products; k += 8) {
    const int x = k - 2;
    const __m256 gx = _mm256_mul_ps(half, _mm256_sub_ps(pixels(row + x + 1), pixels(row + x - 1)));
    const __m256 gy = _mm256_mul_ps(half, _mm256_sub_ps(pixels(below + x), pixels(above + x)));
    _mm256_storeu_ps(pxx + k, _mm256_mul_ps(gx, gx));
    _mm256_storeu_ps(pxy + k, _mm256_mul_ps(gx, gy));
    _mm256_storeu_ps(pyy + k, _mm256_mul_ps(gy, gy));
  }
  for (; k < products; ++k) {
    const int x = k - 2;
    const float gx = 0.5f * (float(row[x + 1]) - float(row[x - 1]));
    const float gy = 0.5f * (float(below[x]) - float(above[x]));
    pxx[k] = gx * gx;
    pxy[k] = gx * gy;
    pyy[k] = gy * gy;
  }
  const __m256 three = _mm256_set1_ps(3);
  // Each product is computed once and used by up to four sums, where the scalar form computes it
  // anew. The grouping differs from the scalar loop's, which is harmless only because these sums
  // are exact: they are multiples of 1/4 no larger than 130050, well within a float's 24 bits.
  auto weighted = [&](const float* p) {
    const __m256 inner = _mm256_add_ps(_mm256_loadu_ps(p + 1), _mm256_loadu_ps(p + 2));
    return _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(p), _mm256_mul_ps(three, inner)), _mm256_loadu_ps(p + 3));
  };
  int j = 0;
  for (; j + 8 <= count; j += 8) {
    _mm256_storeu_ps(xx + j, weighted(pxx + j));
    _mm256_storeu_ps(xy + j, weighted(pxy + j));
    _mm256_storeu_ps(yy + j, weighted(pyy + j));
  }
  for (; j < count; ++j) {
    xx[j] = pxx[j] + 3 * (pxx[j + 1] + pxx[j + 2]) + pxx[j + 3];
    xy[j] = pxy[j] + 3 * (pxy[j + 1] + pxy[j + 2]) + pxy[j + 3];
    yy[j] = pyy[j] + 3 * (pyy[j + 1] + pyy[j + 2]) + pyy[j + 3];
  }
}

// Follows cellFeatures and hashOf step by step, with branches replaced by masks that pick between
// two computed results. A change to either function must be made here too, or the classes would
// depend on the processor.
void hashLineAvx2(const TensorRows& rows, int count, const HashThresholds& thresholds, std::uint8_t* out) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 four = _mm256_set1_ps(4);
  const __m256 two = _mm256_set1_ps(2);
  const __m256 one = _mm256_set1_ps(1);
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 pi = _mm256_set1_ps(kPi);
  const __m256 quarterPi = _mm256_set1_ps(kPi / 4);
  const __m256 halfPi = _mm256_set1_ps(kPi / 2);
  const __m256 binScale = _mm256_set1_ps(kAngleBins / (2 * kPi));
  const __m256i lastBin = _mm256_set1_epi32(kAngleBins - 1);
  const __m256 s0 = _mm256_set1_ps(thresholds.strength[0]), s1t = _mm256_set1_ps(thresholds.strength[1]);
  const __m256 c0 = _mm256_set1_ps(thresholds.coherence[0]), c1t = _mm256_set1_ps(thresholds.coherence[1]);
  int j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256 a = weighted(rows.xx, j), b = weighted(rows.xy, j), c = weighted(rows.yy, j);
    const __m256 trace = _mm256_add_ps(a, c);
    const __m256 d = _mm256_sub_ps(a, c);
    const __m256 spread = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(d, d), _mm256_mul_ps(_mm256_mul_ps(four, b), b)));
    const __m256 l1 = _mm256_mul_ps(half, _mm256_add_ps(trace, spread));
    const __m256 l2 = _mm256_max_ps(_mm256_mul_ps(half, _mm256_sub_ps(trace, spread)), zero);
    const __m256 r1 = _mm256_sqrt_ps(l1), r2 = _mm256_sqrt_ps(l2);
    const __m256 coherence =
        _mm256_div_ps(_mm256_sub_ps(r1, r2), _mm256_add_ps(_mm256_add_ps(r1, r2), _mm256_set1_ps(1e-6f)));

    // fastAtan2(2b, a - c)
    const __m256 y = _mm256_mul_ps(two, b), x = d;
    // Clearing the sign bit gives the absolute value.
    const __m256 ax = _mm256_andnot_ps(signBit, x), ay = _mm256_andnot_ps(signBit, y);
    const __m256 big = _mm256_max_ps(ax, ay);
    const __m256 none = _mm256_cmp_ps(big, zero, _CMP_EQ_OQ);
    // Flat cells divide by one instead of zero, so z becomes 0 and not NaN.
    const __m256 z = _mm256_div_ps(_mm256_min_ps(ax, ay), select(none, one, big));
    const __m256 poly = _mm256_add_ps(_mm256_set1_ps(kAtanA), _mm256_mul_ps(_mm256_set1_ps(kAtanB), z));
    __m256 angle = _mm256_sub_ps(_mm256_mul_ps(quarterPi, z), _mm256_mul_ps(_mm256_mul_ps(z, _mm256_sub_ps(z, one)), poly));
    // The three corrections must stay in this order, as each works on the result of the one
    // before: swapped axes, then negative x, then negative y.
    angle = select(_mm256_cmp_ps(ay, ax, _CMP_GT_OQ), _mm256_sub_ps(halfPi, angle), angle);
    angle = select(_mm256_cmp_ps(x, zero, _CMP_LT_OQ), _mm256_sub_ps(pi, angle), angle);
    angle = select(_mm256_cmp_ps(y, zero, _CMP_LT_OQ), _mm256_xor_ps(angle, signBit), angle);
    // Stands for the early return of 0 in fastAtan2.
    angle = select(none, zero, angle);
    // The conversion truncates like the scalar int cast, so it must not become the rounding one.
    // The minimum again brings an angle of pi from bin 16 to 15.
    const __m256i angleBin =
        _mm256_min_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(angle, pi), binScale)), lastBin);

    // Comparisons give -1 where true, so subtracting them counts the thresholds passed.
    const __m256i strengthBin = _mm256_sub_epi32(
        _mm256_setzero_si256(), _mm256_add_epi32(_mm256_castps_si256(_mm256_cmp_ps(r1, s0, _CMP_GE_OQ)),
                                                 _mm256_castps_si256(_mm256_cmp_ps(r1, s1t, _CMP_GE_OQ))));
    // A coherence above both thresholds gives -1 + -1 = -2, and so bin 2.
    const __m256i coherenceBin = _mm256_sub_epi32(
        _mm256_setzero_si256(), _mm256_add_epi32(_mm256_castps_si256(_mm256_cmp_ps(coherence, c0, _CMP_GE_OQ)),
                                                 _mm256_castps_si256(_mm256_cmp_ps(coherence, c1t, _CMP_GE_OQ))));
    const __m256i three = _mm256_set1_epi32(kCoherenceBins);
    const __m256i hash = _mm256_add_epi32(
        _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(angleBin, _mm256_set1_epi32(kStrengthBins)), strengthBin),
                           three),
        coherenceBin);
    // The 256-bit pack works within each half and would interleave the cells, so the halves are
    // split first and packed in order. The second pack is unsigned because classes reach 143,
    // beyond a signed byte. Only eight bytes are stored, so nothing past these cells is
    // overwritten.
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(hash), _mm256_extracti128_si256(hash, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(words, words));
  }
  // The last cells, at most seven, go through the scalar form. A width of 1920 has 1922 cells: 240
  // groups of eight and two left over.
  if (j < count) hashLineScalar(rows.from(j), count - j, thresholds, out + j);
}

}  // namespace vt
