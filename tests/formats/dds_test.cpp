// DDS: block codings and masks no tool at hand writes, made from the format's documented
// layout, its float blocks against another decoder, and what the reader refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/convert_image.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "test_images.h"
#include "tool_files.h"

namespace batch_resize {
namespace {

using testing::any_size;

float pixel_value(const Image& image, std::uint32_t x, std::uint32_t y, int c) {
    return load_native_f32(image.row(y) + (std::size_t{x} * image.channels() + c) * 4);
}

Bytes dds_file(std::uint32_t width, std::uint32_t height, std::uint32_t flags, const char* four_cc,
               std::uint32_t bits, std::array<std::uint32_t, 4> masks, const Bytes& data,
               std::uint32_t dxgi = 0) {
    Bytes out = {'D', 'D', 'S', ' '};
    for (std::uint32_t v : {124u, 0x1007u, height, width, 0u, 0u, 1u})
        put_u32le(out, v);
    out.resize(76, 0);
    put_u32le(out, 32);
    put_u32le(out, flags);
    out.insert(out.end(), four_cc, four_cc + 4);
    put_u32le(out, bits);
    for (std::uint32_t mask : masks)
        put_u32le(out, mask);
    put_u32le(out, 0x1000);
    out.resize(128, 0);
    if (dxgi) {
        for (std::uint32_t v : {dxgi, 3u, 0u, 1u, 0u})
            put_u32le(out, v);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(Dds, Bc1KeepsAlphaOnlyWhereABlockIsTransparent) {
    // Three-colour mode (c0 <= c1): index 2 is the mean, index 3 transparent black.
    const Bytes transparent = {0x00, 0x00, 0xFF, 0xFF, 0b11100100, 0, 0, 0};
    Image image = dds_format.decode(dds_file(4, 4, 0x4, "DXT1", 0, {}, transparent), any_size);
    ASSERT_EQ(image.layout, PixelLayout::rgba);
    const Bytes rgba = testing::rgba_of(image);
    const std::uint8_t expected[4][4] = {
        {0, 0, 0, 255}, {255, 255, 255, 255}, {127, 127, 127, 255}, {0, 0, 0, 0}};
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(rgba[4 * i + c], expected[i][c]) << i;
    // Four-colour mode: opaque, read as RGB, with the thirds between the endpoints.
    const Bytes opaque = {0xFF, 0xFF, 0x00, 0x00, 0b11100100, 0, 0, 0};
    image = dds_format.decode(dds_file(4, 4, 0x4, "DXT1", 0, {}, opaque), any_size);
    ASSERT_EQ(image.layout, PixelLayout::rgb);
    EXPECT_EQ(image.row(0)[6], 170);
    EXPECT_EQ(image.row(0)[9], 85);
}

TEST(Dds, CropsBlocksToAPictureOfAnySize) {
    // 5x1: two blocks across, the second showing only its first column.
    Bytes data = {0x1F, 0x00, 0x1F, 0x00, 0, 0, 0, 0, 0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0};
    const Image image = dds_format.decode(dds_file(5, 1, 0x4, "DXT1", 0, {}, data), any_size);
    ASSERT_EQ(image.width, 5u);
    EXPECT_EQ(image.row(0)[3 * 3 + 2], 255);  // blue block
    EXPECT_EQ(image.row(0)[3 * 4 + 0], 255);  // red block
}

TEST(Dds, ReadsPackedPixelsUnderTheirMasks) {
    struct Case {
        const char* name;
        std::uint32_t flags, bits;
        std::array<std::uint32_t, 4> masks;
        std::uint32_t dxgi;
        Bytes pixel;
        PixelLayout layout;
        SampleType sample;
        std::vector<std::uint16_t> expected;
    };
    const Case cases[] = {
        {"a8l8",
         0x20001,
         16,
         {0xFF, 0, 0, 0xFF00},
         0,
         {0x40, 0x80},
         PixelLayout::grey_alpha,
         SampleType::u8,
         {0x40, 0x80}},
        {"alpha_only",
         0x2,
         8,
         {0, 0, 0, 0xFF},
         0,
         {0x7F},
         PixelLayout::grey_alpha,
         SampleType::u8,
         {0, 0x7F}},
        {"l16",
         0x20000,
         16,
         {0xFFFF, 0, 0, 0},
         0,
         {0x34, 0x12},
         PixelLayout::grey,
         SampleType::u16,
         {0x1234}},
        {"x1r5g5b5",
         0x40,
         16,
         {0x7C00, 0x3E0, 0x1F, 0},
         0,
         {0x1F, 0x7C},
         PixelLayout::rgb,
         SampleType::u8,
         {255, 0, 255}},
        {"r10g10b10a2_dx10",
         0,
         0,
         {},
         24,
         {0xFF, 0x03, 0x00, 0xC0},
         PixelLayout::rgba,
         SampleType::u16,
         {65535, 0, 0, 65535}},
        {"r8g8b8a8_dx10",
         0,
         0,
         {},
         28,
         {1, 2, 3, 4},
         PixelLayout::rgba,
         SampleType::u8,
         {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = c.dxgi ? dds_file(1, 1, 0x4, "DX10", 0, {}, c.pixel, c.dxgi)
                                  : dds_file(1, 1, c.flags, "\0\0\0\0", c.bits, c.masks, c.pixel);
        const Image image = dds_format.decode(file, any_size);
        EXPECT_EQ(image.layout, c.layout);
        ASSERT_EQ(image.sample, c.sample);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const std::uint16_t value = c.sample == SampleType::u16
                                            ? load_native_u16(image.pixels.data() + 2 * i)
                                            : image.pixels[i];
            EXPECT_EQ(value, c.expected[i]) << i;
        }
    }
}

// Blocks of every mode and the reserved mode values, unsigned and signed, in a picture
// that crops its last column and row of blocks, against the floats Mesa's OpenGL driver
// decodes from them (fixtures/dds_fixtures.py). Mesa keeps the sign of a negative value
// that rounds to zero, where the format's documentation (and so this reader) gives +0:
// zeros compare equal whatever their sign.
TEST(Dds, Bc6hMatchesAnotherDecoder) {
    for (const std::string name : {"dds_bc6h_uf16_script", "dds_bc6h_sf16_script"}) {
        SCOPED_TRACE(name);
        Bytes file = testing::read_fixture(name + ".dds");
        SampleType asked = SampleType::u8;
        const Image image = dds_format.decode(
            file, [&](std::uint32_t, std::uint32_t, SampleType sample) { asked = sample; });
        const Image expected =
            pfm_format.decode(testing::read_fixture(name + "_mesa.pfm"), any_size);
        EXPECT_EQ(asked, SampleType::f32);  // the memory a float picture takes
        EXPECT_EQ(image.layout, PixelLayout::rgb);
        ASSERT_EQ(image.sample, SampleType::f32);
        EXPECT_TRUE(image.metadata.half_floats);
        ASSERT_EQ(image.width, 23u);
        ASSERT_EQ(image.height, 22u);
        ASSERT_EQ(expected.width, image.width);
        ASSERT_EQ(expected.height, image.height);
        int differing = 0;
        for (std::uint32_t y = 0; y < image.height; ++y)
            for (std::uint32_t x = 0; x < image.width; ++x)
                for (int c = 0; c < 3; ++c)
                    if (pixel_value(image, x, y, c) != pixel_value(expected, x, y, c) &&
                        ++differing <= 5)
                        ADD_FAILURE() << x << "," << y << " channel " << c << ": "
                                      << pixel_value(image, x, y, c) << " against "
                                      << pixel_value(expected, x, y, c);
        EXPECT_EQ(differing, 0);
        file.pop_back();
        EXPECT_THROW(dds_format.decode(file, any_size), ConversionFailure);
    }
}

// Half floats go to the writers as float RGB: a format that stores floats takes them (an
// OpenEXR output as half, every value exact at the same size), the DDS writer's 8-bit
// forms refuse them before any output is made.
TEST(Dds, Bc6hPicturesReachOnlyTheWritersOfFloats) {
    testing::ScratchFolder folder;
    folder.write("sky", testing::read_fixture("dds_bc6h_sf16_script.dds"));
    const Image decoded = dds_format.decode(folder.read("sky"), any_size);
    EXPECT_THROW(convert_image(folder / "sky", 23, folder / "sky.dds"), ConversionFailure);
    EXPECT_FALSE(std::filesystem::exists(folder / "sky.dds"));
    convert_image(folder / "sky", 23, folder / "sky.exr");  // its own size: not resampled
    const Image written = exr_format.decode(folder.read("sky.exr"), any_size);
    EXPECT_TRUE(written.metadata.half_floats);
    EXPECT_EQ(written.layout, PixelLayout::rgb);
    EXPECT_TRUE(written.pixels == decoded.pixels);
}

TEST(Dds, RefusesWhatItCannotRead) {
    const Bytes block(16, 0x40);
    EXPECT_THROW(dds_format.decode(dds_file(4, 4, 0x4, "ETC1", 0, {}, block), any_size),
                 ConversionFailure);
    for (std::uint32_t dxgi : {95u, 96u, 98u})  // BC6H both ways, BC7: one block of two
        EXPECT_THROW(dds_format.decode(dds_file(8, 4, 0x4, "DX10", 0, {}, block, dxgi), any_size),
                     ConversionFailure)
            << dxgi;
    EXPECT_THROW(dds_format.decode(
                     dds_file(1, 1, 0x40, "\0\0\0\0", 12, {0xF00, 0xF0, 0xF, 0}, {1, 2}), any_size),
                 ConversionFailure);  // 12 bits a pixel
}

}  // namespace
}  // namespace batch_resize
