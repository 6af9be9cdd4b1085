// The filter kernels with AVX2. Built with -mavx2 for this file only.
#define VT_FILTER_VNNI 0
#include "filter_kernels_simd.inl"

namespace vt {

FilterKernels avx2Kernels() { return {avx2Rows, avx2RawRows, avx2Blend}; }

}  // namespace vt
