// Pictures that flow row by row: the row resampler against the whole-picture one, row
// decoders against the whole-picture decode, and conversions that stream against the
// same conversion done whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
#include "convert/codec_threads.h"
#include "convert/convert_image.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/formats/png_writer.h"
#include "convert/resample/resample.h"
#include "convert/resample/resample_kernels.h"
#include "test_images.h"
#include "tool_files.h"
#include "webp_files.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::layout_name;
using testing::lossless_webp;
using testing::make_deep_pattern;
using testing::make_noisy_pattern;
using testing::read_fixture;
using testing::sample_name;

// The resampler fed `batch` rows at a time, its window never shifted (`spare` as many
// rows as the picture has) or shifted as soon as it is full (`spare` 0).
Image resample_in_batches(const Image& source, std::uint32_t width, std::uint32_t height,
                          std::uint32_t batch, std::uint32_t spare) {
    // The constructor is given the whole image but the rows still have to be pushed; the palette
    // and metadata checked in the first test can reach the result only from here, since push_rows
    // passes nothing but pixels.
    RowResampler rows(source, width, height);
    // Set before the first push, so that one window policy holds for the whole picture.
    rows.set_spare_window_rows(spare);
    // The last batch is clipped to the rows left, because push_rows refuses rows past the declared
    // height. With 47 rows and batches of 7 that makes six full pushes and one of 5; a batch of
    // 1000 becomes a single push of 47.
    for (std::uint32_t y = 0; y < source.height; y += batch)
        rows.push_rows(source.row(y), std::min(batch, source.height - y));
    return rows.finish();
}

// Width comes first in the braced lists below, so {61, 47} is 61 wide and 47 high.
struct Size {
    std::uint32_t width, height;
};

// Compares three routes to the same pixels: resample() in one call, a resampler given everything
// at once with a roomy window, and resamplers fed in small batches with no spare rows. The
// comparison is exact, for float samples too, so the order in which values are summed must not
// depend on the batches.
TEST(RowResampler, MakesTheWholePictureBytesWhateverTheBatchesAndWindowShifts) {
    const PixelLayout layouts[] = {PixelLayout::bilevel, PixelLayout::grey, PixelLayout::grey_alpha,
                                   PixelLayout::palette, PixelLayout::rgb,  PixelLayout::rgba,
                                   PixelLayout::cmyk};
    const SampleType samples[] = {SampleType::u8, SampleType::u16, SampleType::f32};
    // Source, then targets: reductions by whole and odd factors, enlargements, one
    // pixel, one row, and an axis kept while the other changes.
    const Size sources[] = {{61, 47}, {9, 130}};
    // Each target is tried on both sources, so the two axes often change in opposite ways: {20,
    // 15} shrinks the 61x47 picture on both, but widens the 9x130 one from 9 to 20 while cutting
    // its rows from 130 to 15.
    const Size targets[] = {{20, 15}, {7, 5}, {150, 113}, {1, 1}, {61, 1}, {23, 47}, {61, 200}};
    // 1000 is more than either source height, so it stands for a single push of the whole picture.
    const std::uint32_t batches[] = {1, 2, 7, 1000};
    for (PixelLayout layout : layouts)
        for (SampleType sample : samples) {
            // Bilevel and palette pictures are tried with 8-bit samples only; the other five
            // layouts run with all three sample types.
            if (sample != SampleType::u8 &&
                (layout == PixelLayout::bilevel || layout == PixelLayout::palette))
                continue;
            for (Size from : sources) {
                Image source = make_deep_pattern(layout, from.width, from.height, sample);
                // Put on the source so that the check in the batch loop has a known value to find
                // in the result. Resampling passes the orientation on as it is and does not turn
                // the picture.
                source.metadata.orientation = 6;
                for (Size to : targets) {
                    SCOPED_TRACE(layout_name(layout) + " " + sample_name(sample) + " " +
                                 std::to_string(from.width) + "x" + std::to_string(from.height) +
                                 " -> " + std::to_string(to.width) + "x" +
                                 std::to_string(to.height));
                    // With the window never shifted the vertical pass reads the rows
                    // where the whole-picture pass left them.
                    const Image whole = resample_in_batches(source, to.width, to.height,
                                                            source.height, source.height);
                    // An EXPECT, so that the batches below still run if this differs and show
                    // which of the routes disagree.
                    EXPECT_EQ(resample(source, to.width, to.height).pixels, whole.pixels);
                    for (std::uint32_t batch : batches) {
                        SCOPED_TRACE("batch " + std::to_string(batch));
                        Image streamed = resample_in_batches(source, to.width, to.height, batch, 0);
                        // An ASSERT ends the test at the first mismatch, instead of repeating what
                        // is likely the same failure for every remaining size and batch.
                        ASSERT_EQ(streamed.pixels, whole.pixels);
                        EXPECT_EQ(streamed.palette, source.palette);
                        EXPECT_EQ(streamed.metadata.orientation, 6);
                    }
                }
            }
        }
}

// A reduction keeps running sums of the outputs under way; an enlargement keeps a
// window of filtered rows and sums each output at once. Both make the same bytes.
TEST(RowResampler, RunningSumsMakeTheWindowsBytes) {
    const PixelLayout layouts[] = {PixelLayout::grey, PixelLayout::grey_alpha, PixelLayout::rgb,
                                   PixelLayout::rgba, PixelLayout::cmyk};
    const SimdTarget targets[] = {SimdTarget::portable, SimdTarget::sse41, SimdTarget::avx2,
                                  SimdTarget::avx512};
    // Odd widths leave floats past a row's last block; one row, one pixel, many taps.
    const Size sources[] = {{61, 47}, {301, 203}, {7, 100}};
    // Each target has fewer rows than the source it is used with, since running sums serve
    // reductions only. 47 rows to 46 is the slightest reduction here, and 203 to 1 the strongest.
    const Size targets_of[] = {{20, 15}, {59, 46}, {3, 1}, {1, 1}, {61, 9}, {5, 33}};
    // A fixed seed gives the same samples on every run and platform, as the standard defines this
    // generator's output, so a failure can be repeated.
    std::mt19937 random(5);
    for (PixelLayout layout : layouts)
        for (SimdTarget simd : targets) {
            // A target without kernels is passed over, so how many are compared depends on where
            // the test runs. The trace below also reads the table's name and needs it not to be
            // null.
            if (kernels_for(simd) == nullptr) continue;
            for (Size from : sources) {
                Image source(layout, from.width, from.height);
                // About one sample in six is forced to zero, which also gives the layouts with
                // alpha some fully transparent pixels. A draw of 12 divides by 6 and stores 0; a
                // draw of 13 does not, and a second draw, cut to its low byte, is stored.
                for (std::uint8_t& sample : source.pixels)
                    sample = std::uint8_t(random() % 6 == 0 ? 0 : random());
                for (Size to : targets_of) {
                    if (to.height >= from.height) continue;
                    SCOPED_TRACE(layout_name(layout) + " " + kernels_for(simd)->name + " " +
                                 std::to_string(from.width) + "x" + std::to_string(from.height) +
                                 " -> " + std::to_string(to.width) + "x" +
                                 std::to_string(to.height));
                    RowResampler windowed(source, to.width, to.height, simd);
                    // Chosen before any row goes in, so the whole reduction passes through the
                    // window and nothing through the running sums.
                    windowed.use_window_for_reduction();
                    // The whole picture goes in as one push, while the other resampler gets rows
                    // in fives, so the comparison covers the batch boundaries as well as the two
                    // ways of summing.
                    windowed.push_rows(source.pixels.data(), source.height);
                    RowResampler running(source, to.width, to.height, simd);
                    // 47 rows make nine pushes of 5 and one of 2; 203 make forty and one of 3.
                    for (std::uint32_t y = 0; y < source.height; y += 5)
                        running.push_rows(source.row(y), std::min(5u, source.height - y));
                    ASSERT_EQ(running.finish().pixels, windowed.finish().pixels);
                }
            }
        }
}

// Shared among helper threads, the resampler splits each push's batches of rows among
// them (8-bit reductions) and makes the one thread's bytes, for any number of helpers,
// pushes of its shared size or of any other, and helpers joining and leaving mid-picture.
TEST(RowResampler, SharedAmongHelpersMakesTheOneThreadBytes) {
    struct Case {
        PixelLayout layout;
        SampleType sample;
        Size from, to;
        // Whether the resampler is expected to offer work to more than one thread for this
        // picture. The bytes must match in either case.
        bool splits;
    };
    // Several pushes of the shared size (64 rows at these widths) and a part of one.
    const Case cases[] = {
        {PixelLayout::rgb, SampleType::u8, {301, 197}, {97, 61}, true},
        {PixelLayout::rgba, SampleType::u8, {130, 129}, {41, 40}, true},
        {PixelLayout::grey_alpha, SampleType::u8, {77, 67}, {20, 11}, true},
        {PixelLayout::grey, SampleType::u8, {64, 256}, {63, 1}, true},
        {PixelLayout::cmyk, SampleType::u8, {90, 128}, {31, 29}, true},
        // Enlargements, deep samples and palettes stay on the pushing thread.
        {PixelLayout::rgb, SampleType::u8, {40, 64}, {97, 150}, false},
        {PixelLayout::rgb, SampleType::u16, {120, 73}, {50, 30}, false},
        {PixelLayout::palette, SampleType::u8, {120, 73}, {50, 30}, false},
    };
    // The reference is made once per case, without helpers attached, and then compared with each
    // pairing of helper count and push size.
    for (const Case& c : cases) {
        const Image source = make_deep_pattern(c.layout, c.from.width, c.from.height, c.sample);
        const Image alone = resample(source, c.to.width, c.to.height);
        // The shared size follows from the bytes in a source row, so it is asked for here and not
        // written down as a constant.
        const std::uint32_t shared = RowResampler::sharing_rows(source.row_bytes());
        // For the 197-row picture, a shared size of 64 gives pushes of 64, 64, 64 and 5; pushes of
        // 7 never fill a shared batch; and 2 * 64 + 4 gives 132 and then 65, each ending just past
        // a multiple of 64.
        for (unsigned helpers : {1u, 2u, 7u, 12u})
            for (std::uint32_t push : {shared, 7u, 2 * shared + 4}) {
                SCOPED_TRACE(layout_name(c.layout) + " " + sample_name(c.sample) + " " +
                             std::to_string(c.from.width) + "x" + std::to_string(c.from.height) +
                             ", " + std::to_string(helpers) + " helpers, pushes of " +
                             std::to_string(push));
                RowResampler rows(source, c.to.width, c.to.height);
                // Asked before any helpers are attached, so the answer depends on the picture and
                // the target size, not on how many threads happen to be there.
                EXPECT_EQ(rows.sharing_threads() > 1, c.splits);
                // Declared after the resampler and so destroyed before it: the helpers are gone
                // while the object they work for still exists.
                HelperThreads threads;
                threads.use(helpers);
                // Attached before the first push, so even the first rows can be shared out.
                rows.share_with(&threads);
                for (std::uint32_t y = 0; y < source.height; y += push) {
                    // Helpers leave for a push and come back.
                    threads.use(y / push % 3 == 1 ? 0 : helpers);
                    rows.push_rows(source.row(y), std::min(push, source.height - y));
                }
                ASSERT_EQ(rows.finish().pixels, alone.pixels);
            }
    }
}

// Checks the row count kept by the resampler: a call that breaks it must throw and leave the state
// as it was, so that the picture can still be completed afterwards.
TEST(RowResampler, RefusesRowsPastTheEndAndAResultBeforeTheLastRow) {
    const Image source = make_deep_pattern(PixelLayout::rgb, 8, 6, SampleType::u8);
    RowResampler rows(source, 4, 3);
    // Five of the six rows, which leaves room for exactly one more.
    rows.push_rows(source.row(0), 5);
    EXPECT_THROW(rows.finish(), ConversionFailure);
    // Two more rows would make seven, so the push is refused as a whole; had it taken the one row
    // that fits, the next push would fail.
    EXPECT_THROW(rows.push_rows(source.row(0), 2), ConversionFailure);
    // The missing row is still accepted after both refusals, and the result matches an undisturbed
    // run, so neither failed call left a trace in the sums.
    rows.push_rows(source.row(5), 1);
    EXPECT_EQ(rows.finish().pixels, resample(source, 4, 3).pixels);
    // A target with no width is turned down on construction, before any row can be pushed.
    EXPECT_THROW(RowResampler(source, 0, 3), ConversionFailure);
}

// A file that comes a few bytes at a time, as a slow disk or a pipe may hand it over:
// the decoders' input buffers must refill correctly at any boundary.
class TricklingSource final : public ByteSource {
  public:
    TricklingSource(ByteView bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
    // The full length is reported even though reads come back short, so a reader cannot take a
    // short read for the end of the file.
    std::uint64_t size() const noexcept override { return bytes_.size(); }
    // Hands over at most piece_ bytes however many are wanted: with a piece of 7, a request for
    // 256 is cut to 7 and one for 3 stays 3. The caller has to go on from offset plus the count
    // returned.
    std::size_t read_at(std::uint64_t offset, void* into, std::size_t wanted) noexcept override {
        return bytes_.read_at(offset, into, std::min(wanted, piece_));
    }

  private:
    MemoryByteSource bytes_;
    std::size_t piece_;
};

// One encoded file with the format that reads it. The name appears in failure traces only.
struct DecoderCase {
    const char* name;
    const ImageFormat* format;
    Bytes file;
};

// Builds the list afresh on each call, from stored fixtures and from patterns encoded on the spot.
// Both the decoder test and the conversion test go through it, so a file added here is checked in
// both.
std::vector<DecoderCase> streaming_files() {
    // 37 by 29 is a multiple of 8 on neither axis, so formats that work in blocks end in partly
    // filled ones: 37 is four blocks of 8 and 5 pixels over.
    auto pattern = [](PixelLayout layout, SampleType sample = SampleType::u8) {
        Image image = make_deep_pattern(layout, 37, 29, sample);
        image.metadata.orientation = 3;
        return image;
    };
    std::vector<DecoderCase> cases = {
        {"jpeg_baseline_exif_icc", &jpeg_format, read_fixture("jpeg_exif_icc.jpg")},
        {"jpeg_progressive", &jpeg_format, read_fixture("jpeg_restart_rows_progressive.jpg")},
        {"jpeg_arithmetic", &jpeg_format, read_fixture("jpeg_restart_rows_arithmetic.jpg")},
        {"jpeg_cmyk_adobe", &jpeg_format, read_fixture("jpeg_pillow_cmyk.jpg")},
        {"jpeg_grey", &jpeg_format, jpeg_format.encode(pattern(PixelLayout::grey))},
        {"jpeg_rgb", &jpeg_format, jpeg_format.encode(pattern(PixelLayout::rgb))},
        {"png_bilevel", &png_format, read_fixture("png_bilevel.png")},
        {"png_grey4", &png_format, read_fixture("png_grey4.png")},
        {"png_grey16", &png_format, read_fixture("png_grey16.png")},
        {"png_grey_key", &png_format, read_fixture("png_grey_key.png")},
        {"png_rgb_key", &png_format, read_fixture("png_rgb_key.png")},
        {"png_rgba16", &png_format, read_fixture("png_rgba16_magick.png")},
        {"png_palette_trns", &png_format, read_fixture("png_palette_trns.png")},
        {"png_palette_index_beyond", &png_format, read_fixture("png_palette_index_beyond.png")},
        {"png_interlaced", &png_format, read_fixture("png_interlaced_rgb.png")},
        {"png_exif_icc", &png_format, read_fixture("png_exif_icc.png")},
    };
    for (PixelLayout layout : {PixelLayout::grey_alpha, PixelLayout::rgb, PixelLayout::rgba})
        cases.push_back({"png_made", &png_format, png_encode(pattern(layout))});
    cases.push_back(
        {"png_made_rgba16", &png_format, png_encode(pattern(PixelLayout::rgba, SampleType::u16))});
    // Longer than the piece of the file each decoder reads at a time (256 KiB).
    const Image noisy_rgba = make_noisy_pattern(PixelLayout::rgba, 500, 400);
    const std::vector<DecoderCase> more = {
        {"webp_lossy", &webp_format, webp_format.encode(pattern(PixelLayout::rgb))},
        {"webp_lossy_alpha", &webp_format, webp_format.encode(pattern(PixelLayout::rgba))},
        {"webp_lossless_alpha", &webp_format, lossless_webp(pattern(PixelLayout::rgba))},
        {"webp_icc_orientation", &webp_format, read_fixture("webp_icc_orientation6.webp")},
        {"webp_animated", &webp_format, read_fixture("webp_animated_red_first.webp")},
        {"webp_lossy_long", &webp_format,
         webp_format.encode(make_noisy_pattern(PixelLayout::rgb, 700, 500))},
        {"webp_lossless_long", &webp_format, lossless_webp(noisy_rgba)},
        {"jxl_rgb", &jxl_format, read_fixture("jxl_rgb.jxl")},
        {"jxl_grey16_boxed", &jxl_format, read_fixture("jxl_grey16_boxed.jxl")},
        {"jxl_lossy_rgba", &jxl_format, read_fixture("jxl_lossy_rgba.jxl")},
        {"jxl_made_grey_alpha16", &jxl_format,
         jxl_format.encode(pattern(PixelLayout::grey_alpha, SampleType::u16))},
        {"jxl_long", &jxl_format, jxl_format.encode(noisy_rgba)},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

TEST(RowDecoders, HandOutTheWholePictureDecodeRowByRow) {
    for (const DecoderCase& c : streaming_files()) {
        SCOPED_TRACE(c.name);
        // The reference comes from the same format's whole-picture decode, so the test shows that
        // the two routes agree, not that either matches the picture once encoded.
        const Image whole = c.format->decode(c.file, any_size);
        // The first piece is larger than any file here, so no read is cut short; the second turns
        // each read into seven bytes at most.
        for (std::size_t piece : {std::size_t(1) << 30, std::size_t(7)}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            // Declared before the decoder that reads from it, so it is destroyed after it.
            TricklingSource file(c.file, piece);
            // Does nothing, so no picture is refused for its size.
            const SizeCheck plan = [](std::uint32_t, std::uint32_t, SampleType) {};
            std::unique_ptr<RowDecoder> rows = c.format->open_rows(file, plan);
            const Image& header = rows->header();
            // These four must stop the test on a mismatch: the buffer below is sized from the
            // whole decode but filled at offsets taken from the header, so a difference could
            // write past its end.
            ASSERT_EQ(header.layout, whole.layout);
            ASSERT_EQ(header.sample, whole.sample);
            ASSERT_EQ(header.width, whole.width);
            ASSERT_EQ(header.height, whole.height);
            std::vector<std::uint8_t> pixels(whole.pixels.size());
            // Odd batches, ending with whatever is left.
            for (std::uint32_t y = 0, batch = 1; y < header.height; y += batch, batch += 2) {
                // Clipped before both the read and the step, so y lands exactly on the height. For
                // 29 rows the batches are 1, 3, 5, 7 and 9, which makes 25, and then 11 is cut to
                // 4.
                batch = std::min(batch, header.height - y);
                rows->read_rows(pixels.data() + y * header.row_bytes(), batch);
            }
            EXPECT_TRUE(whole.pixels == pixels);
            // One row past the end must throw. The pixels have been compared by now, so it does
            // not matter what the call does to the buffer.
            EXPECT_THROW(rows->read_rows(pixels.data(), 1), ConversionFailure);
            // The header is the decoder's own, looked at again after the last row and the refused
            // read; it must still agree with the whole decode.
            EXPECT_EQ(header.palette, whole.palette);
            EXPECT_EQ(header.metadata.orientation, whole.metadata.orientation);
            EXPECT_EQ(header.metadata.icc_profile, whole.metadata.icc_profile);
        }
    }
}

// Reads the raw bytes with no newline translation. A file that cannot be opened gives an empty
// result and no error, so a missing output shows up as a mismatch with the expected bytes.
Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The conversion as it was done before rows flowed: the file decoded whole, resampled
// whole, then written.
Bytes convert_whole(const DecoderCase& c, std::uint32_t width, const ImageFormat& writer) {
    Image decoded = c.format->decode(c.file, any_size);
    // The height is worked out from the decoded size by target_height; any other rounding here
    // would change the size and with it every byte compared.
    auto height = std::uint32_t(target_height(decoded.width, decoded.height, width));
    // A picture already at the target size skips the resampler and goes to the writer as decoded.
    if (decoded.width != width || decoded.height != height)
        decoded = resample(decoded, width, height);
    // Gives up the decoded picture to the writer, as nothing here needs it afterwards.
    return encode_for_writer(writer, std::move(decoded));
}

// Compares finished files byte for byte, so the pixels, the metadata and the way the writer is
// driven all have to agree between the two routes.
TEST(StreamedConversion, WritesWhatTheWholePictureConversionWrites) {
    testing::ScratchFolder scratch;
    for (const DecoderCase& c : streaming_files()) {
        // The name has no extension, so the format has to be found from the bytes. Each case
        // overwrites the one before.
        const auto source = scratch.write("source", c.file);
        // For the made pictures, 37 wide, these are two reductions and one enlargement.
        for (std::uint32_t width : {7u, 16u, 48u}) {
            SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(width));
            // PNG has no CMYK, so such pictures are written as JPEG. The layout is taken from a
            // decode, and the same flag picks both the output's extension and the writer used for
            // the expected bytes.
            const bool cmyk = c.format->decode(c.file, any_size).layout == PixelLayout::cmyk;
            const auto output = scratch / (cmyk ? "out.jpg" : "out.png");
            convert_image(source, width, output);
            EXPECT_EQ(read_file(output), convert_whole(c, width, cmyk ? jpeg_format : png_format));
        }
    }
}

// Each broken file is converted twice, once over an existing output and once with none. The
// failure must neither alter the old file nor leave a new one behind.
TEST(StreamedConversion, CutShortOrDamagedFilesFailAndLeaveTheOutputAlone) {
    testing::ScratchFolder scratch;
    const Bytes baseline =
        jpeg_format.encode(make_deep_pattern(PixelLayout::rgb, 64, 48, SampleType::u8));
    const Bytes progressive = read_fixture("jpeg_restart_rows_progressive.jpg");
    const Bytes png = png_encode(make_deep_pattern(PixelLayout::rgba, 64, 48, SampleType::u8));
    const Bytes webp =
        webp_format.encode(make_deep_pattern(PixelLayout::rgb, 64, 48, SampleType::u8));
    const Bytes webp_lossless =
        lossless_webp(make_deep_pattern(PixelLayout::rgba, 64, 48, SampleType::u8));
    const Bytes jxl =
        jxl_format.encode(make_deep_pattern(PixelLayout::rgba, 64, 48, SampleType::u8));
    // Keeps the first bytes of the file. Below, dropping 2 takes off a JPEG's end marker, and
    // dropping 12 takes off a PNG's closing chunk, made of 4 bytes each of length, type and
    // checksum with no data.
    auto cut = [](const Bytes& file, std::size_t keep) {
        return Bytes(file.begin(), file.begin() + std::ptrdiff_t(keep));
    };
    // Works on its own copy, so the intact file can serve other cases. It overwrites 16 bytes from
    // the given place, which must all lie inside the file; starting at two thirds, that takes a
    // file of at least 48 bytes.
    auto damaged = [](Bytes file, std::size_t at) {
        std::fill_n(file.begin() + std::ptrdiff_t(at), 16, std::uint8_t(0xFF));
        return file;
    };
    // Damage past the middle: the rows before it were already handed on.
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"baseline jpeg cut short", cut(baseline, baseline.size() * 3 / 4)},
        {"baseline jpeg without its end", cut(baseline, baseline.size() - 2)},
        {"progressive jpeg cut short", cut(progressive, progressive.size() * 3 / 4)},
        {"png cut short", cut(png, png.size() * 3 / 4)},
        {"png without its end chunk", cut(png, png.size() - 12)},
        {"png damaged", damaged(png, png.size() * 2 / 3)},
        {"jpeg damaged", damaged(baseline, baseline.size() * 2 / 3)},
        {"lossy webp cut short", cut(webp, webp.size() * 3 / 4)},
        {"lossless webp cut short", cut(webp_lossless, webp_lossless.size() * 3 / 4)},
        {"webp without its last byte", cut(webp_lossless, webp_lossless.size() - 1)},
        {"jpeg xl cut short", cut(jxl, jxl.size() * 3 / 4)},
        {"jpeg xl without its last byte", cut(jxl, jxl.size() - 1)},
        {"jpeg xl damaged", damaged(jxl, jxl.size() * 2 / 3)},
    };
    // Known contents for the output, so that a truncated, replaced or emptied file is noticed.
    const Bytes before = {'o', 'l', 'd'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = scratch.write("source", c.file);
        const auto output = scratch.write("out.png", before);
        EXPECT_THROW(convert_image(source, 20, output), ConversionFailure);
        EXPECT_EQ(read_file(output), before);
        // With the old output gone, a second run shows that a failed conversion does not leave a
        // partial file under the output's name.
        std::filesystem::remove(output);
        EXPECT_THROW(convert_image(source, 20, output), ConversionFailure);
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// A picture far larger than this machine's memory, decoded a row at a time: only the
// result, the window, the filter tables and the rows in hand count.
TEST(StreamedConversion, PlansOnlyWhatIsHeldWhenRowsFlow) {
    // Held whole at four bytes a pixel, the source would take 40,000,000,000 bytes. The limit is
    // 67,108,864, of which the 1024x1024 result takes 4,194,304 at the same four bytes.
    EXPECT_LT(conversion_bytes(100000, 100000, SampleType::u8, 1024, 1024, 0, false),
              std::uint64_t{64} << 20);
    // What the decoder keeps counts in full.
    const std::uint64_t streamed = conversion_bytes(4000, 3000, SampleType::u8, 100, 75, 0, false);
    EXPECT_EQ(conversion_bytes(4000, 3000, SampleType::u8, 100, 75, 12345, false),
              streamed + 12345);
    // Decoded whole, the source and the result count in full.
    EXPECT_GE(conversion_bytes(4000, 3000, SampleType::u8, 100, 75, 0, true),
              std::uint64_t{4000} * 3000 * 4 + 100 * 75 * 4);
}

}  // namespace
}  // namespace batch_resize
