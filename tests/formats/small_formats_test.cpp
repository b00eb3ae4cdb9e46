// The small formats we read and write ourselves: ICO/CUR, PCX, TGA, the netpbm family,
// PSD, SGI, QOI and the rest whose fixtures are listed below.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::layout_name;
using testing::make_deep_pattern;
using testing::rgba_of;
using testing::sample_name;

// A format listed here is held to its writable_layouts mask in both directions: each pair whose
// bit is set must round-trip, and each other pair that can exist must be refused. Formats left
// out, such as sun_format or dcx_format, are tested below by decoding only.
const ImageFormat* const small_formats[] = {
    &ico_format,    &cur_format, &pcx_format,      &tga_format,  &pbm_format, &pgm_format,
    &ppm_format,    &pnm_format, &pam_format,      &pfm_format,  &psd_format, &psb_format,
    &sgi_format,    &qoi_format, &farbfeld_format, &wbmp_format, &xwd_format, &dpx_format,
    &cineon_format, &dds_format, &xbm_format,
};

// Crossed with all_samples this gives 7 * 3 = 21 pairs per format. A layout or sample type missing
// from these two arrays is tested neither as writable nor as refused.
constexpr PixelLayout all_layouts[] = {
    PixelLayout::bilevel, PixelLayout::grey, PixelLayout::grey_alpha, PixelLayout::palette,
    PixelLayout::rgb,     PixelLayout::rgba, PixelLayout::cmyk};
constexpr SampleType all_samples[] = {SampleType::u8, SampleType::u16, SampleType::f32};

// The colour of every pixel, palette entries resolved, so that a palette the writer
// pads to 256 entries still compares equal.
std::vector<std::vector<std::uint8_t>> resolved(const Image& image) {
    // One entry per pixel: the four colour bytes for a palette image, the raw pixel bytes for the
    // others. Two palette images therefore match when their colours do, even if the entries are
    // numbered differently.
    std::vector<std::vector<std::uint8_t>> pixels;
    const int size = image.pixel_bytes();
    for (std::size_t i = 0; i < image.pixels.size(); i += size) {
        if (image.layout == PixelLayout::palette) {
            // The bounds check matters for decoded images: an index past the end of the palette
            // throws and fails the test instead of reading stray memory.
            const PaletteEntry& e = image.palette.at(image.pixels[i]);
            pixels.push_back({e.r, e.g, e.b, e.a});
        } else {
            pixels.emplace_back(image.pixels.begin() + i, image.pixels.begin() + i + size);
        }
    }
    return pixels;
}

// One parameter of the round-trip suite: a pair of layout and sample type that the format's own
// table says it can write.
struct RoundTrip {
    const ImageFormat* format;
    PixelLayout layout;
    SampleType sample;
};

// The cases come from the format tables, so setting a new bit in a mask adds its test without an
// edit here. GoogleTest calls this while registering the suite, before the first test runs.
std::vector<RoundTrip> writable_pairs() {
    std::vector<RoundTrip> cases;
    for (const ImageFormat* format : small_formats) {
        for (SampleType sample : all_samples) {
            for (PixelLayout layout : all_layouts) {
                // A set bit is the format's claim that encode accepts this pair.
                // RefuseEveryPairOutsideTheirTable tests the same bit for being clear, so between
                // them the two tests cover the whole mask.
                if (format->writable_layouts & layout_bit(layout, sample))
                    cases.push_back({format, layout, sample});
            }
        }
    }
    return cases;
}

class SmallFormatRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Encodes a pattern, finds the reader from the file's own bytes as a user's file would be, decodes
// with it and compares with the source. A writer whose output is not recognised fails here even if
// its own decoder could read it.
TEST_P(SmallFormatRoundTrip, KeepsSizeLayoutDepthAndPixels) {
    const auto [format, layout, sample] = GetParam();
    struct Size {
        std::uint32_t width, height;
        // All zero bytes: the densest codes, where a reader's ceiling on what its data can
        // hold is tightest (a black row of 512 bits is a PCX run of 63 bytes and a literal).
        bool flat;
    };
    // 1x1 is the smallest picture. 13 pixels leave a part-filled byte when packed at one bit each,
    // 13 = 8 + 5. 130 goes past 128, the most pixels one TGA packet or bytes one PackBits run can
    // carry, so a coder has to split the row.
    for (auto [width, height, flat] :
         {Size{1, 1, false}, {13, 7, false}, {130, 3, false}, {512, 1, true}, {130, 3, true}}) {
        // Of the widths above this drops 512 alone; the flat 130x3 picture still gives icons an
        // all-zero case.
        if (width > 256 && (format == &ico_format || format == &cur_format))
            continue;  // icons are at most 256 pixels a side
        // The test name gives only format, layout and sample type, so the trace is what tells
        // which of the five sizes failed.
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + (flat ? " flat" : ""));
        Image source = make_deep_pattern(layout, width, height, sample);
        // This clears samples, not palette entries: a palette picture becomes index 0 throughout
        // with its colours intact. An RGBA picture also ends up with alpha 0 everywhere, the case
        // that IcoRoundTrip below examines by itself.
        if (flat) std::fill(source.pixels.begin(), source.pixels.end(), 0);
        if (layout == PixelLayout::palette) {
            for (PaletteEntry& e : source.palette)
                e.a = 255;  // most of these formats have no transparent entry
        }
        const Bytes file = format->encode(source);
        const ImageFormat* reader = format_for_content(signature_head(file));
        // Fatal, because the reader is dereferenced on the next lines.
        ASSERT_NE(reader, nullptr);
        // Decoders are compared, not table entries, because formats can share a reader: the
        // fixture table below expects a .psb file to be recognised as psd_format. Comparing the
        // entries would reject such a file although the right code reads it.
        EXPECT_EQ(reader->decode, format->decode) << "recognised as " << reader->name;
        // Collects each size the decoder reports through its callback. The callback is where a
        // caller can refuse a picture, so a decoder that skipped it would get past any limit;
        // exactly one call is expected per file.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> checked;
        const Image decoded = reader->decode(
            file, [&](std::uint32_t w, std::uint32_t h) { checked.emplace_back(w, h); });
        EXPECT_EQ(checked.size(), 1u);
        EXPECT_EQ(decoded.width, width);
        EXPECT_EQ(decoded.height, height);
        EXPECT_EQ(decoded.layout, layout);
        EXPECT_EQ(decoded.sample, sample);
        // The comparison is byte for byte, so 16-bit and float samples must survive exactly, with
        // no tolerance. EXPECT_TRUE around == keeps a failure from printing both pixel lists.
        EXPECT_TRUE(resolved(decoded) == resolved(source)) << "pixels differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SmallFormatRoundTrip, ::testing::ValuesIn(writable_pairs()),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores. The three parts together are unique because
                             // writable_pairs adds each combination once.
                             return std::string(info.param.format->name) + "_" +
                                    layout_name(info.param.layout) + "_" +
                                    sample_name(info.param.sample);
                         });

// The other half of the round-trip suite: a writer must refuse what its table does not list,
// rather than convert it silently or write a file that loses data.
TEST(SmallFormatWriters, RefuseEveryPairOutsideTheirTable) {
    for (const ImageFormat* format : small_formats) {
        for (SampleType sample : all_samples) {
            for (PixelLayout layout : all_layouts) {
                if (format->writable_layouts & layout_bit(layout, sample)) continue;
                // Palette indices and bilevel pixels exist only as 8-bit samples, which leaves 7 +
                // 5 + 5 = 17 possible pairs per format.
                if (sample != SampleType::u8 &&
                    (layout == PixelLayout::palette || layout == PixelLayout::bilevel))
                    continue;  // no such image
                // The picture is only 4x3, so its size gives a writer no reason to refuse; the
                // pair itself has to be the cause. An exception of another type fails the test as
                // well.
                EXPECT_THROW(format->encode(make_deep_pattern(layout, 4, 3, sample)),
                             ConversionFailure)
                    << format->name << " " << layout_name(layout) << " " << sample_name(sample);
            }
        }
    }
}

}  // namespace
}  // namespace batch_resize

namespace batch_resize {
namespace {

// Samples scaled to 0..65535, whatever their type.
std::vector<double> levels_of(const Image& image) {
    // Gives one number per sample, in the order of the pixel bytes, so that images of different
    // depths can be compared on one scale.
    std::vector<double> out;
    const int bytes = sample_bytes(image.sample);
    for (std::size_t i = 0; i < image.pixels.size(); i += bytes) {
        const std::uint8_t* p = image.pixels.data() + i;
        // 255 * 257 = 65535, so 8-bit white lands exactly on 16-bit white, and one 8-bit level is
        // 257 units on this scale.
        if (image.sample == SampleType::u8) out.push_back(*p * 257.0);
        if (image.sample == SampleType::u16) out.push_back(load_native_u16(p));
        if (image.sample == SampleType::f32) {
            float value;
            // The samples lie in a byte buffer, so the float is copied out rather than read
            // through a cast pointer, which would break the aliasing rules. A value of 1.0 becomes
            // 65535; larger values are kept, not clamped.
            std::memcpy(&value, p, 4);
            out.push_back(value * 65535.0);
        }
    }
    return out;
}

// A file with what must come of it: the table entry its content is recognised as, and the layout
// and sample type the decoder chooses. These can differ from what the file name suggests.
struct Fixture {
    const char* file;
    const ImageFormat* format;
    PixelLayout layout;
    SampleType sample;
    // Zero asks for an exact match where both sides can be compared as 8-bit RGBA, and for a
    // difference of at most one 16-bit unit otherwise.
    int levels_off = 0;  // 8-bit levels by which the rounding of a rescaled maxval may differ
};

class SmallFormatFixture : public ::testing::TestWithParam<Fixture> {};

// Checks the decoders against pictures that other programs decoded, which a round trip cannot do:
// a writer and a reader sharing the same mistake would still agree with each other.
TEST_P(SmallFormatFixture, MatchesWhatAnotherReaderDecodes) {
    const Fixture& fixture = GetParam();
    const Bytes file = testing::read_fixture(fixture.file);
    const ImageFormat* reader = format_for_content(signature_head(file));
    // Stricter than the round trip: the table entry itself must match, not just its decoder. The
    // message allows for a null reader because an unrecognised file ends up here too.
    ASSERT_EQ(reader, fixture.format) << (reader ? reader->name : "nothing");
    const Image image = reader->decode(file, any_size);
    // The expected file is found by the name without its extension, so two fixtures that differ
    // only in extension would share one expected picture.
    const std::string name(fixture.file);
    // NAME.pam beside the fixture; beside a PAM fixture, NAME_expected.pam.
    const std::string stem = name.substr(0, name.rfind('.'));
    // What another program decodes from it, as written by small_format_fixtures.py.
    const testing::PamFixture expected =
        testing::read_pam_fixture((name.ends_with(".pam") ? stem + "_expected" : stem) + ".pam");
    EXPECT_EQ(image.layout, fixture.layout);
    EXPECT_EQ(image.sample, fixture.sample);
    // The sizes are fatal because a comparison of samples means nothing once the rows have
    // different lengths.
    ASSERT_EQ(image.width, expected.width);
    ASSERT_EQ(image.height, expected.height);
    // With an 8-bit, four-channel expectation our picture is expanded to RGBA first, so a palette
    // or RGB picture can be compared with it. CMYK has four channels too and must be kept out on
    // both sides, or its inks would be taken for red, green, blue and alpha.
    const bool as_rgba = expected.maxval == 255 && expected.depth == 4 &&
                         expected.tuple_type != "CMYK" && image.sample == SampleType::u8 &&
                         image.layout != PixelLayout::cmyk;
    if (as_rgba && fixture.levels_off == 0) {
        EXPECT_EQ(rgba_of(image), expected.samples);
        return;
    }
    // The remaining cases are compared as numbers. With a tolerance and an RGBA expectation our
    // side must still be expanded, or the sample counts would differ; in the other cases the
    // picture keeps its own channels.
    Image ours_image = image;
    if (as_rgba) {
        const Bytes rgba = rgba_of(image);
        ours_image = Image(PixelLayout::rgba, image.width, image.height);
        std::copy(rgba.begin(), rgba.end(), ours_image.pixels.begin());
    }
    const std::vector<double> ours = levels_of(ours_image), theirs = expected.levels();
    // Fatal, because the loop below indexes both lists by the length of ours. It also catches a
    // picture that has the right size but the wrong number of channels.
    ASSERT_EQ(ours.size(), theirs.size());
    double worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
        worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    // The 1.0 leaves room for rounding on the 16-bit scale, and each allowed 8-bit level adds 257.
    // With levels_off 1 the limit is 258, and with 15 it is 1 + 3855 = 3856 out of 65535.
    EXPECT_LE(worst, 1.0 + 257.0 * fixture.levels_off);
}

using enum PixelLayout;
constexpr SampleType u8 = SampleType::u8, u16 = SampleType::u16, f32 = SampleType::f32;

// The layout and depth are those the reader picks, not those the name hints at: a black and white
// PSD is expected as grey, a maxval of 100 as 8-bit and a maxval of 1000 as 16-bit. A new row
// needs both the fixture and its expected PAM.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, SmallFormatFixture,
    ::testing::Values(Fixture{"ico_png_pillow.ico", &ico_format, rgba, u8},
                      Fixture{"ico_bmp32_magick.ico", &ico_format, rgba, u8},
                      Fixture{"ico_pal4_magick.ico", &ico_format, palette, u8},
                      Fixture{"pcx_bw_pillow.pcx", &pcx_format, bilevel, u8},
                      Fixture{"pcx_grey_pillow.pcx", &pcx_format, grey, u8},
                      Fixture{"pcx_pal8_pillow.pcx", &pcx_format, palette, u8},
                      Fixture{"pcx_rgb_pillow.pcx", &pcx_format, rgb, u8},
                      Fixture{"pcx_planar4_netpbm.pcx", &pcx_format, palette, u8},
                      Fixture{"dcx_rgb_magick.dcx", &dcx_format, rgb, u8},
                      Fixture{"sun_rgb_magick.ras", &sun_format, rgb, u8},
                      Fixture{"sun_pal_magick.ras", &sun_format, palette, u8},
                      Fixture{"sun_bw_magick.ras", &sun_format, rgb, u8},  // written at 24 bits
                      Fixture{"sgi_rle_magick.sgi", &sgi_format, rgba, u8},
                      Fixture{"psb_rgb_magick.psb", &psd_format, rgb, u8},
                      Fixture{"tga_rgb_pillow.tga", &tga_format, rgb, u8},
                      Fixture{"tga_grey_pillow.tga", &tga_format, grey, u8},
                      Fixture{"tga_pal_pillow.tga", &tga_format, palette, u8},
                      Fixture{"tga_rgba_rle_pillow.tga", &tga_format, rgba, u8},
                      Fixture{"tga_rgba_magick.tga", &tga_format, rgba, u8},
                      Fixture{"tga_rgb16_magick.tga", &tga_format, rgb, u8},
                      Fixture{"sgi_rgba_pillow.sgi", &sgi_format, rgba, u8},
                      Fixture{"sgi_grey_pillow.bw", &sgi_format, grey, u8},
                      Fixture{"sgi_rgb16_magick.sgi", &sgi_format, rgb, u16},
                      Fixture{"psd_rgba_magick.psd", &psd_format, rgba, u8},
                      Fixture{"psd_cmyk_magick.psd", &psd_format, cmyk, u8},
                      Fixture{"psd_grey_raw_magick.psd", &psd_format, grey, u8},
                      Fixture{"psd_pal_magick.psd", &psd_format, palette, u8},
                      Fixture{"psd_bw_magick.psd", &psd_format, grey, u8},
                      Fixture{"psd_rgba16_magick.psd", &psd_format, rgba, u16},
                      // Lab, read as sRGB; littleCMS differs from us by a level.
                      Fixture{"psd_lab_pillow.psd", &psd_format, rgb, u8, 1},
                      Fixture{"psd_lab16_script.psd", &psd_format, rgba, u16, 1},
                      Fixture{"psd_zip8_script.psd", &psd_format, rgb, u8},
                      Fixture{"psd_zip16_script.psd", &psd_format, rgb, u16},
                      Fixture{"pnm_plain_rgb_netpbm.ppm", &ppm_format, rgb, u8},
                      Fixture{"pnm_plain_grey_netpbm.pgm", &pgm_format, grey, u8},
                      Fixture{"pnm_plain_bw_netpbm.pbm", &pbm_format, bilevel, u8},
                      Fixture{"pnm_raw_netpbm.pbm", &pbm_format, bilevel, u8},
                      Fixture{"pnm_maxval100_netpbm.ppm", &ppm_format, rgb, u8, 1},
                      Fixture{"pnm_maxval1000_netpbm.ppm", &ppm_format, rgb, u16},
                      Fixture{"pnm_grey16_magick.pgm", &pgm_format, grey, u16},
                      Fixture{"pnm_rgb16_netpbm.ppm", &ppm_format, rgb, u16},
                      Fixture{"pam_rgba_magick.pam", &pam_format, rgba, u8},
                      Fixture{"pam_cmyk_magick.pam", &pam_format, cmyk, u8},
                      Fixture{"pfm_rgb_magick.pfm", &pfm_format, rgb, f32},
                      Fixture{"qoi_rgba_script.qoi", &qoi_format, rgba, u8},
                      Fixture{"farbfeld_rgba_script.ff", &farbfeld_format, rgba, u16},
                      Fixture{"wbmp_bw_magick.wbmp", &wbmp_format, bilevel, u8},
                      Fixture{"wbmp_bw_netpbm.wbmp", &wbmp_format, bilevel, u8},
                      Fixture{"xwd_rgb_magick.xwd", &xwd_format, rgb, u8},
                      Fixture{"xwd_pal_netpbm.xwd", &xwd_format, palette, u8},
                      Fixture{"xwd_bw_netpbm.xwd", &xwd_format, palette, u8},  // white is 0
                      Fixture{"xwd_grey_netpbm.xwd", &xwd_format, palette, u8},
                      Fixture{"hdr_rle_magick.hdr", &hdr_format, rgb, f32},
                      Fixture{"hdr_flat_magick.hdr", &hdr_format, rgb, f32},
                      // 8-bit DPX: the source, which ImageMagick reads back otherwise.
                      Fixture{"dpx_rgb8_magick.dpx", &dpx_format, rgb, u8},
                      Fixture{"dpx_rgba8_magick.dpx", &dpx_format, rgba, u8},
                      Fixture{"dpx_grey8_magick.dpx", &dpx_format, grey, u8},
                      Fixture{"dpx_rgb10_magick.dpx", &dpx_format, rgb, u16},
                      Fixture{"dpx_rgb12_magick.dpx", &dpx_format, rgb, u16},
                      Fixture{"dpx_rgb16_magick.dpx", &dpx_format, rgb, u16},
                      Fixture{"cin_rgb8_magick.cin", &cineon_format, rgb, u8},
                      Fixture{"cin_rgb10_magick.cin", &cineon_format, rgb, u16},
                      Fixture{"cin_rgb16_magick.cin", &cineon_format, rgb, u16},
                      Fixture{"dds_dxt1_magick.dds", &dds_format, rgb, u8},
                      Fixture{"dds_dxt5_magick.dds", &dds_format, rgba, u8},
                      Fixture{"dds_bgra_magick.dds", &dds_format, rgba, u8},
                      Fixture{"dds_bgr_magick.dds", &dds_format, rgb, u8},
                      Fixture{"dds_rgba_pillow.dds", &dds_format, rgba, u8},
                      // Blocks made by hand, decoded by Pillow.
                      Fixture{"dds_bc4_script.dds", &dds_format, grey, u8},
                      Fixture{"dds_bc5_script.dds", &dds_format, rgb, u8},
                      Fixture{"dds_bc7_script.dds", &dds_format, rgba, u8},
                      Fixture{"icns_rle_icnsutils.icns", &icns_format, rgba, u8},
                      Fixture{"icns_png_script.icns", &icns_format, palette, u8},
                      Fixture{"xbm_magick.xbm", &xbm_format, bilevel, u8},
                      Fixture{"xpm_magick.xpm", &xpm_format, palette, u8},
                      Fixture{"xpm_names_script.xpm", &xpm_format, palette, u8},
                      Fixture{"iff_pal_netpbm.iff", &iff_format, palette, u8},
                      // netpbm shifts a modified channel's bits up without filling the
                      // low bits, so its brightest is below white; we fill them.
                      Fixture{"iff_ham6_netpbm.iff", &iff_format, rgb, u8, 15},
                      Fixture{"iff_ham8_netpbm.iff", &iff_format, rgb, u8, 3},
                      Fixture{"iff_rgb24_netpbm.iff", &iff_format, rgb, u8},
                      Fixture{"iff_ehb_script.ilbm", &iff_format, palette, u8},
                      Fixture{"iff_mask_script.ilbm", &iff_format, rgba, u8},
                      Fixture{"iff_chunky_script.lbm", &iff_format, palette, u8},
                      Fixture{"jng_rgba_magick.jng", &jng_format, rgba, u8},
                      Fixture{"mng_rgba_magick.mng", &mng_format, rgba, u8},
                      // Deep samples of the core formats, from the same writers.
                      Fixture{"tiff_rgba16_magick.tif", &tiff_format, rgba, u16},
                      Fixture{"tiff_planar_rgba16_magick.tif", &tiff_format, rgba, u16},
                      Fixture{"tiff_cmyk16_magick.tif", &tiff_format, cmyk, u16},
                      Fixture{"tiff_float_pillow.tif", &tiff_format, grey, f32},
                      Fixture{"png_rgba16_magick.png", &png_format, rgba, u16}),
    [](const auto& info) {
        // A dot is not allowed in a test name. The extension is kept, so ico_png_pillow.ico
        // becomes ico_png_pillow_ico.
        std::string name = info.param.file;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

}  // namespace
}  // namespace batch_resize

namespace batch_resize {
namespace {

// A good file to be damaged: the format and kind of picture that encoded() writes, and how much of
// its end a reader may ignore.
struct DamageBase {
    const char* what;
    const ImageFormat* format;
    PixelLayout layout;
    SampleType sample;
    std::size_t optional_tail;  // trailing bytes a reader may do without
};

// Makes a fresh file on each call, so a test may alter its copy freely. The width of 23 is not a
// multiple of 8, so one-bit rows end in a part-filled byte. The palette loop does nothing for
// layouts without a palette.
Bytes encoded(const DamageBase& base) {
    Image image = testing::make_deep_pattern(base.layout, 23, 9, base.sample);
    for (PaletteEntry& e : image.palette)
        e.a = 255;
    return base.format->encode(image);
}

// Mask rows hold one bit per pixel and are padded to 4 bytes: 23 bits take 4 bytes, and 9 rows
// make 36.
const DamageBase ico_bmp_base = {"ico bmp", &ico_format, PixelLayout::rgba, SampleType::u8,
                                 4 * 9};  // the AND mask
const DamageBase ico_png_base = {"ico png", &ico_format, PixelLayout::grey_alpha, SampleType::u8,
                                 0};
const DamageBase pcx_rgb_base = {"pcx rgb", &pcx_format, PixelLayout::rgb, SampleType::u8, 0};
// A 256-colour PCX ends in a marker byte followed by 256 RGB triples, 1 + 256 * 3 = 769.
const DamageBase pcx_palette_base = {"pcx palette", &pcx_format, PixelLayout::palette,
                                     SampleType::u8, 769};
const DamageBase tga_rgba_base = {"tga rgba", &tga_format, PixelLayout::rgba, SampleType::u8,
                                  26};  // the footer
// The same footer as in the RGBA file; the palette of a TGA comes before its pixels and so is not
// part of the tail.
const DamageBase tga_palette_base = {"tga palette", &tga_format, PixelLayout::palette,
                                     SampleType::u8, 26};
const DamageBase pbm_base = {"pbm", &pbm_format, PixelLayout::bilevel, SampleType::u8, 0};
const DamageBase pgm_16_base = {"pgm 16", &pgm_format, PixelLayout::grey, SampleType::u16, 0};
const DamageBase pam_rgba_base = {"pam rgba", &pam_format, PixelLayout::rgba, SampleType::u8, 0};
const DamageBase pfm_base = {"pfm", &pfm_format, PixelLayout::rgb, SampleType::f32, 0};
const DamageBase psd_rgba_16_base = {"psd rgba 16", &psd_format, PixelLayout::rgba, SampleType::u16,
                                     0};
const DamageBase psd_bilevel_base = {"psd bilevel", &psd_format, PixelLayout::bilevel,
                                     SampleType::u8, 0};
const DamageBase sgi_rgb_base = {"sgi rgb", &sgi_format, PixelLayout::rgb, SampleType::u8, 0};
const DamageBase qoi_rgba_base = {"qoi rgba", &qoi_format, PixelLayout::rgba, SampleType::u8,
                                  8};  // the end marker
const DamageBase* const damage_bases[] = {
    &ico_bmp_base,     &ico_png_base,     &pcx_rgb_base, &pcx_palette_base, &tga_rgba_base,
    &tga_palette_base, &pbm_base,         &pgm_16_base,  &pam_rgba_base,    &pfm_base,
    &psd_rgba_16_base, &psd_bilevel_base, &sgi_rgb_base, &qoi_rgba_base};

// Tries each length from the empty file to one byte short of the whole. The decoder is called
// directly, because a head of a few bytes may be too short to be recognised by content.
TEST(SmallFormatDamage, CutShortFilesFail) {
    for (const DamageBase* base_pointer : damage_bases) {
        const DamageBase& base = *base_pointer;
        const Bytes file = encoded(base);
        for (std::size_t cut = 0; cut < file.size(); ++cut) {
            const Bytes head(file.begin(), file.begin() + cut);
            // With the 36-byte icon mask, a cut 37 bytes before the end must fail, while one
            // exactly 36 bytes before it has lost only the mask and falls to the other branch.
            if (cut + base.optional_tail < file.size()) {
                EXPECT_THROW(base.format->decode(head, any_size), ConversionFailure)
                    << base.what << " cut at " << cut << " of " << file.size();
            } else {
                // Inside the optional tail both outcomes are accepted: a picture of the right
                // width or a ConversionFailure. Any other exception escapes the handler and fails
                // the test.
                try {
                    const Image image = base.format->decode(head, any_size);
                    EXPECT_EQ(image.width, 23u) << base.what;
                } catch (const ConversionFailure&) {
                }
            }
        }
    }
}

// The formats whose own tests are in their files: the last byte missing fails the file.
TEST(SmallFormatDamage, LastByteMissingFails) {
    // The WBMP is 9 pixels wide, so a row takes two bytes and the last byte of the file carries a
    // single pixel, which still has to be missed.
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
        // The whole file must decode first; otherwise the failure expected below could come from a
        // bad file and not from the missing byte.
        EXPECT_NO_THROW(c.format->decode(file, any_size)) << c.format->name;
        file.pop_back();
        EXPECT_THROW(c.format->decode(file, any_size), ConversionFailure) << c.format->name;
    }
}

// Sizes a header claims but whose data is not there are refused before the pixel
// buffer exists: with no size check to stop them, a huge claim must still fail quickly
// and without exhausting memory.
TEST(SmallFormatDamage, HugeClaimedSizesWithoutDataFail) {
    // Each case starts from a valid encoded file and changes only what damage touches, so the
    // other header fields still pass the decoder's checks. The last two cases replace the whole
    // file and take only the format from their base.
    struct Case {
        const char* what;
        DamageBase base;
        std::function<void(Bytes&)> damage;
    };
    // Writes the low bytes of v, highest first: 30000 in 4 bytes becomes 00 00 75 30. at() throws
    // on a wrong offset, and since the damage is done outside EXPECT_THROW, that fails the test.
    auto put_be = [](Bytes& f, std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            f.at(at + i) = std::uint8_t(v >> (8 * (bytes - 1 - i)));
    };
    auto put_le = [](Bytes& f, std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            f.at(at + i) = std::uint8_t(v >> (8 * i));
    };
    // The offsets are the size fields of each header. PSD is given 30000 because that is the
    // format's own maximum, so a range check alone does not refuse it; at 8 bytes a pixel the
    // claim is 7.2 billion bytes. For QOI, 2^30 * 2^30 is 2^60 pixels, which a 32-bit product
    // would turn into 0.
    const Case cases[] = {
        {"tga", tga_rgba_base, [&](Bytes& f) { put_le(f, 12, 65535, 2), put_le(f, 14, 65535, 2); }},
        {"pcx", pcx_rgb_base, [&](Bytes& f) { put_le(f, 8, 65535, 2), put_le(f, 10, 65535, 2); }},
        {"pcx line bytes", pcx_rgb_base,
         [&](Bytes& f) { put_le(f, 66, 65535, 2), put_le(f, 10, 65535, 2); }},
        {"psd", psd_rgba_16_base,
         [&](Bytes& f) { put_be(f, 14, 30000, 4), put_be(f, 18, 30000, 4); }},
        {"sgi", sgi_rgb_base, [&](Bytes& f) { put_be(f, 6, 65535, 2), put_be(f, 8, 65535, 2); }},
        {"qoi", qoi_rgba_base,
         [&](Bytes& f) { put_be(f, 4, 1u << 30, 4), put_be(f, 8, 1u << 30, 4); }},
        {"pam", pam_rgba_base,
         [&](Bytes& f) {
             const std::string text(f.begin(), f.end());
             // 4000000000 still fits in 32 bits, and the product of the two sides, 1.6e19, just
             // fits in an unsigned 64-bit number. Multiplied by the depth of 4 it no longer does,
             // so a decoder that multiplies without checking could arrive at a small size.
             const std::string header =
                 "P7\nWIDTH 4000000000\nHEIGHT 4000000000\nDEPTH 4\nMAXVAL 255\n";
             f.assign(header.begin(), header.end());
             // Eight bytes of pixel data follow the header, enough for two RGBA pixels.
             const std::string rest = "TUPLTYPE RGB_ALPHA\nENDHDR\n12345678";
             f.insert(f.end(), rest.begin(), rest.end());
         }},
        {"plain pgm", pgm_16_base,
         [&](Bytes& f) {
             // The claim is 3.6 billion samples with four present. Plain samples have no fixed
             // length, but each needs at least one digit, so the length of the text still limits
             // how many there can be.
             const std::string text = "P2 60000 60000 255\n1 2 3 4\n";
             f.assign(text.begin(), text.end());
         }},
    };
    for (const Case& c : cases) {
        Bytes file = encoded(c.base);
        c.damage(file);
        // any_size refuses nothing, so the decoder must notice the missing data by itself. Running
        // out of memory would throw std::bad_alloc, which does not count as the expected failure.
        EXPECT_THROW(c.base.format->decode(file, any_size), ConversionFailure) << c.what;
    }
}

// The tightest run-length codings of a Sun raster: whole runs of 256 bytes and the rest
// as one or two literals. The check of what the data can hold must let every one through.
TEST(SunRasterRunLength, TightestCodingsRead) {
    struct Case {
        std::uint32_t width;  // 8-bit grey; rows are padded to an even length
        std::vector<std::uint8_t> data;
    };
    // 0x80, 0xFF, 7 stands for 0xFF + 1 = 256 bytes of value 7. Width 255 is padded to 256, a
    // single run; 257 is padded to 258, a run and two literals; 513 is padded to 514, two runs and
    // two literals.
    const Case cases[] = {
        {255, {0x80, 0xFF, 7}},
        {256, {0x80, 0xFF, 7}},
        {257, {0x80, 0xFF, 7, 7, 7}},
        {513, {0x80, 0xFF, 7, 0x80, 0xFF, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        Bytes file;
        // The header is eight big-endian 32-bit words: magic, width, height, depth, data length,
        // type, and the kind and length of the colour map. Type 2 is the run-length coding. The
        // data length is left at 0, so the reader has to go by the bytes that are there.
        for (std::uint32_t field : {0x59A66A95u, c.width, 1u, 8u, 0u, 2u, 0u, 0u})
            for (int shift = 24; shift >= 0; shift -= 8)
                file.push_back(std::uint8_t(field >> shift));
        file.insert(file.end(), c.data.begin(), c.data.end());
        const Image image = sun_format.decode(file, any_size);
        // Eight bits without a colour map must come out as grey, not as a palette picture.
        EXPECT_EQ(image.layout, PixelLayout::grey) << c.width;
        EXPECT_EQ(image.width, c.width);
        EXPECT_TRUE(std::all_of(image.pixels.begin(), image.pixels.end(), [](std::uint8_t v) {
            return v == 7;
        })) << c.width;
        // For 255 and 256 the run loses its value byte. For 257 and 513 only the padding byte is
        // lost, as all the pixels are already covered, and the file must still be refused.
        file.pop_back();  // one byte short of the row
        EXPECT_THROW(sun_format.decode(file, any_size), ConversionFailure) << c.width;
    }
}

}  // namespace
}  // namespace batch_resize

namespace batch_resize {
namespace {

// Found by fuzzing: a 32-bit icon whose alpha is zero everywhere is read as an old icon
// that keeps its transparency in the AND mask, so the writer must put it there too.
TEST(IcoRoundTrip, FullyTransparentPictureStaysTransparent) {
    Image source = testing::make_pattern(PixelLayout::rgba, 9, 5);
    // Alpha is the last of the four bytes of a pixel. The colours keep their pattern, so the
    // comparison below also shows that colour under full transparency survives.
    for (std::size_t i = 3; i < source.pixels.size(); i += 4)
        source.pixels[i] = 0;
    // Were the mask written with clear bits, the reader would take the picture for an opaque one
    // and the comparison would fail.
    const Image decoded = ico_format.decode(ico_format.encode(source), any_size);
    EXPECT_EQ(decoded.layout, PixelLayout::rgba);
    EXPECT_TRUE(decoded.pixels == source.pixels);
}

}  // namespace
}  // namespace batch_resize

namespace batch_resize {
namespace {

// A payload without alpha takes its transparency from the AND mask: set bits make
// those pixels transparent, and the picture becomes RGBA.
TEST(IcoDecode, AndMaskGivesTransparencyToPicturesWithoutAlpha) {
    // The palette is made opaque so that the mask is the only possible source of transparency.
    Image source = testing::make_pattern(PixelLayout::palette, 9, 5);
    for (PaletteEntry& e : source.palette)
        e.a = 255;
    Bytes file = ico_format.encode(source);
    // Decoded once before the change: a mask with no bits set must leave the picture as a palette
    // one, so the RGBA result later can only come from the two bits.
    const Image opaque = ico_format.decode(file, any_size);
    EXPECT_EQ(opaque.layout, PixelLayout::palette);
    // The mask is the last 5 rows of 4 bytes, bottom row first: mark pixel (0, 4), the
    // first of the bottom row, and pixel (8, 0), the last of the top row.
    const std::size_t mask = file.size() - 5 * 4;
    // The highest bit of a mask byte is its leftmost pixel, so 0x80 in the first byte is x = 0.
    // Rows run upwards, which makes the first row of the mask y = 4.
    file[mask] |= 0x80;
    // The top row comes last, 4 rows of 4 bytes on, and x = 8 is the first pixel of that row's
    // second byte: 16 + 1 = 17 bytes into the mask.
    file[mask + 4 * 4 + 1] |= 0x80;
    const Image masked = ico_format.decode(file, any_size);
    // Fatal, because the loop steps through the rows at 4 bytes a pixel and would read past the
    // end of a palette picture.
    ASSERT_EQ(masked.layout, PixelLayout::rgba);
    for (std::uint32_t y = 0; y < 5; ++y) {
        for (std::uint32_t x = 0; x < 9; ++x) {
            const bool hidden = (x == 0 && y == 4) || (x == 8 && y == 0);
            const PaletteEntry& e = source.palette[source.row(y)[x]];
            const std::uint8_t* p = masked.row(y) + 4 * x;
            EXPECT_EQ(p[3], hidden ? 0 : 255) << x << "," << y;
            // Hidden pixels must keep their palette colour as well; the mask may change alpha
            // only. The extra parentheses stop the macro from splitting its arguments at the
            // commas inside the braces.
            EXPECT_EQ((std::array{p[0], p[1], p[2]}), (std::array{e.r, e.g, e.b}));
        }
    }
}

}  // namespace
}  // namespace batch_resize
