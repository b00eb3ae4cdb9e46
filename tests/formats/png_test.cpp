/*
 * Checks the PNG codec from outside, by encoding and decoding through png_format and reading the
 * written bytes with a small chunk walker of its own. Pixels come either from generated patterns,
 * which must survive a round trip, or from fixtures whose samples are recomputed here by formula.
 * The row filter is held against a plain scalar version instead. Tests of failures expect a
 * ConversionFailure and, where stderr is captured, no output there. The cancel flag and the stderr
 * capture are shared by the whole process, so a test that sets either has to undo it before it
 * ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "convert/cancel.h"
#include "convert/codec/exif.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/formats/png_writer.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::make_pattern;
using testing::read_fixture;

// Same formulas as tests/fixtures/jpeg_png_fixtures.py.
int sample8(std::uint32_t x, std::uint32_t y, int c) {
    // At x = 5, y = 3 the three channels are 65 + 87 = 152, then 223, then 294 wrapped to 38. The
    // colour key cases below use this pixel.
    return int((x * 13 + y * 29 + c * 71) % 256);
}
int sample16(std::uint32_t x, std::uint32_t y) {
    // The sum passes 65535 within a 16 by 12 picture (x = 15, y = 11 gives 149105), so the wrap is
    // part of the expected values.
    return int((x * 4099 + y * 7919 + 511) % 65536);
}

// One chunk as it stands in the file, without its length and CRC; the CRC is not checked here.
struct Chunk {
    std::string type;
    Bytes data;
};

// The casts come before the shifts because a byte of 128 or more, promoted to int, would not fit
// once moved up 24 bits. The last byte needs no shift and so no cast.
std::uint32_t big_endian(const std::uint8_t* at) {
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 |
           at[3];
}

// Starts past the 8-byte signature. A chunk takes 4 bytes of length, 4 of type, the data and 4 of
// CRC, hence 12 + length per step: the 13-byte IHDR at 8 puts the next chunk at 33.
std::vector<Chunk> chunks_of(const Bytes& file) {
    std::vector<Chunk> chunks;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        std::uint32_t length = big_endian(&file[at]);
        const std::uint8_t* data = &file[at + 8];
        chunks.push_back({std::string(file.begin() + at + 4, file.begin() + at + 8),
                          Bytes(data, data + length)});
        at += 12 + length;
    }
    return chunks;
}

// Runs of the same type collapse to one name, so the expected lists hold however many IDAT chunks
// the image data was split into. The order of chunks is kept.
std::vector<std::string> chunk_types(const Bytes& file) {
    std::vector<std::string> types;
    for (const Chunk& chunk : chunks_of(file))
        if (types.empty() || types.back() != chunk.type) types.push_back(chunk.type);
    return types;
}

// Offset of a chunk's length field.
std::size_t chunk_offset(const Bytes& file, const std::string& type) {
    for (std::size_t at = 8; at + 12 <= file.size(); at += 12 + big_endian(&file[at]))
        if (std::string(file.begin() + at + 4, file.begin() + at + 8) == type) return at;
    // This failure does not stop the test, so the function still has to return something; the
    // caller goes on with offset 0.
    ADD_FAILURE() << "no " << type << " chunk";
    return 0;
}

// A layout and the IHDR values it should be written with. The name becomes the test's suffix, so
// it may hold just letters, digits and underscores.
struct RoundTripCase {
    const char* name;
    PixelLayout layout;
    int colour_type;
    int bit_depth;
};

class PngRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PngRoundTrip, KeepsEveryPixelAndTheSmallestFittingHeader) {
    const RoundTripCase& param = GetParam();
    // Odd width so 1- and 4-bit rows end in a partly used byte.
    Image source = make_pattern(param.layout, 23, 17);
    Bytes file = png_format.encode(source);
    for (std::uint32_t width : {1u, 5u, 16u, 33u, 301u}) {
        // Rows shorter than, equal to and longer than the filters' vector blocks.
        SCOPED_TRACE("width " + std::to_string(width));
        Image other = make_pattern(param.layout, width, 9);
        Image decoded = png_format.decode(png_format.encode(other), any_size);
        EXPECT_EQ(decoded.pixels, other.pixels);
    }
    // Copied by value on purpose: the chunk list is a temporary, and a reference into it would
    // dangle after this statement. In the IHDR data, width and height take bytes 0 to 7, the bit
    // depth is byte 8 and the colour type byte 9.
    const Bytes header = chunks_of(file).at(0).data;
    EXPECT_EQ(header[9], param.colour_type);
    EXPECT_EQ(header[8], param.bit_depth);

    Image decoded = png_format.decode(file, any_size);
    EXPECT_EQ(decoded.layout, source.layout);
    EXPECT_EQ(decoded.width, source.width);
    EXPECT_EQ(decoded.height, source.height);
    EXPECT_EQ(decoded.pixels, source.pixels);
    EXPECT_EQ(decoded.palette, source.palette);
}

// Bilevel and grey share colour type 0 and differ in depth alone, so the depth check is what tells
// them apart.
INSTANTIATE_TEST_SUITE_P(Png, PngRoundTrip,
                         ::testing::Values(RoundTripCase{"bilevel", PixelLayout::bilevel, 0, 1},
                                           RoundTripCase{"grey", PixelLayout::grey, 0, 8},
                                           RoundTripCase{"grey_alpha", PixelLayout::grey_alpha, 4,
                                                         8},
                                           RoundTripCase{"palette", PixelLayout::palette, 3, 4},
                                           RoundTripCase{"rgb", PixelLayout::rgb, 2, 8},
                                           RoundTripCase{"rgba", PixelLayout::rgba, 6, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// The cases sit on both sides of each step in depth: 2 entries fit 1 bit and 3 need 2, 4 fit 2
// bits and 5 need 4, 16 fit 4 bits and 17 need 8.
TEST(PngEncode, PaletteDepthAndTransparencyFollowThePalette) {
    struct Case {
        std::size_t entries;
        int bit_depth;
        int last_translucent;  // -1: every entry opaque
    };
    for (Case c : {Case{1, 1, -1}, Case{2, 1, 0}, Case{3, 2, 2}, Case{4, 2, -1}, Case{5, 4, 1},
                   Case{16, 4, 9}, Case{17, 8, 0}, Case{256, 8, 200}}) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries");
        Image source(PixelLayout::palette, 19, 15);
        // 7 shares no factor with any of the entry counts, so the 285 pixels reach each index,
        // even with 256 entries.
        for (std::size_t i = 0; i < source.pixels.size(); ++i)
            source.pixels[i] = std::uint8_t(i * 7 % c.entries);
        for (std::size_t i = 0; i < c.entries; ++i)
            source.palette.push_back({std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 3),
                                      std::uint8_t(int(i) == c.last_translucent ? 77 : 255)});
        Bytes file = png_format.encode(source);
        EXPECT_EQ(chunks_of(file).at(0).data[8], c.bit_depth);
        std::size_t transparency_bytes = 0;
        for (const Chunk& chunk : chunks_of(file))
            if (chunk.type == "tRNS") transparency_bytes = chunk.data.size();
        // tRNS holds alphas from entry 0 on and may stop early, the rest counting as opaque. It
        // should therefore end at the last translucent entry: entry 1 of 5 gives 2 bytes, and -1
        // gives 0, the same as no chunk.
        EXPECT_EQ(transparency_bytes, std::size_t(c.last_translucent + 1));

        Image decoded = png_format.decode(file, any_size);
        EXPECT_EQ(decoded.pixels, source.pixels);
        EXPECT_EQ(decoded.palette, source.palette);
    }
}

// A plain reading of the format's five filters and of the choice by the smallest sum of
// absolute differences, to hold the vectorised one to.
std::uint8_t reference_filtered(int filter, int x, int a, int b, int c) {
    switch (filter) {
        case 1:
            return std::uint8_t(x - a);
        case 2:
            return std::uint8_t(x - b);
        // The sum is taken in int, not in a byte: 200 and 100 average to 150, where a wrapped sum
        // would give 22.
        case 3:
            return std::uint8_t(x - (a + b) / 2);
        case 4: {
            // Predicts with whichever neighbour is nearest to a + b - c, ties going to a, then b,
            // then c. With a = 30, b = 0, c = 10 the target is 20 and the distances are 10, 20 and
            // 10, so a wins over c. A decoder breaks ties the same way, so the order cannot
            // change.
            int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            return std::uint8_t(x - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
        }
        default:
            return std::uint8_t(x);
    }
}

TEST(PngFilter, MatchesPlainFiltersAndPicksSmallestSum) {
    std::uint32_t noise = 99;
    // A fixed seed makes the rows the same on each run, so the count of wins at the end is stable.
    // Callers take the top 8 bits because the low bits of such a generator repeat after short
    // periods.
    auto next = [&noise] { return noise = noise * 1664525u + 1013904223u; };
    int chosen[5] = {};
    for (int pixel_bytes = 1; pixel_bytes <= 4; ++pixel_bytes) {
        for (std::size_t size : {1u, 3u, 15u, 16u, 17u, 31u, 48u, 77u, 200u}) {
            for (int kind = 0; kind < 6; ++kind) {
                SCOPED_TRACE(std::to_string(pixel_bytes) + " bytes per pixel, " +
                             std::to_string(size) + " bytes, kind " + std::to_string(kind));
                // Smooth, noisy, ramps and constant rows, so that each filter wins somewhere.
                Bytes row(size), prior(size);
                for (std::size_t i = 0; i < size; ++i) {
                    std::uint32_t r = next() >> 24;
                    switch (kind) {
                        case 0:
                            row[i] = std::uint8_t(r), prior[i] = std::uint8_t(next() >> 24);
                            break;
                        case 1:
                            // The row above is one higher everywhere, so subtracting it leaves
                            // 255, which counts as just 1 per byte.
                            row[i] = std::uint8_t(i * 3 + r % 4), prior[i] = row[i] + 1;
                            break;
                        case 2:
                            // All bytes of a pixel are equal and each pixel is 7 above the last,
                            // so subtracting the left pixel leaves 0 for the first and 7 for the
                            // others.
                            row[i] = std::uint8_t(i / pixel_bytes * 7), prior[i] = std::uint8_t(r);
                            break;
                        case 3:
                            row[i] = std::uint8_t(r), prior[i] = row[i];
                            break;
                        case 4:
                            // Favours the average filter at the row's start, where the left
                            // neighbour counts as 0: half of about 200 is close to 100. Rows no
                            // longer than one pixel are made of such bytes alone.
                            row[i] = std::uint8_t(100 + r % 3),
                            prior[i] = std::uint8_t(200 - r % 5);
                            break;
                        default:
                            // A zero row gives sum 0 both unfiltered and with the left filter, so
                            // this kind also checks that a tie goes to the lower number.
                            row[i] = 0, prior[i] = std::uint8_t(r);
                    }
                }
                long sums[5] = {};
                Bytes expected[5];
                for (int f = 0; f < 5; ++f) {
                    for (std::size_t i = 0; i < size; ++i) {
                        // The first pixel has nothing to its left, so a and c are 0 there. The
                        // distance is a whole pixel, not a byte: with 3 bytes per pixel, byte 4 is
                        // compared with byte 1.
                        int a = i >= std::size_t(pixel_bytes) ? row[i - pixel_bytes] : 0;
                        int c = i >= std::size_t(pixel_bytes) ? prior[i - pixel_bytes] : 0;
                        std::uint8_t v = reference_filtered(f, row[i], a, prior[i], c);
                        expected[f].push_back(v);
                        // Takes the filtered byte as signed and adds its size, so 255 counts as 1
                        // and 128 as 128.
                        sums[f] += v < 128 ? v : 256 - v;
                    }
                }
                // min_element returns the first of equal sums, so filter_row has to prefer the
                // lower filter number on a tie.
                int best = int(std::min_element(sums, sums + 5) - sums);
                Bytes out(size);
                PngFilter filter =
                    filter_row(row.data(), prior.data(), size, pixel_bytes, out.data());
                EXPECT_EQ(int(filter), best);
                EXPECT_EQ(out, expected[best]);
                ++chosen[best];
            }
        }
    }
    // Guards the test itself: if the rows are changed so that some filter is never the best, its
    // code would go unchecked without this.
    for (int f = 0; f < 5; ++f)
        EXPECT_GT(chosen[f], 0) << "filter " << f << " never won: the cases miss it";
}

TEST(PngEncode, RefusesWhatPngCannotHold) {
    // The layout mask tells callers beforehand, and encode must still refuse by itself when it is
    // handed such an image.
    EXPECT_EQ(png_format.writable_layouts & layout_bit(PixelLayout::cmyk), 0u);
    EXPECT_THROW(png_format.encode(make_pattern(PixelLayout::cmyk, 8, 8)), ConversionFailure);
    Image stray_index = make_pattern(PixelLayout::palette, 8, 8);
    // The palette's size is the first index past its end, the smallest one that has to be refused.
    stray_index.pixels[5] = std::uint8_t(stray_index.palette.size());
    EXPECT_THROW(png_format.encode(stray_index), ConversionFailure);
}

TEST(PngDecode, RecognisesOnlyTheFullSignature) {
    Bytes file = png_format.encode(make_pattern(PixelLayout::grey, 4, 4));
    EXPECT_TRUE(png_format.recognises(ByteView(file).first(8)));
    EXPECT_FALSE(png_format.recognises(ByteView(file).first(7)));
    file[7] = 0;
    EXPECT_FALSE(png_format.recognises(file));
}

// Files from Pillow and ImageMagick, one per stored form the decoder has to turn into a layout.
TEST(PngDecode, ReadsFilesFromOtherWriters) {
    // The keys are computed from the pixel at (5, 3), so at least one pixel of each keyed picture
    // is transparent. The lambdas below hold them by reference and must not outlive them.
    const std::uint8_t grey_key = std::uint8_t(sample8(5, 3, 0));
    const int rgb_key[] = {sample8(5, 3, 0), sample8(5, 3, 1), sample8(5, 3, 2)};
    struct Case {
        const char* file;
        PixelLayout layout;
        std::function<int(std::uint32_t x, std::uint32_t y, int c)> expected;
        SampleType sample = SampleType::u8;
    };
    // Samples below 8 bits are expected spread over the full range: 4-bit grey is multiplied by
    // 17, so 15 becomes 255. Palette pixels stay indices, and a colour key becomes an alpha
    // channel of 0 or 255.
    const Case cases[] = {
        {"png_grey16.png", PixelLayout::grey, [](auto x, auto y, int) { return sample16(x, y); },
         SampleType::u16},
        {"png_grey4.png", PixelLayout::grey, [](auto x, auto y, int) { return (x + y) % 16 * 17; }},
        {"png_bilevel.png", PixelLayout::bilevel,
         [](auto x, auto y, int) { return (x + y) % 3 == 0 ? 255 : 0; }},
        {"png_interlaced_rgb.png", PixelLayout::rgb, sample8},
        {"png_grey_key.png", PixelLayout::grey_alpha,
         [&](auto x, auto y, int c) {
             int grey = sample8(x, y, 0);
             return c == 0 ? grey : grey == grey_key ? 0 : 255;
         }},
        {"png_rgb_key.png", PixelLayout::rgba,
         [&](auto x, auto y, int c) {
             if (c < 3) return sample8(x, y, c);
             bool keyed = sample8(x, y, 0) == rgb_key[0] && sample8(x, y, 1) == rgb_key[1] &&
                          sample8(x, y, 2) == rgb_key[2];
             return keyed ? 0 : 255;
         }},
        {"png_palette_trns.png", PixelLayout::palette,
         [](auto x, auto y, int) { return (x + y) % 4; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Image decoded = png_format.decode(read_fixture(c.file), any_size);
        ASSERT_EQ(decoded.layout, c.layout);
        ASSERT_EQ(decoded.sample, c.sample);
        ASSERT_EQ(decoded.width, 16u);
        ASSERT_EQ(decoded.height, 12u);
        // Counting gives one failure per file instead of one for each wrong sample.
        int mismatches = 0;
        for (std::uint32_t y = 0; y < 12; ++y)
            for (std::uint32_t x = 0; x < 16; ++x)
                for (int ch = 0; ch < decoded.channels(); ++ch) {
                    const std::uint8_t* at = decoded.row(y) + x * decoded.pixel_bytes() +
                                             ch * sample_bytes(decoded.sample);
                    std::uint16_t value = *at;
                    // 16-bit samples are compared in the machine's own byte order, though PNG
                    // stores them high byte first, so this also checks the decoder's swap. memcpy
                    // avoids relying on the pointer's alignment.
                    if (decoded.sample == SampleType::u16) std::memcpy(&value, at, 2);
                    mismatches += value != c.expected(x, y, ch);
                }
        EXPECT_EQ(mismatches, 0);
        if (c.layout == PixelLayout::palette) {
            EXPECT_EQ(
                decoded.palette,
                (std::vector<PaletteEntry>{
                    {10, 20, 30, 255}, {200, 100, 0, 0}, {0, 255, 0, 128}, {90, 90, 90, 255}}));
        }
    }
}

TEST(PngDecode, IndicesPastThePaletteGetOpaqueBlackEntries) {
    Image decoded = png_format.decode(read_fixture("png_palette_index_beyond.png"), any_size);
    ASSERT_EQ(decoded.layout, PixelLayout::palette);
    // The largest index used is 5, so the three stored colours must grow to six entries. Indices 3
    // and 4 need entries too, whether or not a pixel uses them, since the palette has no gaps.
    EXPECT_EQ(decoded.pixels, (Bytes{0, 1, 2, 5, 1, 2, 0, 4}));
    EXPECT_EQ(decoded.palette, (std::vector<PaletteEntry>{{255, 0, 0, 255},
                                                          {0, 255, 0, 255},
                                                          {0, 0, 255, 255},
                                                          {0, 0, 0, 255},
                                                          {0, 0, 0, 255},
                                                          {0, 0, 0, 255}}));
    // The encoder refuses an index past the palette, so without the added entries this picture
    // could be read but not written again.
    EXPECT_NO_THROW(png_format.encode(decoded));
}

TEST(PngMetadata, OnlyOrientationAndProfileSurvive) {
    const Bytes profile = read_fixture("jpeg_png_profile.icc");
    // Pillow wrote this one with Make/Model/Software beside the orientation and a tEXt chunk.
    Image decoded = png_format.decode(read_fixture("png_exif_icc.png"), any_size);
    EXPECT_EQ(decoded.metadata.orientation, 3);
    EXPECT_EQ(decoded.metadata.icc_profile, profile);

    Bytes file = png_format.encode(decoded);
    EXPECT_EQ(chunk_types(file),
              (std::vector<std::string>{"IHDR", "iCCP", "eXIf", "IDAT", "IEND"}));
    for (const Chunk& chunk : chunks_of(file)) {
        if (chunk.type == "eXIf") {
            // Comparing the whole chunk with a freshly built one shows that none of the other Exif
            // fields came through.
            EXPECT_EQ(chunk.data, exif_with_orientation(3));
        }
        if (chunk.type == "iCCP") {
            // An iCCP chunk opens with a profile name ended by a zero byte. The explicit length of
            // 12 keeps that zero in the string, which would otherwise stop after 11 characters.
            EXPECT_EQ(std::string(chunk.data.begin(), chunk.data.begin() + 12),
                      std::string("ICC Profile\0", 12));
        }
    }
    Image again = png_format.decode(file, any_size);
    EXPECT_EQ(again.metadata.orientation, 3);
    EXPECT_EQ(again.metadata.icc_profile, profile);

    // With default metadata no eXIf chunk is written at all, rather than one that states the
    // default orientation.
    decoded.metadata = {};
    EXPECT_EQ(chunk_types(png_format.encode(decoded)),
              (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(PngMetadata, MalformedProfileIsDroppedQuietly) {
    Image image = make_pattern(PixelLayout::rgb, 8, 8);
    // 300 equal bytes have no valid profile header. Just the profile is to go: the orientation set
    // beside it must still be written.
    image.metadata.icc_profile.assign(300, 0x5A);
    image.metadata.orientation = 8;
    ::testing::internal::CaptureStderr();
    Bytes file = png_format.encode(image);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(chunk_types(file), (std::vector<std::string>{"IHDR", "eXIf", "IDAT", "IEND"}));
    EXPECT_EQ(png_format.decode(file, any_size).pixels, image.pixels);
}

// An RGB profile on a grey image would be rejected by readers, so it is not written.
TEST(PngMetadata, ProfileOfTheWrongColourSpaceIsDropped) {
    Image grey = make_pattern(PixelLayout::grey, 8, 8);
    grey.metadata.icc_profile = read_fixture("jpeg_png_profile.icc");
    EXPECT_EQ(chunk_types(png_format.encode(grey)),
              (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // The same profile on an RGB image is kept, which shows that the grey image lost it for its
    // colour space and not for being malformed.
    Image rgb = make_pattern(PixelLayout::rgb, 8, 8);
    rgb.metadata.icc_profile = grey.metadata.icc_profile;
    EXPECT_EQ(chunk_types(png_format.encode(rgb)),
              (std::vector<std::string>{"IHDR", "iCCP", "IDAT", "IEND"}));
}

TEST(PngDecode, HarmlessWarningsDoNotFailTheFile) {
    // A damaged ancillary chunk is only a warning: libpng skips it.
    Bytes file = read_fixture("png_exif_icc.png");
    // The first 8 bytes of a chunk are its length and type, so offset 10 lies beyond them, and the
    // flipped bit makes the stored CRC wrong.
    file[chunk_offset(file, "tEXt") + 10] ^= 0x40;
    ::testing::internal::CaptureStderr();
    Image decoded = png_format.decode(file, any_size);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Row 3, pixel 5, green: the picture itself must be intact, with 223 here.
    EXPECT_EQ(decoded.row(3)[5 * 3 + 1], sample8(5, 3, 1));
}

TEST(PngDecode, SizeCheckSeesHeaderSizeBeforeAnyPixel) {
    Bytes file = png_format.encode(make_pattern(PixelLayout::rgba, 40, 24));
    // Up to and including the first image data chunk's length and type: libpng stops there.
    Bytes header_only(file.begin(), file.begin() + chunk_offset(file, "IDAT") + 8);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    auto record = [&](std::uint32_t w, std::uint32_t h) { seen.emplace_back(w, h); };
    EXPECT_THROW(png_format.decode(header_only, record), ConversionFailure);
    // Equality with a single pair also shows that the check is called once, not again later in the
    // decode.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{40, 24}}));

    auto refuse = [](std::uint32_t, std::uint32_t) {
        fail(FailureReason::size_refused, "refused size");
    };
    // EXPECT_THROW would check just the type; the reason must come through unchanged as well, so
    // the exception is caught by hand.
    try {
        png_format.decode(file, refuse);
        ADD_FAILURE() << "decode went on after the size check refused";
    } catch (const ConversionFailure& failure) {
        EXPECT_EQ(failure.reason(), FailureReason::size_refused);
    }
}

TEST(PngDecode, DamagedOrCutShortFilesFailSilently) {
    const Bytes file = png_format.encode(make_pattern(PixelLayout::rgb, 64, 48));
    const std::size_t image_data = chunk_offset(file, "IDAT");
    std::vector<std::pair<std::string, Bytes>> damaged;
    // The cuts fall inside the signature, right after it, inside IHDR, before and inside the image
    // data, before the 12-byte IEND chunk and inside its CRC. A file lacking nothing but IEND,
    // with its pixels complete, must fail too.
    for (std::size_t cut : {std::size_t{7}, std::size_t{8}, std::size_t{20}, image_data,
                            image_data + 40, file.size() / 2, file.size() - 12, file.size() - 1})
        damaged.emplace_back("cut at " + std::to_string(cut),
                             Bytes(file.begin(), file.begin() + cut));
    // Byte 18 belongs to the width in IHDR, where the flip would turn 64 into 4160. The last spot
    // lies before the 4-byte CRC of the image data and the 12 bytes of IEND, so damage at the very
    // end of the data is covered.
    for (std::size_t spot : {std::size_t{18}, image_data + 30, file.size() - 20}) {
        Bytes corrupted = file;
        corrupted[spot] ^= 0x10;
        damaged.emplace_back("byte flipped at " + std::to_string(spot), corrupted);
    }
    ::testing::internal::CaptureStderr();
    for (const auto& [name, bytes] : damaged)
        EXPECT_THROW(png_format.decode(bytes, any_size), ConversionFailure) << name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PngCodec, PendingCancelStopsDecodeAndEncode) {
    Image image = make_pattern(PixelLayout::rgb, 32, 32);
    Bytes file = png_format.encode(image);
    // The request stays pending until it is cleared and stops both calls. The file is encoded
    // beforehand for that reason, and the checks are EXPECT rather than ASSERT so that
    // clear_cancel is reached even if one fails; otherwise later tests in the process would be
    // cancelled too.
    request_cancel();
    EXPECT_THROW(png_format.decode(file, any_size), ConversionFailure);
    EXPECT_THROW(png_format.encode(image), ConversionFailure);
    clear_cancel();
    EXPECT_NO_THROW(png_format.decode(file, any_size));
}

}  // namespace
}  // namespace batch_resize
