// The resampler's inner loops, compiled once per instruction set and chosen at run time
// from what the processor offers. Callers pick one table per image and call through it
// once per row or batch of rows, never per pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "convert/image.h"

namespace batch_resize {

// Every horizontal window's weights are padded with zeros to a multiple of this: whole
// vectors, and for three channels whole groups of three vectors, after which the
// channels line up with the vector lanes again.
constexpr std::size_t weight_block_lanes(int channels) {
    return channels == 3 ? 24 : 8;
}

// One output pixel of the horizontal pass: its weights start at `weights_offset` in
// the expanded table (each weight repeated for every channel of a pixel, padded with
// zeros to whole blocks) and are applied to the source row from lane `first_lane`.
struct HorizontalWindow {
    std::size_t first_lane = 0;
    std::size_t lane_count = 0;  // a multiple of weight_block_lanes(channels)
    std::size_t weights_offset = 0;
};

// What the horizontal pass reads: 8-bit rows, and the windows over them.
struct HorizontalInput {
    const std::uint8_t* rows;
    std::size_t row_bytes;  // from one row to the next
    std::uint32_t count;
    std::size_t pixels;  // in a row
    int channels;
    bool premultiply;  // colours multiplied by alpha before filtering
    std::span<const HorizontalWindow> windows;
    const float* weights;
    std::size_t widest_window;  // the largest lane_count
};

// Whole vectors of every target's vertical pass.
constexpr std::size_t vertical_block_floats = 8;

struct ResampleKernels {
    const char* name;
    // The rows the horizontal pass takes best at once; it takes any count.
    std::uint32_t batch_rows;
    // Floats of working memory the horizontal pass needs for batch_rows rows.
    std::size_t (*scratch_floats)(std::size_t row_lanes, std::size_t widest_window);
    // Weighted sums of the input's rows into `channels` floats per window, the output
    // rows out_stride floats apart. The samples are floats throughout, one lane per
    // channel; each row's sums are the same whatever the count, and the AVX-512
    // kernels' are the AVX2 kernels'.
    void (*horizontal)(const HorizontalInput& input, float* scratch, float* out,
                       std::size_t out_stride);
    // sums[i] += weights[k] * rows[k * row_stride + i] for k = 0, 1, ... in turn, for i
    // below `floats`. When `floats` is a multiple of vertical_block_floats, the taps of
    // one output row may come in several calls, in order; the floats after the last
    // whole block must have all their taps in one call, since the compiler may turn
    // that loop over the taps into vectors that round each product before adding it.
    void (*vertical)(const float* rows, std::size_t row_stride, const float* weights,
                     std::uint32_t count, std::size_t floats, float* sums);
    // Rounds and clamps to 8-bit samples, dividing colours by alpha when unpremultiplying.
    void (*store_row)(const float* sums, std::size_t pixels, int channels, bool unpremultiply,
                      std::uint8_t* target);
};

enum class SimdTarget : std::uint8_t { portable, sse41, avx2, avx512 };

// Kernel tables for a target, or nullptr when the build or the processor lacks it.
const ResampleKernels* kernels_for(SimdTarget target);
// The fastest target this processor runs, detected once.
SimdTarget best_simd_target();

// resample() with the kernels of one target, to compare targets against each other;
// fails when the target is not available here.
Image resample(const Image& source, std::uint32_t width, std::uint32_t height, SimdTarget target);

// Built per target in their own translation units (resample_<target>.cpp).
const ResampleKernels* portable_kernels();
const ResampleKernels* sse41_kernels();  // nullptr when not built for x86
const ResampleKernels* avx2_kernels();   // nullptr when not built for x86
// The AVX2 kernels' arithmetic in 512-bit vectors, 16 rows to a vector.
const ResampleKernels* avx512_kernels();  // nullptr when not built for x86

}  // namespace batch_resize
