#include "convert/resample_deep.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <span>
#include <vector>

#include "convert/cancel.h"
#include "convert/failure.h"
#include "convert/formats/byte_io.h"
#include "convert/resample_weights.h"

namespace batch_resize {
namespace {

// Normalised weights of every output index along one axis.
struct Axis {
    std::vector<std::uint32_t> first;
    std::vector<std::size_t> offset;  // into weights; the count is the next offset's distance
    std::vector<double> weights;
};

Axis make_axis(std::uint32_t source_size, std::uint32_t target_size) {
    checked_pixel_bytes(target_size, 1, sizeof(std::size_t) + sizeof(std::uint32_t));
    Axis axis;
    axis.first.resize(target_size);
    axis.offset.resize(std::size_t{target_size} + 1);
    for_each_lanczos_window(
        source_size, target_size,
        [&](std::uint32_t i, std::uint32_t first, std::span<const double> weights) {
            axis.first[i] = first;
            axis.offset[i] = axis.weights.size();
            axis.weights.insert(axis.weights.end(), weights.begin(), weights.end());
        });
    axis.offset[target_size] = axis.weights.size();
    return axis;
}

// One source row as doubles, colours multiplied by alpha (alpha scaled to 0..1).
void load_row(const Image& image, std::uint32_t y, double* out) {
    const bool u16 = image.sample == SampleType::u16;
    const int channels = image.channels();
    const int bytes = sample_bytes(image.sample);
    const std::uint8_t* in = image.row(y);
    const std::size_t samples = std::size_t{image.width} * channels;
    for (std::size_t k = 0; k < samples; ++k, in += bytes)
        out[k] = u16 ? double(load_native_u16(in)) : double(load_native_f32(in));
    if (!has_alpha(image.layout)) return;
    const int colours = channels - 1;
    for (std::size_t k = 0; k < samples; k += channels) {
        const double alpha = u16 ? out[k + colours] / 65535.0 : out[k + colours];
        for (int c = 0; c < colours; ++c)
            out[k + c] *= alpha;
        out[k + colours] = alpha;
    }
}

void store_row(const double* sums, Image& image, std::uint32_t y) {
    const bool u16 = image.sample == SampleType::u16;
    const int channels = image.channels();
    const int bytes = sample_bytes(image.sample);
    const int colours = has_alpha(image.layout) ? channels - 1 : channels;
    std::uint8_t* out = image.row(y);
    auto put = [&](std::uint8_t* at, double value) {
        if (u16)
            store_native_u16(at, std::uint16_t(std::clamp(value, 0.0, 65535.0) + 0.5));
        else
            store_native_f32(at, float(value));
    };
    for (std::uint32_t x = 0; x < image.width; ++x) {
        const double* pixel = sums + std::size_t{x} * channels;
        std::uint8_t* target = out + std::size_t{x} * channels * bytes;
        if (colours == channels) {
            for (int c = 0; c < channels; ++c)
                put(target + c * bytes, pixel[c]);
            continue;
        }
        const double alpha = std::clamp(pixel[colours], 0.0, 1.0);
        const double stored_alpha = u16 ? std::floor(alpha * 65535.0 + 0.5) : alpha;
        put(target + colours * bytes, stored_alpha);
        for (int c = 0; c < colours; ++c)
            put(target + c * bytes, stored_alpha == 0.0 ? 0.0 : pixel[c] / alpha);
    }
}

}  // namespace

Image resample_deep(const Image& source, std::uint32_t width, std::uint32_t height) {
    if (source.sample == SampleType::u8) fail("not a deep image");
    if (source.pixels.size() !=
        checked_pixel_bytes(source.width, source.height, source.pixel_bytes()))
        fail("source pixels do not match its size");
    try {
        Image target(source.layout, width, height, source.sample);
        target.metadata = source.metadata;
        const int channels = source.channels();
        const Axis across = make_axis(source.width, width);
        const Axis down = make_axis(source.height, height);
        // The horizontal pass's rows are kept as floats: 24 bits hold a 16-bit level to
        // within 1/256.
        const std::size_t between_row = std::size_t{width} * channels;
        UninitializedVector<float> between(
            checked_pixel_bytes(width, source.height, channels * int(sizeof(float))) /
            sizeof(float));
        std::vector<double> row(std::size_t{source.width} * channels);
        std::vector<double> sums(between_row);
        for (std::uint32_t y = 0; y < source.height; ++y) {
            throw_if_cancelled();
            load_row(source, y, row.data());
            float* out = between.data() + y * between_row;
            for (std::uint32_t x = 0; x < width; ++x) {
                const double* w = across.weights.data() + across.offset[x];
                const std::size_t count = across.offset[x + 1] - across.offset[x];
                const double* pixel = row.data() + std::size_t{across.first[x]} * channels;
                for (int c = 0; c < channels; ++c) {
                    double sum = 0.0;
                    for (std::size_t k = 0; k < count; ++k)
                        sum += w[k] * pixel[k * channels + c];
                    out[std::size_t{x} * channels + c] = float(sum);
                }
            }
        }
        for (std::uint32_t y = 0; y < height; ++y) {
            throw_if_cancelled();
            std::fill(sums.begin(), sums.end(), 0.0);
            const double* w = down.weights.data() + down.offset[y];
            const std::size_t count = down.offset[y + 1] - down.offset[y];
            for (std::size_t k = 0; k < count; ++k) {
                const float* in = between.data() + (down.first[y] + k) * between_row;
                for (std::size_t i = 0; i < between_row; ++i)
                    sums[i] += w[k] * double(in[i]);
            }
            store_row(sums.data(), target, y);
        }
        return target;
    } catch (const std::bad_alloc&) {
        fail("out of memory while resampling");
    }
}

}  // namespace batch_resize
