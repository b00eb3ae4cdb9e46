/*
 * Checks the resampler against a slow reference in double precision, then its properties, its
 * kernels and its refusals. The reference functions work out whole expected pictures, while the
 * LanczosWindows and ResampleKernels tests go below resample() and compare weights and sums bit
 * for bit. Kernels are fetched through kernels_for, where null means that the processor lacks the
 * instruction set. For the horizontal kernels, random_windows lays out the windows and filter_rows
 * runs them over raw rows. The cancel request outlives a call, so the test that raises it must
 * also clear it.
 */
#include "convert/resample/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/failure.h"
#include "convert/resample/resample_kernels.h"
#include "convert/resample/resample_weights.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::layout_name;
using testing::make_pattern;

// Straightforward double-precision Lanczos-3, weights worked out afresh for every
// output pixel, rounding only at the very end.
struct ReferenceWeights {
    // The source index that weights[0] belongs to; weights[k] goes with source sample first + k.
    std::int64_t first = 0;
    std::vector<double> weights;
};

// Lanczos with three lobes: 1 at zero, 0 at the other whole numbers up to rounding, and cut to 0
// from 3 on. It is kept apart from the lanczos() of the resampler, so that an error there does not
// also move the reference.
double reference_lanczos(double x) {
    auto sinc = [](double t) {
        return t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    };
    return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// Gives the normalised window of one output index. For index 0 of 13 to 40 the scale is 0.325, the
// stretch 1 and the centre 0.1625, so the window runs from 0 (cut from -3) to 4.
ReferenceWeights reference_weights(std::uint32_t source_size, std::uint32_t target_size,
                                   std::uint32_t index) {
    double scale = double(source_size) / double(target_size);
    double stretch = std::max(scale, 1.0);
    double centre = (index + 0.5) * scale;
    // Rounding outward makes sure that no sample under the kernel is missed; those just beyond it
    // get weight 0 and do no harm.
    auto first = std::max<std::int64_t>(0, std::int64_t(std::floor(centre - 3.0 * stretch)));
    auto last =
        std::min<std::int64_t>(source_size - 1, std::int64_t(std::ceil(centre + 3.0 * stretch)));
    ReferenceWeights result{first, {}};
    double sum = 0.0;
    for (std::int64_t j = first; j <= last; ++j) {
        double weight = reference_lanczos((j + 0.5 - centre) / stretch);
        result.weights.push_back(weight);
        sum += weight;
    }
    // Makes the weights sum to 1 even where the edge of the source cuts the window, so that a flat
    // area keeps its value there.
    for (double& weight : result.weights)
        weight /= sum;
    return result;
}

// Clamps first, since the conversion of an out-of-range double to a byte is undefined, then rounds
// halves up: 99.5 gives 100, -3 gives 0 and 260 gives 255.
std::uint8_t reference_round(double value) {
    return std::uint8_t(std::floor(std::clamp(value, 0.0, 255.0) + 0.5));
}

// Sums the full two-dimensional window for each output pixel, with no intermediate picture and no
// rounding between the axes. Expects 8-bit samples, and associates colours with alpha where the
// layout has one.
Image reference_resample(const Image& source, std::uint32_t width, std::uint32_t height) {
    Image target(source.layout, width, height);
    int channels = source.channels();
    // Both the number of colour channels and, where it is smaller than channels, the index of the
    // alpha sample.
    int colours = has_alpha(source.layout) ? channels - 1 : channels;
    std::vector<double> sums(channels);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            ReferenceWeights across = reference_weights(source.width, width, x);
            ReferenceWeights down = reference_weights(source.height, height, y);
            std::fill(sums.begin(), sums.end(), 0.0);
            for (std::size_t v = 0; v < down.weights.size(); ++v) {
                const std::uint8_t* row = source.row(std::uint32_t(down.first + v));
                for (std::size_t u = 0; u < across.weights.size(); ++u) {
                    const std::uint8_t* pixel = row + (across.first + u) * channels;
                    double weight = down.weights[v] * across.weights[u];
                    // Alpha keeps its 0..255 scale here, so a weighted colour reaches 65025 at
                    // most before filtering; dividing by the alpha sum later restores the colour's
                    // scale. Without alpha the factor 1.0 leaves the sums alone.
                    double alpha = colours < channels ? pixel[colours] : 1.0;
                    for (int c = 0; c < colours; ++c)
                        sums[c] += weight * pixel[c] * alpha;
                    if (colours < channels) sums[colours] += weight * alpha;
                }
            }
            std::uint8_t* out = target.row(y) + std::size_t(x) * channels;
            if (colours == channels) {
                for (int c = 0; c < channels; ++c)
                    out[c] = reference_round(sums[c]);
                continue;
            }
            double alpha = sums[colours];
            out[colours] = reference_round(alpha);
            for (int c = 0; c < colours; ++c)
                out[c] = out[colours] == 0 ? 0 : reference_round(sums[c] / alpha);
        }
    }
    return target;
}

// Members are in the order source size, then target size, as the brace lists below rely on.
struct SizeCase {
    std::uint32_t source_width, source_height, width, height;
};

// The result becomes part of test names, so each target needs a different one made of letters,
// digits or underscores. The last return is reached only by a value outside the listed ones.
std::string target_name(SimdTarget target) {
    switch (target) {
        case SimdTarget::portable:
            return "portable";
        case SimdTarget::sse41:
            return "sse41";
        case SimdTarget::avx2:
            return "avx2";
        case SimdTarget::avx512:
            return "avx512";
    }
    return "unknown";
}

// The list the tests walk through; an instruction set missing here is not tested, and one added
// here needs a name in target_name as well.
constexpr SimdTarget all_targets[] = {SimdTarget::portable, SimdTarget::sse41, SimdTarget::avx2,
                                      SimdTarget::avx512};

class ResampleLanczos
    : public ::testing::TestWithParam<std::tuple<SizeCase, PixelLayout, SimdTarget>> {};

// Every instruction set this processor runs is held to the same bound; a target it
// lacks is skipped, not passed.
TEST_P(ResampleLanczos, StaysWithinOneLevelOfReference) {
    auto [size, layout, simd] = GetParam();
    // Asked before resampling, because the target is then requested by name for the whole picture.
    if (kernels_for(simd) == nullptr) GTEST_SKIP() << target_name(simd) << " not supported here";
    Image source = make_pattern(layout, size.source_width, size.source_height);
    Image actual = resample(source, size.width, size.height, simd);
    Image expected = reference_resample(source, size.width, size.height);

    ASSERT_EQ(actual.layout, layout);
    ASSERT_EQ(actual.width, size.width);
    ASSERT_EQ(actual.height, size.height);
    // Equal sizes let the loop below index both buffers with one k.
    ASSERT_EQ(actual.pixels.size(), expected.pixels.size());
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t k = 0; k < actual.pixels.size(); ++k) {
        int difference = std::abs(int(actual.pixels[k]) - int(expected.pixels[k]));
        // Keeps the first sample with the largest difference, so the message can name its place:
        // sample 7 of an rgb picture is pixel 2, channel 1.
        if (difference > worst) worst = difference, worst_at = k;
    }
    // One level of tolerance allows for a value so near a rounding boundary that the less exact
    // sums of the kernels fall on its other side.
    EXPECT_LE(worst, 1) << "sample " << worst_at << " (pixel " << worst_at / actual.channels()
                        << ", channel " << worst_at % actual.channels() << "): got "
                        << int(actual.pixels[worst_at]) << ", reference "
                        << int(expected.pixels[worst_at]);
}

// Combines 14 sizes, 5 layouts and 4 instruction sets into 280 tests. The sizes go from windows
// over thousands of samples to single-pixel sources, where all outputs draw on the same sample.
INSTANTIATE_TEST_SUITE_P(
    Resample, ResampleLanczos,
    ::testing::Combine(::testing::Values(SizeCase{97, 61, 40, 25},      // non-integer reduction
                                         SizeCase{100, 100, 33, 33},    // near-integer reduction
                                         SizeCase{640, 480, 320, 240},  // exact halving
                                         SizeCase{13, 7, 40, 21},       // enlargement
                                         SizeCase{50, 31, 50, 12},      // height only
                                         SizeCase{50, 31, 77, 31},      // width only
                                         SizeCase{29, 40, 71, 9},       // enlarge one, reduce other
                                         SizeCase{300, 1, 1, 1},        // whole row into one pixel
                                         SizeCase{1, 1, 17, 9},         // one pixel spread out
                                         SizeCase{2000, 3, 7, 1},       // very wide window
                                         SizeCase{10000, 2, 1, 1},      // 10000 taps summed
                                         SizeCase{2, 1, 10000, 3},      // extreme enlargement
                                         SizeCase{517, 300, 100, 58},   // long windows, odd row
                                         SizeCase{21, 17, 301, 171}),   // short windows, odd row
                       ::testing::Values(PixelLayout::grey, PixelLayout::grey_alpha,
                                         PixelLayout::rgb, PixelLayout::rgba, PixelLayout::cmyk),
                       ::testing::ValuesIn(all_targets)),
    [](const auto& info) {
        const SizeCase& size = std::get<0>(info.param);
        return std::to_string(size.source_width) + "x" + std::to_string(size.source_height) +
               "_to_" + std::to_string(size.width) + "x" + std::to_string(size.height) + "_" +
               layout_name(std::get<1>(info.param)) + "_" + target_name(std::get<2>(info.param));
    });

// The kernel's values are remembered along an axis; every weight must still be the one the
// kernel gives for its own offset, bit for bit, or outputs would change. Sizes whose
// offsets repeat, ones where they never do, and more distinct offsets than are remembered.
TEST(LanczosWindows, WeightsAreTheKernelsOwnBitForBit) {
    // How often offsets repeat follows from the reduced ratio. 5120 to 1024 is 5, so all centres
    // have the same fraction; 3088 to 1024 is 193/64, so the fractions recur after 64 outputs;
    // 3391 to 576 does not reduce, and there they do not recur within the axis.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {5120, 1024}, {3088, 1024}, {6028, 1024}, {3391, 576}, {4000, 683}, {13, 40}, {7, 10000}};
    for (auto [source_size, target_size] : sizes) {
        SCOPED_TRACE(std::to_string(source_size) + " to " + std::to_string(target_size));
        const double scale = double(source_size) / double(target_size);
        const double stretch = std::max(scale, 1.0);
        std::uint32_t windows = 0, mismatches = 0;
        for_each_lanczos_window(
            source_size, target_size,
            [&](std::uint32_t i, std::uint32_t first, std::span<const double> weights) {
                // Windows must arrive in order from 0 without gaps. A failure here leaves only the
                // callback, not the test, and the next windows are still delivered.
                ASSERT_EQ(i, windows++);
                const double centre = (double(i) + 0.5) * scale;
                std::vector<double> expected;
                double sum = 0.0;
                for (std::uint32_t j = first; j < first + weights.size(); ++j) {
                    // Uses the resampler's own lanczos(), not the reference one, since the
                    // question is whether remembered values equal freshly computed ones. The
                    // expression has to stay as it is: an algebraically equal form may round
                    // differently and break the match.
                    expected.push_back(lanczos((double(j) + 0.5 - centre) / stretch));
                    // Added in ascending order of j; another order could change the last bit of
                    // the sum and with it all the weights.
                    sum += expected.back();
                }
                // Comparing bit patterns also tells 0 from -0. Mismatches are counted rather than
                // reported singly, so a systematic difference gives one message for each pair of
                // sizes.
                for (std::size_t k = 0; k < weights.size(); ++k)
                    if (std::bit_cast<std::uint64_t>(weights[k]) !=
                        std::bit_cast<std::uint64_t>(expected[k] / sum))
                        ++mismatches;
            });
        // Catches an axis that stops early, which the check of the order inside the callback
        // cannot see.
        EXPECT_EQ(windows, target_size);
        EXPECT_EQ(mismatches, 0u);
    }
}

// The pixel must hold exactly one value for each channel of the layout: fewer or more would shift
// the pattern from pixel to pixel, and an empty one would divide by zero in the remainder.
Image constant_image(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                     const std::vector<std::uint8_t>& pixel) {
    Image image(layout, width, height);
    for (std::size_t k = 0; k < image.pixels.size(); ++k)
        image.pixels[k] = pixel[k % pixel.size()];
    return image;
}

TEST(ResampleProperties, ConstantImageStaysExactlyConstant) {
    struct Case {
        PixelLayout layout;
        std::vector<std::uint8_t> pixel;
    };
    // The low alphas matter most: 201 under alpha 3 must survive being multiplied by alpha,
    // filtered and divided again without losing a level. The extremes 0 and 255 would show a sum
    // that drifts out of range and is clamped.
    const Case cases[] = {
        {PixelLayout::grey, {255}},
        {PixelLayout::grey_alpha, {201, 3}},
        {PixelLayout::rgb, {0, 128, 255}},
        {PixelLayout::rgba, {0, 255, 93, 77}},
        {PixelLayout::rgba, {17, 240, 93, 255}},
        {PixelLayout::cmyk, {1, 254, 0, 99}},
    };
    // Includes sizes that keep one axis, 23x40 and 7x17 from 23x17, besides a single output pixel,
    // reductions and enlargements.
    const SizeCase sizes[] = {{23, 17, 1, 1},    {23, 17, 5, 3},  {23, 17, 23, 40},
                              {23, 17, 100, 71}, {23, 17, 7, 17}, {1000, 2, 3, 5}};
    for (const Case& test : cases) {
        for (const SizeCase& size : sizes) {
            SCOPED_TRACE(layout_name(test.layout) + " to " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            Image source =
                constant_image(test.layout, size.source_width, size.source_height, test.pixel);
            Image result = resample(source, size.width, size.height);
            EXPECT_EQ(result.pixels,
                      constant_image(test.layout, size.width, size.height, test.pixel).pixels);
        }
    }
}

// Colours under alpha 0 are invisible and must not tint their neighbours.
TEST(ResampleProperties, TransparentColourDoesNotBleed) {
    for (PixelLayout layout : {PixelLayout::rgba, PixelLayout::grey_alpha}) {
        Image black = make_pattern(layout, 37, 23);
        int channels = black.channels();
        // Alpha is the last sample of a pixel, so its index is also the number of colour samples
        // before it; the fills below use it as that count.
        int alpha = channels - 1;
        for (std::uint32_t y = 0; y < black.height; ++y) {
            for (std::uint32_t x = 0; x < black.width; ++x) {
                std::uint8_t* pixel = black.row(y) + std::size_t(x) * channels;
                // Clears alpha in blocks of 4 by 5 pixels, one block in three along each
                // direction, so that transparent and visible areas meet in many places.
                if ((x / 4 + y / 5) % 3 == 0) pixel[alpha] = 0;
            }
        }
        // Copied after the alpha has been cleared, so the two pictures differ solely in the
        // colours under alpha 0.
        Image white = black;
        for (std::size_t k = 0; k < black.pixels.size(); k += channels) {
            if (black.pixels[k + alpha] != 0) continue;
            std::fill_n(&black.pixels[k], alpha, std::uint8_t{0});
            std::fill_n(&white.pixels[k], alpha, std::uint8_t{255});
        }
        for (const SizeCase& size :
             {SizeCase{37, 23, 15, 9}, SizeCase{37, 23, 80, 50}, SizeCase{37, 23, 37, 10}}) {
            SCOPED_TRACE(layout_name(layout) + " to " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            // All bytes are compared, so the colours written for transparent output pixels may not
            // depend on the hidden colours either.
            EXPECT_EQ(resample(black, size.width, size.height).pixels,
                      resample(white, size.width, size.height).pixels);
        }
    }
}

// One colour over a varying alpha, transparent black elsewhere: every visible output
// pixel has exactly that colour, so there is no dark fringe at the edge.
TEST(ResampleProperties, NoFringeAtTransparentEdge) {
    Image source(PixelLayout::rgba, 40, 30);
    for (std::uint32_t y = 0; y < source.height; ++y) {
        for (std::uint32_t x = 0; x < source.width; ++x) {
            std::uint8_t* pixel = source.row(y) + std::size_t(x) * 4;
            // The coloured part is the left 17 columns plus the top 4 rows, which gives a vertical
            // and a horizontal edge and an inner corner.
            bool opaque_side = x < 17 || y < 4;
            pixel[0] = opaque_side ? 250 : 0;
            pixel[1] = opaque_side ? 20 : 0;
            pixel[2] = opaque_side ? 130 : 0;
            // Alpha rises by 6 a column and wraps in the top rows, where 60 + 6 * 33 = 258 becomes
            // 2. It never lands on 0 within the 40 columns, so the coloured part has no fully
            // transparent pixel.
            pixel[3] = opaque_side ? std::uint8_t(60 + 6 * x) : 0;
        }
    }
    for (const SizeCase& size : {SizeCase{40, 30, 13, 11}, SizeCase{40, 30, 97, 61}}) {
        Image result = resample(source, size.width, size.height);
        int visible = 0;
        for (std::size_t k = 0; k < result.pixels.size(); k += 4) {
            // A pixel with alpha 0 has no colour to speak of, so it is left out of the comparison.
            if (result.pixels[k + 3] == 0) continue;
            ++visible;
            ASSERT_EQ(result.pixels[k], 250) << "pixel " << k / 4;
            ASSERT_EQ(result.pixels[k + 1], 20) << "pixel " << k / 4;
            ASSERT_EQ(result.pixels[k + 2], 130) << "pixel " << k / 4;
        }
        // Without this a result that is transparent throughout would pass, as the loop would have
        // skipped all its pixels.
        EXPECT_GT(visible, 0);
    }
}

// Associated colours are already weighted by alpha: every channel is filtered alike, as
// in a layout without alpha, the light of a colour under alpha 0 included; only alpha
// is still held to its range.
TEST(ResampleProperties, AssociatedAlphaFiltersEveryChannelAlike) {
    for (SampleType sample : {SampleType::u8, SampleType::u16, SampleType::f32}) {
        Image source = testing::make_deep_pattern(PixelLayout::rgba, 37, 23, sample);
        source.metadata.alpha = AlphaKind::associated;
        Image no_alpha = source;
        // Relabelling works because rgba and cmyk both have four channels: the same buffer is now
        // filtered as four plain channels, which gives the expected sums.
        no_alpha.layout = PixelLayout::cmyk;
        for (const SizeCase& size : {SizeCase{37, 23, 15, 9}, SizeCase{37, 23, 80, 50}}) {
            SCOPED_TRACE(testing::sample_name(sample) + " to " + std::to_string(size.width));
            const Image result = resample(source, size.width, size.height);
            Image expected = resample(no_alpha, size.width, size.height);
            EXPECT_EQ(result.metadata.alpha, AlphaKind::associated);
            // Float cmyk keeps its overshoot, so the expected alpha is clamped by hand: it is the
            // fourth float of each 16-byte pixel, at byte 12. Integer samples need no such step,
            // being held to their range when they are stored.
            if (sample == SampleType::f32)
                for (std::size_t at = 12; at < expected.pixels.size(); at += 16)
                    store_native_f32(&expected.pixels[at],
                                     std::clamp(load_native_f32(&expected.pixels[at]), 0.0f, 1.0f));
            EXPECT_TRUE(result.pixels == expected.pixels);
        }
    }
}

TEST(ResampleProperties, KeepsLayoutPaletteAndMetadata) {
    for (PixelLayout layout :
         {PixelLayout::bilevel, PixelLayout::grey, PixelLayout::grey_alpha, PixelLayout::palette,
          PixelLayout::rgb, PixelLayout::rgba, PixelLayout::cmyk}) {
        SCOPED_TRACE(layout_name(layout));
        Image source = make_pattern(layout, 21, 14);
        // An orientation that turns the picture by 90 degrees: it must be passed on as it is, not
        // applied, so the sizes asked for are not swapped.
        source.metadata.orientation = 6;
        source.metadata.icc_profile = {1, 2, 3, 250};

        // Resampling to the same size must return the samples unchanged, palette indices and
        // bilevel values included.
        Image same = resample(source, 21, 14);
        EXPECT_EQ(same.layout, layout);
        EXPECT_EQ(same.width, 21u);
        EXPECT_EQ(same.height, 14u);
        EXPECT_EQ(same.pixels, source.pixels);
        EXPECT_EQ(same.palette, source.palette);
        EXPECT_EQ(same.metadata.orientation, 6);
        EXPECT_EQ(same.metadata.icc_profile, source.metadata.icc_profile);

        Image smaller = resample(source, 8, 5);
        EXPECT_EQ(smaller.layout, layout);
        // Counts one byte a sample in all these layouts, bilevel included: 40 pixels give 40 bytes
        // in grey and 160 in rgba.
        EXPECT_EQ(smaller.pixels.size(), 8u * 5u * std::size_t(source.channels()));
        EXPECT_EQ(smaller.palette, source.palette);
        EXPECT_EQ(smaller.metadata.orientation, 6);
        EXPECT_EQ(smaller.metadata.icc_profile, source.metadata.icc_profile);
    }
}

// The bits of the floats, so that a difference in the last place shows.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
    // Copying the bytes makes vectors of integers, whose comparison is exact for NaN and -0 too.
    std::vector<std::uint32_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
    return bits;
}

// Windows as the resampler lays them out, at random places over rows of `pixels`
// pixels: from one tap to the whole row (past any chunk a kernel converts at a time),
// some ending at the row's end so that their padding reaches past it.
struct RandomWindows {
    // All windows share one array of weights; each window records where its own begin, so the
    // array may grow while the windows are being added.
    std::vector<HorizontalWindow> windows;
    std::vector<float> weights;
    // The largest number of lanes in a window, padding included; the kernels are asked for scratch
    // space by it, so it must not be too small.
    std::size_t widest = 0;
};

RandomWindows random_windows(std::mt19937& random, std::size_t pixels, int channels) {
    // Windows are padded to whole blocks of this many lanes, a lane being one sample of one
    // channel.
    const std::size_t block = weight_block_lanes(channels);
    RandomWindows result;
    std::uniform_real_distribution<float> weight(-0.25f, 1.0f);
    for (int i = 0; i < 40; ++i) {
        std::size_t first = random() % pixels;
        // Holds the window inside the row, with at least one tap and at most 120.
        std::size_t taps = 1 + random() % std::min<std::size_t>(pixels - first, 120);
        // The first window takes the whole row, however long, and the second is moved so that it
        // ends with the row; the random ones might miss both cases.
        if (i == 0) first = 0, taps = pixels;
        if (i == 1) first = pixels - taps;
        // Rounds the lanes up to whole blocks: 5 taps of 3 channels are 15 lanes, which a block of
        // 8 would raise to 16.
        const std::size_t lanes = (taps * channels + block - 1) / block * block;
        result.windows.push_back({first * channels, lanes, result.weights.size()});
        // A tap has one weight, repeated for each channel, so that weights and samples line up
        // lane by lane.
        for (std::size_t t = 0; t < taps; ++t)
            result.weights.insert(result.weights.end(), channels, weight(random));
        // The padding lanes get weight 0, so samples they cover beyond the last tap add nothing to
        // the sum.
        result.weights.resize(result.windows.back().weights_offset + lanes, 0.0f);
        result.widest = std::max(result.widest, lanes);
    }
    // On a wide row, also narrow windows sliding along it, more than a kernel filters
    // from one chunk.
    for (std::size_t first = 0; pixels >= 1000 && first + 6 <= pixels; first += 2) {
        // A row of 1500 pixels adds 748 of these six-tap windows. They leave widest alone, as the
        // first window already spans the whole row and is wider.
        const std::size_t lanes = (6 * channels + block - 1) / block * block;
        result.windows.push_back({first * channels, lanes, result.weights.size()});
        for (std::size_t t = 0; t < 6; ++t)
            result.weights.insert(result.weights.end(), channels, weight(random));
        result.weights.resize(result.windows.back().weights_offset + lanes, 0.0f);
    }
    return result;
}

// Runs the horizontal kernel over count rows that follow each other without gaps. Each window
// yields one float for each channel, and the output rows are packed as closely as the input rows.
std::vector<float> filter_rows(const ResampleKernels& kernels, const std::uint8_t* rows,
                               std::uint32_t count, std::size_t pixels, int channels,
                               bool premultiply, const RandomWindows& windows) {
    const std::size_t row_bytes = pixels * channels;
    // The size of the scratch space is the kernel's own answer, since it differs between
    // instruction sets and depends on the row and the widest window.
    std::vector<float> scratch(kernels.scratch_floats(row_bytes, windows.widest));
    const std::size_t out_stride = windows.windows.size() * channels;
    std::vector<float> out(count * out_stride);
    const HorizontalInput input{rows,          row_bytes,   count,           pixels,
                                channels,      premultiply, windows.windows, windows.weights.data(),
                                windows.widest};
    kernels.horizontal(input, scratch.data(), out.data(), out_stride);
    return out;
}

// Every row's sums are the same bits whether it is filtered alone or with others, and
// the AVX-512 kernel's are the AVX2 kernel's.
TEST(ResampleKernels, HorizontalSumsDependOnTheRowAlone) {
    // The fixed seed makes a failure repeatable on the same standard library.
    std::mt19937 random(7);
    const ResampleKernels* avx2 = kernels_for(SimdTarget::avx2);
    for (SimdTarget target : all_targets) {
        const ResampleKernels* kernels = kernels_for(target);
        if (kernels == nullptr) continue;
        for (int channels = 1; channels <= 4; ++channels)
            for (bool premultiply : {false, true}) {
                // Premultiplying needs an alpha as the last channel, which among one to four
                // channels exists for 2 and 4.
                if (premultiply && channels % 2 == 1) continue;  // no alpha
                for (std::size_t pixels : {1, 7, 50, 1500}) {
                    const RandomWindows windows = random_windows(random, pixels, channels);
                    // Counts on both sides of 4 and 8, and up to 16, so rows are filtered in full
                    // groups as well as with some left over.
                    for (std::uint32_t count : {1, 3, 4, 5, 8, 13, 16}) {
                        SCOPED_TRACE(target_name(target) + ", " + std::to_string(channels) +
                                     " channels, " + std::to_string(pixels) + " pixels, " +
                                     std::to_string(count) + " rows" +
                                     (premultiply ? ", premultiplied" : ""));
                        std::vector<std::uint8_t> rows(count * pixels * channels);
                        // About one sample in five is forced to 0, which also gives pixels with
                        // alpha 0 when premultiplying.
                        for (std::uint8_t& sample : rows)
                            sample = std::uint8_t(random() % 5 == 0 ? 0 : random());
                        const std::vector<float> together = filter_rows(
                            *kernels, rows.data(), count, pixels, channels, premultiply, windows);
                        std::vector<float> alone;
                        // For AVX-512 the single rows go through the AVX2 kernel where there is
                        // one, so one comparison checks both that rows do not affect each other
                        // and that the two kernels agree.
                        const ResampleKernels& single =
                            avx2 && target == SimdTarget::avx512 ? *avx2 : *kernels;
                        for (std::uint32_t r = 0; r < count; ++r) {
                            const std::vector<float> row =
                                filter_rows(single, rows.data() + r * pixels * channels, 1, pixels,
                                            channels, premultiply, windows);
                            alone.insert(alone.end(), row.begin(), row.end());
                        }
                        ASSERT_EQ(bits_of(together), bits_of(alone));
                    }
                }
            }
    }
}

// The taps of one output row may come in several calls for whole blocks of floats: the
// running sums of a reduction add each batch of rows as it comes, and the floats past
// the last block in one call at the end.
TEST(ResampleKernels, VerticalTapsInPiecesSumAsInOne) {
    std::mt19937 random(11);
    // The samples go up to 65025, which is 255 * 255, the largest value a colour multiplied by its
    // alpha can have.
    std::uniform_real_distribution<float> weight(-0.25f, 1.0f), sample(0.0f, 65025.0f);
    for (SimdTarget target : all_targets) {
        const ResampleKernels* kernels = kernels_for(target);
        if (kernels == nullptr) continue;
        for (std::size_t floats : {1, 7, 8, 33, 45, 100})
            for (std::uint32_t taps : {1, 2, 17, 94}) {
                SCOPED_TRACE(target_name(target) + ", " + std::to_string(floats) + " floats, " +
                             std::to_string(taps) + " taps");
                std::vector<float> rows(taps * floats), weights(taps);
                for (float& value : rows)
                    value = sample(random);
                for (float& value : weights)
                    value = weight(random);
                // Both start at zero because the kernel adds to its output instead of overwriting
                // it; the sum in pieces depends on that.
                std::vector<float> whole(floats, 0.0f), pieces(floats, 0.0f);
                kernels->vertical(rows.data(), floats, weights.data(), taps, floats, whole.data());
                // The floats that fill whole blocks, rounded down: 45 floats would give 40 with a
                // block of 8. Only this part may be split over several calls.
                const std::size_t blocks = floats / vertical_block_floats * vertical_block_floats;
                for (std::uint32_t first = 0; first < taps && blocks > 0;) {
                    // Takes between one tap and all that remain, so the loop always advances and
                    // ends exactly at the last tap. The taps stay in order, which the equality of
                    // the bits rests on.
                    const std::uint32_t count = 1 + random() % (taps - first);
                    kernels->vertical(rows.data() + first * floats, floats, weights.data() + first,
                                      count, blocks, pieces.data());
                    first += count;
                }
                // The floats after the last whole block get all their taps at once. The stride is
                // still the full row, as just the starting column has moved.
                kernels->vertical(rows.data() + blocks, floats, weights.data(), taps,
                                  floats - blocks, pieces.data() + blocks);
                EXPECT_EQ(bits_of(whole), bits_of(pieces));
            }
    }
}

// On a processor with AVX-512 the pictures come out as the AVX2 kernels make them: wide
// rows in several chunks, batches of 16 rows whole, gathered from smaller pushes, and
// short last batches.
TEST(ResampleKernels, Avx512MakesTheAvx2Pictures) {
    if (kernels_for(SimdTarget::avx512) == nullptr) GTEST_SKIP() << "avx512 not supported here";
    std::mt19937 random(3);
    // 5000 pixels a row need several chunks; 300x20 to 17x3 has one batch of 16 rows and four left
    // over; 40x300 to 39x290 reduces so little that its vertical windows stay short.
    const SizeCase sizes[] = {{5000, 40, 300, 2}, {97, 61, 40, 25}, {300, 20, 17, 3},
                              {2000, 3, 7, 1},    {61, 47, 20, 15}, {40, 300, 39, 290}};
    for (PixelLayout layout : {PixelLayout::grey, PixelLayout::grey_alpha, PixelLayout::rgb,
                               PixelLayout::rgba, PixelLayout::cmyk})
        for (const SizeCase& size : sizes) {
            SCOPED_TRACE(layout_name(layout) + " " + std::to_string(size.source_width) + "x" +
                         std::to_string(size.source_height) + " to " + std::to_string(size.width) +
                         "x" + std::to_string(size.height));
            Image source(layout, size.source_width, size.source_height);
            for (std::uint8_t& sample : source.pixels)
                sample = std::uint8_t(random() % 7 == 0 ? 0 : random());
            const Image expected = resample(source, size.width, size.height, SimdTarget::avx2);
            EXPECT_EQ(resample(source, size.width, size.height, SimdTarget::avx512).pixels,
                      expected.pixels);
            // The same picture is pushed five rows at a time, which does not divide 16, so batches
            // have to be gathered across pushes. The last push takes what is left: 47 rows end
            // with one of 2. finish() comes after the last row has been pushed.
            RowResampler rows(source, size.width, size.height, SimdTarget::avx512);
            for (std::uint32_t y = 0; y < source.height; y += 5)
                rows.push_rows(source.row(y), std::min(5u, source.height - y));
            EXPECT_EQ(rows.finish().pixels, expected.pixels);
        }
}

TEST(ResampleNearest, PaletteIndicesPickedByPixelCentre) {
    Image source(PixelLayout::palette, 5, 3);
    // Each index is its own position, 5 * row + column, so an output value shows which source
    // pixel it was taken from.
    for (std::size_t k = 0; k < source.pixels.size(); ++k)
        source.pixels[k] = std::uint8_t(k);
    source.palette = make_pattern(PixelLayout::palette, 1, 1).palette;
    // Columns: centres 0.83, 2.5, 4.17 -> 0, 2, 4. Rows: 0.375, 1.125, 1.875, 2.625 -> 0, 1, 1, 2.
    Image result = resample(source, 3, 4);
    EXPECT_EQ(result.pixels, (std::vector<std::uint8_t>{0, 2, 4, 5, 7, 9, 5, 7, 9, 10, 12, 14}));
    EXPECT_EQ(result.palette, source.palette);
}

TEST(ResampleNearest, BilevelEnlargesWithoutGrey) {
    Image source(PixelLayout::bilevel, 3, 2);
    source.pixels = {255, 0, 255, 0, 0, 255};
    // Columns: centres 0.21, 0.64, 1.07, 1.5, 1.93, 2.36, 2.79. Rows: 0.25, 0.75, 1.25, 1.75.
    Image result = resample(source, 7, 4);
    // The centres fall in source columns 0, 0, 1, 1, 1, 2, 2 and rows 0, 0, 1, 1. A filter that
    // averaged would leave values between 0 and 255 here.
    EXPECT_EQ(result.pixels, (std::vector<std::uint8_t>{255, 255, 0, 0, 0, 255, 255,  //
                                                        255, 255, 0, 0, 0, 255, 255,  //
                                                        0,   0,   0, 0, 0, 255, 255,  //
                                                        0,   0,   0, 0, 0, 255, 255}));
}

// Each axis is tried alone, so a check that looks at one of them is not enough to pass.
TEST(ResampleErrors, ZeroTargetSizeFails) {
    Image source = make_pattern(PixelLayout::rgb, 10, 10);
    EXPECT_THROW(resample(source, 0, 10), ConversionFailure);
    EXPECT_THROW(resample(source, 10, 0), ConversionFailure);
}

// Refused by the size checks up front. A failed allocation would also end in a
// ConversionFailure, but only after trying, and with overcommit perhaps not at all; only
// the memory check gives the reason larger_than_memory.
TEST(ResampleErrors, ImpossibleTargetFailsBeforeAllocating) {
    for (PixelLayout layout : {PixelLayout::grey, PixelLayout::rgba, PixelLayout::palette}) {
        for (SampleType sample : {SampleType::u8, SampleType::u16}) {
            if (sample != SampleType::u8 && layout == PixelLayout::palette) continue;
            SCOPED_TRACE(layout_name(layout) + (sample == SampleType::u8 ? " u8" : " u16"));
            // The source is tiny, so the refusal can come only from the size of the target.
            Image source = testing::make_deep_pattern(layout, 10, 10, sample);
            // A trillion pixels: more than any machine this runs on holds.
            std::optional<FailureReason> reason;
            try {
                resample(source, 1000000u, 1000000u);
            } catch (const ConversionFailure& failure) {
                // The reason stays empty when nothing is thrown, and the comparison below then
                // fails as well.
                reason = failure.reason();
            }
            EXPECT_EQ(reason, FailureReason::larger_than_memory);
            // Past what 64 bits can count.
            EXPECT_THROW(resample(source, 4000000000u, 4000000000u), ConversionFailure);
        }
    }
}

TEST(ResampleErrors, PendingCancelFails) {
    // Clears the request in a destructor, so it is withdrawn however the test ends; left pending,
    // it would make later resampling in the same process fail.
    struct ClearCancelAfterwards {
        ~ClearCancelAfterwards() { clear_cancel(); }
    } guard;
    request_cancel();
    // One layout that is filtered and one whose pixels are picked, as both ways of resampling have
    // to notice the request.
    for (PixelLayout layout : {PixelLayout::rgb, PixelLayout::palette}) {
        SCOPED_TRACE(layout_name(layout));
        Image source = make_pattern(layout, 30, 20);
        EXPECT_THROW(resample(source, 12, 8), ConversionFailure);
    }
}

}  // namespace
}  // namespace batch_resize
