// The small formats we read and write ourselves: ICO/CUR, PCX, TGA, the netpbm family,
// PSD, SGI and QOI.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "convert/failure.h"
#include "convert/formats/format.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::layout_name;
using testing::make_deep_pattern;
using testing::sample_name;

const ImageFormat* const small_formats[] = {
    &ico_format, &cur_format, &pcx_format, &tga_format, &pbm_format, &pgm_format, &ppm_format,
    &pnm_format, &pam_format, &pfm_format, &psd_format, &sgi_format, &qoi_format,
};

constexpr PixelLayout all_layouts[] = {
    PixelLayout::bilevel, PixelLayout::grey, PixelLayout::grey_alpha, PixelLayout::palette,
    PixelLayout::rgb,     PixelLayout::rgba, PixelLayout::cmyk};
constexpr SampleType all_samples[] = {SampleType::u8, SampleType::u16, SampleType::f32};

// The colour of every pixel, palette entries resolved, so that a palette the writer
// pads to 256 entries still compares equal.
std::vector<std::vector<std::uint8_t>> resolved(const Image& image) {
    std::vector<std::vector<std::uint8_t>> pixels;
    const int size = image.pixel_bytes();
    for (std::size_t i = 0; i < image.pixels.size(); i += size) {
        if (image.layout == PixelLayout::palette) {
            const PaletteEntry& e = image.palette.at(image.pixels[i]);
            pixels.push_back({e.r, e.g, e.b, e.a});
        } else {
            pixels.emplace_back(image.pixels.begin() + i, image.pixels.begin() + i + size);
        }
    }
    return pixels;
}

struct RoundTrip {
    const ImageFormat* format;
    PixelLayout layout;
    SampleType sample;
};

std::vector<RoundTrip> writable_pairs() {
    std::vector<RoundTrip> cases;
    for (const ImageFormat* format : small_formats) {
        for (SampleType sample : all_samples) {
            for (PixelLayout layout : all_layouts) {
                if (format->writable_layouts & layout_bit(layout, sample))
                    cases.push_back({format, layout, sample});
            }
        }
    }
    return cases;
}

class SmallFormatRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(SmallFormatRoundTrip, KeepsSizeLayoutDepthAndPixels) {
    const auto [format, layout, sample] = GetParam();
    for (auto [width, height] : {std::pair{1u, 1u}, {13u, 7u}, {130u, 3u}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        Image source = make_deep_pattern(layout, width, height, sample);
        if (layout == PixelLayout::palette) {
            for (PaletteEntry& e : source.palette)
                e.a = 255;  // most of these formats have no transparent entry
        }
        const Bytes file = format->encode(source);
        const ImageFormat* reader =
            format_for_content(ByteView(file).first(std::min(file.size(), signature_bytes)));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->decode, format->decode) << "recognised as " << reader->name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> checked;
        const Image decoded = reader->decode(
            file, [&](std::uint32_t w, std::uint32_t h) { checked.emplace_back(w, h); });
        EXPECT_EQ(checked.size(), 1u);
        EXPECT_EQ(decoded.width, width);
        EXPECT_EQ(decoded.height, height);
        EXPECT_EQ(decoded.layout, layout);
        EXPECT_EQ(decoded.sample, sample);
        EXPECT_TRUE(resolved(decoded) == resolved(source)) << "pixels differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SmallFormatRoundTrip, ::testing::ValuesIn(writable_pairs()),
                         [](const auto& info) {
                             return std::string(info.param.format->name) + "_" +
                                    layout_name(info.param.layout) + "_" +
                                    sample_name(info.param.sample);
                         });

TEST(SmallFormatWriters, RefuseEveryPairOutsideTheirTable) {
    for (const ImageFormat* format : small_formats) {
        for (SampleType sample : all_samples) {
            for (PixelLayout layout : all_layouts) {
                if (format->writable_layouts & layout_bit(layout, sample)) continue;
                if (sample != SampleType::u8 &&
                    (layout == PixelLayout::palette || layout == PixelLayout::bilevel))
                    continue;  // no such image
                EXPECT_THROW(format->encode(make_deep_pattern(layout, 4, 3, sample)),
                             ConversionFailure)
                    << format->name << " " << layout_name(layout) << " " << sample_name(sample);
            }
        }
    }
}

}  // namespace
}  // namespace batch_resize
