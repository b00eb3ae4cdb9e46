/*
 * Tests the BMP codec in three ways: patterns are encoded and decoded back, fixtures are compared
 * with stored pixels, and files built or patched byte by byte reach header variants and damage.
 * The small helpers read and write little-endian fields at fixed file offsets, and handmade_bmp
 * assembles a whole file from them. Most tests go through bmp_format, while the icon flavour is
 * tested on write_dib and read_dib directly. Patches that change a header's length must also move
 * the pixel offset at byte 10, or the decoder would look for pixels in the wrong place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/bmp.h"
#include "convert/formats/format_table.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::make_pattern;
using testing::read_fixture;
using testing::rgba_of;

Image decode_bmp(const Bytes& file) {
    return bmp_format.decode(file, any_size);
}

// at() throws on a file that is too short instead of reading past it. The top byte is widened
// before its shift because a plain byte promotes to int, where 0x80 << 24 does not fit.
std::uint32_t get_u32(const Bytes& file, std::size_t at) {
    return file.at(at) | file.at(at + 1) << 8 | file.at(at + 2) << 16 |
           std::uint32_t(file.at(at + 3)) << 24;
}

void put_u32(Bytes& file, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        file.at(at + i) = std::uint8_t(value >> (8 * i));
}

void put_u16(Bytes& file, std::size_t at, std::uint16_t value) {
    file.at(at) = std::uint8_t(value);
    file.at(at + 1) = std::uint8_t(value >> 8);
}

// Offset 28 is 14 bytes into the info header, which itself follows the 14-byte file header. Files
// with the 12-byte core header keep this field elsewhere.
int bit_count(const Bytes& file) {
    return file.at(28) | file.at(29) << 8;
}

// A BITMAPINFOHEADER file with the given pixel bytes after a colour table.
Bytes handmade_bmp(std::int32_t width, std::int32_t height, int bits, std::uint32_t compression,
                   const std::vector<PaletteEntry>& table, const Bytes& pixel_bytes) {
    // 14 bytes of file header and 40 of info header. Fields not set below stay zero.
    Bytes file(54, 0);
    file[0] = 'B';
    file[1] = 'M';
    // Pixels start after the table at four bytes an entry: 16 colours give 54 + 64 = 118. A test
    // that inserts bit masks afterwards has to rewrite this field.
    put_u32(file, 10, std::uint32_t(54 + 4 * table.size()));
    put_u32(file, 14, 40);
    put_u32(file, 18, std::uint32_t(width));
    // A negative height, which means rows stored top first, becomes its two's complement bits
    // here.
    put_u32(file, 22, std::uint32_t(height));
    put_u16(file, 26, 1);
    put_u16(file, 28, std::uint16_t(bits));
    put_u32(file, 30, compression);
    put_u32(file, 46, std::uint32_t(table.size()));
    // The fourth byte of an entry is reserved, so the alpha of the given table is dropped and
    // decoded entries are expected back with alpha 255.
    for (const PaletteEntry& e : table)
        file.insert(file.end(), {e.b, e.g, e.r, 0});
    file.insert(file.end(), pixel_bytes.begin(), pixel_bytes.end());
    // Set last, when the table and the pixels are in and the size is final.
    put_u32(file, 2, std::uint32_t(file.size()));
    return file;
}

// The encoder refuses a palette with any alpha below 255, so pattern palettes pass through here
// before they are encoded. Works on its own copy.
std::vector<PaletteEntry> opaque(std::vector<PaletteEntry> palette) {
    for (PaletteEntry& e : palette)
        e.a = 255;
    return palette;
}

TEST(BmpRoundTrip, EveryWritableLayoutIsExact) {
    struct Case {
        PixelLayout layout;
        std::size_t palette_size;  // palette layout only
        int bits;
    };
    // The palette sizes sit on the edges of the bit depths: 2 entries still fit 1 bit, 16 fit 4
    // bits, and 17 is the first size to need 8.
    const Case cases[] = {
        {PixelLayout::bilevel, 0, 1},  {PixelLayout::grey, 0, 8},
        {PixelLayout::palette, 2, 1},  {PixelLayout::palette, 16, 4},
        {PixelLayout::palette, 17, 8}, {PixelLayout::palette, 256, 8},
        {PixelLayout::rgb, 0, 24},     {PixelLayout::rgba, 0, 32},
    };
    for (const Case& c : cases) {
        // Odd widths exercise the row padding. At 1 bit, 33 pixels take 5 bytes and are padded to
        // 8, and 13 pixels take 2 and are padded to 4.
        for (auto [width, height] : {std::pair{1u, 1u}, {13u, 7u}, {33u, 4u}}) {
            SCOPED_TRACE(std::to_string(int(c.layout)) + " palette " +
                         std::to_string(c.palette_size) + " " + std::to_string(width) + "x" +
                         std::to_string(height));
            Image source = make_pattern(c.layout, width, height);
            if (c.layout == PixelLayout::palette) {
                // Cuts the pattern's palette down or fills it up with one repeated colour, so that
                // its size alone decides the bit depth.
                source.palette.resize(c.palette_size, {1, 2, 3, 255});
                source.palette = opaque(source.palette);
                // The pattern's indices may not fit the resized palette, so they are made anew.
                // The i / width term shifts each row: at width 13 with 16 colours, the first pixel
                // of the second row is (91 + 1) % 16 = 12.
                for (std::size_t i = 0; i < source.pixels.size(); ++i)
                    source.pixels[i] = std::uint8_t((i * 7 + i / width) % c.palette_size);
            }
            const Bytes file = bmp_format.encode(source);
            // Recognition gets the first 32 bytes alone, not the file. An encoded file is longer
            // than that even at 1x1, where RGB takes 54 + 4 bytes.
            ASSERT_TRUE(bmp_format.recognises(ByteView(file).first(32)));
            EXPECT_EQ(bit_count(file), c.bits);
            EXPECT_EQ(get_u32(file, 2), file.size());
            const Image decoded = decode_bmp(file);
            EXPECT_EQ(decoded.layout, source.layout);
            EXPECT_EQ(decoded.width, width);
            EXPECT_EQ(decoded.height, height);
            EXPECT_EQ(decoded.pixels, source.pixels);
            // For layouts other than palette this also checks that the decoder leaves the palette
            // as the source had it.
            EXPECT_EQ(decoded.palette, source.palette);
        }
    }
}

// Icons keep a DIB without file header whose height counts the AND mask rows too, and
// whose 32-bit pixels carry alpha in a plain header. What write_dib stores in that
// flavour read_dib gives back, and says where the rows end, for the mask after them.
TEST(Dib, IconFlavourRoundTripsAndEndsWhereTheRowsDo) {
    struct Case {
        PixelLayout layout;
        int bits;
    };
    const Case cases[] = {{PixelLayout::bilevel, 1},
                          {PixelLayout::grey, 8},
                          {PixelLayout::palette, 4},
                          {PixelLayout::rgb, 24},
                          {PixelLayout::rgba, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::layout_name(c.layout));
        Image source = make_pattern(c.layout, 13, 5);
        source.palette = opaque(source.palette);
        // Starting with a byte in the buffer shows that write_dib appends, and that the offset it
        // returns counts from the start of the DIB: the checks below are made after this byte is
        // erased.
        Bytes dib = {0xEE};  // what a container wrote before
        const DibWritten written = write_dib(dib, source, {.icon = true});
        dib.erase(dib.begin());
        EXPECT_EQ(written.bits, c.bits);
        EXPECT_EQ(get_u32(dib, 8), 2 * source.height) << "height counts the mask rows";
        // Bits rounded up to whole 32-bit words, in bytes: 13 pixels at 24 bits are 312, so (312 +
        // 31) / 32 * 4 = 40, and at 1 bit the row takes 4.
        const std::size_t stride = (13 * std::size_t(c.bits) + 31) / 32 * 4;
        EXPECT_EQ(dib.size(), written.rows_offset + stride * 5);
        // The mask has one bit a pixel, so 13 pixels fit one 4-byte row, five times.
        dib.resize(dib.size() + 4 * 5, 0);  // an AND mask

        const DibPicture picture = read_dib(dib, any_size, {.icon = true});
        EXPECT_EQ(picture.bits, c.bits);
        // The end must fall before the mask just added, not at the end of the data.
        EXPECT_EQ(picture.rows_end, written.rows_offset + stride * 5);
        EXPECT_EQ(picture.image.layout, source.layout);
        EXPECT_EQ(picture.image.width, source.width);
        EXPECT_EQ(picture.image.height, source.height);
        EXPECT_EQ(picture.image.pixels, source.pixels);
        EXPECT_EQ(picture.image.palette, source.palette);
    }
}

// A 32-bit DIB with a plain header: a BMP reader ignores the fourth byte, an icon reader
// takes it as alpha.
TEST(Dib, FourthByteIsAlphaOnlyInIcons) {
    // Without the file header each offset is 14 less than in a BMP file: width at 4, height at 8,
    // bit count at 14. Compression stays 0.
    Bytes dib(40, 0);
    put_u32(dib, 0, 40);
    put_u32(dib, 4, 2);
    put_u32(dib, 8, 1);
    put_u16(dib, 12, 1);
    put_u16(dib, 14, 32);
    dib.insert(dib.end(), {10, 20, 30, 0, 40, 50, 60, 128});  // BGRA, BGRA
    const Image plain = read_dib(dib, any_size).image;
    EXPECT_EQ(plain.layout, PixelLayout::rgb);
    EXPECT_EQ(Bytes(plain.pixels.begin(), plain.pixels.end()), (Bytes{30, 20, 10, 60, 50, 40}));

    // The bytes stay the same and no mask data is added; only the height field changes. The icon
    // reader halves it to one row and accepts the data as it ends.
    put_u32(dib, 8, 2);  // the colour row and its mask row
    const DibPicture icon = read_dib(dib, any_size, {.icon = true});
    EXPECT_EQ(icon.image.layout, PixelLayout::rgba);
    EXPECT_EQ(icon.image.height, 1u);
    EXPECT_EQ(Bytes(icon.image.pixels.begin(), icon.image.pixels.end()),
              (Bytes{30, 20, 10, 0, 60, 50, 40, 128}));
}

TEST(BmpEncode, HeadersAreBottomUpAt72DpiAndAlphaUsesV4BitFields) {
    const Bytes rgb = bmp_format.encode(make_pattern(PixelLayout::rgb, 5, 3));
    EXPECT_EQ(get_u32(rgb, 14), 40u);
    EXPECT_EQ(get_u32(rgb, 22), 3u);  // positive height: bottom-up
    // Pixels per metre: 72 / 0.0254 is 2834.6, rounded to 2835.
    EXPECT_EQ(get_u32(rgb, 38), 2835u);
    EXPECT_EQ(get_u32(rgb, 42), 2835u);
    EXPECT_EQ(rgb.size(), 54u + 16 * 3);  // rows of 15 bytes padded to 16

    const Image rgba_source = make_pattern(PixelLayout::rgba, 5, 3);
    const Bytes rgba = bmp_format.encode(rgba_source);
    // The V4 header is 108 bytes long. Its masks follow the first 40 bytes, so red, green, blue
    // and alpha stand at file offsets 54, 58, 62 and 66.
    EXPECT_EQ(get_u32(rgba, 14), 108u);
    EXPECT_EQ(get_u32(rgba, 30), 3u);  // BI_BITFIELDS
    EXPECT_EQ(get_u32(rgba, 54), 0x00FF0000u);
    EXPECT_EQ(get_u32(rgba, 58), 0x0000FF00u);
    EXPECT_EQ(get_u32(rgba, 62), 0x000000FFu);
    EXPECT_EQ(get_u32(rgba, 66), 0xFF000000u);
    // The colour space tag is a 32-bit number whose characters read "sRGB" from the top byte down,
    // so little-endian storage reverses them.
    EXPECT_EQ(std::string(rgba.begin() + 70, rgba.begin() + 74), "BGRs");  // LCS_sRGB
    // First stored pixel: bottom-left, in B G R A order.
    const std::uint8_t* bottom_left = rgba_source.row(2);
    EXPECT_EQ(Bytes(rgba.begin() + 122, rgba.begin() + 126),
              (Bytes{bottom_left[2], bottom_left[1], bottom_left[0], bottom_left[3]}));
}

TEST(BmpEncode, RefusesWhatItCannotStore) {
    EXPECT_THROW(bmp_format.encode(make_pattern(PixelLayout::palette, 4, 4)), ConversionFailure)
        << "the pattern palette has a transparent entry";
    Image partly = make_pattern(PixelLayout::palette, 4, 4);
    partly.palette = opaque(partly.palette);
    // A single entry one step short of opaque is enough for a refusal, since the colour table
    // cannot hold its alpha.
    partly.palette[9].a = 254;
    EXPECT_THROW(bmp_format.encode(partly), ConversionFailure);
    Image beyond = make_pattern(PixelLayout::palette, 4, 4);
    beyond.palette = opaque(beyond.palette);
    // The pattern palette fits 4 bits, so it has at most 16 entries and index 16 points past them.
    beyond.pixels[3] = 16;
    EXPECT_THROW(bmp_format.encode(beyond), ConversionFailure);
    for (PixelLayout layout : {PixelLayout::grey_alpha, PixelLayout::cmyk})
        EXPECT_THROW(bmp_format.encode(make_pattern(layout, 4, 4)), ConversionFailure);
}

// Both sides are compared as RGBA, so the order of palette entries does not matter. That
// comparison would hide a wrong layout, which is why the layout is checked on its own.
TEST(BmpDecode, FilesFromOtherWritersMatchPillow) {
    const std::pair<const char*, PixelLayout> cases[] = {
        {"bmp_rgb24_pillow", PixelLayout::rgb},    {"bmp_rgbx32_pillow", PixelLayout::rgb},
        {"bmp_pal8_pillow", PixelLayout::palette}, {"bmp_grey8_pillow", PixelLayout::grey},
        {"bmp_bw1_pillow", PixelLayout::bilevel},  {"bmp_pal4_magick", PixelLayout::palette},
        {"bmp_rle8_magick", PixelLayout::palette}, {"bmp_argb32_magick", PixelLayout::rgba},
        {"bmp_rgb565_magick", PixelLayout::rgb},   {"bmp_core24_magick", PixelLayout::rgb},
    };
    for (const auto& [name, layout] : cases) {
        SCOPED_TRACE(name);
        const Bytes file = read_fixture(std::string(name) + ".bmp");
        ASSERT_TRUE(bmp_format.recognises(ByteView(file).first(32)));
        const Image image = decode_bmp(file);
        // RGBA pixels as written by bmp_fixtures.py.
        const testing::PamFixture expected = testing::read_pam_fixture(std::string(name) + ".pam");
        EXPECT_EQ(image.layout, layout);
        EXPECT_EQ(image.width, expected.width);
        EXPECT_EQ(image.height, expected.height);
        EXPECT_EQ(rgba_of(image), expected.samples);
    }
}

// OS/2 2.x headers: the full 64 bytes (the first 40 as in Windows files) and the short
// form that ends after the bit count, with defaults for everything after it.
TEST(BmpDecode, Os2VersionTwoHeaders) {
    Image palette = make_pattern(PixelLayout::palette, 13, 5);
    palette.palette = opaque(palette.palette);
    for (const Image& source : {palette, make_pattern(PixelLayout::rgb, 13, 5)}) {
        const Bytes windows = bmp_format.encode(source);
        // The splices below count on a 40-byte header that ends at offset 54.
        ASSERT_EQ(get_u32(windows, 14), 40u);
        Bytes long_header = windows;
        // 24 zero bytes after the 40-byte header make it 64 long. The colour table and pixels move
        // back with them, so the pixel offset grows by 24 as well.
        long_header.insert(long_header.begin() + 54, 24, 0);
        put_u32(long_header, 14, 64);
        put_u32(long_header, 10, get_u32(windows, 10) + 24);
        EXPECT_EQ(decode_bmp(long_header).pixels, source.pixels);
        put_u32(long_header, 30, 3);  // Huffman 1D in OS/2 numbering
        EXPECT_THROW(decode_bmp(long_header), ConversionFailure);
        if (source.layout != PixelLayout::rgb) continue;
        Bytes short_header = windows;
        // File offsets 30 to 53 hold what follows the bit count: compression, image size,
        // resolution and colour counts. Without these 24 bytes the header is 16 long.
        short_header.erase(short_header.begin() + 30, short_header.begin() + 54);
        put_u32(short_header, 14, 16);
        put_u32(short_header, 10, get_u32(windows, 10) - 24);
        EXPECT_EQ(decode_bmp(short_header).pixels, source.pixels);
    }
}

TEST(BmpDecode, TopDownRowsMatchBottomUp) {
    for (PixelLayout layout : {PixelLayout::rgb, PixelLayout::bilevel, PixelLayout::rgba}) {
        SCOPED_TRACE(int(layout));
        const Image source = make_pattern(layout, 11, 6);
        const Bytes bottom_up = bmp_format.encode(source);
        const std::size_t offset = get_u32(bottom_up, 10);
        // Taken from the file itself, padding included: 11 RGB pixels are 33 bytes in a row of 36.
        const std::size_t stride = (bottom_up.size() - offset) / 6;
        Bytes top_down(bottom_up.begin(), bottom_up.begin() + offset);
        // The file holds the bottom row first, so copying its rows from last to first puts the
        // picture's top row in front. Padding travels with each row.
        for (int row = 5; row >= 0; --row) {
            auto start = bottom_up.begin() + offset + row * stride;
            top_down.insert(top_down.end(), start, start + stride);
        }
        put_u32(top_down, 22, std::uint32_t(-6));
        std::vector<std::pair<std::uint32_t, std::uint32_t>> checked;
        const Image decoded = bmp_format.decode(
            top_down, [&](std::uint32_t w, std::uint32_t h) { checked.emplace_back(w, h); });
        // The size check must run exactly once and get the height as 6, without the sign that
        // marks the row order.
        EXPECT_EQ(checked, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{11, 6}}));
        EXPECT_EQ(decoded.pixels, source.pixels);
    }
}

// Green is 77 while red is an even number, so no entry is grey and the decoder has no reason to
// turn the table into a grey layout. Alpha is 255, as decoded entries have it.
std::vector<PaletteEntry> colour_table(int size) {
    std::vector<PaletteEntry> table;
    for (int i = 0; i < size; ++i)
        table.push_back({std::uint8_t(i * 10), 77, std::uint8_t(255 - i), 255});
    return table;
}

TEST(BmpDecode, RunLengthEscapesAndClipping) {
    // RLE4, 6x4, rows listed from the bottom (ImageMagick decodes it to the same picture).
    const Bytes rle4 = {
        0x03, 0x12,                          // run: 1 2 1
        0x00, 0x03, 0x34, 0x50,              // literal: 3 4 5 (two bytes, even)
        0x00, 0x00,                          // end of line
        0x00, 0x02, 0x02, 0x01,              // delta: skip row 1, go to x = 2 of row 2
        0x02, 0x77,                          // run: 7 7
        0x00, 0x00,                          // end of line
        0x00, 0x05, 0xAB, 0xCD, 0xE0, 0x00,  // literal: 10 11 12 13 14, padded to 4 bytes
        0x00, 0x01,                          // end of bitmap
    };
    // Compression 2 is RLE4, whose bytes hold two indices each; 1, used further down, is RLE8.
    const Image four = decode_bmp(handmade_bmp(6, 4, 4, 2, colour_table(16), rle4));
    EXPECT_EQ(four.layout, PixelLayout::palette);
    EXPECT_EQ(four.palette, colour_table(16));
    // Listed from the top, so the row stored first comes last. Pixels passed over by the delta or
    // by an early end of line are 0, such as the whole third row here.
    EXPECT_EQ(four.pixels, (Bytes{10, 11, 12, 13, 14, 0,  //
                                  0,  0,  7,  7,  0,  0,  //
                                  0,  0,  0,  0,  0,  0,  //
                                  1,  2,  1,  3,  4,  5}));

    // RLE8, 3x2: a run and a literal that overrun the row are clipped, not wrapped, and
    // an index past the 4-entry table extends the palette with opaque black.
    const Bytes rle8 = {
        0x05, 0x02,                          // run of 5 on a row of 3
        0x00, 0x00,                          // end of line
        0x00, 0x04, 0x01, 0x09, 0x03, 0x03,  // literal 1 9 3 3
        0x00, 0x01,
    };
    const Image eight = decode_bmp(handmade_bmp(3, 2, 8, 1, colour_table(4), rle8));
    // The bottom row keeps three of the run's five pixels and the top row drops the literal's last
    // 3.
    EXPECT_EQ(eight.pixels, (Bytes{1, 9, 3, 2, 2, 2}));
    // The highest index used is 9, so the palette needs 10 entries and the four stored ones keep
    // their places.
    ASSERT_EQ(eight.palette.size(), 10u);
    EXPECT_EQ(eight.palette[3], colour_table(4)[3]);
    EXPECT_EQ(eight.palette[9], (PaletteEntry{0, 0, 0, 255}));

    // Run-length data that stops before its end-of-bitmap is cut short.
    for (std::size_t cut = 0; cut < rle4.size(); cut += 2) {
        const Bytes head(rle4.begin(), rle4.begin() + cut);
        EXPECT_THROW(decode_bmp(handmade_bmp(6, 4, 4, 2, colour_table(16), head)),
                     ConversionFailure)
            << cut;
    }
}

// The format allows run-length rows only bottom first, but writers store them top first
// too: the same runs then fill the rows from the top, so the picture comes out flipped.
TEST(BmpDecode, RunLengthRowsStoredTopFirst) {
    // ImageMagick's RLE8 output, its height field negated by hand.
    const Bytes bottom_up = read_fixture("bmp_rle8_magick.bmp");
    // A handmade RLE4 with a delta that skips a whole row.
    const Bytes rle4 = {0x03, 0x12, 0x00, 0x00, 0x00, 0x02, 0x01,
                        0x01, 0x02, 0x77, 0x00, 0x00, 0x00, 0x01};
    const Bytes handmade = handmade_bmp(5, 3, 4, 2, colour_table(16), rle4);
    for (const Bytes* file : {&bottom_up, &handmade}) {
        const Image stored = decode_bmp(*file);
        Bytes top_down = *file;
        // Negated as a signed number first, then stored as its two's complement bits.
        put_u32(top_down, 22, std::uint32_t(-std::int32_t(stored.height)));
        const Image flipped = decode_bmp(top_down);
        ASSERT_EQ(flipped.layout, stored.layout);
        EXPECT_EQ(flipped.palette, stored.palette);
        for (std::uint32_t y = 0; y < stored.height; ++y) {
            // Row y of the flipped picture must equal the stored picture's row counted from the
            // other end. With three rows, row 0 is compared with row 2.
            const std::uint8_t* row = stored.row(stored.height - 1 - y);
            EXPECT_TRUE(std::equal(row, row + stored.row_bytes(), flipped.row(y))) << y;
        }
        // Cut short, it fails as the bottom-up file does.
        top_down.resize(top_down.size() - 2);
        EXPECT_THROW(decode_bmp(top_down), ConversionFailure);
    }
}

// A grey layout needs a table that is the exact ramp for the file's bit depth. One blue value off
// by one, or 16 greys in an 8-bit file, keeps the palette layout.
TEST(BmpDecode, ColourTablesChooseTheLayout) {
    struct Case {
        const char* what;
        int bits;
        std::vector<PaletteEntry> table;
        PixelLayout layout;
        std::vector<std::uint8_t> samples;  // decoded samples of indices 0 and 1
    };
    std::vector<PaletteEntry> ramp4, ramp8, almost_ramp8;
    // Steps of 17 spread 16 greys over the full range, since 15 * 17 = 255. Index 1 of this ramp
    // therefore decodes to 17.
    for (int i = 0; i < 16; ++i)
        ramp4.push_back({std::uint8_t(i * 17), std::uint8_t(i * 17), std::uint8_t(i * 17), 255});
    for (int i = 0; i < 256; ++i)
        ramp8.push_back({std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 255});
    almost_ramp8 = ramp8;
    almost_ramp8[200].b = 201;
    // With both colours of a 1-bit table black or white the samples become 0 and 255 in either
    // order; a grey in the table keeps the indices.
    const PaletteEntry black{0, 0, 0, 255}, white{255, 255, 255, 255};
    const Case cases[] = {
        {"black, white", 1, {black, white}, PixelLayout::bilevel, {0, 255}},
        {"white, black", 1, {white, black}, PixelLayout::bilevel, {255, 0}},
        {"black, grey", 1, {black, {128, 128, 128, 255}}, PixelLayout::palette, {0, 1}},
        {"4-bit ramp", 4, ramp4, PixelLayout::grey, {0, 17}},
        {"8-bit ramp", 8, ramp8, PixelLayout::grey, {0, 1}},
        {"8-bit ramp with a tint", 8, almost_ramp8, PixelLayout::palette, {0, 1}},
        {"4-bit ramp in an 8-bit file", 8, ramp4, PixelLayout::palette, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two pixels, indices 0 and 1, in one row padded to 4 bytes.
        const Bytes row = c.bits == 1   ? Bytes{0x40, 0, 0, 0}
                          : c.bits == 4 ? Bytes{0x01, 0, 0, 0}
                                        : Bytes{0, 1, 0, 0};
        const Image image = decode_bmp(handmade_bmp(2, 1, c.bits, 0, c.table, row));
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.pixels, c.samples);
        if (c.layout == PixelLayout::palette) {
            EXPECT_EQ(image.palette, c.table);
        }
    }
}

TEST(BmpDecode, DamagedFilesFailSilently) {
    const Bytes rgb = bmp_format.encode(make_pattern(PixelLayout::rgb, 4, 3));
    const Bytes rle = read_fixture("bmp_rle8_magick.bmp");
    struct Case {
        const char* what;
        // Points at one of the two good files above. The loop damages a copy, so one case cannot
        // affect the next.
        const Bytes* base;
        std::function<void(Bytes&)> damage;
    };
    const Case cases[] = {
        {"zero width", &rgb, [](Bytes& f) { put_u32(f, 18, 0); }},
        {"negative width", &rgb, [](Bytes& f) { put_u32(f, 18, std::uint32_t(-4)); }},
        {"zero height", &rgb, [](Bytes& f) { put_u32(f, 22, 0); }},
        {"most negative height", &rgb, [](Bytes& f) { put_u32(f, 22, 0x80000000u); }},
        {"huge width", &rgb, [](Bytes& f) { put_u32(f, 18, 0x7FFFFFFF); }},
        {"huge height", &rgb, [](Bytes& f) { put_u32(f, 22, 0x7FFFFFFF); }},
        {"huge both", &rgb,
         [](Bytes& f) { put_u32(f, 18, 0x7FFFFFFF), put_u32(f, 22, 0x80000001u); }},
        {"offset past the end", &rgb, [](Bytes& f) { put_u32(f, 10, 0xFFFFFFF0u); }},
        {"offset inside the header", &rgb, [](Bytes& f) { put_u32(f, 10, 20); }},
        {"unknown header size", &rgb, [](Bytes& f) { put_u32(f, 14, 100); }},
        {"header larger than the file", &rgb, [](Bytes& f) { put_u32(f, 14, 124), f.resize(100); }},
        {"2-bit pixels", &rgb, [](Bytes& f) { put_u16(f, 28, 2); }},
        {"embedded JPEG", &rgb, [](Bytes& f) { put_u32(f, 30, 4); }},
        {"embedded PNG", &rgb, [](Bytes& f) { put_u32(f, 30, 5); }},
        {"bit fields on 24 bits", &rgb, [](Bytes& f) { put_u32(f, 30, 3); }},
        {"RLE8 on 24 bits", &rgb, [](Bytes& f) { put_u32(f, 30, 1); }},
        {"RLE without its end", &rle, [](Bytes& f) { f.resize(f.size() - 2); }},
        {"RLE literal past the end", &rle,
         [](Bytes& f) {
             // A literal escape claiming 200 indices goes in before the last two bytes, which are
             // then all that is left to read for it.
             f.insert(f.end() - 2, {0, 200});
         }},
    };
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        Bytes file = *c.base;
        c.damage(file);
        EXPECT_THROW(decode_bmp(file), ConversionFailure) << c.what;
    }
    // Non-contiguous and oversized masks in a 16-bit bit-field file.
    Bytes masked = handmade_bmp(2, 1, 16, 3, {}, {0, 0, 0, 0});
    // Three 4-byte masks, red, green and blue, go between the header and the pixels, which now
    // start at 54 + 12 = 66.
    masked.insert(masked.begin() + 54, 12, 0);
    put_u32(masked, 10, 66);
    // 0xF00F has a gap between its bits, and 0x1F0000 lies above the 16 bits of a pixel.
    for (std::uint32_t red_mask : {0xF00Fu, 0x1F0000u}) {
        put_u32(masked, 54, red_mask);
        EXPECT_THROW(decode_bmp(masked), ConversionFailure) << red_mask;
    }
    put_u32(masked, 54, 0xF800);
    // The same file with a proper red mask decodes, even with green and blue masks of zero, so the
    // two failures above come from the red mask.
    EXPECT_NO_THROW(decode_bmp(masked));

    for (const Bytes* file : {&rgb, &rle}) {
        // Tries every length from empty to one byte short. Rows of four RGB pixels are 12 bytes
        // and have no padding, so even the last cut takes away part of a pixel.
        for (std::size_t cut = 0; cut < file->size(); ++cut) {
            const Bytes head(file->begin(), file->begin() + cut);
            EXPECT_THROW(decode_bmp(head), ConversionFailure) << "cut at " << cut;
        }
    }
    // Checked after all the damaged files, so a decoder that prints a message besides throwing
    // fails here.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Scaling multiplies the masked value by 255, which for a full 32-bit mask needs 40 bits and would
// wrap in 32.
TEST(BmpDecode, WideBitFieldMasksScaleWithoutOverflow) {
    // One 32-bit red mask covering the whole pixel: white must stay 255, half 127.
    Bytes file = handmade_bmp(2, 1, 32, 3, {}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80});
    file.insert(file.begin() + 54, 12, 0);
    put_u32(file, 10, 66);
    put_u32(file, 54, 0xFFFFFFFFu);
    const Image image = decode_bmp(file);
    ASSERT_EQ(image.layout, PixelLayout::rgb);
    // 0x80000000 * 255 / 0xFFFFFFFF is just above 127.5, so the expected 127 is the value rounded
    // down. Green and blue have empty masks and read as 0.
    EXPECT_EQ(image.pixels, (Bytes{255, 0, 0, 127, 0, 0}));
}

TEST(BmpDecode, SizeCheckSeesTheHeaderBeforeAnyPixelIsRead) {
    // 100000 x 100000 with no pixel data: only the size check stands between the
    // header and a failure, and it must run first.
    const Bytes huge = handmade_bmp(100000, -100000, 24, 0, {}, {});
    // Missing pixels would raise the same exception type, so the throw alone proves nothing. The
    // recorded call shows that the check was reached, once, and with a positive height.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> checked;
    EXPECT_THROW(bmp_format.decode(huge,
                                   [&](std::uint32_t w, std::uint32_t h) {
                                       checked.emplace_back(w, h);
                                       fail("too large");
                                   }),
                 ConversionFailure);
    EXPECT_EQ(checked, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100000, 100000}}));
}

TEST(BmpRecognise, SignatureAndHeaderSize) {
    auto head = [](std::uint32_t header_size) {
        // 18 bytes are the 14-byte file header and the 4-byte header size, the least that
        // recognition needs here.
        Bytes bytes = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        put_u32(bytes, 14, header_size);
        return bytes;
    };
    for (std::uint32_t size : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
        EXPECT_TRUE(bmp_format.recognises(head(size))) << size;
    // 0x28000000 is 40 with its bytes in the opposite order, so the size must be read as
    // little-endian.
    for (std::uint32_t size : {0u, 41u, 100u, 0x28000000u})
        EXPECT_FALSE(bmp_format.recognises(head(size))) << size;
    Bytes not_bm = head(40);
    not_bm[1] = 'A';
    EXPECT_FALSE(bmp_format.recognises(not_bm));
    // One byte short of the full size field, so the head is refused although all that is there is
    // right.
    EXPECT_FALSE(bmp_format.recognises(ByteView(head(40)).first(17)));
}

}  // namespace
}  // namespace batch_resize
