// The step between decoding and every encoder: what each writer's row declares is done
// once, for every writer alike.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/formats/format_table.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::layout_name;
using testing::make_pattern;
using testing::read_fixture;

struct ProfileCase {
    const ImageFormat* writer;
    PixelLayout layout;
    bool kept;  // the RGB profile suits the layout
};

void PrintTo(const ProfileCase& c, std::ostream* out) {
    *out << c.writer->name << " " << layout_name(c.layout);
}

class ProfileOfAnotherColourSpace : public ::testing::TestWithParam<ProfileCase> {};

// An RGB profile on a grey or CMYK picture would make readers misread its samples; it is
// left out by every writer that stores profiles, and kept where it fits.
TEST_P(ProfileOfAnotherColourSpace, IsLeftOutOfTheOutput) {
    const ProfileCase& c = GetParam();
    Image source = make_pattern(c.layout, 24, 16);
    source.metadata.icc_profile = read_fixture("jpeg_png_profile.icc");
    ASSERT_TRUE(writer_takes(*c.writer, source));
    Bytes file = encode_for_writer(*c.writer, source);
    Image decoded = c.writer->decode(file, testing::any_size);
    if (c.kept)
        EXPECT_EQ(decoded.metadata.icc_profile, source.metadata.icc_profile);
    else
        EXPECT_TRUE(decoded.metadata.icc_profile.empty());
}

std::vector<ProfileCase> profile_cases() {
    std::vector<ProfileCase> cases;
    for (const ImageFormat* writer : {&jpeg_format, &png_format, &tiff_format, &webp_format,
                                      &heif_format, &avif_format, &jxl_format}) {
        cases.push_back({writer, PixelLayout::rgb, true});
        cases.push_back({writer, PixelLayout::grey, false});
        if (writer->writable_layouts & layout_bit(PixelLayout::cmyk))
            cases.push_back({writer, PixelLayout::cmyk, false});
    }
    // A palette shows RGB colours, whether the format keeps the palette or not.
    cases.push_back({&png_format, PixelLayout::palette, true});
    cases.push_back({&webp_format, PixelLayout::palette, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Writers, ProfileOfAnotherColourSpace, ::testing::ValuesIn(profile_cases()),
                         [](const auto& info) {
                             return std::string(info.param.writer->name) + "_" +
                                    layout_name(info.param.layout);
                         });

TEST(ProfileFitsLayout, ReadsTheColourSpaceOfTheHeader) {
    std::vector<std::uint8_t> profile = read_fixture("jpeg_png_profile.icc");
    EXPECT_TRUE(profile_fits_layout(profile, PixelLayout::rgba));
    EXPECT_FALSE(profile_fits_layout(profile, PixelLayout::grey_alpha));
    EXPECT_FALSE(profile_fits_layout(profile, PixelLayout::bilevel));
    std::memcpy(&profile[16], "GRAY", 4);
    EXPECT_TRUE(profile_fits_layout(profile, PixelLayout::bilevel));
    EXPECT_FALSE(profile_fits_layout(profile, PixelLayout::palette));
    std::memcpy(&profile[16], "CMYK", 4);
    EXPECT_TRUE(profile_fits_layout(profile, PixelLayout::cmyk));
    // Too short to name a colour space.
    EXPECT_FALSE(profile_fits_layout({'R', 'G', 'B', ' '}, PixelLayout::rgb));
}

// Only a profile that names another layout's colour space is left out before the
// encoder; one that names none of them is the writer's to judge.
TEST(PreparedForWriter, LeavesOutOnlyProfilesOfAnotherLayout) {
    struct Case {
        PixelLayout layout;
        const char* space;  // as the profile's header names it
        bool kept;
    };
    const Case cases[] = {
        {PixelLayout::grey, "GRAY", true},     {PixelLayout::grey, "RGB ", false},
        {PixelLayout::bilevel, "CMYK", false}, {PixelLayout::cmyk, "CMYK", true},
        {PixelLayout::cmyk, "RGB ", false},    {PixelLayout::rgba, "GRAY", false},
        {PixelLayout::grey, "\0\0\0\0", true}, {PixelLayout::rgb, "prof", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(layout_name(c.layout) + " with " + std::string(c.space, 4));
        Image image = make_pattern(c.layout, 4, 3);
        image.metadata.icc_profile = read_fixture("jpeg_png_profile.icc");
        std::memcpy(&image.metadata.icc_profile[16], c.space, 4);
        Image prepared = prepared_for_writer(tiff_format, image);
        EXPECT_EQ(prepared.metadata.icc_profile.empty(), !c.kept);
    }
}

// Each writer receives the kind of alpha its format stores: associated colours are
// divided for the others, keeping those under alpha 0 as the light they are; straight
// ones are multiplied for OpenEXR. Pictures of one grey+alpha pixel.
TEST(PreparedForWriter, ColoursComeWithTheAlphaTheFormatStores) {
    struct Case {
        const char* name;
        SampleType sample;
        AlphaKind kind;
        const ImageFormat* writer;
        double grey, alpha, expected_grey;  // in the sample's own units
    };
    const Case cases[] = {
        {"float to tiff", SampleType::f32, AlphaKind::associated, &tiff_format, 1.5, 0.5, 3.0},
        {"light to tiff", SampleType::f32, AlphaKind::associated, &tiff_format, 3.5, 0, 3.5},
        {"16-bit to png", SampleType::u16, AlphaKind::associated, &png_format, 16384, 32768, 32768},
        {"8-bit light to png", SampleType::u8, AlphaKind::associated, &png_format, 100, 0, 100},
        {"8-bit to png", SampleType::u8, AlphaKind::associated, &png_format, 64, 128, 128},
        {"float to exr", SampleType::f32, AlphaKind::straight, &exr_format, 3.0, 0.5, 1.5},
        {"hidden float to exr", SampleType::f32, AlphaKind::straight, &exr_format, 2.0, 0, 0},
        {"8-bit to exr", SampleType::u8, AlphaKind::straight, &exr_format, 200, 128, 100},
        {"kept for exr", SampleType::f32, AlphaKind::associated, &exr_format, 3.5, 0, 3.5},
        {"kept for png", SampleType::u8, AlphaKind::straight, &png_format, 200, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(PixelLayout::grey_alpha, 1, 1, c.sample);
        image.metadata.alpha = c.kind;
        auto store = [&](Image& to, int channel, double value) {
            std::uint8_t* at = to.pixels.data() + channel * sample_bytes(c.sample);
            if (c.sample == SampleType::f32)
                store_native_f32(at, float(value));
            else if (c.sample == SampleType::u16)
                store_native_u16(at, std::uint16_t(value));
            else
                *at = std::uint8_t(value);
        };
        store(image, 0, c.grey);
        store(image, 1, c.alpha);
        Image expected = image;
        store(expected, 0, c.expected_grey);
        const Image prepared = prepared_for_writer(*c.writer, image);
        EXPECT_EQ(prepared.metadata.alpha, c.writer->stored_alpha);
        EXPECT_TRUE(prepared.pixels == expected.pixels);
    }
}

// Formats without a palette take a palette picture as the colours it shows, with alpha
// only when an entry is transparent; PNG keeps the palette.
TEST(PreparedForWriter, PaletteBecomesItsColoursWhereTheRowSaysSo) {
    Image palette = make_pattern(PixelLayout::palette, 6, 4);  // entry 3 is transparent
    EXPECT_EQ(prepared_for_writer(webp_format, palette).layout, PixelLayout::rgba);
    EXPECT_EQ(prepared_for_writer(png_format, palette).layout, PixelLayout::palette);
    for (PaletteEntry& entry : palette.palette)
        entry.a = 255;
    Image opaque = prepared_for_writer(jxl_format, palette);
    EXPECT_EQ(opaque.layout, PixelLayout::rgb);
    const PaletteEntry& first = palette.palette[palette.pixels[0]];
    EXPECT_EQ(opaque.pixels[0], first.r);
    EXPECT_EQ(opaque.pixels[2], first.b);
    // A writer that stores neither a palette nor its colours refuses it.
    EXPECT_FALSE(writer_takes(jpeg_format, palette));
    EXPECT_THROW(encode_for_writer(jpeg_format, palette), ConversionFailure);
}

}  // namespace
}  // namespace batch_resize
