// Row decoders against the whole-picture decode: the same header, the same samples in
// the same order however the rows are asked for, and the same refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/uninitialized.h"
#include "test_images.h"
#include "webp_files.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::lossless_webp;
using testing::make_deep_pattern;
using testing::make_flat;
using testing::make_pattern;
using testing::webp_animation;

// A file to decode both ways: a fixture made by another tool, or one of our writers'
// outputs where that is the plainest way to reach a layout.
struct RowCase {
    std::string name;
    std::function<Bytes()> file;
};

void PrintTo(const RowCase& row_case, std::ostream* out) {
    *out << row_case.name;
}

RowCase fixture(std::string name) {
    std::string file = name;
    std::replace(name.begin(), name.end(), '.', '_');
    return {name, [file] { return testing::read_fixture(file); }};
}

RowCase written(std::string name, const ImageFormat& format, PixelLayout layout,
                SampleType sample = SampleType::u8, std::uint32_t width = 37,
                std::uint32_t height = 23) {
    return {std::move(name), [&format, layout, sample, width, height] {
                return format.encode(make_deep_pattern(layout, width, height, sample));
            }};
}

// The BMP's height field negated: its rows then read from the top.
Bytes negated_height(Bytes bmp) {
    const std::int32_t height = std::int32_t(load_u32le(bmp.data() + 22));
    store_u32le(bmp.data() + 22, std::uint32_t(-height));
    return bmp;
}

// Our writer's BMP of `image` with its rows reordered top first.
Bytes top_down_bmp(const Image& image) {
    const Bytes bottom_up = bmp_format.encode(image);
    const std::size_t offset = load_u32le(bottom_up.data() + 10);
    const std::size_t stride = (bottom_up.size() - offset) / image.height;
    Bytes top_down(bottom_up.begin(), bottom_up.begin() + std::ptrdiff_t(offset));
    for (std::uint32_t row = image.height; row-- > 0;) {
        auto start = bottom_up.begin() + std::ptrdiff_t(offset + row * stride);
        top_down.insert(top_down.end(), start, start + std::ptrdiff_t(stride));
    }
    return negated_height(top_down);
}

// A 4-bit BMP whose colour table stops at 4 entries while its indices reach 15: the
// palette is known only once every index is seen.
Bytes short_table_bmp() {
    Image image = testing::make_pattern(PixelLayout::palette, 21, 9);
    for (PaletteEntry& entry : image.palette)
        entry.a = 255;
    Bytes bmp = bmp_format.encode(image);
    store_u32le(bmp.data() + 14 + 32, 4);  // colours used
    return bmp;
}

// A TGA fixture with a bit of its image descriptor flipped: 0x20 stores the rows top
// first, 0x10 each row right to left.
Bytes tga_descriptor_flipped(const char* name, std::uint8_t bit) {
    Bytes tga = testing::read_fixture(name);
    tga.at(17) ^= bit;
    return tga;
}

// An animation whose first frame, smaller than the canvas, lies inside it: on a canvas
// with alpha (the frame half transparent) or without (the frame opaque).
Bytes webp_frame_inside_canvas(bool alpha) {
    const Bytes colour = alpha ? Bytes{200, 40, 10, 128} : Bytes{200, 40, 10, 255};
    return webp_animation(
        21, 13,
        {{lossless_webp(make_pattern(alpha ? PixelLayout::rgba : PixelLayout::rgb, 9, 5)), 6, 4},
         {lossless_webp(make_flat(PixelLayout::rgba, 21, 13, colour)), 0, 0}});
}

std::vector<RowCase> row_cases() {
    using enum PixelLayout;
    constexpr SampleType u16 = SampleType::u16;
    constexpr SampleType f32 = SampleType::f32;
    return {
        fixture("qoi_rgba_script.qoi"),
        written("qoi_rgb", qoi_format, rgb),
        written("qoi_rgba_one_column", qoi_format, rgba, SampleType::u8, 1, 40),
        fixture("bmp_argb32_magick.bmp"),
        fixture("bmp_bw1_pillow.bmp"),
        fixture("bmp_core24_magick.bmp"),
        fixture("bmp_grey8_pillow.bmp"),
        fixture("bmp_pal4_magick.bmp"),
        fixture("bmp_pal8_pillow.bmp"),
        fixture("bmp_rgb24_pillow.bmp"),
        fixture("bmp_rgb565_magick.bmp"),
        fixture("bmp_rgbx32_pillow.bmp"),
        fixture("bmp_rle8_magick.bmp"),
        {"bmp_rle8_top_down",
         [] { return negated_height(testing::read_fixture("bmp_rle8_magick.bmp")); }},
        {"bmp_rgb_top_down",
         [] { return top_down_bmp(make_deep_pattern(PixelLayout::rgb, 9, 7, SampleType::u8)); }},
        {"bmp_palette_short_table", short_table_bmp},
        written("bmp_rgba", bmp_format, rgba),
        fixture("tga_rgb_pillow.tga"),
        fixture("tga_grey_pillow.tga"),
        fixture("tga_pal_pillow.tga"),
        fixture("tga_rgba_rle_pillow.tga"),
        fixture("tga_rgba_magick.tga"),
        fixture("tga_rgb16_magick.tga"),
        {"tga_raw_top_down", [] { return tga_descriptor_flipped("tga_rgb_pillow.tga", 0x20); }},
        {"tga_raw_right_to_left",
         [] { return tga_descriptor_flipped("tga_grey_pillow.tga", 0x10); }},
        {"tga_packed_top_down",
         [] { return tga_descriptor_flipped("tga_rgba_rle_pillow.tga", 0x20); }},
        written("tga_packed_grey_alpha", tga_format, grey_alpha),
        written("tga_packed_short_map", tga_format, palette),
        written("tga_packed_bilevel", tga_format, bilevel),
        fixture("sgi_grey_pillow.bw"),
        fixture("sgi_rgb16_magick.sgi"),
        fixture("sgi_rgba_pillow.sgi"),
        fixture("sgi_rle_magick.sgi"),
        written("sgi_grey_alpha_16", sgi_format, grey_alpha, u16),
        written("sgi_rgba", sgi_format, rgba),
        fixture("psd_bw_magick.psd"),
        fixture("psd_cmyk_magick.psd"),
        fixture("psd_grey_raw_magick.psd"),
        fixture("psd_lab16_script.psd"),
        fixture("psd_lab_pillow.psd"),
        fixture("psd_pal_magick.psd"),
        fixture("psd_rgba16_magick.psd"),
        fixture("psd_rgba_magick.psd"),
        fixture("psd_zip8_script.psd"),
        fixture("psd_zip16_script.psd"),
        fixture("psd_zip32_script.psd"),
        fixture("psb_rgb_magick.psb"),
        written("psd_rgba_float", psd_format, rgba, f32),
        written("psb_grey_alpha_16", psb_format, grey_alpha, u16),
        fixture("tiff_assoc_alpha.tif"),
        fixture("tiff_cmyk.tif"),
        fixture("tiff_cmyk16_magick.tif"),
        fixture("tiff_float_pillow.tif"),
        fixture("tiff_grey16.tif"),
        fixture("tiff_lab_orientation4.tif"),
        fixture("tiff_miniswhite_1bit.tif"),
        fixture("tiff_ojpeg.tif"),
        fixture("tiff_palette_4bit.tif"),
        fixture("tiff_planar_rgb.tif"),
        fixture("tiff_planar_rgba16_magick.tif"),
        fixture("tiff_rgba16_magick.tif"),
        fixture("tiff_tiled_lzw_rgb.tif"),
        fixture("tiff_ycbcr_jpeg.tif"),
        {"tiff_float_without_photometric",
         [] {
             return testing::without_tiff_tag(testing::read_fixture("tiff_float_pillow.tif"), 262);
         }},
        {"tiff_ojpeg_without_rows_per_strip",
         [] { return testing::without_tiff_tag(testing::read_fixture("tiff_ojpeg.tif"), 278); }},
        written("tiff_rgba_float", tiff_format, rgba, f32),
        written("tiff_grey_alpha_16", tiff_format, grey_alpha, u16),
        written("tiff_bilevel", tiff_format, bilevel),
        fixture("pnm_plain_bw_netpbm.pbm"),
        fixture("pnm_plain_grey_netpbm.pgm"),
        fixture("pnm_plain_rgb_netpbm.ppm"),
        fixture("pnm_raw_netpbm.pbm"),
        fixture("pnm_grey16_magick.pgm"),
        fixture("pnm_rgb16_netpbm.ppm"),
        fixture("pnm_maxval100_netpbm.ppm"),
        fixture("pnm_maxval1000_netpbm.ppm"),
        fixture("pam_cmyk_magick.pam"),
        fixture("pam_rgba_magick.pam"),
        fixture("pfm_rgb_magick.pfm"),
        written("pfm_grey_bottom_up", pfm_format, grey, f32),
        written("pam_bilevel", pam_format, bilevel),
        written("pam_grey_alpha_16", pam_format, grey_alpha, u16),
        written("pbm_odd_width", pbm_format, bilevel, SampleType::u8, 13, 5),
        written("webp_lossy", webp_format, rgb),
        written("webp_lossy_alpha", webp_format, rgba),
        {"webp_lossless", [] { return lossless_webp(make_pattern(rgb, 37, 23)); }},
        {"webp_lossless_alpha", [] { return lossless_webp(make_pattern(rgba, 37, 23)); }},
        fixture("webp_icc_orientation6.webp"),
        fixture("webp_animated_red_first.webp"),
        {"webp_frame_inside_canvas", [] { return webp_frame_inside_canvas(true); }},
        {"webp_opaque_frame_inside_canvas", [] { return webp_frame_inside_canvas(false); }},
        fixture("jxl_rgb.jxl"),
        fixture("jxl_grey16_boxed.jxl"),
        fixture("jxl_animated_red_first.jxl"),
        fixture("jxl_lossy_rgba.jxl"),
        written("jxl_grey_alpha", jxl_format, grey_alpha),
        written("jxl_rgba_16", jxl_format, rgba, u16),
        // Groups of 256 pixels square come one after the other, a row of them at a time.
        written("jxl_rgb_groups_both_ways", jxl_format, rgb, SampleType::u8, 300, 270),
    };
}

std::string case_name(const ::testing::TestParamInfo<RowCase>& info) {
    return info.param.name;
}

const ImageFormat& reader_of(const Bytes& file) {
    const ImageFormat* format = format_for_content(signature_head(file));
    if (!format) throw std::runtime_error("no format recognises the file");
    return *format;
}

void expect_same_header(const Image& rows, const Image& whole) {
    EXPECT_EQ(rows.layout, whole.layout);
    EXPECT_EQ(rows.sample, whole.sample);
    EXPECT_EQ(rows.width, whole.width);
    EXPECT_EQ(rows.height, whole.height);
    EXPECT_EQ(rows.palette, whole.palette);
}

// Every row, `batch` at a time (the last batch shorter), into one buffer.
Bytes read_in_batches(RowDecoder& rows, std::uint32_t batch) {
    const Image& header = rows.header();
    Bytes pixels(header.row_bytes() * header.height);
    for (std::uint32_t y = 0; y < header.height; y += batch)
        rows.read_rows(pixels.data() + y * header.row_bytes(), std::min(batch, header.height - y));
    return pixels;
}

class RowDecoderTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowDecoderTest, RowsInAnyBatchesEqualTheWholeDecode) {
    const Bytes file = GetParam().file();
    const ImageFormat& format = reader_of(file);
    ASSERT_NE(format.open_rows, nullptr) << format.name;
    const Image whole = format.decode(file, any_size);
    for (std::uint32_t batch : {1u, 3u, 64u}) {
        SCOPED_TRACE("batch of " + std::to_string(batch));
        MemoryByteSource source(file);
        auto rows = format.open_rows(source, any_size);
        expect_same_header(rows->header(), whole);
        const Bytes pixels = read_in_batches(*rows, batch);
        EXPECT_TRUE(
            std::equal(pixels.begin(), pixels.end(), whole.pixels.begin(), whole.pixels.end()));
        const ImageMetadata& metadata = rows->header().metadata;
        EXPECT_EQ(metadata.orientation, whole.metadata.orientation);
        EXPECT_EQ(metadata.icc_profile, whole.metadata.icc_profile);
        EXPECT_EQ(metadata.colour_codes, whole.metadata.colour_codes);
        // Nothing is left to read.
        Bytes spare(rows->header().row_bytes());
        EXPECT_THROW(rows->read_rows(spare.data(), 1), ConversionFailure);
    }
}

TEST_P(RowDecoderTest, SizeCheckSeesTheStoredSizeAndSample) {
    const Bytes file = GetParam().file();
    const ImageFormat& format = reader_of(file);
    ASSERT_NE(format.open_rows, nullptr);
    const Image whole = format.decode(file, any_size);
    MemoryByteSource source(file);
    const SizeCheck refuse = [&](std::uint32_t width, std::uint32_t height, SampleType sample) {
        EXPECT_EQ(width, whole.width);
        EXPECT_EQ(height, whole.height);
        EXPECT_EQ(sample, whole.sample);
        fail(FailureReason::size_refused, "refused");
    };
    try {
        format.open_rows(source, refuse);
        ADD_FAILURE() << "opened without asking the size check";
    } catch (const ConversionFailure& failure) {
        EXPECT_EQ(failure.reason(), FailureReason::size_refused) << failure.what();
    }
}

// A file cut anywhere fails on the row path exactly when it fails whole, and where
// both read it they agree.
TEST_P(RowDecoderTest, CutShortFilesFailAsTheWholeDecodeFails) {
    const Bytes file = GetParam().file();
    const ImageFormat& format = reader_of(file);
    ASSERT_NE(format.open_rows, nullptr);
    std::vector<std::size_t> cuts = {
        file.size() - 1, file.size() * 3 / 4, file.size() / 2, file.size() / 5, 40, 20};
    for (std::size_t cut : cuts) {
        if (cut >= file.size()) continue;
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(file.size()));
        const ByteView part = ByteView(file).first(cut);
        std::optional<Image> whole;
        try {
            whole = format.decode(part, any_size);
        } catch (const ConversionFailure&) {
        }
        MemoryByteSource source(part);
        try {
            auto rows = format.open_rows(source, any_size);
            const Bytes pixels = read_in_batches(*rows, 3);
            ASSERT_TRUE(whole) << "the row path read what the whole decode refuses";
            expect_same_header(rows->header(), *whole);
            EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), whole->pixels.begin(),
                                   whole->pixels.end()));
        } catch (const ConversionFailure& failure) {
            EXPECT_FALSE(whole) << "the row path refused what the whole decode reads: "
                                << failure.what();
        }
    }
}

// A cancel that comes while rows flow stops the next batch, whatever the decoder has
// already decoded ahead.
TEST_P(RowDecoderTest, APendingCancelStopsTheNextBatch) {
    const Bytes file = GetParam().file();
    const ImageFormat& format = reader_of(file);
    ASSERT_NE(format.open_rows, nullptr);
    MemoryByteSource source(file);
    auto rows = format.open_rows(source, any_size);
    if (rows->header().height < 2) GTEST_SKIP() << "a single row";
    Bytes row(rows->header().row_bytes());
    rows->read_rows(row.data(), 1);
    request_cancel();
    EXPECT_THROW(rows->read_rows(row.data(), 1), ConversionFailure);
    clear_cancel();
}

// Fills every pixel buffer we allocate from here on with `byte`, for the scope.
struct FreshMemoryFill {
    explicit FreshMemoryFill(int byte) { set_fresh_memory_fill(byte); }
    ~FreshMemoryFill() { set_fresh_memory_fill(-1); }
};

// The decoded samples, whole and row by row (each batch into a buffer of its own), or
// nothing where the file fails.
struct Decoded {
    std::optional<Bytes> whole, rows;
    bool operator==(const Decoded&) const = default;
};

Decoded decode_both_ways(const ImageFormat& format, ByteView file) {
    Decoded decoded;
    try {
        const Image image = format.decode(file, any_size);
        decoded.whole.emplace(image.pixels.begin(), image.pixels.end());
    } catch (const ConversionFailure&) {
    }
    try {
        MemoryByteSource source(file);
        auto rows = format.open_rows(source, any_size);
        const Image& header = rows->header();
        Bytes pixels;
        for (std::uint32_t y = 0; y < header.height; y += 3) {
            const std::uint32_t count = std::min(3u, header.height - y);
            UninitializedVector<std::uint8_t> batch(header.row_bytes() * count);
            rows->read_rows(batch.data(), count);
            pixels.insert(pixels.end(), batch.begin(), batch.end());
        }
        decoded.rows = std::move(pixels);
    } catch (const ConversionFailure&) {
    }
    return decoded;
}

// A decoder that leaves a sample unwritten hands on whatever its buffer held before:
// with our buffers filled two ways, the file and its cut-short and damaged copies decode
// to the same samples, or fail both times.
TEST_P(RowDecoderTest, SamplesAreTheSameWhateverFreshMemoryHeld) {
    const Bytes file = GetParam().file();
    const ImageFormat& format = reader_of(file);
    ASSERT_NE(format.open_rows, nullptr);
    std::vector<Bytes> variants = {file};
    for (std::size_t cut : {file.size() * 3 / 4, file.size() / 2})
        variants.emplace_back(file.begin(), file.begin() + std::ptrdiff_t(cut));
    Bytes zeroed = file;  // a run of zeros in the second half
    std::fill(zeroed.begin() + std::ptrdiff_t(zeroed.size() / 2),
              zeroed.begin() + std::ptrdiff_t(zeroed.size() / 2 + zeroed.size() / 8), 0);
    variants.push_back(zeroed);
    for (std::size_t v = 0; v < variants.size(); ++v) {
        SCOPED_TRACE("variant " + std::to_string(v));
        std::optional<Decoded> first;
        for (int fill : {0x55, 0xAA}) {
            const FreshMemoryFill filled(fill);
            Decoded decoded = decode_both_ways(format, variants[v]);
            if (v == 0) {
                ASSERT_TRUE(decoded.whole && decoded.rows);
            }
            if (!first)
                first = std::move(decoded);
            else
                EXPECT_TRUE(decoded == *first);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RowDecoderTest, ::testing::ValuesIn(row_cases()), case_name);

// What cannot come in order is decoded whole or a band at a time, and the size plan must
// hear of it; what streams holds nothing beyond its rows.
TEST(RowDecoderHolds, ReportsWhatItKeeps) {
    struct Case {
        RowCase file;
        bool holds;
    };
    const Case cases[] = {
        {fixture("bmp_rgb24_pillow.bmp"), false},
        {fixture("bmp_rle8_magick.bmp"), true},  // runs bottom first
        {{"bmp_rle8_top_down",
          [] { return negated_height(testing::read_fixture("bmp_rle8_magick.bmp")); }},
         false},
        {{"bmp_palette_short_table", short_table_bmp}, true},
        {fixture("tga_rgb_pillow.tga"), false},
        {fixture("tga_rgba_rle_pillow.tga"), true},  // packets bottom first
        {{"tga_packed_top_down",
          [] { return tga_descriptor_flipped("tga_rgba_rle_pillow.tga", 0x20); }},
         false},
        {fixture("psd_rgba_magick.psd"), false},
        {fixture("psd_zip8_script.psd"), true},  // one deflate stream, plane after plane
        {fixture("sgi_rle_magick.sgi"), false},
        {fixture("qoi_rgba_script.qoi"), false},
        {fixture("pfm_rgb_magick.pfm"), false},
        {fixture("tiff_grey16.tif"), false},
        {fixture("tiff_tiled_lzw_rgb.tif"), true},         // a row of tiles
        {fixture("tiff_lab_orientation4.tif"), true},      // through libtiff's RGBA
        {fixture("tiff_planar_rgba16_magick.tif"), true},  // a strip of every plane
        // libwebp writes into a buffer of the whole frame; libjxl may keep the frame.
        {{"webp_lossy", [] { return webp_format.encode(make_pattern(PixelLayout::rgb, 9, 7)); }},
         true},
        {fixture("webp_animated_red_first.webp"), true},
        {fixture("jxl_rgb.jxl"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.name);
        const Bytes file = c.file.file();
        const ImageFormat& format = reader_of(file);
        MemoryByteSource source(file);
        const SizeCheck check = [](std::uint32_t, std::uint32_t) {};
        auto rows = format.open_rows(source, check);
        if (c.holds) {
            EXPECT_GT(check.decoder_held_bytes(), rows->header().row_bytes());
        } else {
            EXPECT_EQ(check.decoder_held_bytes(), 0u);
        }
    }
}

}  // namespace
}  // namespace batch_resize
