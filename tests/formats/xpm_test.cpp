// XPM: what the round-trip table cannot show, since XPM changes a picture's layout on the
// way back (grey or bilevel where every colour is, RGB above 256 colours), the colour texts
// it reads, and the X11 colour names it looks up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/formats/x11_colours.h"
#include "file_bytes.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::layout_name;
using testing::make_pattern;
using testing::rgba_of;
using testing::text;

const ImageFormat* recognised(const Bytes& file) {
    return format_for_content(signature_head(file));
}

// RGBA with every fully transparent pixel as transparent black, for formats whose
// transparent colour has no colour of its own.
Bytes visible_rgba(const Image& image) {
    Bytes rgba = rgba_of(image);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        if (rgba[i + 3] == 0) std::fill_n(rgba.begin() + i, 3, 0);
    }
    return rgba;
}

// A picture of as many colours as pixels.
Image many_colours(std::uint32_t width, std::uint32_t height) {
    Image image(PixelLayout::rgb, width, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.row(y) + 3 * x;
            p[0] = std::uint8_t(x * 6);
            p[1] = std::uint8_t(y * 6);
            p[2] = std::uint8_t(x ^ y);
        }
    }
    return image;
}

struct XpmTrip {
    const char* name;
    Image (*make)();
    PixelLayout read_as;  // XPM stores colours only; the reader chooses the layout
};

const XpmTrip xpm_trips[] = {
    {"bilevel", [] { return make_pattern(PixelLayout::bilevel, 13, 7); }, PixelLayout::bilevel},
    {"grey", [] { return make_pattern(PixelLayout::grey, 13, 7); }, PixelLayout::grey},
    {"palette_with_none", [] { return make_pattern(PixelLayout::palette, 13, 7); },
     PixelLayout::palette},
    {"rgb_few_colours", [] { return make_pattern(PixelLayout::rgb, 13, 7); }, PixelLayout::palette},
    // 1600 colours: two characters a pixel, read back as RGB.
    {"rgb_many_colours", [] { return many_colours(40, 40); }, PixelLayout::rgb},
    {"one_pixel", [] { return make_pattern(PixelLayout::rgb, 1, 1); }, PixelLayout::palette},
};

class XpmRoundTrip : public ::testing::TestWithParam<XpmTrip> {};

TEST_P(XpmRoundTrip, KeepsEveryVisibleColour) {
    const Image source = GetParam().make();
    const Bytes file = xpm_format.encode(source);
    ASSERT_EQ(recognised(file), &xpm_format);
    const Image decoded = xpm_format.decode(file, any_size);
    EXPECT_EQ(decoded.layout, GetParam().read_as) << layout_name(decoded.layout);
    EXPECT_EQ(decoded.width, source.width);
    EXPECT_EQ(decoded.height, source.height);
    EXPECT_TRUE(visible_rgba(decoded) == visible_rgba(source));
}

INSTANTIATE_TEST_SUITE_P(Pictures, XpmRoundTrip, ::testing::ValuesIn(xpm_trips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XpmWriter, RefusesPartlyTransparentPaletteEntries) {
    Image image = make_pattern(PixelLayout::palette, 4, 4);
    image.palette[1].a = 128;
    EXPECT_THROW(xpm_format.encode(image), ConversionFailure);
}

struct XpmText {
    const char* name;
    const char* body;  // everything after the magic comment
    // The one pixel's colour, or nothing when the file must be refused.
    std::optional<PaletteEntry> colour;
};

const XpmText xpm_texts[] = {
    {"hex_short", R"("1 1 1 1", "x c #f0a", "x")", PaletteEntry{255, 0, 170, 255}},
    {"hex_long", R"("1 1 1 1", "x c #123456789ABC", "x")", PaletteEntry{0x12, 0x56, 0x9A, 255}},
    {"name_of_two_words_any_case", R"("1 1 1 1", "x c Light Blue", "x")",
     PaletteEntry{173, 216, 230, 255}},
    {"colour_key_after_mono", R"("1 1 2 1", "x m black c red", "y c blue", "x")",
     PaletteEntry{255, 0, 0, 255}},
    {"grey_key_without_colour", R"("1 1 2 1", "x s bg g #404040", "y c red", "x")",
     PaletteEntry{64, 64, 64, 255}},
    {"none", R"("1 1 2 1", "x c None", "y c red", "x")", PaletteEntry{0, 0, 0, 0}},
    {"comments_and_extensions", R"(/* size */ "1 1 2 1 0 0 XPMEXT", /* colours */
        "x c red", "y c blue", /* pixels */ "y", "XPMEXT ext", "XPMENDEXT")",
     PaletteEntry{0, 0, 255, 255}},
    {"unknown_name", R"("1 1 1 1", "x c reddish", "x")", std::nullopt},
    {"pixel_of_no_colour", R"("1 1 1 1", "x c red", "z")", std::nullopt},
    {"row_too_short", R"("2 1 1 1", "x c red", "x")", std::nullopt},
    {"rows_missing", R"("1 2 1 1", "x c red", "x")", std::nullopt},
    {"colour_without_key", R"("1 1 1 1", "x red", "x")", std::nullopt},
    {"bad_hex", R"("1 1 1 1", "x c #12345", "x")", std::nullopt},
    {"zero_width", R"("0 1 1 1", "x c red", "")", std::nullopt},
};

class XpmReader : public ::testing::TestWithParam<XpmText> {};

TEST_P(XpmReader, ReadsTheColourOrRefuses) {
    const Bytes file =
        text(std::string("/* XPM */\nstatic char *x[] = {\n") + GetParam().body + "};\n");
    ASSERT_EQ(recognised(file), &xpm_format);
    if (!GetParam().colour) {
        EXPECT_THROW(xpm_format.decode(file, any_size), ConversionFailure);
        return;
    }
    const Image image = xpm_format.decode(file, any_size);
    const Bytes rgba = rgba_of(image);
    const PaletteEntry& want = *GetParam().colour;
    EXPECT_EQ(rgba, (Bytes{want.r, want.g, want.b, want.a}));
}

INSTANTIATE_TEST_SUITE_P(Texts, XpmReader, ::testing::ValuesIn(xpm_texts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(X11Colours, SortedAndUniqueForTheBinarySearch) {
    const auto colours = x11_colours();
    ASSERT_GT(colours.size(), 600u);
    for (std::size_t i = 1; i < colours.size(); ++i)
        EXPECT_LT(colours[i - 1].name, colours[i].name);
    // Both spellings of grey, and a name only found by its spaceless form.
    ASSERT_NE(find_x11_colour("grey50"), nullptr);
    EXPECT_EQ(find_x11_colour("grey50")->r, find_x11_colour("gray50")->r);
    EXPECT_NE(find_x11_colour("navyblue"), nullptr);
    EXPECT_EQ(find_x11_colour("navy blue"), nullptr);
}

}  // namespace
}  // namespace batch_resize
