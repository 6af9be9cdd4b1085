#include "blockiness.hpp"

#include <cstdint>
#include <cstdlib>

namespace vt {
namespace {

// Added to the reference count: a flat or tiny picture has no grid worth the name.
constexpr double kPseudoCount = 10;

// 1 when the step b | c is larger than the steps a | b and c | d.
inline int peak(int a, int b, int c, int d) {
  const int step = std::abs(c - b);
  return int(step > std::abs(b - a)) & int(step > std::abs(d - c));
}

}  // namespace

float blockiness(const SourcePlane& luma) {
  const int w = luma.width, h = luma.height;
  // Peaks across the boundaries, across the middles, and at the other two steps inside.
  std::int64_t across = 0, middle = 0, inside = 0;
  // A sample of the picture gives the same answer for far less than the whole: steps along every
  // fifth row (so that the rows fall on every place within the blocks), and down the columns at
  // every third block row.
  for (int y = 0; y < h; y += 5) {
    const std::uint8_t* p = luma.data + std::ptrdiff_t(y) * luma.stride;
    for (int x = 8; x + 7 < w; x += 8) {
      across += peak(p[x - 2], p[x - 1], p[x], p[x + 1]);
      middle += peak(p[x + 2], p[x + 3], p[x + 4], p[x + 5]);
      inside += peak(p[x], p[x + 1], p[x + 2], p[x + 3]) + peak(p[x + 4], p[x + 5], p[x + 6], p[x + 7]);
    }
  }
  // Steps down columns, at rows 8k, 8k + 2, 8k + 4 and 8k + 6, over whole rows: rows 8k - 2 .. 8k + 7.
  for (int y = 8; y + 7 < h; y += 24) {
    const std::uint8_t* r[10];
    for (int k = 0; k < 10; ++k) r[k] = luma.data + std::ptrdiff_t(y + k - 2) * luma.stride;
    int a = 0, m = 0, b = 0;
    for (int x = 0; x < w; ++x) {
      a += peak(r[0][x], r[1][x], r[2][x], r[3][x]);
      m += peak(r[4][x], r[5][x], r[6][x], r[7][x]);
      b += peak(r[2][x], r[3][x], r[4][x], r[5][x]) + peak(r[6][x], r[7][x], r[8][x], r[9][x]);
    }
    across += a;
    middle += m;
    inside += b;
  }
  return float((double(across) - double(middle)) / (double(middle + inside) / 3 + kPseudoCount));
}

}  // namespace vt
