#include "convert/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "convert/cancel.h"
#include "convert/failure.h"
#include "convert/resample_deep.h"
#include "convert/resample_kernels.h"
#include "convert/resample_weights.h"

namespace batch_resize {
namespace {

// The source pixels one output pixel reads along one axis, and where their weights
// start in AxisFilter::weights.
struct Taps {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::size_t weights_offset = 0;
};

// Lanczos weights for every output index along one axis, computed once and shared by
// all rows (or columns) of a pass.
struct AxisFilter {
    std::vector<Taps> taps;
    std::vector<float> weights;
};

// Upper bound on the taps one output index can have, to size the tables up front.
std::uint64_t max_taps(std::uint32_t source_size, std::uint32_t target_size) {
    double scale = double(source_size) / double(target_size);
    double support = lanczos_radius * std::max(scale, 1.0);
    double bound = std::ceil(2.0 * support) + 2.0;
    return bound >= double(source_size) ? source_size : std::uint64_t(bound);
}

void check_filter_fits(std::uint32_t source_size, std::uint32_t target_size) {
    checked_pixel_bytes(target_size, max_taps(source_size, target_size), sizeof(float));
    checked_pixel_bytes(target_size, 1, sizeof(Taps));
}

AxisFilter make_axis_filter(std::uint32_t source_size, std::uint32_t target_size) {
    AxisFilter filter;
    filter.taps.resize(target_size);
    filter.weights.reserve(std::size_t(target_size) *
                           std::size_t(max_taps(source_size, target_size)));
    for_each_lanczos_window(
        source_size, target_size,
        [&](std::uint32_t i, std::uint32_t first, std::span<const double> normalised) {
            // Zero weights at the window's ends only cost time.
            std::size_t begin = 0, end = normalised.size();
            while (end > begin + 1 && normalised[end - 1] == 0.0)
                --end;
            while (begin + 1 < end && normalised[begin] == 0.0)
                ++begin;
            filter.taps[i] = {first + std::uint32_t(begin), std::uint32_t(end - begin),
                              filter.weights.size()};
            for (std::size_t k = begin; k < end; ++k)
                filter.weights.push_back(float(normalised[k]));
        });
    return filter;
}

// The horizontal filter in the form the kernels read: each weight repeated for every
// channel of a pixel, every window padded with zeros to whole blocks.
struct HorizontalFilter {
    std::vector<HorizontalWindow> windows;
    UninitializedVector<float> weights;
};

HorizontalFilter expand_for_channels(const AxisFilter& filter, int channels) {
    const std::size_t block = weight_block_lanes(channels);
    HorizontalFilter expanded;
    expanded.windows.resize(filter.taps.size());
    std::size_t total = 0;
    for (const Taps& taps : filter.taps) {
        std::size_t used = std::size_t(taps.count) * channels;
        total += (used + block - 1) / block * block;
    }
    expanded.weights.resize(total);
    float* out = expanded.weights.data();
    for (std::size_t i = 0; i < filter.taps.size(); ++i) {
        const Taps& taps = filter.taps[i];
        std::size_t used = std::size_t(taps.count) * channels;
        std::size_t padded = (used + block - 1) / block * block;
        expanded.windows[i] = {std::size_t(taps.first) * std::size_t(channels), padded,
                               std::size_t(out - expanded.weights.data())};
        for (std::uint32_t k = 0; k < taps.count; ++k)
            for (int c = 0; c < channels; ++c)
                *out++ = filter.weights[taps.weights_offset + k];
        out = std::fill_n(out, padded - used, 0.0f);
    }
    return expanded;
}

// Float buffer of width x height pixels plus `extra` floats, sized through the same
// overflow and memory checks as an Image.
UninitializedVector<float> float_pixels(std::uint32_t width, std::uint32_t height, int channels,
                                        std::size_t extra = 0) {
    std::size_t bytes = checked_pixel_bytes(width, height, channels * int(sizeof(float)));
    return UninitializedVector<float>(bytes / sizeof(float) + extra);
}

// Horizontal pass first, then vertical. With proportions kept both orders cost the
// same; this one reads the 8-bit source exactly once, in row order. Colours are
// multiplied by alpha so transparent pixels carry no colour into their neighbours.
void resample_lanczos(const Image& source, Image& target, const ResampleKernels& kernels) {
    int channels = source.channels();
    bool alpha = has_alpha(source.layout);
    std::uint32_t width = target.width;
    check_filter_fits(source.width, width);
    check_filter_fits(source.height, target.height);
    checked_pixel_bytes(width, max_taps(source.width, width), channels * int(sizeof(float)));
    UninitializedVector<float> between = float_pixels(width, source.height, channels);
    UninitializedVector<float> source_row =
        float_pixels(source.width, 1, channels, row_padding_lanes);
    UninitializedVector<float> target_row = float_pixels(width, 1, channels);
    HorizontalFilter horizontal =
        expand_for_channels(make_axis_filter(source.width, width), channels);
    AxisFilter vertical = make_axis_filter(source.height, target.height);

    std::size_t between_row_floats = std::size_t(width) * channels;
    for (std::uint32_t y = 0; y < source.height; ++y) {
        throw_if_cancelled();
        kernels.load_row(source.row(y), source.width, channels, alpha, source_row.data());
        kernels.horizontal(source_row.data(), horizontal.windows, horizontal.weights.data(),
                           channels, between.data() + y * between_row_floats);
    }

    for (std::uint32_t y = 0; y < target.height; ++y) {
        throw_if_cancelled();
        const Taps& taps = vertical.taps[y];
        kernels.vertical(between.data() + std::size_t(taps.first) * between_row_floats,
                         between_row_floats, vertical.weights.data() + taps.weights_offset,
                         taps.count, between_row_floats, target_row.data());
        kernels.store_row(target_row.data(), width, channels, alpha, target.row(y));
    }
}

// Output index i takes source index floor((i + 0.5) * scale).
std::vector<std::uint32_t> nearest_indices(std::uint32_t source_size, std::uint32_t target_size) {
    checked_pixel_bytes(target_size, 1, sizeof(std::uint32_t));
    std::vector<std::uint32_t> indices(target_size);
    double scale = double(source_size) / double(target_size);
    double last_index = double(source_size) - 1.0;
    for (std::uint32_t i = 0; i < target_size; ++i)
        indices[i] =
            std::uint32_t(std::clamp(std::floor((double(i) + 0.5) * scale), 0.0, last_index));
    return indices;
}

void resample_nearest(const Image& source, Image& target) {
    int channels = source.channels();
    std::vector<std::uint32_t> columns = nearest_indices(source.width, target.width);
    std::vector<std::uint32_t> rows = nearest_indices(source.height, target.height);
    for (std::uint32_t y = 0; y < target.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* from = source.row(rows[y]);
        std::uint8_t* to = target.row(y);
        for (std::uint32_t x = 0; x < target.width; ++x) {
            const std::uint8_t* pixel = from + std::size_t(columns[x]) * channels;
            for (int c = 0; c < channels; ++c)
                *to++ = pixel[c];
        }
    }
}

}  // namespace

SimdTarget best_simd_target() {
    static const SimdTarget best = [] {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return SimdTarget::avx2;
        if (__builtin_cpu_supports("sse4.1")) return SimdTarget::sse41;
#endif
        return SimdTarget::portable;
    }();
    return best;
}

const ResampleKernels* kernels_for(SimdTarget target) {
    if (target > best_simd_target()) return nullptr;
    switch (target) {
        case SimdTarget::avx2:
            return avx2_kernels();
        case SimdTarget::sse41:
            return sse41_kernels();
        default:
            return portable_kernels();
    }
}

Image resample(const Image& source, std::uint32_t width, std::uint32_t height) {
    return resample(source, width, height, best_simd_target());
}

Image resample(const Image& source, std::uint32_t width, std::uint32_t height, SimdTarget simd) {
    throw_if_cancelled();
    const ResampleKernels* kernels = kernels_for(simd);
    if (kernels == nullptr) fail("instruction set not available");
    if (width == 0 || height == 0) fail("empty target size");
    if (source.sample != SampleType::u8) return resample_deep(source, width, height);
    if (source.pixels.size() != checked_pixel_bytes(source.width, source.height, source.channels()))
        fail("source pixels do not match its size");

    try {
        Image target(source.layout, width, height);
        target.palette = source.palette;
        target.metadata = source.metadata;
        if (width == source.width && height == source.height) {
            std::copy(source.pixels.begin(), source.pixels.end(), target.pixels.begin());
        } else if (source.layout == PixelLayout::palette || source.layout == PixelLayout::bilevel) {
            resample_nearest(source, target);
        } else {
            resample_lanczos(source, target, *kernels);
        }
        return target;
    } catch (const std::bad_alloc&) {
        // The size checks bound each buffer alone; together they may still not fit.
        fail("out of memory while resampling");
    }
}

}  // namespace batch_resize
