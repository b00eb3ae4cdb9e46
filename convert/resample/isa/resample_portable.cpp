// The resampler's kernels for any processor, in the compiler's baseline instruction set.
#include <cstddef>
#include <cstdint>
#include <span>

#include "convert/resample/resample_kernels.h"

#define KERNELS_NAME "portable"
#define KERNELS_VECTOR_FLOATS 4
#include "convert/resample/resample_kernels.inc"

namespace batch_resize {

const ResampleKernels* portable_kernels() {
    return &kernels;
}

}  // namespace batch_resize
