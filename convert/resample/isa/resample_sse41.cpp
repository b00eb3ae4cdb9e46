// The resampler's kernels for x86-64 processors with SSE4.1. Only this file's own
// functions are compiled for it (the pragma follows the library headers), and they are
// called only after the processor was seen to support it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "convert/resample/resample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif

#define KERNELS_NAME "sse41"
#define KERNELS_VECTOR_FLOATS 4
#define KERNELS_SSE41 1
#include "convert/resample/resample_kernels.inc"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace batch_resize {

const ResampleKernels* sse41_kernels() {
    return &kernels;
}

}  // namespace batch_resize

#else

namespace batch_resize {

const ResampleKernels* sse41_kernels() {
    return nullptr;
}

}  // namespace batch_resize

#endif
