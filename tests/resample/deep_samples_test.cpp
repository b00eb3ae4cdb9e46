// 16-bit and float samples: resampled at their depth and kept by the writers that can
// store them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "convert/codec/format.h"
#include "convert/formats/format_table.h"
#include "convert/resample/resample.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::layout_name;
using testing::make_deep_pattern;
using testing::sample_name;

// The index counts samples across all channels. Whatever is not u16 is read as a four-byte float,
// so an 8-bit image must not be passed in.
double sample_at(const Image& image, std::size_t index) {
    if (image.sample == SampleType::u16) {
        std::uint16_t value;
        std::memcpy(&value, image.pixels.data() + 2 * index, 2);
        return value;
    }
    float value;
    std::memcpy(&value, image.pixels.data() + 4 * index, 4);
    return value;
}

// The three-lobed Lanczos kernel. The sinc is given its limit 1 at zero, where the formula would
// divide 0 by 0. Between 1 and 2 the kernel is negative, about -0.135 at 1.5, which is why results
// can leave the range of their input.
double lanczos(double x) {
    auto sinc = [](double t) {
        return t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    };
    return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// Weights of one output index, worked out afresh in double precision.
std::vector<std::pair<std::uint32_t, double>> weights(std::uint32_t from, std::uint32_t to,
                                                      std::uint32_t index) {
    // A reduction widens the kernel by the scale so that it covers all the source samples that
    // merge; an enlargement keeps it at its own width. From 97 to 40 the scale is 2.425 and the
    // window reaches 7.275 samples to each side.
    const double scale = double(from) / to, stretch = std::max(scale, 1.0);
    const double centre = (index + 0.5) * scale;
    std::vector<std::pair<std::uint32_t, double>> result;
    double sum = 0;
    // The range is cut to the source and taken a little too wide. For index 0 of 97 to 40 the
    // centre is 1.2125 and j runs from 0 to 9; samples 8 and 9 lie beyond three stretched units
    // and get weight 0, so the excess changes nothing.
    for (std::int64_t j = std::max<std::int64_t>(0, std::int64_t(centre - 3 * stretch) - 1);
         j <= std::min<std::int64_t>(from - 1, std::int64_t(centre + 3 * stretch) + 1); ++j) {
        const double w = lanczos((j + 0.5 - centre) / stretch);
        result.emplace_back(std::uint32_t(j), w);
        sum += w;
    }
    // Windows cut off at an edge do not sum to a constant, so the weights are divided by their
    // sum; without this, flat areas would change in value near the borders.
    for (auto& [j, w] : result)
        w /= sum;
    return result;
}

// The exact result of every output sample before rounding: 16-bit values in 0..65535,
// float values as they come; colours weighted by alpha.
std::vector<double> reference(const Image& source, std::uint32_t width, std::uint32_t height) {
    const int channels = source.channels();
    const bool alpha = has_alpha(source.layout);
    // Brings alpha to 0..1 whatever the depth, so that weighting by it leaves the colours on their
    // own scale.
    const double alpha_unit = source.sample == SampleType::u16 ? 65535.0 : 1.0;
    std::vector<double> out;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::vector<double> sums(channels, 0.0);
            for (auto [v, wy] : weights(source.height, height, y)) {
                for (auto [u, wx] : weights(source.width, width, x)) {
                    const std::size_t at = (std::size_t{v} * source.width + u) * channels;
                    const double a =
                        alpha ? sample_at(source, at + channels - 1) / alpha_unit : 1.0;
                    for (int c = 0; c < channels; ++c) {
                        const bool is_alpha = alpha && c == channels - 1;
                        // Colours are summed already multiplied by alpha, while alpha itself is
                        // summed plain; the division after the loops takes the weighting out
                        // again.
                        sums[c] += wx * wy * (is_alpha ? a : sample_at(source, at + c) * a);
                    }
                }
            }
            if (alpha) {
                // Negative lobes can push alpha outside 0..1, so it is clamped before the colours
                // are divided by it. A 16-bit colour sum of 10000 under alpha 0.5 gives 20000. At
                // alpha 0 the colours become 0 instead of a division by zero.
                const double a = std::clamp(sums[channels - 1], 0.0, 1.0);
                for (int c = 0; c + 1 < channels; ++c)
                    sums[c] = a == 0 ? 0 : sums[c] / a;
                sums[channels - 1] = a * alpha_unit;
            }
            out.insert(out.end(), sums.begin(), sums.end());
        }
    }
    return out;
}

// One resampling to check; the source size comes first, then the target size.
struct DeepCase {
    PixelLayout layout;
    SampleType sample;
    std::uint32_t from_width, from_height, width, height;
};

// The parameterised suite is registered under the prefix Depths, so the plain TEST further down
// with the same suite name stays apart from it.
class DeepResample : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepResample, StaysWithinOneLevelOfReference) {
    const DeepCase& c = GetParam();
    const Image source = make_deep_pattern(c.layout, c.from_width, c.from_height, c.sample);
    const Image result = resample(source, c.width, c.height);
    ASSERT_EQ(result.layout, c.layout);
    ASSERT_EQ(result.sample, c.sample);
    ASSERT_EQ(result.width, c.width);
    ASSERT_EQ(result.height, c.height);
    const std::vector<double> expected = reference(source, c.width, c.height);
    double worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        double want = expected[i];
        // The resampler has to clamp and round to whole levels, so the reference does the same
        // before the two are compared; float samples are compared unrounded.
        if (c.sample == SampleType::u16) want = std::floor(std::clamp(want, 0.0, 65535.0) + 0.5);
        double difference = std::abs(sample_at(result, i) - want);
        // Float values far beyond 1 are held to the same relative precision.
        if (c.sample == SampleType::f32) difference /= std::max(1.0, std::abs(want));
        // Only the largest difference is kept, so a failure reports how far off the picture is at
        // its worst.
        worst = std::max(worst, difference);
    }
    // One level of 16 bits; for floats the same step of the nominal 0..1 range.
    EXPECT_LE(worst, c.sample == SampleType::u16 ? 1.0 : 1.0 / 65535);
}

// The sizes mix reduction on both axes, enlargement on both, and cases such as 50x31 to 77x12
// where one axis grows while the other shrinks. The generated names hold the layout, depth and
// sizes, which keeps them distinct.
INSTANTIATE_TEST_SUITE_P(
    Depths, DeepResample,
    ::testing::Values(DeepCase{PixelLayout::grey, SampleType::u16, 97, 61, 40, 25},
                      DeepCase{PixelLayout::rgba, SampleType::u16, 13, 7, 40, 21},
                      DeepCase{PixelLayout::cmyk, SampleType::u16, 50, 31, 77, 12},
                      DeepCase{PixelLayout::grey_alpha, SampleType::u16, 300, 2, 7, 1},
                      DeepCase{PixelLayout::rgb, SampleType::f32, 97, 61, 40, 25},
                      DeepCase{PixelLayout::rgba, SampleType::f32, 29, 40, 71, 9}),
    [](const auto& info) {
        const DeepCase& c = info.param;
        return layout_name(c.layout) + "_" + sample_name(c.sample) + "_" +
               std::to_string(c.from_width) + "x" + std::to_string(c.from_height) + "_to_" +
               std::to_string(c.width) + "x" + std::to_string(c.height);
    });

TEST(DeepResample, FloatRingingIsNotClampedToTheNominalRange) {
    // A hard edge from 0 to 1: Lanczos overshoots on both sides, and float keeps it.
    Image edge(PixelLayout::grey, 20, 1, SampleType::f32);
    for (std::uint32_t x = 0; x < 20; ++x) {
        const float value = x < 10 ? 0.0f : 1.0f;
        std::memcpy(edge.pixels.data() + 4 * x, &value, 4);
    }
    // Going from 20 to 53 samples places outputs between the source samples, where the lobes of
    // the kernel show next to the edge.
    const Image wide = resample(edge, 53, 1);
    double lowest = 0, highest = 0;
    for (std::size_t i = 0; i < 53; ++i) {
        lowest = std::min(lowest, sample_at(wide, i));
        highest = std::max(highest, sample_at(wide, i));
    }
    // The bounds lie a hundredth outside 0..1, far more than float rounding could produce, so
    // passing them takes real overshoot.
    EXPECT_LT(lowest, -0.01);
    EXPECT_GT(highest, 1.01);
}

// One writer together with one layout and depth it declares, which makes one round trip.
struct DeepWriter {
    const ImageFormat* format;
    PixelLayout layout;
    SampleType sample;
};

// The lossless writers of a depth. HEIC and AVIF keep 16-bit pictures deep but lossy, at
// 12 bits; heif_test compares them within a tolerance instead.
std::vector<DeepWriter> deep_writers() {
    std::vector<DeepWriter> cases;
    for (const ImageFormat* format : image_formats()) {
        if (format->name == "heif" || format->name == "avif") continue;
        // Radiance RGBE keeps 8 bits of mantissa; formats/hdr_test.cpp bounds its error.
        if (format->name == "hdr") continue;
        for (SampleType sample : {SampleType::u16, SampleType::f32}) {
            for (PixelLayout layout : {PixelLayout::grey, PixelLayout::grey_alpha, PixelLayout::rgb,
                                       PixelLayout::rgba, PixelLayout::cmyk}) {
                // JPEG XR codes 32-bit floats with a 13-bit mantissa; jxr_test checks them.
                if (format->name == "jxr" && sample == SampleType::f32) continue;
                // Cases come from what the entries declare, so a format that declares a further
                // deep layout among those listed gets a round trip without a change here.
                if (format->writable_layouts & layout_bit(layout, sample))
                    cases.push_back({format, layout, sample});
            }
        }
    }
    return cases;
}

class DeepRoundTrip : public ::testing::TestWithParam<DeepWriter> {};

TEST_P(DeepRoundTrip, EveryWriterOfADepthKeepsItExactly) {
    const auto [format, layout, sample] = GetParam();
    const Image source = make_deep_pattern(layout, 37, 11, sample);
    const Bytes file = format->encode(source);
    // The reader is found from the first bytes of the file and not taken from the writer's entry,
    // so the test also covers recognition of what was written.
    const ImageFormat* reader = format_for_content(signature_head(file));
    ASSERT_NE(reader, nullptr);
    const Image decoded = reader->decode(file, any_size);
    EXPECT_EQ(decoded.layout, layout);
    EXPECT_EQ(decoded.sample, sample);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both pixel buffers.
    EXPECT_TRUE(decoded.pixels == source.pixels);
}

INSTANTIATE_TEST_SUITE_P(Writers, DeepRoundTrip, ::testing::ValuesIn(deep_writers()),
                         [](const auto& info) {
                             return std::string(info.param.format->name) + "_" +
                                    layout_name(info.param.layout) + "_" +
                                    sample_name(info.param.sample);
                         });

// Relies on the layouts of 8-bit samples taking the low eight bits of the set: after the shift
// only bits of deeper samples could remain.
TEST(DeepWriters, EightBitOnlyFormatsDeclareNoDeepLayout) {
    for (const ImageFormat* format :
         {&jpeg_format, &gif_format, &bmp_format, &webp_format, &pcx_format, &tga_format,
          &qoi_format, &ico_format, &icns_format, &xbm_format, &xpm_format})
        EXPECT_EQ(format->writable_layouts >> 8, 0u) << format->name;
}

// The size check is told the depth the decoder will hold, so that the memory estimate
// counts two bytes a sample for deep files of the library formats too.
TEST(DeepSizeCheck, LibraryFormatsDeclareSixteenBitSamples) {
    std::vector<std::pair<const ImageFormat*, std::string>> files;
    files.emplace_back(&avif_format, "avif_grey10.avif");
    files.emplace_back(&jxl_format, "jxl_grey16_boxed.jxl");
    files.emplace_back(&j2k_format, "j2k_grey16.j2k");
    for (const auto& [format, name] : files) {
        // Starts as a depth that none of these files has, so a decoder that never calls the size
        // check fails the test too.
        SampleType declared = SampleType::f32;
        const Image image = format->decode(
            testing::read_fixture(name),
            [&](std::uint32_t, std::uint32_t, SampleType sample) { declared = sample; });
        EXPECT_EQ(declared, SampleType::u16) << name;
        EXPECT_EQ(image.sample, SampleType::u16) << name;
    }
}

}  // namespace
}  // namespace batch_resize
