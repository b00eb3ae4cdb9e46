/*
 * Checks the HEIF and AVIF codecs from three sides: round trips through their own encoder and
 * decoder, files written by libheif or by command-line tools, and input that must be refused. Most
 * tests build a picture with `smooth`, encode it, decode it and pass both images to `difference`,
 * whose figures are held against a limit per case because the coding is lossy. Orientation tests
 * rest on one convention: decoded pixels come as stored, with the turn reported in the metadata.
 * `libheif_display` and `as_displayed` give two separate renderings of the turned picture to
 * compare. The cancel request is state outside any single test, so the test that raises it also
 * has to clear it.
 */
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "convert/cancel.h"
#include "convert/codec/exif.h"
#include "convert/codec/format.h"
#include "convert/codec/palette_colours.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "test_images.h"
#ifndef _WIN32
#include "tool_files.h"
#endif

namespace batch_resize {
namespace {

using testing::any_size;
using testing::make_pattern;
using testing::read_fixture;
#ifndef _WIN32
using testing::ScratchFolder;
#endif

// Smooth like a photograph, so that lossy coding stays close; alpha varies too. At 16 bits
// the same picture with levels between the 8-bit ones.
Image smooth(PixelLayout layout, std::uint32_t width, std::uint32_t height,
             SampleType sample = SampleType::u8) {
    // These two layouts cannot hold a gradient, so the shared pattern stands in. `sample` is
    // ignored for them, which is why the layout table lists them at 8 bits only.
    if (layout == PixelLayout::bilevel || layout == PixelLayout::palette)
        return make_pattern(layout, width, height);
    Image image(layout, width, height, sample);
    const int channels = image.channels();
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            // For the sizes used here the colour ramps stay within a byte: at 61 by 35 the third
            // runs from 94 to 188. A wider picture would wrap and lose its smoothness. Alpha is 0
            // in the first eight columns, 48 at x = 8, and reaches 255 at x = 43.
            const std::uint8_t values[4] = {std::uint8_t(x * 4), std::uint8_t(y * 5),
                                            std::uint8_t(128 + x - y),
                                            std::uint8_t(x < 8 ? 0 : std::min(255u, x * 6))};
            const std::size_t first = std::size_t{x} * channels;
            for (int c = 0; c < channels; ++c) {
                // Alpha is the last channel whatever the layout, so it takes `values[3]`: a
                // grey_alpha pixel uses entries 0 and 3, an rgba pixel all four in order.
                const unsigned level = values[c == channels - 1 && has_alpha(layout) ? 3 : c];
                if (sample == SampleType::u8) {
                    image.row(y)[first + c] = std::uint8_t(level);
                } else {
                    // Multiplying by 257 maps 255 to 65535 exactly, so full level gets no offset,
                    // which would overflow. Below that, x * 3 is at most 180 at width 61 and never
                    // reaches the next 8-bit level. Alpha gets the offset too, so at 16 bits only
                    // column 0 is exactly transparent.
                    const auto deep = std::uint16_t(level * 257 + (level < 255 ? x * 3 : 0));
                    std::memcpy(image.row(y) + 2 * (first + c), &deep, 2);
                }
            }
        }
    return image;
}

// Sample `i` in 8-bit levels, fractional for deeper samples.
double level_at(const Image& image, std::size_t i) {
    // The sample index is used directly as an offset into `pixels`, which holds only while rows
    // are stored without padding. A deep sample of 32926 gives about 128.12.
    if (image.sample == SampleType::u8) return image.pixels[i];
    std::uint16_t deep = 0;
    std::memcpy(&deep, image.pixels.data() + 2 * i, 2);
    return deep / 257.0;
}

// Mean absolute difference over colour samples, ignoring fully transparent pixels, and
// the largest alpha difference, in 8-bit levels. Both images must have the same layout
// and sample type.
struct Difference {
    double mean_colour = 0;
    double worst_alpha = 0;
};

// The arguments are not interchangeable: `a` is the reference, and its alpha alone decides which
// pixels are left out of the colour mean.
Difference difference(const Image& a, const Image& b) {
    Difference d;
    EXPECT_EQ(a.layout, b.layout);
    EXPECT_EQ(a.sample, b.sample);
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    // EXPECT records a mismatch but lets the function run on, so it has to leave here before
    // indexing two buffers of unequal size. The figures returned exceed every limit used by the
    // callers.
    if (a.layout != b.layout || a.sample != b.sample || a.pixels.size() != b.pixels.size())
        return {1e9, 255};
    const int channels = a.channels();
    const int colours = has_alpha(a.layout) ? channels - 1 : channels;
    const std::size_t samples = std::size_t{a.width} * a.height * channels;
    double total = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < samples; i += channels) {
        if (has_alpha(a.layout)) {
            d.worst_alpha = std::max(d.worst_alpha,
                                     std::abs(level_at(a, i + colours) - level_at(b, i + colours)));
            // Colour under zero alpha cannot be seen and need not survive coding. The alpha itself
            // has already been compared above, so a transparent pixel that comes back opaque still
            // counts.
            if (level_at(a, i + colours) == 0) continue;
        }
        for (int c = 0; c < colours; ++c, ++count)
            total += std::abs(level_at(a, i + c) - level_at(b, i + c));
    }
    // With every pixel transparent nothing was counted, and the division would give not-a-number,
    // which fails any comparison.
    d.mean_colour = count ? total / double(count) : 0;
    return d;
}

// What a reader shows for an image with this EXIF orientation: turned and mirrored.
Image as_displayed(const Image& stored, int orientation) {
    // Orientations 5 to 8 involve a quarter turn or a transposition, so width and height trade
    // places: 40 by 24 is shown as 24 by 40.
    const bool swap = orientation >= 5;
    Image shown(stored.layout, swap ? stored.height : stored.width,
                swap ? stored.width : stored.height);
    const int channels = stored.channels();
    for (std::uint32_t y = 0; y < stored.height; ++y)
        for (std::uint32_t x = 0; x < stored.width; ++x) {
            // `rx` and `ry` count from the right and bottom edges; each case below only chooses
            // which of the four coordinates become the target column and row.
            const std::uint32_t rx = stored.width - 1 - x, ry = stored.height - 1 - y;
            std::uint32_t dx = x, dy = y;
            // Orientation 1 has no case and keeps dx = x, dy = y.
            switch (orientation) {
                case 2:
                    dx = rx;
                    break;
                case 3:
                    dx = rx, dy = ry;
                    break;
                case 4:
                    dy = ry;
                    break;
                case 5:
                    dx = y, dy = x;
                    break;  // transposed
                case 6:
                    // For a 40 by 24 picture the stored top left pixel has ry = 23, so it lands at
                    // column 23, row 0: the top right corner of the 24 wide result.
                    dx = ry, dy = x;
                    break;  // a quarter turn clockwise
                case 7:
                    dx = ry, dy = rx;
                    break;
                case 8:
                    // The opposite turn: the stored top left pixel has rx = 39 and lands at column
                    // 0, row 39, the bottom left corner.
                    dx = y, dy = rx;
                    break;  // a quarter turn anticlockwise
            }
            // Copies `channels` bytes per pixel, so this works for 8-bit samples only.
            std::copy_n(stored.row(y) + std::size_t{x} * channels, channels,
                        shown.row(dy) + std::size_t{dx} * channels);
        }
    return shown;
}

// libheif on its own, with its rotation and mirroring applied, as a viewer shows the file.
Image libheif_display(const Bytes& file) {
    // The context reads straight from `file` without copying it, so those bytes must stay alive
    // until the context is freed at the end.
    heif_context* context = heif_context_alloc();
    EXPECT_EQ(
        heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code,
        heif_error_Ok);
    heif_image_handle* handle = nullptr;
    heif_context_get_primary_image_handle(context, &handle);
    heif_image* decoded = nullptr;
    // Null options mean libheif's defaults, under which it applies the rotation and mirroring.
    // Asking for interleaved RGBA fixes the result to one plane of four bytes per pixel, the
    // layout of `shown`.
    EXPECT_EQ(heif_decode_image(handle, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                                nullptr)
                  .code,
              heif_error_Ok);
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    Image shown(PixelLayout::rgba, std::uint32_t(heif_image_get_primary_width(decoded)),
                std::uint32_t(heif_image_get_primary_height(decoded)));
    // The plane's stride may be larger than the row, so rows are copied one at a time. `plane`
    // belongs to `decoded`, so the copy has to be finished before the release below.
    for (std::uint32_t y = 0; y < shown.height; ++y)
        std::copy_n(plane + std::size_t(stride) * y, shown.row_bytes(), shown.row(y));
    heif_image_release(decoded);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return shown;
}

// `source` is what gets encoded and `decoded` is the layout that must come back. They differ where
// the file cannot store the source layout, as with palette and bilevel.
struct LayoutCase {
    const ImageFormat* format;
    PixelLayout source;
    PixelLayout decoded;
    double max_mean_error;  // about twice what libheif 1.15 with x265 / aom gives
    SampleType sample = SampleType::u8;
};

class HeifLayoutRoundTrip : public ::testing::TestWithParam<LayoutCase> {};

// Odd sizes, which the HEVC encoder pads internally, come back exactly as large.
TEST_P(HeifLayoutRoundTrip, KeepsLayoutSizeAndColours) {
    const LayoutCase& c = GetParam();
    Image source = smooth(c.source, 61, 35, c.sample);
    Bytes file = encode_for_writer(*c.format, source);
    ASSERT_TRUE(c.format->recognises(signature_head(file)));
    Image decoded = c.format->decode(file, any_size);
    ASSERT_EQ(decoded.layout, c.decoded);
    ASSERT_EQ(decoded.sample, c.sample);
    ASSERT_EQ(decoded.width, 61u);
    ASSERT_EQ(decoded.height, 35u);
    Image expected = source;
    // Palette pixels are indices, which cannot be compared with colours, so the expected picture
    // is the expanded one.
    if (c.source == PixelLayout::palette) expected = expand_palette(source);
    // Only the label changes, not the samples. This relies on bilevel keeping one byte per pixel
    // on the same scale as grey; `difference` would otherwise report unequal sizes or a large
    // error.
    if (c.source == PixelLayout::bilevel) expected.layout = PixelLayout::grey;
    Difference d = difference(expected, decoded);
    EXPECT_LT(d.mean_colour, c.max_mean_error);
    // In 8-bit levels, so a 16-bit alpha may be off by 514 of 65535. Layouts without alpha leave
    // this at 0 and pass.
    EXPECT_LE(d.worst_alpha, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Writable, HeifLayoutRoundTrip,
    ::testing::Values(
        LayoutCase{&heif_format, PixelLayout::rgb, PixelLayout::rgb, 1.0},
        LayoutCase{&heif_format, PixelLayout::rgba, PixelLayout::rgba, 1.0},
        LayoutCase{&heif_format, PixelLayout::grey, PixelLayout::grey, 1.0},
        LayoutCase{&heif_format, PixelLayout::grey_alpha, PixelLayout::grey_alpha, 1.0},
        LayoutCase{&heif_format, PixelLayout::bilevel, PixelLayout::grey, 2.0},
        LayoutCase{&heif_format, PixelLayout::palette, PixelLayout::rgba, 3.0},
        LayoutCase{&avif_format, PixelLayout::rgb, PixelLayout::rgb, 1.0},
        LayoutCase{&avif_format, PixelLayout::rgba, PixelLayout::rgba, 1.0},
        LayoutCase{&avif_format, PixelLayout::grey, PixelLayout::grey, 1.0},
        LayoutCase{&avif_format, PixelLayout::grey_alpha, PixelLayout::grey_alpha, 1.0},
        LayoutCase{&avif_format, PixelLayout::bilevel, PixelLayout::grey, 2.0},
        LayoutCase{&avif_format, PixelLayout::palette, PixelLayout::rgba, 3.0},
        LayoutCase{&heif_format, PixelLayout::rgb, PixelLayout::rgb, 1.0, SampleType::u16},
        LayoutCase{&heif_format, PixelLayout::rgba, PixelLayout::rgba, 1.0, SampleType::u16},
        LayoutCase{&heif_format, PixelLayout::grey, PixelLayout::grey, 1.0, SampleType::u16},
        LayoutCase{&heif_format, PixelLayout::grey_alpha, PixelLayout::grey_alpha, 1.0,
                   SampleType::u16},
        LayoutCase{&avif_format, PixelLayout::rgb, PixelLayout::rgb, 1.0, SampleType::u16},
        LayoutCase{&avif_format, PixelLayout::rgba, PixelLayout::rgba, 1.0, SampleType::u16},
        LayoutCase{&avif_format, PixelLayout::grey, PixelLayout::grey, 1.0, SampleType::u16},
        LayoutCase{&avif_format, PixelLayout::grey_alpha, PixelLayout::grey_alpha, 1.0,
                   SampleType::u16}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
        // Format, source layout and sample type together make each name unique, as test names
        // within a suite must be.
        return std::string(info.param.format->name) + "_" +
               testing::layout_name(info.param.source) + "_" +
               testing::sample_name(info.param.sample);
    });

class HeifOrientation : public ::testing::TestWithParam<std::tuple<const ImageFormat*, int>> {};

// The writer stores the orientation as irot/imir; the reader gives the pixels back as
// stored with the same orientation, while libheif itself shows them turned as EXIF says.
TEST_P(HeifOrientation, TravelsAsStoredAndShowsAsExifSays) {
    const auto [format, orientation] = GetParam();
    // RGBA is needed here because `libheif_display` returns RGBA and `difference` wants equal
    // layouts.
    Image source = smooth(PixelLayout::rgba, 40, 24);
    source.metadata.orientation = std::uint16_t(orientation);
    Bytes file = format->encode(source);

    Image decoded = format->decode(file, any_size);
    // Orientation 1 turns nothing, so it reads back as 0, the value for no orientation.
    EXPECT_EQ(decoded.metadata.orientation, orientation == 1 ? 0 : orientation);
    // A reader that let libheif turn the pixels would give 24 by 40 for orientations 5 to 8 and
    // stop here. Orientations 2 to 4 keep the size, so only the colour comparison below can catch
    // them.
    ASSERT_EQ(decoded.width, 40u);
    ASSERT_EQ(decoded.height, 24u);
    EXPECT_LT(difference(source, decoded).mean_colour, 1.0);

    Image shown = libheif_display(file);
    Image expected = as_displayed(source, orientation);
    ASSERT_EQ(shown.width, expected.width);
    ASSERT_EQ(shown.height, expected.height);
    EXPECT_LT(difference(expected, shown).mean_colour, 1.0);
}

// The end of Range is exclusive, so this gives 1 to 8 for each of the two formats, 16 tests in
// all.
INSTANTIATE_TEST_SUITE_P(AllEight, HeifOrientation,
                         ::testing::Combine(::testing::Values(&heif_format, &avif_format),
                                            ::testing::Range(1, 9)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)->name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Tests that run Debian's encoders need a POSIX shell; on Windows, the committed files of
// the same tools stand in (ReadsCommittedFilesOfIndependentWriters).
#ifndef _WIN32
// avifenc writes irot and imir itself, with its own reading of their meaning.
TEST(HeifOrientation, ReadsRotationAndMirroringFromAvifenc) {
    ScratchFolder folder;
    folder.write("in.png", png_format.encode(smooth(PixelLayout::rgb, 30, 20)));
    struct Case {
        const char* options;
        // The rotation counts quarter turns anticlockwise and comes before the mirroring. With
        // irot 1 a pixel (x, y) goes to (y, rx); imir 0 then flips top to bottom, giving (y, x),
        // the transposition of orientation 5. With imir 1 the flip is left to right, giving (ry,
        // rx), orientation 7.
        int orientation;
    } cases[] = {{"--irot 1", 8},         {"--irot 3", 6}, {"--irot 2", 3},
                 {"--imir 0", 4},         {"--imir 1", 2}, {"--irot 1 --imir 0", 5},
                 {"--irot 1 --imir 1", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Each case writes the same out.avif. If a failed command did not end the test, the file
        // of the case before would be read instead.
        ASSERT_TRUE(folder.run(std::string("avifenc -s 10 ") + c.options + " in.png out.avif"));
        Bytes file = folder.read("out.avif");
        Image decoded = avif_format.decode(file, any_size);
        EXPECT_EQ(decoded.metadata.orientation, c.orientation);
        // The stored size, also for the quarter turns, which a viewer would show 20 wide.
        EXPECT_EQ(decoded.width, 30u);
        EXPECT_EQ(decoded.height, 20u);
    }
}

#endif

// Only irot and imir orient a HEIF picture: an EXIF orientation inside the file is not
// applied, with or without them, in HEIC and AVIF alike. A JPEG or TIFF written from it
// then carries what the source shows, not the EXIF value.
TEST(HeifOrientation, ExifOrientationInsideTheFileIsIgnored) {
    struct Case {
        heif_compression_format compression;
        const ImageFormat* format;
        int stored;  // irot/imir as an EXIF orientation, 0 for none
    };
    for (const Case c :
         {Case{heif_compression_HEVC, &heif_format, 0},
          Case{heif_compression_HEVC, &heif_format, 3}, Case{heif_compression_AV1, &avif_format, 0},
          Case{heif_compression_AV1, &avif_format, 8}}) {
        SCOPED_TRACE(std::string(c.format->name) + " irot/imir " + std::to_string(c.stored));
        heif_context* context = heif_context_alloc();
        heif_encoder* encoder = nullptr;
        ASSERT_EQ(heif_context_get_encoder_for_format(context, c.compression, &encoder).code,
                  heif_error_Ok);
        heif_image* image = nullptr;
        heif_image_create(16, 8, heif_colorspace_monochrome, heif_chroma_monochrome, &image);
        heif_image_add_plane(image, heif_channel_Y, 16, 8, 8);
        int stride = 0;
        std::fill_n(heif_image_get_plane(image, heif_channel_Y, &stride), 8 * stride, 90);
        heif_encoding_options* options = heif_encoding_options_alloc();
        // libheif numbers its orientations as EXIF does, so a cast is enough. 0 is not among them,
        // so for that case the default is left alone.
        if (c.stored) options->image_orientation = heif_orientation(c.stored);
        heif_image_handle* handle = nullptr;
        ASSERT_EQ(heif_context_encode_image(context, image, encoder, options, &handle).code,
                  heif_error_Ok);
        // The EXIF item: the offset of the TIFF header, then "Exif\0\0" and the block,
        // which says to turn the picture a quarter clockwise.
        Bytes exif = {0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0};
        // 6 differs from every `stored` value in the table, so a reader that took the orientation
        // from EXIF would fail in all four cases.
        Bytes block = exif_with_orientation(6);
        exif.insert(exif.end(), block.begin(), block.end());
        ASSERT_EQ(
            heif_context_add_exif_metadata(context, handle, exif.data(), int(exif.size())).code,
            heif_error_Ok);
        Bytes file;
        // The callback is a plain C function pointer, so the lambda can capture nothing. The
        // buffer reaches it as `sink`, the last argument of `heif_context_write`, and each call
        // appends to it.
        heif_writer writer{1, [](heif_context*, const void* data, std::size_t size, void* sink) {
                               auto* bytes = static_cast<Bytes*>(sink);
                               auto* from = static_cast<const std::uint8_t*>(data);
                               bytes->insert(bytes->end(), from, from + size);
                               return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                           }};
        heif_context_write(context, &writer, &file);
        // The written bytes are now in `file`, so the libheif objects can go before the decoding
        // starts.
        heif_encoding_options_free(options);
        heif_image_handle_release(handle);
        heif_image_release(image);
        heif_encoder_release(encoder);
        heif_context_free(context);

        Image decoded = c.format->decode(file, any_size);
        EXPECT_EQ(decoded.layout, PixelLayout::grey);
        EXPECT_EQ(decoded.metadata.orientation, c.stored);
        EXPECT_EQ(decoded.width, 16u);  // as stored, whatever the EXIF block says
        // These two formats store the orientation in EXIF itself, so this shows that the value
        // read from irot/imir, and not the ignored 6, is what gets passed on.
        for (const ImageFormat* output : {&jpeg_format, &tiff_format}) {
            SCOPED_TRACE(output->name);
            Image written = output->decode(encode_for_writer(*output, decoded), any_size);
            EXPECT_EQ(written.metadata.orientation, c.stored);
        }
    }
}

TEST(HeifMetadata, ProfileAndColourCodesSurvive) {
    for (const ImageFormat* format : {&heif_format, &avif_format}) {
        SCOPED_TRACE(format->name);
        Image with_profile = smooth(PixelLayout::rgb, 16, 16);
        // Twelve bytes are too few for a real ICC profile, whose header alone takes 128. The test
        // thus also asks that the profile be carried byte for byte without being interpreted.
        with_profile.metadata.icc_profile = {0, 0, 0, 20, 'l', 'c', 'm', 's', 1, 2, 3, 4};
        Image decoded = format->decode(format->encode(with_profile), any_size);
        EXPECT_EQ(decoded.metadata.icc_profile, with_profile.metadata.icc_profile);
    }
    // libheif leaves the nclx box out of HEIC files, which Apple's readers refuse.
    Image with_codes = smooth(PixelLayout::rgb, 16, 16);
    with_codes.metadata.colour_codes = {true, 9, 16};  // BT.2020 primaries, PQ
    Image decoded = avif_format.decode(avif_format.encode(with_codes), any_size);
    // The codes must come back as codes and not be turned into a profile on the way.
    EXPECT_TRUE(decoded.metadata.icc_profile.empty());
    EXPECT_EQ(decoded.metadata.colour_codes, with_codes.metadata.colour_codes);
}

#ifndef _WIN32  // runs heif-enc and avifenc, as above
// The same picture at 16 bits, each level spread over the whole range.
Image widened(const Image& narrow) {
    Image deep(narrow.layout, narrow.width, narrow.height, SampleType::u16);
    for (std::size_t i = 0; i < narrow.pixels.size(); ++i) {
        // Without the offset that `smooth` adds: 100 becomes 25700, which `level_at` reads as
        // exactly 100 again. The deep file made from the 8-bit PNG can therefore be compared level
        // for level.
        const auto value = std::uint16_t(narrow.pixels[i] * 257);
        std::memcpy(deep.pixels.data() + 2 * i, &value, 2);
    }
    return deep;
}

// Other writers: heif-enc (HEVC), and avifenc's deeper and monochrome AV1, which read at
// 16 bits.
TEST(HeifDecode, ReadsFilesOfIndependentWriters) {
    ScratchFolder folder;
    Image colour = smooth(PixelLayout::rgb, 48, 32);
    Image deep_colour = widened(colour);
    folder.write("colour.png", png_format.encode(colour));
    folder.write("alpha.png", png_format.encode(smooth(PixelLayout::rgba, 48, 32)));
    struct Case {
        const char* command;
        const char* output;
        PixelLayout layout;
        SampleType sample;
        // Null where only the layout, sample type and size are checked: there is no matching
        // reference picture for the alpha and monochrome files.
        const Image* expected;
    } cases[] = {
        {"heif-enc -q 100 -p chroma=444 -o out.heic colour.png", "out.heic", PixelLayout::rgb,
         SampleType::u8, &colour},
        {"heif-enc -q 90 -o out.heic alpha.png", "out.heic", PixelLayout::rgba, SampleType::u8,
         nullptr},
        {"avifenc -s 10 -d 10 -y 444 --min 0 --max 0 colour.png out.avif", "out.avif",
         PixelLayout::rgb, SampleType::u16, &deep_colour},
        {"avifenc -s 10 -d 12 -y 400 --min 0 --max 0 colour.png out.avif", "out.avif",
         PixelLayout::grey, SampleType::u16, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(folder.run(c.command));
        Bytes file = folder.read(c.output);
        // The format is found from the content, not from the file name, so recognition is tested
        // along with decoding.
        const ImageFormat* format = format_for_content(signature_head(file));
        ASSERT_NE(format, nullptr);
        Image decoded = format->decode(file, any_size);
        EXPECT_EQ(decoded.layout, c.layout);
        EXPECT_EQ(decoded.sample, c.sample);
        EXPECT_EQ(decoded.width, 48u);
        EXPECT_EQ(decoded.height, 32u);
        // This also checks that 10-bit samples are spread over the full 16-bit range: left at
        // 1023, white would read as about 4 levels instead of 255.
        if (c.expected) {
            EXPECT_LT(difference(*c.expected, decoded).mean_colour, 1.5);
        }
    }
}

#endif

// Files made once by heif-enc and avifenc (tests/fixtures/phone_make_fixtures.sh), from
// the PNG fixtures: the same reading on every platform, with or without the tools.
TEST(HeifDecode, ReadsCommittedFilesOfIndependentWriters) {
    // The reference for the two colour files, so it must stay 16 by 12 in 8-bit RGB, as
    // `difference` requires.
    const Image colour = png_format.decode(read_fixture("png_interlaced_rgb.png"), any_size);
    struct Case {
        const char* name;
        PixelLayout layout;
        SampleType sample;
        std::uint16_t orientation;
        // For the lossy copies of png_interlaced_rgb.png (4:2:0, quality 80 and avifenc's
        // default), about 1.5 times the mean error libheif gives on Linux; 0 for the others.
        double max_mean_error;
    } cases[] = {
        {"heif_rgb.heic", PixelLayout::rgb, SampleType::u8, 0, 38},
        {"heif_grey.heic", PixelLayout::grey, SampleType::u16, 0, 0},
        {"avif_rgb_irot_imir.avif", PixelLayout::rgb, SampleType::u8, 5, 8},
        {"avif_grey10.avif", PixelLayout::grey, SampleType::u16, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = read_fixture(c.name);
        const ImageFormat* format = format_for_content(signature_head(file));
        ASSERT_NE(format, nullptr);
        Image decoded = format->decode(file, any_size);
        EXPECT_EQ(decoded.layout, c.layout);
        EXPECT_EQ(decoded.sample, c.sample);
        // Also for the file with orientation 5, which is shown 12 wide and 16 high.
        EXPECT_EQ(decoded.width, 16u);
        EXPECT_EQ(decoded.height, 12u);
        EXPECT_EQ(decoded.metadata.orientation, c.orientation);
        if (c.max_mean_error > 0) {  // the rotated one too: pixels come as stored
            EXPECT_LT(difference(colour, decoded).mean_colour, c.max_mean_error);
        }
    }
}

TEST(HeifRecognise, ByFtypBrands) {
    // Builds just an ftyp box: length, type, major brand, four bytes of minor version, then the
    // compatible brands without separators. The zeros come from a counted constructor because a
    // literal of zeros would append nothing.
    auto ftyp = [](const std::string& major, const std::string& compatible) {
        std::string box = major + std::string(4, '\0') + compatible;
        // The length includes its own four bytes and the four of the type: "heic" with "mif1heic"
        // makes 4 + 4 + 8 + 8 = 24. It is written high byte first.
        std::uint32_t size = std::uint32_t(box.size() + 8);
        std::string head = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
        head += "ftyp" + box;
        return Bytes(head.begin(), head.end());
    };
    // "mif1" as major brand does not tell the two formats apart, so the compatible brands decide
    // there, while "heix" with an empty list rests on the major brand alone. The last three are
    // relatives of the same container that no format may claim. Brands are four characters, hence
    // the spaces.
    struct Case {
        std::string major, compatible;
        const ImageFormat* format;
    } cases[] = {
        {"heic", "mif1heic", &heif_format},
        {"mif1", "heic", &heif_format},
        {"heix", "", &heif_format},
        {"avif", "mif1miaf", &avif_format},
        {"mif1", "miafavif", &avif_format},
        {"avis", "msf1", &avif_format},
        {"isom", "iso2mp41", nullptr},
        {"crx ", "isom", nullptr},
        {"qt  ", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major + "/" + c.compatible);
        EXPECT_EQ(format_for_content(ftyp(c.major, c.compatible)), c.format);
    }
    Bytes not_ftyp = ftyp("heic", "");
    // The brand is still heic; only the box type changes, to "free". Looking at the brand without
    // checking the type would wrongly accept this.
    not_ftyp[4] = 'f', not_ftyp[5] = 'r', not_ftyp[6] = 'e', not_ftyp[7] = 'e';
    EXPECT_EQ(format_for_content(not_ftyp), nullptr);
}

TEST(HeifDecode, DamagedOrCutShortFilesFail) {
    for (const ImageFormat* format : {&heif_format, &avif_format}) {
        SCOPED_TRACE(format->name);
        Image source = smooth(PixelLayout::rgba, 64, 40);
        Bytes whole = format->encode(source);
        // The cuts run from the first few bytes to a single missing byte. The late ones leave
        // nearly the whole picture, and even then the reader must fail and not return a partly
        // filled image.
        for (std::size_t keep : {std::size_t{16}, std::size_t{40}, whole.size() / 4,
                                 whole.size() / 2, whole.size() - 30, whole.size() - 1}) {
            SCOPED_TRACE(keep);
            Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(keep));
            EXPECT_THROW(format->decode(cut, any_size), ConversionFailure);
        }
        // The coded picture overwritten with noise: the mdat payload follows "mdat".
        Bytes noisy = whole;
        auto mdat =
            std::search(noisy.begin(), noisy.end(), std::begin("mdat"), std::begin("mdat") + 4);
        ASSERT_NE(mdat, noisy.end());
        // A fixed seed makes the noise the same on every run, so a failure can be repeated.
        std::uint32_t state = 12345;
        // Starts after the four letters of the type, so the box header and all that stands before
        // it stay intact and the damage lies in the data alone.
        for (auto at = mdat + 4; at != noisy.end(); ++at) {
            // A linear congruential generator whose unsigned arithmetic wraps at 32 bits. Its low
            // bits repeat quickly, so the byte comes from bits 16 to 23: the first state is
            // 3554416254, shifted 54236, stored as 220.
            state = state * 1103515245 + 12345;
            *at = std::uint8_t(state >> 16);
        }
        EXPECT_THROW(format->decode(noisy, any_size), ConversionFailure);
    }
}

TEST(HeifDecode, SizeCheckSeesTheStoredSizeFirst) {
    for (const ImageFormat* format : {&heif_format, &avif_format}) {
        SCOPED_TRACE(format->name);
        Image source = smooth(PixelLayout::rgb, 33, 21);
        source.metadata.orientation = 6;  // shown 21 wide, stored 33 wide
        Bytes file = format->encode(source);
        std::uint32_t seen_width = 0, seen_height = 0;
        // Records the size before throwing, so the values can still be checked after the decoder
        // has been left. `fail` raises the ConversionFailure expected below.
        SizeCheck refuse = [&](std::uint32_t width, std::uint32_t height) {
            seen_width = width;
            seen_height = height;
            fail("too large");
        };
        EXPECT_THROW(format->decode(file, refuse), ConversionFailure);
        EXPECT_EQ(seen_width, 33u);
        EXPECT_EQ(seen_height, 21u);

        // An image size property far beyond the data: refused before any decoding.
        Bytes huge = file;
        auto ispe =
            std::search(huge.begin(), huge.end(), std::begin("ispe"), std::begin("ispe") + 4);
        ASSERT_NE(ispe, huge.end());
        // `ispe` points at the box type; four letters and four bytes of version and flags come
        // before the sizes, so width lies at offsets 8 to 11 and height at 12 to 15, high byte
        // first. Each becomes 8355711.
        for (int i = 0; i < 8; ++i)
            ispe[8 + i] = (i % 4 == 0) ? 0 : 0x7F;  // 0x007F7F7F by 0x007F7F7F
        // Clears the 33 left from the first decode, so that a nonzero width means the check was
        // called again.
        seen_width = 0;
        EXPECT_THROW(format->decode(huge, refuse), ConversionFailure);
        // libheif may refuse such a size by itself before the check is reached, which is accepted.
        // If the check did run, it must have been given the huge size, not the real one.
        if (seen_width != 0) {
            EXPECT_GT(std::uint64_t{seen_width} * seen_height, 1u << 30);
        }
    }
}

TEST(HeifCodec, PendingCancelStopsDecodeAndEncode) {
    Image source = smooth(PixelLayout::rgb, 32, 32);
    // Encoded before the cancel is raised, since encoding would fail afterwards.
    Bytes file = heif_format.encode(source);
    request_cancel();
    // EXPECT, not ASSERT: a failure must not leave the test before `clear_cancel`, or the pending
    // request would stop the codecs in later tests of the same process.
    EXPECT_THROW(heif_format.decode(file, any_size), ConversionFailure);
    EXPECT_THROW(avif_format.encode(source), ConversionFailure);
    clear_cancel();
    // The same bytes now decode, which shows that the cancel caused the failure above, and that
    // clearing it is enough to go on.
    EXPECT_NO_THROW(heif_format.decode(file, any_size));
}

// `encode` is called directly, so the refusal has to come from the two writers themselves: they
// throw instead of converting the four ink channels to RGB.
TEST(HeifEncode, RefusesCmyk) {
    EXPECT_THROW(heif_format.encode(make_pattern(PixelLayout::cmyk, 8, 8)), ConversionFailure);
    EXPECT_THROW(avif_format.encode(make_pattern(PixelLayout::cmyk, 8, 8)), ConversionFailure);
}

}  // namespace
}  // namespace batch_resize
