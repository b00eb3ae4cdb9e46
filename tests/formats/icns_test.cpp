// ICNS, XBM, XPM, IFF, JNG and MNG: what the shared round-trip and fixture tables in
// small_formats_test.cpp cannot show, because these formats change a picture's layout on
// the way back (XPM), take only some sizes (ICNS), or are read only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/formats/png_writer.h"
#include "convert/formats/x11_colours.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::layout_name;
using testing::make_pattern;
using testing::rgba_of;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

const ImageFormat* recognised(const Bytes& file) {
    return format_for_content(ByteView(file).first(std::min(file.size(), signature_bytes)));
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

// --- XPM ---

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
        bytes_of(std::string("/* XPM */\nstatic char *x[] = {\n") + GetParam().body + "};\n");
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

// --- XBM ---

struct XbmText {
    const char* name;
    const char* text;
    const char* rows;  // '#' black, '.' white, rows separated by '|'; null when refused
};

const XbmText xbm_texts[] = {
    {"x11_with_hot_spot",
     "#define i_width 9\n#define i_height 2\n#define i_x_hot 1\n#define i_y_hot 1\n"
     "static unsigned char i_bits[] = { 0x01, 0x01, 0xfe, 0x00 };\n",
     "#.......#|.#######."},
    {"x10_shorts", "#define i_width 17\n#define i_height 1\nstatic short i_bits[] = {0x8001,1};",
     "#..............##"},
    {"decimal_values", "#define i_width 3\n#define i_height 1\nchar i_bits[] = {5};", "#.#"},
    {"value_too_large", "#define i_width 3\n#define i_height 1\nchar i_bits[] = {0x100};", nullptr},
    {"values_missing", "#define i_width 9\n#define i_height 1\nchar i_bits[] = {0x01};", nullptr},
    {"no_height", "#define i_width 9\nchar i_bits[] = {0x01, 0x00};", nullptr},
    {"no_bits_array", "#define i_width 1\n#define i_height 1\nint i[] = {1};", nullptr},
};

class XbmReader : public ::testing::TestWithParam<XbmText> {};

TEST_P(XbmReader, ReadsTheBitsOrRefuses) {
    const Bytes file = bytes_of(GetParam().text);
    ASSERT_EQ(recognised(file), &xbm_format);
    if (!GetParam().rows) {
        EXPECT_THROW(xbm_format.decode(file, any_size), ConversionFailure);
        return;
    }
    const Image image = xbm_format.decode(file, any_size);
    std::string rows;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (y > 0) rows += '|';
        for (std::uint32_t x = 0; x < image.width; ++x)
            rows += image.row(y)[x] == 0 ? '#' : '.';
    }
    EXPECT_EQ(image.layout, PixelLayout::bilevel);
    EXPECT_EQ(rows, GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(Texts, XbmReader, ::testing::ValuesIn(xbm_texts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextFormats, RecognisedOnlyByTheirOwnFirstWords) {
    struct Case {
        const char* text;
        const ImageFormat* format;
    };
    const Case cases[] = {
        {"#define picture_width 16\n", &xbm_format},
        {"#define a_name_too_long_to_fit_in_the_head", &xbm_format},
        {"#define BUFFER_SIZE 16\n", nullptr},  // a C header
        {"#include <stdio.h>\n", nullptr},
        {"/* XPM */\nstatic char", &xpm_format},
        {"/* XPM2 */", nullptr},
        {"/* a comment */ /* XPM */", nullptr},
    };
    for (const Case& c : cases) {
        const Bytes file = bytes_of(c.text);
        const ImageFormat* format = recognised(file);
        EXPECT_EQ(format, c.format) << c.text << ": " << (format ? format->name : "nothing");
    }
}

// --- ICNS ---

Bytes icns_of(std::initializer_list<std::pair<const char*, Bytes>> entries) {
    Bytes body;
    for (const auto& [type, data] : entries) {
        body.insert(body.end(), type, type + 4);
        put_u32be(body, std::uint32_t(8 + data.size()));
        body.insert(body.end(), data.begin(), data.end());
    }
    Bytes out = bytes_of("icns");
    put_u32be(out, std::uint32_t(8 + body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Old-style channel data: each of R, G, B as one run of `pixels` copies.
Bytes run_length_planes(std::size_t pixels, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes out;
    for (std::uint8_t value : {r, g, b}) {
        for (std::size_t left = pixels; left > 0;) {
            const std::size_t run = std::min<std::size_t>(left, 130);
            if (run >= 3) {
                out.insert(out.end(), {std::uint8_t(0x80 + run - 3), value});
            } else {
                out.push_back(std::uint8_t(run - 1));
                out.insert(out.end(), run, value);
            }
            left -= run;
        }
    }
    return out;
}

TEST(IcnsWriter, EveryWritableLayoutComesBack) {
    for (PixelLayout layout : {PixelLayout::bilevel, PixelLayout::grey, PixelLayout::grey_alpha,
                               PixelLayout::palette, PixelLayout::rgb, PixelLayout::rgba}) {
        SCOPED_TRACE(layout_name(layout));
        ASSERT_TRUE(icns_format.writable_layouts & layout_bit(layout));
        const Image source = make_pattern(layout, 32, 32);
        const Bytes file = icns_format.encode(source);
        ASSERT_EQ(recognised(file), &icns_format);
        const Image decoded = icns_format.decode(file, any_size);
        EXPECT_EQ(decoded.layout, layout);
        EXPECT_TRUE(rgba_of(decoded) == rgba_of(source));
    }
}

TEST(IcnsWriter, WritesTheSizesAFamilyHoldsAndNoOthers) {
    for (std::uint32_t side : {16u, 32u, 64u, 128u, 256u, 512u, 1024u}) {
        const Image source = make_pattern(PixelLayout::rgb, side, side);
        const Image decoded = icns_format.decode(icns_format.encode(source), any_size);
        EXPECT_EQ(decoded.width, side);
        EXPECT_TRUE(rgba_of(decoded) == rgba_of(source)) << side;
    }
    for (auto [width, height] : {std::pair{15u, 15u}, {16u, 32u}, {48u, 48u}, {2048u, 2048u}})
        EXPECT_THROW(icns_format.encode(make_pattern(PixelLayout::rgb, width, height)),
                     ConversionFailure)
            << width << "x" << height;
}

TEST(IcnsReader, ReadsTheLargestPicture) {
    const Image small = make_pattern(PixelLayout::rgba, 16, 16);
    const Image large = make_pattern(PixelLayout::rgb, 64, 64);
    // A PNG payload larger than an old entry; the order of entries does not matter.
    const Image png_wins =
        icns_format.decode(icns_of({{"icp4", png_encode(small)},
                                    {"icp6", png_encode(large)},
                                    {"il32", run_length_planes(32 * 32, 1, 2, 3)}}),
                           any_size);
    EXPECT_EQ(png_wins.width, 64u);
    EXPECT_TRUE(rgba_of(png_wins) == rgba_of(large));
    // An old entry larger than the PNG: its mask gives alpha.
    const Image old_wins =
        icns_format.decode(icns_of({{"icp4", png_encode(small)},
                                    {"l8mk", Bytes(32 * 32, 77)},
                                    {"il32", run_length_planes(32 * 32, 10, 20, 30)}}),
                           any_size);
    EXPECT_EQ(old_wins.width, 32u);
    EXPECT_EQ(old_wins.layout, PixelLayout::rgba);
    EXPECT_EQ(Bytes(old_wins.pixels.begin(), old_wins.pixels.begin() + 4), (Bytes{10, 20, 30, 77}));
    // The largest old entry starts with four zero bytes; without a mask it is opaque RGB.
    Bytes it32 = {0, 0, 0, 0};
    const Bytes planes = run_length_planes(128 * 128, 200, 100, 50);
    it32.insert(it32.end(), planes.begin(), planes.end());
    const Image largest = icns_format.decode(icns_of({{"it32", it32}}), any_size);
    EXPECT_EQ(largest.layout, PixelLayout::rgb);
    EXPECT_EQ(largest.width, 128u);
    EXPECT_EQ(Bytes(largest.pixels.end() - 3, largest.pixels.end()), (Bytes{200, 100, 50}));
}

TEST(IcnsReader, ReadsAJpeg2000Payload) {
    const Image source = make_pattern(PixelLayout::rgb, 24, 24);
    const Image decoded =
        icns_format.decode(icns_of({{"ic08", jp2_format.encode(source)}}), any_size);
    EXPECT_EQ(decoded.width, 24u);
    EXPECT_TRUE(rgba_of(decoded) == rgba_of(source));  // written losslessly
}

TEST(IcnsReader, RefusesDamagedFamilies) {
    Bytes overrun = run_length_planes(16 * 16, 1, 2, 3);
    overrun[2] = 0xFF;  // a second run of 130 where 126 are left
    Bytes short_mask_rle = run_length_planes(16 * 16, 1, 2, 3);
    const Bytes cases[] = {
        icns_of({{"is32", overrun}}),
        icns_of({{"is32", Bytes(short_mask_rle.begin(), short_mask_rle.end() - 2)}}),
        icns_of({{"is32", short_mask_rle}, {"s8mk", Bytes(100, 0)}}),
        icns_of({{"TOC ", Bytes(8, 0)}}),                        // no picture
        icns_of({{"ic07", bytes_of("not a picture payload")}}),  // nor a PNG or JPEG 2000
    };
    for (const Bytes& file : cases)
        EXPECT_THROW(icns_format.decode(file, any_size), ConversionFailure);
    Bytes truncated = icns_of({{"icp4", png_encode(make_pattern(PixelLayout::rgb, 16, 16))}});
    truncated.resize(truncated.size() - 10);  // the family's length now reaches past the end
    EXPECT_THROW(icns_format.decode(truncated, any_size), ConversionFailure);
}

// --- IFF ---

// An ILBM of the given planes with raw (uncompressed) rows.
Bytes ilbm_of(std::uint16_t width, std::uint16_t height, std::uint8_t planes, std::uint8_t masking,
              std::uint8_t compression, std::uint16_t transparent, const Bytes& cmap,
              const Bytes& body) {
    Bytes form = bytes_of("ILBMBMHD");
    put_u32be(form, 20);
    put_u16be(form, width);
    put_u16be(form, height);
    put_u32be(form, 0);
    form.insert(form.end(), {planes, masking, compression, 0});
    put_u16be(form, transparent);
    form.insert(form.end(), {1, 1, 0, 0, 0, 0});
    if (!cmap.empty()) {
        const Bytes id = bytes_of("CMAP");
        form.insert(form.end(), id.begin(), id.end());
        put_u32be(form, std::uint32_t(cmap.size()));
        form.insert(form.end(), cmap.begin(), cmap.end());
        if (cmap.size() % 2) form.push_back(0);
    }
    const Bytes id = bytes_of("BODY");
    form.insert(form.end(), id.begin(), id.end());
    put_u32be(form, std::uint32_t(body.size()));
    form.insert(form.end(), body.begin(), body.end());
    Bytes out = bytes_of("FORM");
    put_u32be(out, std::uint32_t(form.size()));
    out.insert(out.end(), form.begin(), form.end());
    return out;
}

TEST(IffReader, TransparentColourAndMissingColourMap) {
    // Two planes, one row of four pixels: indices 0, 1, 2, 3.
    const Bytes body = {0b0101'0000, 0, 0b0011'0000, 0};
    const Bytes cmap = {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40};
    const Image keyed = iff_format.decode(ilbm_of(4, 1, 2, 2, 0, 2, cmap, body), any_size);
    ASSERT_EQ(keyed.layout, PixelLayout::palette);
    EXPECT_EQ(Bytes(keyed.pixels.begin(), keyed.pixels.end()), (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(keyed.palette.at(2).a, 0);
    EXPECT_EQ(keyed.palette.at(1).a, 255);
    // Without a colour map, the indices are grey levels.
    const Image grey = iff_format.decode(ilbm_of(4, 1, 2, 0, 0, 0, {}, body), any_size);
    EXPECT_EQ(rgba_of(grey),
              (Bytes{0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}));
}

TEST(IffReader, RefusesWhatItCannotRead) {
    const Bytes body = {0, 0, 0, 0};
    const Bytes cases[] = {
        ilbm_of(4, 1, 2, 0, 2, 0, {}, body),          // an unknown compression
        ilbm_of(4, 1, 9, 0, 0, 0, {}, Bytes(18, 0)),  // nine planes
        ilbm_of(4, 2, 2, 0, 0, 0, {}, body),          // a body of one row for two
        ilbm_of(4, 1, 2, 0, 1, 0, {}, {0x7F, 1}),     // a literal run cut short
        ilbm_of(0, 1, 2, 0, 0, 0, {}, body),          // no width
    };
    for (const Bytes& file : cases) {
        ASSERT_EQ(recognised(file), &iff_format);
        EXPECT_THROW(iff_format.decode(file, any_size), ConversionFailure);
    }
}

// --- JNG and MNG ---

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    // The reader leaves CRCs to the PNG decoder, which gets fresh ones for what it reads.
    put_u32be(out, std::uint32_t(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32be(out, 0);
}

Bytes jng_of(const Image& picture, const Bytes& jpeg, const Bytes& alpha_jpeg, std::uint8_t depth) {
    Bytes out = {0x8B, 'J', 'N', 'G', '\r', '\n', 0x1A, '\n'}, header;
    put_u32be(header, picture.width);
    put_u32be(header, picture.height);
    header.insert(header.end(), {std::uint8_t(alpha_jpeg.empty() ? 10 : 14), depth, 8, 0,
                                 std::uint8_t(alpha_jpeg.empty() ? 0 : 8),
                                 std::uint8_t(alpha_jpeg.empty() ? 0 : 8), 0, 0});
    put_chunk(out, "JHDR", header);
    // The picture split over two chunks, as writers do for long streams.
    put_chunk(out, "JDAT", Bytes(jpeg.begin(), jpeg.begin() + 100));
    put_chunk(out, "JDAT", Bytes(jpeg.begin() + 100, jpeg.end()));
    if (!alpha_jpeg.empty()) put_chunk(out, "JDAA", alpha_jpeg);
    put_chunk(out, "IEND", {});
    return out;
}

TEST(JngReader, TakesAlphaFromAGreyJpeg) {
    const Image picture = make_pattern(PixelLayout::rgb, 16, 8);
    Image alpha(PixelLayout::grey, 16, 8);
    std::fill(alpha.pixels.begin(), alpha.pixels.end(), 255);
    std::fill_n(alpha.pixels.begin(), 16, 0);  // the top row transparent
    const Image colours = jpeg_format.decode(jpeg_format.encode(picture), any_size);
    const Image decoded = jng_format.decode(
        jng_of(picture, jpeg_format.encode(picture), jpeg_format.encode(alpha), 8), any_size);
    ASSERT_EQ(decoded.layout, PixelLayout::rgba);
    for (std::size_t i = 0; i < 16 * 8; ++i) {
        EXPECT_EQ(decoded.pixels[4 * i + 3], i < 16 ? 0 : 255) << i;
        EXPECT_EQ(decoded.pixels[4 * i], colours.pixels[3 * i]) << i;
    }
}

TEST(JngReader, RefusesTwelveBitPictures) {
    const Image picture = make_pattern(PixelLayout::rgb, 16, 8);
    EXPECT_THROW(jng_format.decode(jng_of(picture, jpeg_format.encode(picture), {}, 12), any_size),
                 ConversionFailure);
}

// An MNG of the given chunks (each given whole, length to CRC) after its header.
Bytes mng_of(const std::vector<Bytes>& chunks) {
    Bytes out = {0x8A, 'M', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_chunk(out, "MHDR", Bytes(28, 0));
    for (const Bytes& chunk : chunks)
        out.insert(out.end(), chunk.begin(), chunk.end());
    put_chunk(out, "MEND", {});
    return out;
}

Bytes chunk(const char* type, const Bytes& data = {}) {
    Bytes out;
    put_chunk(out, type, data);
    return out;
}

TEST(MngReader, ReadsAFirstJngAndRefusesWhatIsNotAWholePicture) {
    const Image picture = make_pattern(PixelLayout::rgb, 16, 8);
    const Bytes jng = jng_of(picture, jpeg_format.encode(picture), {}, 8);
    const Image decoded = mng_format.decode(
        mng_of({chunk("TERM", {0}), Bytes(jng.begin() + 8, jng.end())}), any_size);
    EXPECT_EQ(decoded.width, 16u);
    EXPECT_TRUE(rgba_of(decoded) ==
                rgba_of(jpeg_format.decode(jpeg_format.encode(picture), any_size)));

    const Bytes png = png_encode(picture);
    const Bytes png_chunks(png.begin() + 8, png.end());
    EXPECT_THROW(mng_format.decode(mng_of({chunk("DHDR", Bytes(4, 0)), png_chunks}), any_size),
                 ConversionFailure);
    EXPECT_THROW(mng_format.decode(mng_of({chunk("BASI", Bytes(13, 0)), png_chunks}), any_size),
                 ConversionFailure);
    EXPECT_THROW(mng_format.decode(mng_of({chunk("FRAM")}), any_size), ConversionFailure);
    // A PNG inside that reaches past the end of the file.
    Bytes cut = mng_of({png_chunks});
    cut.resize(cut.size() - 30);
    EXPECT_THROW(mng_format.decode(cut, any_size), ConversionFailure);
}

}  // namespace
}  // namespace batch_resize
