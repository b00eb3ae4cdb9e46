// What the round-trip and fixture tables cannot show for Radiance HDR, DPX and Cineon,
// XWD, DDS and WBMP: layouts no tool at hand writes (other byte orders and packings,
// orientations, old run-length codes, masks), made here from each format's documented
// layout, DDS's float blocks against another decoder, and the damaged files each reader
// must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

float pixel_value(const Image& image, std::uint32_t x, std::uint32_t y, int c) {
    return load_native_f32(image.row(y) + (std::size_t{x} * image.channels() + c) * 4);
}

std::uint16_t u16_at(const Image& image, std::uint32_t x, std::uint32_t y, int c) {
    return load_native_u16(image.row(y) + (std::size_t{x} * image.channels() + c) * 2);
}

// ---- Radiance HDR ----

// RGBE (m, m, m, e) is m * 2^(e - 136) in every channel; pixel i of a picture below has
// mantissa 128 + i at exponent 129, so its value is (128 + i) / 128.
float rgbe_value(int i) {
    return float(128 + i) / 128.0f;
}

Bytes hdr_file(const std::string& resolution, int pixels) {
    Bytes out =
        text("#?RADIANCE\n# a comment\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=1\n\n" + resolution + "\n");
    for (int i = 0; i < pixels; ++i)
        append(out, {std::uint8_t(128 + i), std::uint8_t(128 + i), std::uint8_t(128 + i), 129});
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
    append(file, {200, 100, 50, 130, 1, 1, 1, 2, 1, 1, 1, 1});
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
    append(file, {2, 2, 0, 10});
    for (std::uint8_t base : {10, 20, 30}) {
        append(file, {128 + 4, base, 2, std::uint8_t(base + 1), std::uint8_t(base + 2)});
        append(file, {128 + 4, std::uint8_t(base + 3)});
    }
    append(file, {128 + 10, 136});  // exponent 136: values are the mantissas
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
    append(stretch, {2, 2, 0, 8, 9});
    stretch.insert(stretch.end(), 9, 140);
    EXPECT_THROW(hdr_format.decode(stretch, any_size), ConversionFailure);
    Bytes length = text("#?RADIANCE\n\n-Y 1 +X 8\n");
    append(length, {2, 2, 0, 9, 136, 1, 136, 1, 136, 1, 136, 1});
    EXPECT_THROW(hdr_format.decode(length, any_size), ConversionFailure);
}

// ---- DPX and Cineon ----

// Samples of a row packed as a format lays them out, in the given byte order.
struct PackedSamples {
    const char* name;
    bool cineon;
    bool big_endian;
    int bits;
    int packing;  // the header's code
    std::uint32_t padding = 0;
};

void put_word(Bytes& out, std::size_t at, std::uint32_t value, int bytes, bool big_endian) {
    for (int i = 0; i < bytes; ++i)
        out[at + i] = std::uint8_t(value >> (8 * (big_endian ? bytes - 1 - i : i)));
}

// Packs `samples` (a row) the documented way: several to a word with the padding at the
// low end (DPX method A, Cineon left-justified) or the high end, or end to end.
Bytes pack_row(const PackedSamples& p, const std::vector<std::uint32_t>& samples) {
    Bytes out;
    const bool stream = p.packing == 0 && p.bits % 8 != 0;
    if (p.bits == 8) {
        out.assign(samples.begin(), samples.end());
        out.resize((out.size() + 3) / 4 * 4, 0);
    } else if (p.bits == 16) {
        out.resize(samples.size() * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            put_word(out, 2 * i, samples[i], 2, p.big_endian);
    } else if (stream) {
        const std::size_t words = (samples.size() * p.bits + 31) / 32;
        std::vector<std::uint64_t> bits(words + 1, 0);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::size_t bit = i * p.bits;
            if (p.cineon) {  // from the top bit of each word down
                for (int b = 0; b < p.bits; ++b) {
                    const std::size_t at = bit + b;
                    if (samples[i] >> (p.bits - 1 - b) & 1) bits[at / 32] |= 1ull << (31 - at % 32);
                }
            } else {  // from the low bit up
                for (int b = 0; b < p.bits; ++b) {
                    const std::size_t at = bit + b;
                    if (samples[i] >> b & 1) bits[at / 32] |= 1ull << (at % 32);
                }
            }
        }
        out.resize(words * 4);
        for (std::size_t w = 0; w < words; ++w)
            put_word(out, 4 * w, std::uint32_t(bits[w]), 4, p.big_endian);
    } else {
        const bool left = p.cineon ? p.packing % 2 == 1 : p.packing == 1;
        const int unit = p.cineon ? (p.packing <= 4 ? 16 : 32) : (p.bits == 10 ? 32 : 16);
        const int per_word = unit / p.bits;
        const std::size_t words = (samples.size() + per_word - 1) / per_word;
        out.resize(words * unit / 8);
        for (std::size_t w = 0; w < words; ++w) {
            std::uint32_t word = 0;
            for (int k = 0; k < per_word && w * per_word + k < samples.size(); ++k) {
                const int shift = left ? unit - (k + 1) * p.bits : (per_word - 1 - k) * p.bits;
                word |= samples[w * per_word + k] << shift;
            }
            put_word(out, w * unit / 8, word, unit / 8, p.big_endian);
        }
    }
    out.resize(out.size() + p.padding, 0xEE);
    return out;
}

// A 3x2 RGB picture in a DPX or Cineon header.
Bytes film_file(const PackedSamples& p, const std::vector<std::vector<std::uint32_t>>& rows,
                std::uint16_t orientation = 0) {
    Bytes out(2048, 0);
    auto u32 = [&](std::size_t at, std::uint32_t v) { put_word(out, at, v, 4, p.big_endian); };
    if (p.cineon) {
        u32(0, 0x802A5FD7);
        u32(4, 2048);
        out[192] = std::uint8_t(orientation);
        out[193] = 3;
        for (std::size_t c = 0; c < 3; ++c) {
            out[196 + 28 * c + 2] = std::uint8_t(p.bits);
            u32(196 + 28 * c + 4, 3);
            u32(196 + 28 * c + 8, 2);
        }
        out[681] = std::uint8_t(p.packing);
        u32(684, p.padding);
    } else {
        u32(0, 0x53445058);
        u32(4, 2048);
        put_word(out, 768, orientation, 2, p.big_endian);
        put_word(out, 770, 1, 2, p.big_endian);
        u32(772, 3);
        u32(776, 2);
        out[800] = 50;
        out[803] = std::uint8_t(p.bits);
        put_word(out, 804, std::uint16_t(p.packing), 2, p.big_endian);
        u32(808, 2048);
        u32(812, p.padding);
    }
    for (const auto& row : rows) {
        const Bytes packed = pack_row(p, row);
        out.insert(out.end(), packed.begin(), packed.end());
    }
    return out;
}

std::vector<std::vector<std::uint32_t>> film_rows(int bits) {
    const std::uint32_t top = (1u << bits) - 1;
    return {{0, 1, 2, top, top - 1, top / 2, 3, top / 3, 5},
            {top / 5, 7, top, 0, top - 2, 9, 1, 1, top / 7}};
}

class FilmSamples : public ::testing::TestWithParam<PackedSamples> {};

TEST_P(FilmSamples, ReadsEverySampleAtTheRightDepth) {
    const PackedSamples& p = GetParam();
    const auto rows = film_rows(p.bits);
    const Bytes file = film_file(p, rows);
    const ImageFormat* format = format_for_content(ByteView(file).first(signature_bytes));
    ASSERT_EQ(format, p.cineon ? &cineon_format : &dpx_format);
    const Image image = format->decode(file, any_size);
    ASSERT_EQ(image.width, 3u);
    ASSERT_EQ(image.height, 2u);
    EXPECT_EQ(image.layout, PixelLayout::rgb);
    EXPECT_EQ(image.sample, p.bits == 8 ? SampleType::u8 : SampleType::u16);
    const std::uint32_t top = (1u << p.bits) - 1;
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t i = 0; i < 9; ++i) {
            const std::uint32_t stored = rows[y][i];
            if (p.bits == 8) {
                EXPECT_EQ(image.row(y)[i], stored) << y << "," << i;
            } else {
                const auto expected = std::uint16_t((stored * 65535ull + top / 2) / top);
                EXPECT_EQ(u16_at(image, i / 3, y, int(i % 3)), expected) << y << "," << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Packings, FilmSamples,
                         ::testing::Values(PackedSamples{"dpx8_le", false, false, 8, 0},
                                           PackedSamples{"dpx10_method_a", false, true, 10, 1},
                                           PackedSamples{"dpx10_method_a_le", false, false, 10, 1},
                                           PackedSamples{"dpx10_method_b", false, true, 10, 2},
                                           PackedSamples{"dpx10_packed", false, true, 10, 0},
                                           PackedSamples{"dpx10_packed_le_padded_rows", false,
                                                         false, 10, 0, 8},
                                           PackedSamples{"dpx12_method_a", false, true, 12, 1},
                                           PackedSamples{"dpx12_method_b_le", false, false, 12, 2},
                                           PackedSamples{"dpx12_packed", false, true, 12, 0},
                                           PackedSamples{"dpx16_le", false, false, 16, 0},
                                           PackedSamples{"cineon8", true, true, 8, 5},
                                           PackedSamples{"cineon10_left", true, true, 10, 5},
                                           PackedSamples{"cineon10_right_le", true, false, 10, 6},
                                           PackedSamples{"cineon10_packed", true, true, 10, 0},
                                           PackedSamples{"cineon12_in_16_left", true, true, 12, 3},
                                           PackedSamples{"cineon16_le", true, false, 16, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dpx, FollowsTheOrientationOfItsHeader) {
    const PackedSamples p{"dpx8", false, true, 8, 0};
    const auto rows = film_rows(8);
    // 3: right to left, bottom to top.
    const Image image = dpx_format.decode(film_file(p, rows, 3), any_size);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(image.row(0)[c], rows[1][6 + c]);
        EXPECT_EQ(image.row(1)[6 + c], rows[0][c]);
    }
    EXPECT_THROW(dpx_format.decode(film_file(p, rows, 4), any_size),
                 ConversionFailure);  // transposed
}

TEST(Dpx, RefusesWhatItCannotRead) {
    const PackedSamples p{"dpx10", false, true, 10, 1};
    Bytes file = film_file(p, film_rows(10));
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes changed = file;
        changed[at] = value;
        return changed;
    };
    EXPECT_THROW(dpx_format.decode(with(803, 11), any_size), ConversionFailure);  // 11 bits
    EXPECT_THROW(dpx_format.decode(with(807, 1), any_size), ConversionFailure);  // run-length coded
    EXPECT_THROW(dpx_format.decode(with(800, 100), any_size), ConversionFailure);  // CbYCr
    file.resize(file.size() - 1);
    EXPECT_THROW(dpx_format.decode(file, any_size), ConversionFailure);
}

// ---- XWD ----

struct Dump {
    const char* name;
    bool big_endian;  // of the header and the colour map
    std::uint32_t byte_order, bit_order, unit, depth, bits, visual;
    std::uint32_t masks[3];
    std::vector<std::uint8_t> row;                  // the one row, padded
    std::vector<std::array<std::uint16_t, 4>> map;  // pixel, r, g, b
    PixelLayout layout;
    std::vector<std::array<std::uint8_t, 4>> expected;  // RGBA of the first pixels
};

Bytes xwd_file(const Dump& d, std::uint32_t width) {
    Bytes out;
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
    out.resize(104, 0);
    for (const auto& entry : d.map) {
        const std::size_t at = out.size();
        out.resize(at + 12, 0);
        put_word(out, at, entry[0], 4, d.big_endian);
        for (int c = 0; c < 3; ++c)
            put_word(out, at + 4 + 2 * c, entry[c + 1], 2, d.big_endian);
    }
    out.insert(out.end(), d.row.begin(), d.row.end());
    return out;
}

class XwdDump : public ::testing::TestWithParam<Dump> {};

TEST_P(XwdDump, ReadsItsPixels) {
    const Dump& d = GetParam();
    const auto width = std::uint32_t(d.expected.size());
    const Bytes file = xwd_file(d, width);
    ASSERT_TRUE(xwd_format.recognises(ByteView(file).first(signature_bytes)));
    const Image image = xwd_format.decode(file, any_size);
    EXPECT_EQ(image.layout, d.layout);
    const Bytes rgba = testing::rgba_of(image);
    for (std::uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(rgba[4 * x + c], d.expected[x][c]) << "pixel " << x << " channel " << c;
}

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
    Dump d{"short",          true, 1, 1, 32, 24, 24, 4, {0xFF0000, 0xFF00, 0xFF}, {1, 2, 3, 4}, {},
           PixelLayout::rgb, {}};
    EXPECT_THROW(xwd_format.decode(xwd_file(d, 2), any_size), ConversionFailure);
    // A bitmap whose 32-bit units are read with their bytes reversed reaches to the end
    // of each unit: a row of one byte cannot hold one.
    Dump bitmap{"bitmap", true, 1, 0, 32, 1, 1, 0, {0, 0, 0}, {0xFF}, {}, PixelLayout::bilevel, {}};
    EXPECT_THROW(xwd_format.decode(xwd_file(bitmap, 8), any_size), ConversionFailure);
    d.depth = 33;
    EXPECT_FALSE(xwd_format.recognises(xwd_file(d, 1)));
}

// ---- DDS ----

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
// decodes from them (new_formats_a_fixtures.py). Mesa keeps the sign of a negative value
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

// ---- WBMP ----

TEST(Wbmp, RecognisesOnlyWellFormedHeaders) {
    struct Case {
        const char* name;
        Bytes head;
        bool recognised;
    };
    const Case cases[] = {
        {"exact", {0, 0, 9, 2, 0xFF, 0x80, 0x00, 0x80}, true},
        {"long_sizes",
         {0,    0,    0x81, 0x00, 1,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         true},  // 128 wide
        {"rows_missing", {0, 0, 9, 2, 0xFF, 0x80}, false},
        {"trailing_bytes", {0, 0, 1, 1, 0x80, 0}, false},
        {"leading_zero_group", {0, 0, 0x80, 0x01, 1, 0xFF}, false},
        {"zero_height", {0, 0, 2, 0, 0, 0, 0, 0}, false},
        {"extension_headers", {0, 0x80, 1, 1, 0x80}, false},
        // A TGA without identification or colour map: type 2, colour map fields zero.
        {"tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 1, 2, 3}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wbmp_format.recognises(c.head), c.recognised) << c.name;
}

TEST(Wbmp, RefusesALongerFileThatOnlyStartsLikeOne) {
    // An ICC profile's first bytes: size 0x0000024C reads as a 2 x 76 WBMP header.
    Bytes profile = {0, 0, 0x02, 0x4C, 'l', 'c', 'm', 's', 0x04, 0x40, 0, 0, 'm', 'n', 't', 'r'};
    profile.resize(0x24C, 0x20);
    ASSERT_TRUE(wbmp_format.recognises(ByteView(profile).first(signature_bytes)));
    EXPECT_THROW(wbmp_format.decode(profile, any_size), ConversionFailure);
    Bytes exact = wbmp_format.encode(testing::make_pattern(PixelLayout::bilevel, 2, 76));
    EXPECT_NO_THROW(wbmp_format.decode(exact, any_size));
    exact.push_back(0);
    EXPECT_THROW(wbmp_format.decode(exact, any_size), ConversionFailure);
}

TEST(SmallFormats, RefuseFilesCutShort) {
    const struct {
        const ImageFormat* format;
        Image image;
    } cases[] = {
        {&farbfeld_format, testing::make_deep_pattern(PixelLayout::rgba, 3, 2, SampleType::u16)},
        {&wbmp_format, testing::make_pattern(PixelLayout::bilevel, 9, 2)},
        // Widths whose rows need no padding: a dump may leave out the last row's.
        {&xwd_format, testing::make_pattern(PixelLayout::rgb, 4, 2)},
        {&dpx_format, testing::make_deep_pattern(PixelLayout::rgb, 3, 2, SampleType::u16)},
        {&cineon_format, testing::make_pattern(PixelLayout::grey, 8, 2)},
        {&dds_format, testing::make_pattern(PixelLayout::grey_alpha, 3, 2)},
        {&hdr_format, testing::make_deep_pattern(PixelLayout::rgb, 9, 2, SampleType::f32)},
    };
    for (const auto& c : cases) {
        Bytes file = c.format->encode(c.image);
        EXPECT_NO_THROW(c.format->decode(file, any_size)) << c.format->name;
        file.pop_back();
        EXPECT_THROW(c.format->decode(file, any_size), ConversionFailure) << c.format->name;
    }
}

}  // namespace
}  // namespace batch_resize
