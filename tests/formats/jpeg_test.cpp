/*
 * Checks the JPEG adapter, reached through jpeg_format, against formulas, fixtures and libjpeg
 * itself. Pictures come from smooth_image or symbol_test_picture, so the samples a decode must
 * give are known in advance. Encoded bytes go to inspect, which parses the header with libjpeg
 * directly, or are compared with the output of libjpeg_optimised. The damage tests edit encoded
 * bytes or a fixture at computed offsets and expect a ConversionFailure, several of them with
 * nothing written to stderr. The cancel request outlives a single call, so the test that raises it
 * has to clear it again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "convert/cancel.h"
#include "convert/codec/exif.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/formats/png.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::make_pattern;
using testing::read_fixture;

// Same formula as tests/fixtures/jpeg_png_fixtures.py: gentle ramps JPEG keeps closely.
int smooth(std::uint32_t x, std::uint32_t y, int c) {
    // With x and y below 16 and c at most 3 the largest value is 20 + 90 + 45 + 90 = 245, which
    // fits a byte. Larger coordinates can pass 255, so such a caller must clamp.
    return 20 + int(x) * 6 + int(y) * 3 + c * 30;
}

// Repeats a 16 by 16 tile of smooth(), so samples stay within 20 to 245 at whatever size is asked
// and the cast to a byte loses nothing. At 16 by 16 the picture is exactly one tile, the size the
// fixture comparisons use.
Image smooth_image(PixelLayout layout, std::uint32_t width, std::uint32_t height) {
    Image image(layout, width, height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < image.channels(); ++c)
                image.row(y)[x * image.channels() + c] = std::uint8_t(smooth(x % 16, y % 16, c));
    return image;
}

// Gives the largest difference between samples at the same position. A difference in size is
// recorded as a test failure, and the loop then stays within the shorter buffer, so a wrongly
// sized picture cannot cause a read past the end.
int max_difference(const Image& a, const Image& b) {
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i)
        worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return worst;
}

// What libjpeg itself sees in a file's header, read independently of the adapter.
struct JpegHeader {
    bool progressive = false;
    bool jfif = false;
    bool adobe = false;
    // Starts true and is only ever cleared: one step other than 1, or a component whose table is
    // absent, is enough.
    bool quant_all_ones = true;
    // One horizontal and vertical factor pair for each component, in component order; {1, 1}
    // throughout means no channel is stored at reduced resolution.
    std::vector<std::pair<int, int>> sampling;
    std::vector<std::pair<int, Bytes>> markers;  // APPn and COM, in file order
};

// The manager has to stay the first member: libjpeg hands back only a pointer to it, and
// header_error casts that pointer to the whole struct to reach the jump buffer.
struct HeaderErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return to it. The jump lands in the setjmp of
// read_header_into, which then sees 1 and returns false.
[[noreturn]] void header_error(j_common_ptr codec) {
    std::longjmp(reinterpret_cast<HeaderErrors*>(codec->err)->jump, 1);
}

// Holds the setjmp in a function without local objects that need destroying, because a longjmp
// that skips destructors is undefined. The codec belongs to inspect, which destroys it whether
// this returns true or false.
bool read_header_into(jpeg_decompress_struct& codec, HeaderErrors& errors, const Bytes& file) {
    if (setjmp(errors.jump)) return false;
    // The memory source reads straight from the vector's storage, so the file must stay alive and
    // unchanged until parsing is over.
    jpeg_mem_src(&codec, file.data(), static_cast<unsigned long>(file.size()));
    // Marker saving has to be requested before the header is read, since libjpeg otherwise skips
    // these segments. The limit 0xFFFF is above the longest possible payload, 65533 bytes, so no
    // segment is shortened.
    for (int app = 0; app < 16; ++app)
        jpeg_save_markers(&codec, JPEG_APP0 + app, 0xFFFF);
    jpeg_save_markers(&codec, JPEG_COM, 0xFFFF);
    // TRUE makes a file holding only tables an error. Reading stops at the start of the scan, so
    // no pixels are decoded.
    jpeg_read_header(&codec, TRUE);
    return true;
}

// Returns an empty optional when libjpeg rejects the header, which callers catch with ASSERT_TRUE
// before they use the result.
std::optional<JpegHeader> inspect(const Bytes& file) {
    HeaderErrors errors;
    jpeg_decompress_struct codec{};
    codec.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = header_error;
    // Replaces the handler that prints to stderr, so looking into a header adds no output of its
    // own to the test log.
    errors.manager.output_message = [](j_common_ptr) {};
    // The error manager is attached first because creating the codec can already report an error
    // through it.
    jpeg_create_decompress(&codec);
    std::optional<JpegHeader> header;
    if (read_header_into(codec, errors, file)) {
        header.emplace();
        header->progressive = codec.progressive_mode;
        header->jfif = codec.saw_JFIF_marker;
        header->adobe = codec.saw_Adobe_marker;
        for (int i = 0; i < codec.num_components; ++i) {
            const jpeg_component_info& component = codec.comp_info[i];
            header->sampling.emplace_back(component.h_samp_factor, component.v_samp_factor);
            // Components may share a table, so the lookup goes through the component's table
            // number. The pointer is null when the header defined no such table, and the condition
            // below tests for that before it reads any step.
            const JQUANT_TBL* table = codec.quant_tbl_ptrs[component.quant_tbl_no];
            if (!table || std::any_of(std::begin(table->quantval), std::end(table->quantval),
                                      [](UINT16 step) { return step != 1; }))
                header->quant_all_ones = false;
        }
        // The payloads are copied because the list lives in the codec's memory, which the destroy
        // call below releases. The data starts after the two length bytes, so offsets into it
        // count from the segment's identifier.
        for (jpeg_saved_marker_ptr m = codec.marker_list; m; m = m->next)
            header->markers.emplace_back(m->marker, Bytes(m->data, m->data + m->data_length));
    }
    jpeg_destroy_decompress(&codec);
    return header;
}

// Builds the whole APP1 payload expected of the writer: the six-byte Exif identifier and then the
// block for this orientation. Comparing with it byte for byte shows that no other tag was carried
// over.
Bytes exif_segment(std::uint16_t orientation) {
    Bytes segment = {'E', 'x', 'i', 'f', 0, 0};
    Bytes block = exif_with_orientation(orientation);
    segment.insert(segment.end(), block.begin(), block.end());
    return segment;
}

// The decoded layout is given separately because JPEG has no one-bit form: a bilevel picture comes
// back as grey. The jfif flag is false for CMYK, whose file carries an Adobe marker instead.
struct RoundTripCase {
    const char* name;
    PixelLayout layout;
    PixelLayout decoded_layout;
    bool jfif;
};

class JpegRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The size 37 by 21 is no multiple of 8 either way, so the right and bottom blocks are only partly
// covered by the picture and the padding must not leak into the decoded samples.
TEST_P(JpegRoundTrip, KeepsPixelsAndWritesQuality100At444Baseline) {
    const RoundTripCase& param = GetParam();
    // The ramps of smooth_image hold values between black and white, which a bilevel picture
    // cannot, so that layout takes the shared pattern instead.
    Image source = param.layout == PixelLayout::bilevel ? make_pattern(PixelLayout::bilevel, 37, 21)
                                                        : smooth_image(param.layout, 37, 21);
    Bytes file = jpeg_format.encode(source);

    std::optional<JpegHeader> header = inspect(file);
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->progressive);
    EXPECT_TRUE(header->quant_all_ones);
    // One {1, 1} pair per source channel, so the comparison checks the number of components as
    // well as their sampling.
    const std::vector<std::pair<int, int>> full_resolution(source.channels(), {1, 1});
    EXPECT_EQ(header->sampling, full_resolution);
    EXPECT_EQ(header->jfif, param.jfif);
    EXPECT_EQ(header->adobe, param.layout == PixelLayout::cmyk);

    Image decoded = jpeg_format.decode(file, any_size);
    EXPECT_EQ(decoded.layout, param.decoded_layout);
    EXPECT_EQ(decoded.width, source.width);
    EXPECT_EQ(decoded.height, source.height);
    // Even with every quantisation step at 1, the transform and the colour conversion round, so
    // samples may be off by a few levels but not by more than 3.
    EXPECT_LE(max_difference(decoded, source), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Jpeg, JpegRoundTrip,
    ::testing::Values(RoundTripCase{"grey", PixelLayout::grey, PixelLayout::grey, true},
                      RoundTripCase{"bilevel", PixelLayout::bilevel, PixelLayout::grey, true},
                      RoundTripCase{"rgb", PixelLayout::rgb, PixelLayout::rgb, true},
                      RoundTripCase{"cmyk", PixelLayout::cmyk, PixelLayout::cmyk, false}),
    [](const auto& info) { return std::string(info.param.name); });

// libjpeg's own optimised encoding of a picture, made the way the writer configures it,
// to hold the writer's own counting of the Huffman symbols to.
Bytes libjpeg_optimised(const Image& image, bool progressive = false) {
    jpeg_compress_struct codec{};
    jpeg_error_mgr errors{};
    codec.err = jpeg_std_error(&errors);
    jpeg_create_compress(&codec);
    // A null buffer with size 0 makes jpeg_mem_dest allocate one and enlarge it as needed. The
    // pointer may therefore change while writing and is read only after jpeg_finish_compress.
    unsigned char* output = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&codec, &output, &size);
    codec.image_width = image.width;
    codec.image_height = image.height;
    codec.input_components = image.channels();
    // Bilevel falls through to greyscale together with grey, since its samples are already whole
    // bytes of 0 or 255.
    codec.in_color_space = image.layout == PixelLayout::rgb    ? JCS_RGB
                           : image.layout == PixelLayout::cmyk ? JCS_CMYK
                                                               : JCS_GRAYSCALE;
    // Needs the input colour space set above, and overwrites the coding parameters, so each
    // setting of our own has to follow it.
    jpeg_set_defaults(&codec);
    // Quality 100 scales the quantisation tables down to steps of 1; TRUE keeps the steps within
    // the baseline range.
    jpeg_set_quality(&codec, 100, TRUE);
    // Makes libjpeg gather the symbol counts first and write afterwards with tables built from
    // them, which is the result the writer has to equal.
    codec.optimize_coding = TRUE;
    codec.dct_method = JDCT_ISLOW;
    // The defaults halve the colour channels of an RGB picture in both directions; equal factors
    // of 1 keep them at full resolution.
    for (int i = 0; i < codec.num_components; ++i)
        codec.comp_info[i].h_samp_factor = codec.comp_info[i].v_samp_factor = 1;
    // The scan script is derived from the component count and colour space, so it can be made only
    // after the defaults are in place.
    if (progressive) jpeg_simple_progression(&codec);
    jpeg_start_compress(&codec, TRUE);
    std::vector<std::uint8_t> row(image.row_bytes());
    while (codec.next_scanline < codec.image_height) {
        const std::uint8_t* source = image.row(codec.next_scanline);
        // CMYK is stored inverted: no ink, 0, is written as 255, and an ink value of 20 as 235.
        // The other layouts are copied unchanged. The separate row buffer leaves the source
        // picture untouched.
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = image.layout == PixelLayout::cmyk ? std::uint8_t(255 - source[i]) : source[i];
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&codec, rows, 1);
    }
    jpeg_finish_compress(&codec);
    Bytes file(output, output + size);
    jpeg_destroy_compress(&codec);
    // The output buffer came from malloc inside libjpeg and is not released by
    // jpeg_destroy_compress, so it is freed here once its bytes have been copied.
    std::free(output);
    return file;
}

// Pictures whose blocks give every kind of symbol: runs of zeros longer than 16 (sparse
// dots on flat ground), no zeros at all (noise), the widest coefficients (black and white
// stripes, and the DC of black), and dummy blocks at the right and bottom edges.
enum class Content { flat, noise, stripes, sparse_dots, noisy_ramps };

// Gives one sample before clamping. Only noise, sparse_dots and noisy_ramps use the random number,
// and they take its upper bits, because the low bits of a linear congruential generator repeat
// after short periods.
int sample(Content content, std::uint32_t x, std::uint32_t y, int c, std::uint32_t random) {
    switch (content) {
        case Content::flat:
            return c == 0 ? 0 : 255;  // black in grey
        case Content::noise:
            return int(random >> 24);
        case Content::stripes:
            // Diagonal bands two pixels wide: in channel 0, x + y of 0 and 1 give 0, while 2 and 3
            // give 255. Adding c inverts every second channel, so the colour channels get strong
            // contrasts too.
            return ((x + y) / 2 + c) % 2 ? 255 : 0;
        case Content::sparse_dots:
            // The top byte is below 4 for about one sample in 64. The dot's value comes from the
            // next byte down, bits 16 to 23, so it does not depend on the bits that chose it.
            return (random >> 24) < 4 ? int(random >> 16) & 255 : 128;
        case Content::noisy_ramps:
            // Adds noise of 0 to 7 to a ramp 64 pixels long. At x = y = 63 the ramp alone reaches
            // 20 + 378 + 189 = 587, which the caller clamps to 255.
            return smooth(x % 64, y % 64, c) + int(random >> 29);
    }
    return 0;
}

// The same arguments always give the same picture, so a failing combination can be repeated from
// the layout, size and content in its message.
Image symbol_test_picture(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                          Content content) {
    Image image(layout, width, height);
    std::uint32_t random = 12345 + width * 31 + height;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < image.channels(); ++c) {
                // Advances once per sample even for contents that ignore it. The unsigned
                // arithmetic wraps at 2^32, which is well defined.
                random = random * 1664525u + 1013904223u;
                int value = std::clamp(sample(content, x, y, c, random), 0, 255);
                // Bilevel samples may only be 0 or 255, so the generated value is split at 128.
                if (layout == PixelLayout::bilevel) value = value >= 128 ? 255 : 0;
                image.row(y)[x * image.channels() + c] = std::uint8_t(value);
            }
    return image;
}

TEST(JpegEncode, HuffmanTablesAndCodeAreLibjpegsOptimisedOutput) {
    // A single pixel, exact multiples of the 8-pixel block, sizes that leave partial blocks, and
    // strips far longer one way than the other. With four layouts and five contents this makes 180
    // files.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1, 1}, {8, 8}, {16, 16}, {7, 5}, {17, 9}, {33, 47}, {250, 3}, {2, 190}, {131, 77}};
    for (PixelLayout layout :
         {PixelLayout::bilevel, PixelLayout::grey, PixelLayout::rgb, PixelLayout::cmyk})
        for (auto [width, height] : sizes)
            for (Content content : {Content::flat, Content::noise, Content::stripes,
                                    Content::sparse_dots, Content::noisy_ramps}) {
                const Image image = symbol_test_picture(layout, width, height, content);
                // Whole files are compared, so a difference in a header or table fails as surely
                // as one in the coded data. EXPECT_TRUE keeps a mismatch from printing both byte
                // arrays.
                EXPECT_TRUE(jpeg_format.encode(image) == libjpeg_optimised(image))
                    << testing::layout_name(layout) << " " << width << "x" << height << " content "
                    << int(content);
            }
}

// Checks both sides of the contract: the mask that advertises writable layouts, and encode itself,
// which must still refuse when called without consulting the mask. The final equality also catches
// a layout added to the mask unnoticed.
TEST(JpegEncode, RefusesLayoutsWithoutAJpegForm) {
    for (PixelLayout layout : {PixelLayout::grey_alpha, PixelLayout::palette, PixelLayout::rgba}) {
        EXPECT_FALSE(jpeg_format.writable_layouts & layout_bit(layout));
        EXPECT_THROW(jpeg_format.encode(make_pattern(layout, 8, 8)), ConversionFailure);
    }
    EXPECT_EQ(jpeg_format.writable_layouts, layouts({PixelLayout::bilevel, PixelLayout::grey,
                                                     PixelLayout::rgb, PixelLayout::cmyk}));
}

// Three bytes are enough and two are not: the signature is the start-of-image marker plus the 0xFF
// that opens the next marker.
TEST(JpegDecode, RecognisesOnlyTheStartOfImageMarker) {
    Bytes file = jpeg_format.encode(smooth_image(PixelLayout::grey, 8, 8));
    EXPECT_TRUE(jpeg_format.recognises(ByteView(file).first(3)));
    EXPECT_FALSE(jpeg_format.recognises(ByteView(file).first(2)));
    Bytes png_start(std::begin(png_signature), std::end(png_signature));
    EXPECT_FALSE(jpeg_format.recognises(png_start));
}

// Pillow writes CMYK the Adobe way (inverted, with an Adobe marker); decoding must
// give back ink amounts, 0 meaning none.
TEST(JpegDecode, CmykFromPillowKeepsInkValues) {
    Image decoded = jpeg_format.decode(read_fixture("jpeg_pillow_cmyk.jpg"), any_size);
    ASSERT_EQ(decoded.layout, PixelLayout::cmyk);
    // The fixture holds the same 16 by 16 formula. A decoder that forgot the inversion would give
    // 235 for an ink of 20, a difference of 215, far beyond the tolerance.
    EXPECT_LE(max_difference(decoded, smooth_image(PixelLayout::cmyk, 16, 16)), 3);
}

TEST(JpegEncode, PillowReadsOurCmykAsTheSameInk) {
    // The import is tried first, so a machine without Python or Pillow skips this test and does
    // not fail it.
    if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Pillow is not available";
    Image source = smooth_image(PixelLayout::cmyk, 16, 16);
    auto scratch =
        std::filesystem::temp_directory_path() /
        ("jpeg_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(scratch);
    auto jpeg_path = scratch / "ours.jpg";
    auto raw_path = scratch / "pillow.raw";
    Bytes file = jpeg_format.encode(source);
    // The stream is a temporary, closed and flushed at the end of this statement, so the complete
    // file is on disk before Python opens it.
    std::ofstream(jpeg_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    // The script checks the mode itself and dumps the raw samples. A failed assertion there gives
    // a non-zero exit status, which the ASSERT_EQ on the command turns into a test failure.
    std::string command =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "assert im.mode == 'CMYK'; open(sys.argv[2], 'wb').write(im.tobytes())\" " +
        jpeg_path.string() + " " + raw_path.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream raw(raw_path, std::ios::binary);
    Image pillow_view(PixelLayout::cmyk, 16, 16);
    // Replaces the blank samples with whatever Pillow wrote; max_difference reports it if the byte
    // count is wrong. This must come before the scratch folder is removed.
    pillow_view.pixels.assign(std::istreambuf_iterator<char>(raw), {});
    std::filesystem::remove_all(scratch);
    EXPECT_LE(max_difference(pillow_view, source), 3);
}

TEST(JpegMetadata, OnlyOrientationAndProfileSurvive) {
    const Bytes profile = read_fixture("jpeg_png_profile.icc");
    // Pillow wrote this one with Make/Model/Software beside the orientation and a comment.
    Image decoded = jpeg_format.decode(read_fixture("jpeg_exif_icc.jpg"), any_size);
    EXPECT_EQ(decoded.layout, PixelLayout::rgb);
    EXPECT_LE(max_difference(decoded, smooth_image(PixelLayout::rgb, 16, 16)), 4);
    EXPECT_EQ(decoded.metadata.orientation, 6);
    EXPECT_EQ(decoded.metadata.icc_profile, profile);

    Bytes file = jpeg_format.encode(decoded);
    std::optional<JpegHeader> header = inspect(file);
    ASSERT_TRUE(header);
    Bytes written_profile;
    std::vector<int> kinds;
    for (const auto& [marker, data] : header->markers) {
        kinds.push_back(marker);
        if (marker == JPEG_APP0 + 1) {
            EXPECT_EQ(data, exif_segment(6));
        }
        // "ICC_PROFILE\0", sequence number, count, then the profile's bytes.
        if (marker == JPEG_APP0 + 2)
            written_profile.insert(written_profile.end(), data.begin() + 14, data.end());
    }
    // The exact list shows that the comment and other segments are gone, and that the profile
    // fitted into a single APP2 segment.
    EXPECT_EQ(kinds, (std::vector<int>{JPEG_APP0, JPEG_APP0 + 1, JPEG_APP0 + 2}));
    EXPECT_EQ(written_profile, profile);
    Image again = jpeg_format.decode(file, any_size);
    EXPECT_EQ(again.metadata.orientation, 6);
    EXPECT_EQ(again.metadata.icc_profile, profile);

    // With no metadata at all the writer must add neither an Exif nor a profile segment.
    decoded.metadata = {};
    header = inspect(jpeg_format.encode(decoded));
    ASSERT_TRUE(header);
    ASSERT_EQ(header->markers.size(), 1u);
    EXPECT_EQ(header->markers[0].first, JPEG_APP0);  // JFIF only
}

TEST(JpegMetadata, InconsistentProfileSegmentsAreDroppedNotFatal) {
    Image image = smooth_image(PixelLayout::rgb, 16, 16);
    image.metadata.icc_profile = read_fixture("jpeg_png_profile.icc");
    Bytes file = jpeg_format.encode(image);
    // The length is passed explicitly because the tag includes its closing zero byte, at which a
    // plain C string would end.
    const std::string tag("ICC_PROFILE\0", 12);
    auto at = std::search(file.begin(), file.end(), tag.begin(), tag.end());
    ASSERT_NE(at, file.end());
    at[12] = 0;  // sequence numbers start at 1
    ::testing::internal::CaptureStderr();
    Image decoded = jpeg_format.decode(file, any_size);
    // The profile's loss is not reported on stderr, and the picture itself must still decode as
    // usual.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(decoded.metadata.icc_profile.empty());
    EXPECT_LE(max_difference(decoded, image), 3);
}

TEST(JpegDecode, SizeCheckSeesHeaderSizeBeforeAnyPixel) {
    Bytes file = jpeg_format.encode(smooth_image(PixelLayout::rgb, 40, 24));
    // Cut right after the start-of-scan header: no pixel data at all.
    std::size_t scan = 2;
    // Walks from marker to marker, starting after the two-byte start-of-image marker. A segment's
    // length counts its own two bytes but not the marker, hence the extra 2: a 16-byte JFIF
    // segment at offset 2 leads to offset 20.
    while (!(file[scan] == 0xFF && file[scan + 1] == 0xDA))
        scan += 2 + (file[scan + 2] << 8 | file[scan + 3]);
    Bytes header_only(file.begin(),
                      file.begin() + scan + 2 + (file[scan + 2] << 8 | file[scan + 3]));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    auto record = [&](std::uint32_t w, std::uint32_t h) { seen.emplace_back(w, h); };
    EXPECT_THROW(jpeg_format.decode(header_only, record), ConversionFailure);
    // The decode fails for lack of pixels, yet the size was reported, and exactly once, so the
    // check runs before pixel data is needed.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{40, 24}}));

    auto refuse = [](std::uint32_t, std::uint32_t) {
        fail(FailureReason::size_refused, "refused size");
    };
    // Caught by hand because EXPECT_THROW would not show the reason, and a size refusal must reach
    // the caller as such and not as a damaged file.
    try {
        jpeg_format.decode(file, refuse);
        ADD_FAILURE() << "decode went on after the size check refused";
    } catch (const ConversionFailure& failure) {
        EXPECT_EQ(failure.reason(), FailureReason::size_refused);
    }
}

TEST(JpegDecode, DamagedOrCutShortFilesFailSilently) {
    const Bytes file = jpeg_format.encode(smooth_image(PixelLayout::rgb, 64, 48));
    std::vector<std::pair<std::string, Bytes>> damaged;
    // The cuts range from a bare start-of-image marker, through the header and the scan, to a file
    // that lacks only its two-byte end marker. That last one counts as cut short too.
    for (std::size_t cut : {std::size_t{2}, std::size_t{3}, std::size_t{40}, file.size() / 2,
                            file.size() - 20, file.size() - 2})
        damaged.emplace_back("cut at " + std::to_string(cut),
                             Bytes(file.begin(), file.begin() + cut));
    // A stray 0xFF in the scan makes the next byte read as a marker in mid-picture.
    std::size_t spot = file.size() * 2 / 3;
    // Moves on until overwriting this byte really makes a marker: after 0xFF, a 0x00 would mean a
    // literal 0xFF in the data and another 0xFF would be mere fill.
    while (file[spot] == 0xFF || file[spot + 1] == 0x00 || file[spot + 1] == 0xFF)
        ++spot;
    Bytes corrupted = file;
    corrupted[spot] = 0xFF;
    damaged.emplace_back("stray marker byte", corrupted);

    ::testing::internal::CaptureStderr();
    for (const auto& [name, bytes] : damaged)
        EXPECT_THROW(jpeg_format.decode(bytes, any_size), ConversionFailure) << name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(JpegDecode, HarmlessOdditiesOfRealFilesStillDecode) {
    const Bytes file = jpeg_format.encode(smooth_image(PixelLayout::rgb, 40, 30));
    const Image clean = jpeg_format.decode(file, any_size);
    // The edits below use fixed offsets, which hold only if the JFIF segment follows the start
    // marker at once.
    ASSERT_EQ(file[2], 0xFF);
    ASSERT_EQ(file[3], 0xE0);  // JFIF segment first
    Bytes newer_jfif = file;
    // Offset 11 is the major version: 2 bytes of start marker, 2 of segment marker, 2 of length
    // and 5 of identifier come before it.
    newer_jfif[11] = 2;           // a JFIF major version libjpeg does not know
    Bytes trailing_bytes = file;  // padding some cameras leave before the end marker
    trailing_bytes.insert(trailing_bytes.end() - 2, {0x00, 0x00, 0x00});
    Bytes stray_in_header = file;  // junk between the JFIF segment and the next marker
    // The length field sits at offset 4 and counts itself, so a segment of 16 bytes ends at 4 + 16
    // = 20.
    const std::size_t after_jfif = 4 + (file[4] << 8 | file[5]);
    stray_in_header.insert(stray_in_header.begin() + after_jfif, {0x00, 0x12, 0x34});
    for (const Bytes& odd : {newer_jfif, trailing_bytes, stray_in_header}) {
        Image decoded = jpeg_format.decode(odd, any_size);
        EXPECT_EQ(decoded.pixels, clean.pixels);
    }
}

// jpeg_restart_rows.jpg: cjpeg -restart 1 -quality 90, a 48x32 grey gradient as RGB.
TEST(JpegDecode, StrayBytesBeforeARestartMarkerAreDamage) {
    const Bytes file = read_fixture("jpeg_restart_rows.jpg");
    // Shows that the untouched fixture decodes, so the failure further down can only come from the
    // inserted bytes.
    ASSERT_NO_THROW(jpeg_format.decode(file, any_size));
    std::size_t restart = 2;
    // Looks for the first restart marker, 0xFF 0xD0. The checked access at() throws if there is
    // none, where plain indexing would run past the end.
    while (!(file.at(restart) == 0xFF && file.at(restart + 1) == 0xD0))
        ++restart;
    // More bytes than the entropy decoder reads ahead, so libjpeg sees them as stray.
    Bytes damaged = file;
    damaged.insert(damaged.begin() + restart, 64, 0x12);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(jpeg_format.decode(damaged, any_size), ConversionFailure);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// An image editor's metadata can be megabytes of APP1 segments (extended XMP); libjpeg
// counts what it saved of them against the ceiling set for a progressive picture's
// coefficients, which must still leave the coefficients their room.
TEST(JpegDecode, MegabytesOfMetadataLeaveAProgressivePictureItsMemory) {
    // Taller than the few block rows libjpeg keeps in memory whatever its ceiling.
    const Bytes file = libjpeg_optimised(smooth_image(PixelLayout::rgb, 64, 256), true);
    const Image plain = jpeg_format.decode(file, any_size);
    Bytes segments;
    for (int i = 0; i < 100; ++i) {  // 6.5 MB
        // An APP1 marker with the largest length the two-byte field can hold.
        segments.insert(segments.end(), {0xFF, 0xE1, 0xFF, 0xFF});
        const char xmp[] = "http://ns.adobe.com/xmp/extension/";
        segments.insert(segments.end(), xmp, xmp + sizeof xmp);
        // The length covers its own two bytes, so 65533 remain for the identifier, with its
        // closing zero, and the filler. Each segment takes 65537 bytes with its marker.
        segments.resize(segments.size() + 0xFFFF - 2 - sizeof xmp, std::uint8_t(i));
    }
    Bytes edited = file;
    edited.insert(edited.begin() + 2, segments.begin(), segments.end());
    const Image decoded = jpeg_format.decode(edited, any_size);
    EXPECT_TRUE(decoded.pixels == plain.pixels);
}

// jpegtran -progressive and jpegtran -arithmetic of the same file change the coding,
// not the coefficients, so the pixels must match the baseline file's exactly.
TEST(JpegDecode, ProgressiveAndArithmeticCodingGiveTheSamePixels) {
    const Image baseline = jpeg_format.decode(read_fixture("jpeg_restart_rows.jpg"), any_size);
    for (const char* name :
         {"jpeg_restart_rows_progressive.jpg", "jpeg_restart_rows_arithmetic.jpg"}) {
        const Image decoded = jpeg_format.decode(read_fixture(name), any_size);
        EXPECT_EQ(decoded.layout, baseline.layout) << name;
        EXPECT_TRUE(decoded.pixels == baseline.pixels) << name;
    }
}

TEST(JpegCodec, PendingCancelStopsDecodeAndEncode) {
    Image image = smooth_image(PixelLayout::rgb, 32, 32);
    Bytes file = jpeg_format.encode(image);
    // The request stays pending until it is cleared, so both calls below must fail. They use
    // EXPECT, not ASSERT, so a failure still reaches clear_cancel and later tests do not start
    // cancelled.
    request_cancel();
    EXPECT_THROW(jpeg_format.decode(file, any_size), ConversionFailure);
    EXPECT_THROW(jpeg_format.encode(image), ConversionFailure);
    clear_cancel();
    EXPECT_NO_THROW(jpeg_format.decode(file, any_size));
}

}  // namespace
}  // namespace batch_resize
