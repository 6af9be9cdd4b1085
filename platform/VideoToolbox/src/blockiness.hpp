// How much a decoded frame shows a block codec's grid, cheaply: H.264 and its kind quantise 8 x 8
// and 4 x 4 transform blocks each on its own, so the step between neighbouring pixels across an
// 8-pixel block boundary tends to be larger than the steps just beside it. In a clean picture
// the boundary columns are like any others. The learned scaler picks its filter bank by it.
#pragma once

#include "planes.hpp"

namespace vt {

// How often the step across an 8-pixel boundary (columns 8k - 1 | 8k, and rows the same) is
// larger than both steps beside it, over how often that happens at columns and rows 8k + 2 and
// 8k + 6, inside the blocks. Counting rather than summing steps keeps strong texture from
// outweighing the smooth areas where blocks show most. About 1 for a clean picture (and exactly
// 1 for a flat one), clearly above it for a decoded one. The grid starts at (0, 0), as a
// decoder's blocks do.
float blockiness(const SourcePlane& luma);

}  // namespace vt
