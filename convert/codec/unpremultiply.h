// Between straight and associated (premultiplied) alpha, for the codecs that hand over
// colours premultiplied and the writers whose format stores the other kind (see
// AlphaKind). Alpha is the last channel of the layout.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "convert/codec/byte_io.h"
#include "convert/image.h"

namespace batch_resize {

// What the colours of a fully transparent pixel become, where nothing can be divided out:
// black, or left as decoded (a lossy codec may have put noise there).
enum class ZeroAlphaColours { black, as_decoded };

// Calls visit(load, store, full, bytes) with the loads and stores of an integer sample
// type, its largest value and its width.
template <typename Visit>
void with_integer_samples(SampleType sample, Visit visit) {
    if (sample == SampleType::u8)
        visit([](const std::uint8_t* at) { return std::uint64_t{*at}; },
              [](std::uint8_t* at, std::uint64_t value) { *at = std::uint8_t(value); },
              std::uint64_t{255}, 1);
    else
        visit([](const std::uint8_t* at) { return std::uint64_t{load_native_u16(at)}; },
              [](std::uint8_t* at, std::uint64_t value) {
                  store_native_u16(at, std::uint16_t(value));
              },
              std::uint64_t{65535}, 2);
}

// Divides every colour sample by its pixel's alpha, rounded to nearest and clamped to the
// sample's range (float samples unclamped).
inline void unpremultiply(Image& image, ZeroAlphaColours zero_alpha) {
    const int channels = image.channels();
    const int alpha = channels - 1;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    const bool black = zero_alpha == ZeroAlphaColours::black;
    auto divide = [&](auto load, auto store, std::uint64_t full, int bytes) {
        for (std::size_t i = 0; i < pixels; ++i) {
            std::uint8_t* pixel = &image.pixels[i * channels * bytes];
            const std::uint64_t a = load(pixel + alpha * bytes);
            if (a == full || (a == 0 && !black)) continue;
            for (int c = 0; c < alpha; ++c) {
                std::uint8_t* at = pixel + c * bytes;
                store(at, a == 0 ? 0 : std::min(full, (load(at) * full + a / 2) / a));
            }
        }
    };
    switch (image.sample) {
        case SampleType::u8:
        case SampleType::u16:
            with_integer_samples(image.sample, divide);
            return;
        case SampleType::f32:
            for (std::size_t i = 0; i < pixels; ++i) {
                std::uint8_t* pixel = &image.pixels[i * channels * 4];
                const float a = load_native_f32(pixel + alpha * 4);
                if (a == 0.0f && !black) continue;
                for (int c = 0; c < alpha; ++c) {
                    std::uint8_t* at = pixel + c * 4;
                    store_native_f32(at, a == 0.0f ? 0.0f : load_native_f32(at) / a);
                }
            }
            return;
    }
}

// Multiplies every colour sample by its pixel's alpha, rounded to nearest (float samples
// as the product of the two floats).
inline void premultiply(Image& image) {
    const int channels = image.channels();
    const int alpha = channels - 1;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    auto multiply = [&](auto load, auto store, std::uint64_t full, int bytes) {
        for (std::size_t i = 0; i < pixels; ++i) {
            std::uint8_t* pixel = &image.pixels[i * channels * bytes];
            const std::uint64_t a = load(pixel + alpha * bytes);
            if (a == full) continue;
            for (int c = 0; c < alpha; ++c) {
                std::uint8_t* at = pixel + c * bytes;
                store(at, (load(at) * a + full / 2) / full);
            }
        }
    };
    switch (image.sample) {
        case SampleType::u8:
        case SampleType::u16:
            with_integer_samples(image.sample, multiply);
            return;
        case SampleType::f32:
            for (std::size_t i = 0; i < pixels; ++i) {
                std::uint8_t* pixel = &image.pixels[i * channels * 4];
                const float a = load_native_f32(pixel + alpha * 4);
                for (int c = 0; c < alpha; ++c) {
                    std::uint8_t* at = pixel + c * 4;
                    store_native_f32(at, load_native_f32(at) * a);
                }
            }
            return;
    }
}

}  // namespace batch_resize
