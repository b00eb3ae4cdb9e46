// Fuzz target for resample(): random small images of every layout and sample type at
// random sizes, checked against a plain double-precision Lanczos and for the
// nearest-neighbour rules, and the row resampler fed in pieces against it.
// Not part of the CMake build. Build and run by hand from the repository root:
//
//   mkdir -p build-fuzz/resample_corpus
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//       -fno-sanitize-recover=undefined -I. fuzz/resample_fuzz.cpp convert/resample*.cpp \
//       convert/image.cpp convert/cancel.cpp convert/codec_threads.cpp convert/uninitialized.cpp \
//       platform/platform_common.cpp platform/platform_posix.cpp -o build-fuzz/resample_fuzz
//   build-fuzz/resample_fuzz -max_total_time=300 -max_len=4096 build-fuzz/resample_corpus \
//       fuzz/resample_seeds
//
// Input: byte 0 layout (bits 0-2), sample type (bits 3-4: u8, u16, f32) and an impossible
// target (bit 7); bytes 1..4 source and target sizes; the rest pixels, two bytes a sample
// for the deep types.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "convert/failure.h"
#include "convert/resample/resample.h"

namespace {

using namespace batch_resize;

[[noreturn]] void crash(const char* why) {
    std::fprintf(stderr, "resample_fuzz: %s\n", why);
    std::abort();
}

double lanczos3(double x) {
    auto sinc = [](double t) {
        return t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    };
    return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// Normalised weights of every source index for one output index.
std::vector<double> weights_for(std::uint32_t source_size, std::uint32_t target_size,
                                std::uint32_t index) {
    double scale = double(source_size) / target_size;
    double stretch = std::max(scale, 1.0);
    std::vector<double> weights(source_size);
    double sum = 0.0;
    for (std::uint32_t j = 0; j < source_size; ++j)
        sum += weights[j] = lanczos3((j + 0.5 - (index + 0.5) * scale) / stretch);
    for (double& weight : weights)
        weight /= sum;
    return weights;
}

double rounded(double value) {
    return std::floor(std::clamp(value, 0.0, 255.0) + 0.5);
}

void check_lanczos(const Image& source, const Image& result) {
    int channels = source.channels();
    int colours = has_alpha(source.layout) ? channels - 1 : channels;
    for (std::uint32_t y = 0; y < result.height; ++y) {
        std::vector<double> down = weights_for(source.height, result.height, y);
        for (std::uint32_t x = 0; x < result.width; ++x) {
            std::vector<double> across = weights_for(source.width, result.width, x);
            double sums[4] = {};
            for (std::uint32_t v = 0; v < source.height; ++v) {
                for (std::uint32_t u = 0; u < source.width; ++u) {
                    const std::uint8_t* pixel = source.row(v) + std::size_t(u) * channels;
                    double weight = down[v] * across[u];
                    double alpha = colours < channels ? pixel[colours] : 1.0;
                    for (int c = 0; c < colours; ++c)
                        sums[c] += weight * pixel[c] * alpha;
                    if (colours < channels) sums[colours] += weight * alpha;
                }
            }
            const std::uint8_t* out = result.row(y) + std::size_t(x) * channels;
            for (int c = 0; c < channels; ++c) {
                double expected;
                if (colours == channels || c == colours) {
                    expected = rounded(sums[c]);
                } else {
                    double alpha = sums[colours];
                    // Alpha right at the rounding edge may fall either way, taking the colour
                    // from 0 to anything.
                    if (std::abs(alpha - 0.5) < 1e-3) continue;
                    expected = alpha < 0.5 ? 0.0 : rounded(sums[c] / alpha);
                }
                if (std::abs(out[c] - expected) > 1.0) crash("more than 1 level from reference");
            }
            if (colours < channels && out[colours] == 0) {
                for (int c = 0; c < colours; ++c)
                    if (out[c] != 0) crash("colour under zero alpha");
            }
        }
    }
}

double load_sample(const std::uint8_t* at, SampleType sample) {
    if (sample == SampleType::u16) {
        std::uint16_t value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Deep samples: 16-bit levels within 1 of the reference, floats within a few float
// steps, colours left unclamped for floats; the resampler's float rows between its two
// passes cost a little more where a colour is divided by a small alpha.
void check_deep_lanczos(const Image& source, const Image& result) {
    const bool u16 = source.sample == SampleType::u16;
    const int channels = source.channels();
    const int bytes = sample_bytes(source.sample);
    const int colours = has_alpha(source.layout) ? channels - 1 : channels;
    const double rounding = u16 ? 1.0 : 0.0;
    const double sum_error = u16 ? 0.05 : 1e-5;  // in sample units, before any division
    for (std::uint32_t y = 0; y < result.height; ++y) {
        std::vector<double> down = weights_for(source.height, result.height, y);
        for (std::uint32_t x = 0; x < result.width; ++x) {
            std::vector<double> across = weights_for(source.width, result.width, x);
            double sums[4] = {};
            for (std::uint32_t v = 0; v < source.height; ++v) {
                for (std::uint32_t u = 0; u < source.width; ++u) {
                    const std::uint8_t* pixel = source.row(v) + std::size_t(u) * channels * bytes;
                    const double weight = down[v] * across[u];
                    double alpha = 1.0;
                    if (colours < channels) {
                        alpha = load_sample(pixel + colours * bytes, source.sample);
                        if (u16) alpha /= 65535.0;
                        sums[colours] += weight * alpha;
                    }
                    for (int c = 0; c < colours; ++c)
                        sums[c] += weight * load_sample(pixel + c * bytes, source.sample) * alpha;
                }
            }
            const std::uint8_t* out = result.row(y) + std::size_t(x) * channels * bytes;
            auto stored = [&](double value) {
                return u16 ? std::floor(std::clamp(value, 0.0, 65535.0) + 0.5) : value;
            };
            double alpha = 1.0;
            if (colours < channels) {
                alpha = std::clamp(sums[colours], 0.0, 1.0);
                const double expected = stored(u16 ? alpha * 65535.0 : alpha);
                const double got = load_sample(out + colours * bytes, source.sample);
                if (std::abs(got - expected) > rounding + sum_error)
                    crash("deep alpha too far from reference");
            }
            for (int c = 0; c < colours; ++c) {
                const double got = load_sample(out + c * bytes, source.sample);
                if (!std::isfinite(got)) crash("deep sample not finite");
                if (colours < channels && alpha < 1e-3) {
                    // Zero as the engine stored it: the reference's sum of weights can land
                    // a rounding below zero (clamped to 0) where the engine's lands above.
                    const double stored_alpha =
                        load_sample(out + colours * bytes, source.sample);
                    if (stored_alpha == 0.0 && got != 0.0) crash("deep colour under zero alpha");
                    continue;  // the colour of a nearly clear pixel hangs on rounding
                }
                const double colour = sums[c] / alpha;
                const double allowed = rounding + (sum_error + std::abs(colour) * 1e-6) / alpha;
                if (std::abs(got - stored(colour)) > allowed)
                    crash("deep sample too far from reference");
            }
        }
    }
}

// The scale is a double first, as the rule says; (i + 0.5) * w / t would round
// differently where the exact position is a whole number.
std::uint32_t nearest_index(std::uint32_t source_size, std::uint32_t target_size, std::uint32_t i) {
    double scale = double(source_size) / target_size;
    return std::uint32_t(std::min<double>(std::floor((i + 0.5) * scale), source_size - 1));
}

void check_nearest(const Image& source, const Image& result) {
    for (std::uint32_t y = 0; y < result.height; ++y) {
        std::uint32_t v = nearest_index(source.height, result.height, y);
        for (std::uint32_t x = 0; x < result.width; ++x) {
            std::uint32_t u = nearest_index(source.width, result.width, x);
            if (result.row(y)[x] != source.row(v)[u]) crash("wrong nearest pixel");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    auto layout = PixelLayout((data[0] & 7) % 7);
    auto sample = SampleType(((data[0] >> 3) & 3) % 3);
    if (layout == PixelLayout::bilevel || layout == PixelLayout::palette) sample = SampleType::u8;
    bool impossible_target = (data[0] & 0x80) != 0;
    std::uint32_t source_width = data[1] % 24 + 1;
    std::uint32_t source_height = data[2] % 24 + 1;
    std::uint32_t width = data[3] % 48;  // 0 is a valid input that must fail
    std::uint32_t height = data[4] % 48;
    data += 5;
    size -= 5;

    Image source(layout, source_width, source_height, sample);
    auto input_byte = [&](std::size_t k) -> std::uint8_t { return size == 0 ? 0 : data[k % size]; };
    if (sample == SampleType::u8) {
        for (std::size_t k = 0; k < source.pixels.size(); ++k) {
            std::uint8_t value = input_byte(k);
            source.pixels[k] = layout == PixelLayout::bilevel ? (value & 1 ? 255 : 0) : value;
        }
    } else {
        const int channels = source.channels();
        const std::size_t samples = source.pixels.size() / sample_bytes(sample);
        for (std::size_t k = 0; k < samples; ++k) {
            const auto bits = std::uint16_t(input_byte(2 * k) << 8 | input_byte(2 * k + 1));
            std::uint8_t* at = source.pixels.data() + k * sample_bytes(sample);
            if (sample == SampleType::u16) {
                std::memcpy(at, &bits, sizeof bits);
                continue;
            }
            // Floats beyond the nominal range for colours, within it for alpha.
            const bool alpha = has_alpha(layout) && int(k % channels) == channels - 1;
            const float value = alpha ? float(bits / 65535.0) : float(bits / 65535.0 * 3.0 - 1.0);
            std::memcpy(at, &value, sizeof value);
        }
    }
    if (layout == PixelLayout::palette) source.palette = {{1, 2, 3, 4}, {5, 6, 7, 0}};
    source.metadata.orientation = std::uint16_t(source_width % 9);
    source.metadata.icc_profile.assign(source_height % 5, 7);

    if (impossible_target) {
        try {
            resample(source, 0xFFFFFFFFu - width, 0xFFFFFFFFu - height);
        } catch (const ConversionFailure&) {
            return 0;
        }
        crash("impossible target size accepted");
    }
    if (width == 0 || height == 0) {
        try {
            resample(source, width, height);
        } catch (const ConversionFailure&) {
            return 0;
        }
        crash("empty target size accepted");
    }

    Image result = resample(source, width, height);
    // Rows fed in pieces of one to nine rows into a window no larger than the filter needs,
    // so that it is shifted as often as it can be: the same bytes.
    RowResampler rows(source, width, height);
    rows.set_spare_window_rows(0);
    for (std::uint32_t y = 0, piece = 0; y < source_height; y += piece) {
        piece = std::min<std::uint32_t>(1 + y % 9, source_height - y);
        rows.push_rows(source.row(y), piece);
    }
    if (rows.finish().pixels != result.pixels) crash("rows fed in pieces differ");
    if (result.layout != layout || result.width != width || result.height != height ||
        result.sample != sample ||
        result.pixels.size() != std::size_t(width) * height * source.pixel_bytes() ||
        result.palette != source.palette ||
        result.metadata.orientation != source.metadata.orientation ||
        result.metadata.icc_profile != source.metadata.icc_profile)
        crash("shape, palette or metadata changed");
    if (sample != SampleType::u8) {
        // Even at the same size the deep path filters, through alpha and back.
        check_deep_lanczos(source, result);
    } else if (width == source_width && height == source_height) {
        if (result.pixels != source.pixels) crash("same size is not an exact copy");
    } else if (layout == PixelLayout::palette || layout == PixelLayout::bilevel) {
        check_nearest(source, result);
    } else {
        check_lanczos(source, result);
    }
    return 0;
}
