// The filter kernels with AVX-VNNI, which gives the same sums as AVX2 in fewer instructions.
// Built with -mavx2 -mavxvnni for this file only.
#define VT_FILTER_VNNI 1
#include "filter_kernels_simd.inl"

namespace vt {

FilterKernels avxVnniKernels() { return {avx2Rows, avx2RawRows, avx2Blend}; }

}  // namespace vt
