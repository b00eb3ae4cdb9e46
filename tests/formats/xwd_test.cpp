// XWD: both byte and bit orders, colour maps and visual masks, made from the format's
// documented layout, and the dumps the reader must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "file_bytes.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::set_field;

// Decodes one-row window dumps built in memory and compares the pixels with known colours. A Dump
// holds header values, colour map and raw row bytes next to the layout and RGBA they should give;
// xwd_file lays them out as a file and XwdDump decodes it. The width is not part of a Dump:
// XwdDump takes it from the number of expected pixels, and the refusal test passes its own.
struct Dump {
    const char* name;
    bool big_endian;  // of the header and the colour map
    // Written to the header as they stand. For both orders 0 is least significant first and 1 most
    // significant first; they describe the pixel data, whatever big_endian says. The visual is the
    // X11 class: 0 static grey, 3 pseudo colour, 4 true colour, 5 direct colour.
    std::uint32_t byte_order, bit_order, unit, depth, bits, visual;
    // Red, green, blue; zero for the visuals that take their colours from a map or a grey scale.
    std::uint32_t masks[3];
    std::vector<std::uint8_t> row;                  // the one row, padded
    std::vector<std::array<std::uint16_t, 4>> map;  // pixel, r, g, b
    PixelLayout layout;
    std::vector<std::array<std::uint8_t, 4>> expected;  // RGBA of the first pixels
};

Bytes xwd_file(const Dump& d, std::uint32_t width) {
    Bytes out;
    // The order is that of the XWD header, so a value's place gives its meaning. The first is the
    // header's own size: 25 fields of 4 bytes, and 4 more for the window name. The row length and
    // the number of colours come from the vectors, so they agree with the bytes appended below.
    const std::uint32_t fields[25] = {100 + 4,
                                      7,
                                      2,
                                      d.depth,
                                      width,
                                      1,
                                      0,
                                      d.byte_order,
                                      d.unit,
                                      d.bit_order,
                                      32,
                                      d.bits,
                                      std::uint32_t(d.row.size()),
                                      d.visual,
                                      d.masks[0],
                                      d.masks[1],
                                      d.masks[2],
                                      8,
                                      256,
                                      std::uint32_t(d.map.size()),
                                      width,
                                      1,
                                      0,
                                      0,
                                      0};
    for (std::uint32_t f : fields) {
        if (d.big_endian)
            put_u32be(out, f);
        else
            put_u32le(out, f);
    }
    // The fields fill 100 bytes; the four zeros added here are an empty, padded window name.
    out.resize(104, 0);
    for (const auto& entry : d.map) {
        const std::size_t at = out.size();
        // An entry is 12 bytes: the pixel value in 4, three 16-bit colours at offsets 4, 6 and 8,
        // and two bytes left at zero.
        out.resize(at + 12, 0);
        set_field(out, at, entry[0], 4, d.big_endian);
        for (int c = 0; c < 3; ++c)
            set_field(out, at + 4 + 2 * c, entry[c + 1], 2, d.big_endian);
    }
    // Copied without swapping: a table row must already be in its own byte and bit order.
    out.insert(out.end(), d.row.begin(), d.row.end());
    return out;
}

class XwdDump : public ::testing::TestWithParam<Dump> {};

TEST_P(XwdDump, ReadsItsPixels) {
    const Dump& d = GetParam();
    const auto width = std::uint32_t(d.expected.size());
    const Bytes file = xwd_file(d, width);
    ASSERT_TRUE(xwd_format.recognises(signature_head(file)));
    const Image image = xwd_format.decode(file, any_size);
    EXPECT_EQ(image.layout, d.layout);
    // Turning each layout into RGBA lets one loop check palette, bilevel and direct colour
    // pictures alike.
    const Bytes rgba = testing::rgba_of(image);
    for (std::uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(rgba[4 * x + c], d.expected[x][c]) << "pixel " << x << " channel " << c;
}

// In the 565 case the bytes 0x00, 0xF8 make 0xF800, all of the red mask, hence 255. In the argb32
// case the masks cover 24 of the 32 bits of depth, and the byte left over, 0x80, is alpha. The
// pseudo colour map lists pixel 2 before pixel 0, so a lookup by position would fail. In the
// bitmap 0x00, 0x05 is the unit 0x0005, whose bits from the low end are 1, 0, 1, 0: white, black,
// white, black.
INSTANTIATE_TEST_SUITE_P(
    Visuals, XwdDump,
    ::testing::Values(
        Dump{"true_colour_565_little_endian",
             false,
             0,
             0,
             32,
             16,
             16,
             4,
             {0xF800, 0x7E0, 0x1F},
             {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0, 0},
             {},
             PixelLayout::rgb,
             {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}}},
        Dump{"argb32_big_endian_pixels_in_little_endian_header",
             false,
             1,
             1,
             32,
             32,
             32,
             4,
             {0xFF0000, 0xFF00, 0xFF},
             {0x80, 0x10, 0x20, 0x30},
             {},
             PixelLayout::rgba,
             {{0x10, 0x20, 0x30, 0x80}}},
        Dump{"bgr24_least_significant_first",
             true,
             0,
             0,
             32,
             24,
             24,
             5,
             {0xFF0000, 0xFF00, 0xFF},
             {0x30, 0x20, 0x10, 0x03, 0x02, 0x01, 0, 0},
             {},
             PixelLayout::rgb,
             {{0x10, 0x20, 0x30, 255}, {1, 2, 3, 255}}},
        Dump{"pseudo_colour_map_by_pixel_value",
             true,
             1,
             1,
             32,
             8,
             8,
             3,
             {0, 0, 0},
             {2, 0, 2, 0},
             {{2, 0xFFFF, 0x8000, 0x0000}, {0, 0x1000, 0x2000, 0x3000}},
             PixelLayout::palette,
             {{255, 128, 0, 255}, {16, 32, 48, 255}, {255, 128, 0, 255}}},
        Dump{"four_bit_static_grey_without_map",
             true,
             1,
             1,
             8,
             4,
             4,
             0,
             {0, 0, 0},
             {0xF0, 0, 0, 0},
             {},
             PixelLayout::palette,
             {{255, 255, 255, 255}, {0, 0, 0, 255}}},
        // Bits from the low end, bytes of each 16-bit unit swapped by the byte order.
        Dump{"bitmap_lsb_bits_msb_bytes",
             true,
             1,
             0,
             16,
             1,
             1,
             0,
             {0, 0, 0},
             {0x00, 0x05, 0, 0},
             {{0, 0, 0, 0}, {1, 0xFFFF, 0xFFFF, 0xFFFF}},
             PixelLayout::bilevel,
             {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Xwd, RefusesRowsShorterThanTheirPixels) {
    // Two pixels of 24 bits need 6 bytes and the row has 4.
    Dump d{"short",          true, 1, 1, 32, 24, 24, 4, {0xFF0000, 0xFF00, 0xFF}, {1, 2, 3, 4}, {},
           PixelLayout::rgb, {}};
    EXPECT_THROW(xwd_format.decode(xwd_file(d, 2), any_size), ConversionFailure);
    // A bitmap whose 32-bit units are read with their bytes reversed reaches to the end
    // of each unit: a row of one byte cannot hold one.
    Dump bitmap{"bitmap", true, 1, 0, 32, 1, 1, 0, {0, 0, 0}, {0xFF}, {}, PixelLayout::bilevel, {}};
    // Eight pixels of one bit would fit in the byte, so it is the size of the unit that makes this
    // row too short.
    EXPECT_THROW(xwd_format.decode(xwd_file(bitmap, 8), any_size), ConversionFailure);
    // One pixel needs 3 of the row's 4 bytes, which leaves the depth, above 32, as the reason for
    // not recognising the file.
    d.depth = 33;
    EXPECT_FALSE(xwd_format.recognises(xwd_file(d, 1)));
}

}  // namespace
}  // namespace batch_resize
