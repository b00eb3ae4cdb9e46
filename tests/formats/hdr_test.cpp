// Radiance HDR: the run-length codes (old and new), the eight scanline orders, what the
// writer keeps of RGBE, and the damaged files the reader must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "file_bytes.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::put;
using testing::text;

float pixel_value(const Image& image, std::uint32_t x, std::uint32_t y, int c) {
    return load_native_f32(image.row(y) + (std::size_t{x} * image.channels() + c) * 4);
}

// RGBE (m, m, m, e) is m * 2^(e - 136) in every channel; pixel i of a picture below has
// mantissa 128 + i at exponent 129, so its value is (128 + i) / 128.
float rgbe_value(int i) {
    return float(128 + i) / 128.0f;
}

Bytes hdr_file(const std::string& resolution, int pixels) {
    Bytes out =
        text("#?RADIANCE\n# a comment\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=1\n\n" + resolution + "\n");
    for (int i = 0; i < pixels; ++i)
        put(out, {std::uint8_t(128 + i), std::uint8_t(128 + i), std::uint8_t(128 + i), 129});
    return out;
}

struct Orientation {
    const char* name;
    const char* resolution;  // of a picture 3 wide, 2 high
    int at[2][3];            // the stored pixel that lands at each (row, column)
};

class HdrOrientation : public ::testing::TestWithParam<Orientation> {};

TEST_P(HdrOrientation, PlacesEveryStoredPixel) {
    const Orientation& o = GetParam();
    const Image image = hdr_format.decode(hdr_file(o.resolution, 6), any_size);
    ASSERT_EQ(image.width, 3u);
    ASSERT_EQ(image.height, 2u);
    EXPECT_EQ(image.layout, PixelLayout::rgb);
    EXPECT_EQ(image.sample, SampleType::f32);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x)
            EXPECT_EQ(pixel_value(image, x, y, 1), rgbe_value(o.at[y][x])) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(
    Resolutions, HdrOrientation,
    ::testing::Values(Orientation{"top_down", "-Y 2 +X 3", {{0, 1, 2}, {3, 4, 5}}},
                      Orientation{"bottom_up", "+Y 2 +X 3", {{3, 4, 5}, {0, 1, 2}}},
                      Orientation{"mirrored", "-Y 2 -X 3", {{2, 1, 0}, {5, 4, 3}}},
                      Orientation{"turned", "+Y 2 -X 3", {{5, 4, 3}, {2, 1, 0}}},
                      // Columns first: scanlines run down (-Y) or up (+Y) the picture.
                      Orientation{"columns", "+X 3 -Y 2", {{0, 2, 4}, {1, 3, 5}}},
                      Orientation{"columns_up", "+X 3 +Y 2", {{1, 3, 5}, {0, 2, 4}}},
                      Orientation{"columns_right_first", "-X 3 -Y 2", {{4, 2, 0}, {5, 3, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hdr, ExpandsOldRunsThatGrowEightBitsEach) {
    // One pixel, then 1,1,1,n twice: 2 repeats, then 1 << 8 more: 259 pixels.
    Bytes file = text("#?RGBE\n\n-Y 1 +X 259\n");
    put(file, {200, 100, 50, 130, 1, 1, 1, 2, 1, 1, 1, 1});
    const Image image = hdr_format.decode(file, any_size);
    ASSERT_EQ(image.width, 259u);
    for (std::uint32_t x : {0u, 1u, 2u, 258u}) {
        EXPECT_EQ(pixel_value(image, x, 0, 0), 200.0f / 64) << x;
        EXPECT_EQ(pixel_value(image, x, 0, 2), 50.0f / 64) << x;
    }
}

TEST(Hdr, ReadsComponentRunsOfTheNewerCode) {
    // A scanline of 10: each component a run, a literal stretch, a run.
    Bytes file = text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 10\n");
    put(file, {2, 2, 0, 10});
    for (std::uint8_t base : {10, 20, 30}) {
        put(file, {128 + 4, base, 2, std::uint8_t(base + 1), std::uint8_t(base + 2)});
        put(file, {128 + 4, std::uint8_t(base + 3)});
    }
    put(file, {128 + 10, 136});  // exponent 136: values are the mantissas
    const Image image = hdr_format.decode(file, any_size);
    const float expected_red[10] = {10, 10, 10, 10, 11, 12, 13, 13, 13, 13};
    for (std::uint32_t x = 0; x < 10; ++x) {
        EXPECT_EQ(pixel_value(image, x, 0, 0), expected_red[x]) << x;
        EXPECT_EQ(pixel_value(image, x, 0, 2), expected_red[x] + 20) << x;
    }
}

TEST(Hdr, WriterKeepsWhatRgbeHoldsAndClampsWhatItCannot) {
    Image image(PixelLayout::rgb, 9, 1, SampleType::f32);  // wide enough for the run code
    const float values[9][3] = {
        {1.0f, 0.5f, 0.25f}, {3.0f, 0, 0},       {0, 0, 0},
        {-2.0f, 1.0f, 0.5f}, {NAN, 1.0f, 1.0f},  {1e-40f, 0, 0},
        {INFINITY, 0, 1.0f}, {0.3f, 0.6f, 0.9f}, {1000.0f, 1.0f, 1e-3f},
    };
    for (std::uint32_t x = 0; x < 9; ++x)
        for (int c = 0; c < 3; ++c)
            store_native_f32(image.row(0) + (x * 3 + c) * 4, values[x][c]);
    const Image back = hdr_format.decode(hdr_format.encode(image), any_size);
    // Exactly representable: kept.
    EXPECT_EQ(pixel_value(back, 0, 0, 0), 1.0f);
    EXPECT_EQ(pixel_value(back, 0, 0, 2), 0.25f);
    EXPECT_EQ(pixel_value(back, 1, 0, 0), 3.0f);
    EXPECT_EQ(pixel_value(back, 2, 0, 1), 0.0f);
    // No negative or not-a-number in RGBE: zero.
    EXPECT_EQ(pixel_value(back, 3, 0, 0), 0.0f);
    EXPECT_EQ(pixel_value(back, 4, 0, 0), 0.0f);
    EXPECT_EQ(pixel_value(back, 4, 0, 1), 1.0f);
    EXPECT_EQ(pixel_value(back, 5, 0, 0), 0.0f);
    // Infinity: the largest value there is, the other channels still in proportion.
    EXPECT_GT(pixel_value(back, 6, 0, 0), 1e35f);
    EXPECT_TRUE(std::isfinite(pixel_value(back, 6, 0, 0)));
    // Otherwise within a step of the 8-bit mantissa of the pixel's largest channel.
    for (std::uint32_t x : {7u, 8u}) {
        const float largest = std::max({values[x][0], values[x][1], values[x][2]});
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(pixel_value(back, x, 0, c), values[x][c], largest / 128) << x;
    }
}

TEST(Hdr, RefusesDamagedFiles) {
    const char* const damaged[] = {
        "#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n\x80\x80\x80\x81",
        "#?RADIANCE\n\n-Y 1 +Y 1\n\x80\x80\x80\x81",  // the same axis twice
        "#?RADIANCE\n\n-Y 0 +X 1\n",                  // empty
        "#?RADIANCE\n\n-Y 1 +X 2\n\x80\x80\x80\x81",  // cut short
        "#?RADIANCE\n\n-Y 1 +X 2\n\x01\x01\x01\x01",  // a run with nothing before it
        "#?RADIANCE\n\n-Y 1 +X 2\n\x80\x80\x80\x81\x01\x01\x01\x02",  // run past the end
        "#?RADIANCE\n\n-Y 1 +X 1",                                    // no end of header
    };
    for (const char* file : damaged)
        EXPECT_THROW(hdr_format.decode(text(file), any_size), ConversionFailure) << file;
    // Coded scanlines: a literal stretch past the end, and one of another length.
    Bytes stretch = text("#?RADIANCE\n\n-Y 1 +X 8\n");
    put(stretch, {2, 2, 0, 8, 9});
    stretch.insert(stretch.end(), 9, 140);
    EXPECT_THROW(hdr_format.decode(stretch, any_size), ConversionFailure);
    Bytes length = text("#?RADIANCE\n\n-Y 1 +X 8\n");
    put(length, {2, 2, 0, 9, 136, 1, 136, 1, 136, 1, 136, 1});
    EXPECT_THROW(hdr_format.decode(length, any_size), ConversionFailure);
}

}  // namespace
}  // namespace batch_resize
