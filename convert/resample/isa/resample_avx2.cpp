// The resampler's kernels for x86-64 processors with AVX2 and FMA. Only this file's own
// functions are compiled for it (the pragma follows the library headers), and they are
// called only after the processor was seen to support it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "convert/resample/resample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#define KERNELS_NAME "avx2"
#define KERNELS_VECTOR_FLOATS 8
#define KERNELS_SSE41 1
#define KERNELS_AVX2 1
#include "convert/resample/resample_kernels.inc"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace batch_resize {

const ResampleKernels* avx2_kernels() {
    return &kernels;
}

}  // namespace batch_resize

#else

namespace batch_resize {

const ResampleKernels* avx2_kernels() {
    return nullptr;
}

}  // namespace batch_resize

#endif
