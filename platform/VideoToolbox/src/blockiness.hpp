// How much a decoded frame shows a block codec's grid, cheaply: H.264 and its kind quantise 8 x 8
// and 4 x 4 transform blocks each on its own, so the step between neighbouring pixels across an
// 8-pixel block boundary tends to be larger than the steps just beside it. In a clean picture
// the boundary columns are like any others. The learned scaler blends its filter banks by it.
#pragma once

#include "planes.hpp"

namespace vt {

// Peaks are steps larger than both steps beside them. The estimate is how many more peaks lie
// across the 8-pixel boundaries (columns 8k - 1 | 8k, and rows the same) than across the middles
// of the blocks (8k + 3 | 8k + 4), over how many lie at the other steps inside the blocks (the
// middles and 8k + 1 | 8k + 2, 8k + 5 | 8k + 6). Counting rather than summing steps keeps strong
// texture from outweighing the smooth areas where blocks show most. The middles, not the
// boundaries alone, are the reference because a clean frame reduced from a JPEG photo by 2 or 4
// keeps that photo's grid, then 4 or 2 pixels apart: it peaks at the middles as at the
// boundaries and so reads clean, where a codec's own 8-pixel grid does not. About 0 for a clean
// picture (exactly 0 for a flat one), clearly above it for a decoded one. The grid starts at
// (0, 0), as a decoder's blocks do.
float blockiness(const SourcePlane& luma);

}  // namespace vt
