// The resampler's kernels for x86-64 processors with AVX-512 (F and BW): the AVX2
// kernels' sums, bit for bit, in fewer instructions. A 512-bit vector holds one lane of 16
// source rows, so each partial sum that an AVX2 vector lane keeps for one row is a whole
// vector here, its products added in the same order; the vector loads are aligned, and
// one weight serves every channel of a pixel. The vertical pass and the rounding, whose
// lanes are independent, are the AVX2 kernels' own. Only this file's own functions are
// compiled for AVX-512 (the pragma follows the library headers), and they are called
// only after the processor was seen to support it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "convert/resample/resample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx2,fma"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx2,fma")
#endif

namespace batch_resize {
namespace {

constexpr std::uint32_t vector_rows = 16;
// Fewer rows are left to the AVX2 kernels, which take them at about the same cost.
constexpr std::uint32_t fewest_rows = 8;
// Source lanes turned into floats at a time: a chunk of 16 rows stays in the L2 cache.
constexpr std::size_t chunk_lanes = 4096;
// How far ahead in each row the conversion fetches.
constexpr std::size_t prefetch_lanes = 512;

std::size_t chunk_capacity(std::size_t widest_window) {
    const std::size_t widest = (widest_window + 15) / 16 * 16;
    return widest > chunk_lanes ? widest : chunk_lanes;
}

std::size_t scratch_floats(std::size_t row_lanes, std::size_t widest_window) {
    const std::size_t fewer = avx2_kernels()->scratch_floats(row_lanes, widest_window);
    const std::size_t chunk = vector_rows * chunk_capacity(widest_window) + 16;  // 16: to align
    return fewer > chunk ? fewer : chunk;
}

// Sixteen bytes of each of the 16 rows (`row_bytes` apart) to one vector per lane,
// stored 16 floats apart: lane l of the bytes becomes vector l, row r its element r.
// Colours are multiplied by their pixel's alpha when `channels` is 2 or 4, exactly
// (integers below 2^16), as the AVX2 kernels multiply them.
template <int alpha_channels>
inline void transpose_bytes(const std::uint8_t* rows, std::size_t row_bytes, float* lanes) {
    __m512i quarters[4];  // quarter q: rows q, q + 4, q + 8, q + 12 in its four 128-bit parts
    for (int q = 0; q < 4; ++q) {
        auto row = [&](int r) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + r * row_bytes));
        };
        __m512i v = _mm512_castsi128_si512(row(q));
        v = _mm512_inserti32x4(v, row(q + 4), 1);
        v = _mm512_inserti32x4(v, row(q + 8), 2);
        quarters[q] = _mm512_inserti32x4(v, row(q + 12), 3);
    }
    const __m512i pairs_low = _mm512_unpacklo_epi8(quarters[0], quarters[1]);
    const __m512i pairs_high = _mm512_unpackhi_epi8(quarters[0], quarters[1]);
    const __m512i pairs_low_2 = _mm512_unpacklo_epi8(quarters[2], quarters[3]);
    const __m512i pairs_high_2 = _mm512_unpackhi_epi8(quarters[2], quarters[3]);
    // Part p of fours[m] holds, in its 32-bit word d, rows 4p..4p+3 of lane 4m + d.
    const __m512i fours[4] = {_mm512_unpacklo_epi16(pairs_low, pairs_low_2),
                              _mm512_unpackhi_epi16(pairs_low, pairs_low_2),
                              _mm512_unpacklo_epi16(pairs_high, pairs_high_2),
                              _mm512_unpackhi_epi16(pairs_high, pairs_high_2)};
    for (int m = 0; m < 4; ++m) {
        __m512 four[4];  // whole pixels when there is alpha
        for (int d = 0; d < 4; ++d) {
            // Word d's four bytes of every part, each widened to a 32-bit word. The masked
            // conversion: GCC 12 warns about the undefined vector the plain one uses.
            const int byte = 4 * d;
            const __m512i spread =
                _mm512_set4_epi32(int(0x80808003u + byte), int(0x80808002u + byte),
                                  int(0x80808001u + byte), int(0x80808000u + byte));
            four[d] = _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_shuffle_epi8(fours[m], spread));
        }
        if constexpr (alpha_channels != 0) {
            for (int d = 0; d < 4; ++d)
                if (d % alpha_channels != alpha_channels - 1)
                    four[d] =
                        _mm512_mul_ps(four[d], four[d - d % alpha_channels + alpha_channels - 1]);
        }
        for (int d = 0; d < 4; ++d)
            _mm512_storeu_ps(lanes + 16 * (4 * m + d), four[d]);
    }
}

template <int alpha_channels>
void convert_blocks(const HorizontalInput& input, std::size_t begin, std::size_t end,
                    float* chunk) {
    const std::size_t row_lanes = input.pixels * std::size_t(input.channels);
    for (std::size_t start = begin; start < end; start += 16, chunk += 16 * vector_rows) {
        if (input.count == vector_rows && start + 16 <= row_lanes) {
            // Sixteen rows are more streams than the processor follows on its own.
            if (start + 16 + prefetch_lanes <= row_lanes)
                for (std::uint32_t r = 0; r < vector_rows; ++r)
                    _mm_prefetch(reinterpret_cast<const char*>(input.rows + r * input.row_bytes +
                                                               start + prefetch_lanes),
                                 _MM_HINT_T0);
            transpose_bytes<alpha_channels>(input.rows + start, input.row_bytes, chunk);
            continue;
        }
        // The picture's last rows or its right edge: zeros beyond them.
        std::uint8_t block[vector_rows][16] = {};
        const std::size_t lanes = start >= row_lanes ? 0 : row_lanes - start;
        for (std::uint32_t r = 0; r < input.count; ++r)
            for (std::size_t k = 0; k < 16 && k < lanes; ++k)
                block[r][k] = input.rows[r * input.row_bytes + start + k];
        transpose_bytes<alpha_channels>(block[0], 16, chunk);
    }
}

// Lanes [begin, end) of the input's rows as floats, lane by lane: element r of
// vector (lane - begin) is row r's sample. Rows past the count and lanes past the row
// are zeros, as the AVX2 kernels' padding is. `begin` is the start of a pixel.
void convert_chunk(const HorizontalInput& input, std::size_t begin, std::size_t end, float* chunk) {
    if (!input.premultiply || input.channels == 1 || input.channels == 3)
        return convert_blocks<0>(input, begin, end, chunk);
    if (input.channels == 2) return convert_blocks<2>(input, begin, end, chunk);
    return convert_blocks<4>(input, begin, end, chunk);
}

// Element r of each total to row r of the output, `channels` floats at `out`.
template <int channels>
inline void store_totals(const __m512* totals, std::uint32_t count, float* out,
                         std::size_t out_stride) {
    float values[channels][vector_rows];
    for (int c = 0; c < channels; ++c)
        _mm512_storeu_ps(values[c], totals[c]);
    for (std::uint32_t r = 0; r < count; ++r)
        for (int c = 0; c < channels; ++c)
            out[r * out_stride + c] = values[c][r];
}

// The products are added as the AVX2 kernels write them, `sum += weight * sample`, so
// that the compiler fuses them into one rounding exactly where it fuses theirs.

// One window for three channels. The AVX2 kernel's accumulators k = 0, 1, 2 hold
// window lanes 24g + 8k + l in their lane l: here sums[8k + l]. One weight covers the
// three lanes of a pixel.
inline void window_3(const float* source, const float* weights, std::size_t lane_count,
                     std::uint32_t count, float* out, std::size_t out_stride) {
    __m512 sums[24];
#pragma GCC unroll 24
    for (int p = 0; p < 24; ++p)
        sums[p] = _mm512_setzero_ps();
    for (std::size_t j = 0; j < lane_count; j += 24) {
        const float* lanes = source + 16 * j;
#pragma GCC unroll 8
        for (int t = 0; t < 8; ++t) {
            const __m512 weight = _mm512_set1_ps(weights[j + 3 * t]);
#pragma GCC unroll 3
            for (int c = 0; c < 3; ++c)
                sums[3 * t + c] += weight * _mm512_loadu_ps(lanes + 16 * (3 * t + c));
        }
    }
    // As the AVX2 kernel adds them up: lane by lane, from zero, each to its channel.
    __m512 totals[3] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l)
#pragma GCC unroll 3
        for (int k = 0; k < 3; ++k)
            totals[(8 * k + l) % 3] = _mm512_add_ps(totals[(8 * k + l) % 3], sums[8 * k + l]);
    store_totals<3>(totals, count, out, out_stride);
}

// One window for one, two or four channels. The AVX2 kernel's two accumulators take
// alternate blocks of 8 lanes, so window lane j goes to sums[j % 16].
template <int channels>
inline void window_n(const float* source, const float* weights, std::size_t lane_count,
                     std::uint32_t count, float* out, std::size_t out_stride) {
    __m512 sums[16];
#pragma GCC unroll 16
    for (int p = 0; p < 16; ++p)
        sums[p] = _mm512_setzero_ps();
    std::size_t j = 0;
    for (; j + 16 <= lane_count; j += 16) {
        const float* lanes = source + 16 * j;
#pragma GCC unroll 16
        for (int t = 0; t < 16 / channels; ++t) {
            const __m512 weight = _mm512_set1_ps(weights[j + channels * t]);
#pragma GCC unroll 4
            for (int c = 0; c < channels; ++c)
                sums[channels * t + c] += weight * _mm512_loadu_ps(lanes + 16 * (channels * t + c));
        }
    }
    if (j < lane_count) {  // a last block of 8 lanes
        const float* lanes = source + 16 * j;
#pragma GCC unroll 8
        for (int t = 0; t < 8 / channels; ++t) {
            const __m512 weight = _mm512_set1_ps(weights[j + channels * t]);
#pragma GCC unroll 4
            for (int c = 0; c < channels; ++c)
                sums[channels * t + c] += weight * _mm512_loadu_ps(lanes + 16 * (channels * t + c));
        }
    }
    // As the AVX2 kernel adds them up: its two accumulators first, then lane c and
    // every `channels` lanes after it.
    __m512 pairs[8];
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l)
        pairs[l] = _mm512_add_ps(sums[l], sums[8 + l]);
    __m512 totals[channels];
#pragma GCC unroll 4
    for (int c = 0; c < channels; ++c) {
        totals[c] = pairs[c];
#pragma GCC unroll 8
        for (int m = channels; m < 8; m += channels)
            totals[c] = _mm512_add_ps(totals[c], pairs[c + m]);
    }
    store_totals<channels>(totals, count, out, out_stride);
}

template <int channels>
void filter_chunk(const HorizontalInput& input, std::size_t first, std::size_t last,
                  std::size_t begin, const float* chunk, float* out, std::size_t out_stride) {
    for (std::size_t i = first; i < last; ++i) {
        const HorizontalWindow& window = input.windows[i];
        const float* source = chunk + 16 * (window.first_lane - begin);
        const float* weights = input.weights + window.weights_offset;
        float* pixel = out + i * channels;
        if constexpr (channels == 3)
            window_3(source, weights, window.lane_count, input.count, pixel, out_stride);
        else
            window_n<channels>(source, weights, window.lane_count, input.count, pixel, out_stride);
    }
}

void horizontal(const HorizontalInput& input, float* scratch, float* out, std::size_t out_stride) {
    const ResampleKernels& fewer = *avx2_kernels();
    if (input.count < fewest_rows) return fewer.horizontal(input, scratch, out, out_stride);
    if (input.count > vector_rows) {
        HorizontalInput part = input;
        for (std::uint32_t first = 0; first < input.count; first += vector_rows) {
            part.rows = input.rows + first * input.row_bytes;
            part.count = input.count - first < vector_rows ? input.count - first : vector_rows;
            horizontal(part, scratch, out + first * out_stride, out_stride);
        }
        return;
    }
    float* chunk =
        reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(scratch) + 63) / 64 * 64);
    const std::size_t capacity = chunk_capacity(input.widest_window);
    const std::span<const HorizontalWindow> windows = input.windows;
    for (std::size_t first = 0; first < windows.size();) {
        // As many windows as the chunk holds, at least one.
        std::size_t begin = windows[first].first_lane;
        std::size_t end = begin + windows[first].lane_count;
        std::size_t last = first + 1;
        for (; last < windows.size(); ++last) {
            const std::size_t start =
                windows[last].first_lane < begin ? windows[last].first_lane : begin;
            const std::size_t stop = windows[last].first_lane + windows[last].lane_count;
            const std::size_t finish = stop > end ? stop : end;
            if (finish - start > capacity) break;
            begin = start;
            end = finish;
        }
        convert_chunk(input, begin, end, chunk);
        switch (input.channels) {
            case 1:
                filter_chunk<1>(input, first, last, begin, chunk, out, out_stride);
                break;
            case 2:
                filter_chunk<2>(input, first, last, begin, chunk, out, out_stride);
                break;
            case 3:
                filter_chunk<3>(input, first, last, begin, chunk, out, out_stride);
                break;
            default:
                filter_chunk<4>(input, first, last, begin, chunk, out, out_stride);
                break;
        }
        first = last;
    }
}

}  // namespace
}  // namespace batch_resize

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace batch_resize {

const ResampleKernels* avx512_kernels() {
    static const ResampleKernels kernels = [] {
        const ResampleKernels* avx2 = avx2_kernels();
        return ResampleKernels{"avx512",   vector_rows,    scratch_floats,
                               horizontal, avx2->vertical, avx2->store_row};
    }();
    return &kernels;
}

}  // namespace batch_resize

#else

namespace batch_resize {

const ResampleKernels* avx512_kernels() {
    return nullptr;
}

}  // namespace batch_resize

#endif
