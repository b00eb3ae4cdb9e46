/*
 * Checks the WebP reader and writer behind webp_format against generated pictures, fixtures from
 * another writer and libwebp itself. Lossy round trips cannot be exact, so source_for makes smooth
 * pictures, widened turns them into the RGB or RGBA a WebP file holds, and the mean colour error
 * is bounded while alpha must match exactly. Lossless files and libwebp's plain decoder serve
 * where an exact answer is wanted. libwebp's demuxer looks inside an encoded file to see which
 * chunks were written. The cancel test has to clear its request before it ends, since the request
 * outlives the test.
 */
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "convert/cancel.h"
#include "convert/codec/exif.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "test_images.h"
#include "webp_files.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::lossless_webp;
using testing::make_flat;
using testing::make_noisy_pattern;
using testing::make_pattern;
using testing::read_fixture;
using testing::webp_animation;

// The source as RGB(A) samples, the way a WebP file has to hold it.
Bytes widened(const Image& image, bool alpha) {
    // Builds four samples for each pixel and then appends three or four of them, so the caller's
    // alpha flag, not the source layout, decides the output. Layouts without alpha count as
    // opaque.
    Bytes out;
    for (std::size_t i = 0; i < std::size_t{image.width} * image.height; ++i) {
        // Steps through the pixels without regard to rows, which relies on rows lying back to back
        // with no padding.
        const std::uint8_t* p = &image.pixels[i * image.channels()];
        std::uint8_t rgba[4];
        switch (image.layout) {
            case PixelLayout::rgb:
                rgba[0] = p[0], rgba[1] = p[1], rgba[2] = p[2], rgba[3] = 255;
                break;
            case PixelLayout::rgba:
                std::copy(p, p + 4, rgba);
                break;
            case PixelLayout::grey:
            case PixelLayout::bilevel:
                rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = 255;
                break;
            case PixelLayout::grey_alpha:
                rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = p[1];
                break;
            case PixelLayout::palette: {
                const PaletteEntry& e = image.palette.at(p[0]);
                rgba[0] = e.r, rgba[1] = e.g, rgba[2] = e.b, rgba[3] = e.a;
                break;
            }
            case PixelLayout::cmyk:
                // CMYK has no conversion here, so asking for it marks the test as failed and
                // returns what has been gathered so far.
                ADD_FAILURE();
                return out;
        }
        out.insert(out.end(), rgba, rgba + (alpha ? 4 : 3));
    }
    return out;
}

// Lossy WebP shares chroma between neighbouring pixels, so colour sources here are smooth
// like photographs; the busy shared pattern stays for the layouts without colour.
Image source_for(PixelLayout layout, bool opaque_palette) {
    constexpr std::uint32_t width = 64, height = 48;
    // Grey, grey with alpha, bilevel and CMYK take the shared pattern; the three colour layouts
    // are built below.
    if (layout != PixelLayout::rgb && layout != PixelLayout::rgba && layout != PixelLayout::palette)
        return make_pattern(layout, width, height);
    Image image(layout, width, height);
    if (layout == PixelLayout::palette) {
        // Sixteen colours in small steps, ending at 220, 80, 150, so no channel wraps. Entry 3 is
        // the one transparent entry, unless the caller wants an opaque palette.
        for (int i = 0; i < 16; ++i)
            image.palette.push_back({std::uint8_t(40 + i * 12), std::uint8_t(200 - i * 8),
                                     std::uint8_t(90 + i * 4),
                                     std::uint8_t(i == 3 && !opaque_palette ? 0 : 255)});
        // Cells of 4 by 12 pixels, each one palette step from its neighbour except where 15 wraps
        // to 0. The top row alone runs through all 16 entries, so the transparent one is really
        // used, at x = 12 to 15.
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                image.row(y)[x] = std::uint8_t((x / 4 + y / 12) % 16);
        return image;
    }
    int channels = image.channels();
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = image.row(y) + std::size_t{x} * channels;
            // Gentle ramps that stay in range: red ends at 252, green at 235, and blue runs from
            // 81 to 191. Since 128 + x is added first, subtracting y cannot go below zero in
            // unsigned arithmetic.
            pixel[0] = std::uint8_t(x * 4);
            pixel[1] = std::uint8_t(y * 5);
            pixel[2] = std::uint8_t(128 + x - y);
            // The eight leftmost columns are fully transparent; from x = 8 alpha climbs from 40
            // and reaches 255 at x = 51, so clear, partial and opaque pixels all occur.
            if (channels == 4) pixel[3] = std::uint8_t(x < 8 ? 0 : std::min(255u, x * 5));
        }
    return image;
}

// One round trip: the layout to encode and the layout it must come back as. A WebP file holds RGB
// with or without alpha, so the decoded layout is one of those two.
struct LayoutCase {
    PixelLayout source;
    bool opaque_palette;
    PixelLayout decoded;
    double max_mean_error;  // about 1.5 times what libwebp 1.2.4 gives
};

class WebpLayoutRoundTrip : public ::testing::TestWithParam<LayoutCase> {};

// Lossy at quality 100: colours stay close on average; alpha is coded losslessly.
TEST_P(WebpLayoutRoundTrip, ComesBackCloseAsRgbOrRgba) {
    const LayoutCase& c = GetParam();
    Image source = source_for(c.source, c.opaque_palette);
    Bytes file = encode_for_writer(webp_format, source);
    // Twelve bytes cover the RIFF tag, the size and the WEBP tag, which is as much as recognition
    // may need.
    ASSERT_TRUE(webp_format.recognises(ByteView(file).first(12)));
    Image decoded = webp_format.decode(file, any_size);
    ASSERT_EQ(decoded.layout, c.decoded);
    ASSERT_EQ(decoded.width, 64u);
    ASSERT_EQ(decoded.height, 48u);

    int channels = decoded.channels();
    // Widened to the decoded channel count, so that both buffers can be walked with the same
    // index.
    Bytes expected = widened(source, channels == 4);
    double colour_error = 0;
    int colour_samples = 0, worst_alpha_error = 0;
    for (std::size_t i = 0; i < expected.size(); i += channels) {
        if (channels == 4) {
            worst_alpha_error =
                std::max(worst_alpha_error, std::abs(expected[i + 3] - decoded.pixels[i + 3]));
            if (expected[i + 3] == 0) continue;  // colour under full transparency is free
        }
        // The sample count grows along with the error, so pixels skipped for being transparent do
        // not dilute the mean.
        for (int k = 0; k < 3; ++k, ++colour_samples)
            colour_error += std::abs(expected[i + k] - decoded.pixels[i + k]);
    }
    EXPECT_LT(colour_error / colour_samples, c.max_mean_error);
    EXPECT_EQ(worst_alpha_error, 0);
}

// The two palette rows differ in one transparent entry, and that alone decides between RGBA and
// RGB on the way back.
INSTANTIATE_TEST_SUITE_P(
    WebpWritableLayouts, WebpLayoutRoundTrip,
    ::testing::Values(LayoutCase{PixelLayout::rgb, false, PixelLayout::rgb, 1.4},
                      LayoutCase{PixelLayout::rgba, false, PixelLayout::rgba, 1.4},
                      LayoutCase{PixelLayout::grey, false, PixelLayout::rgb, 1.0},
                      LayoutCase{PixelLayout::grey_alpha, false, PixelLayout::rgba, 1.0},
                      LayoutCase{PixelLayout::bilevel, false, PixelLayout::rgb, 0.3},
                      LayoutCase{PixelLayout::palette, false, PixelLayout::rgba, 3.7},
                      LayoutCase{PixelLayout::palette, true, PixelLayout::rgb, 3.7}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
        // The suffix keeps the names of the two palette rows apart, as test names within a suite
        // must be unique.
        return testing::layout_name(info.param.source) +
               (info.param.opaque_palette ? "_opaque" : "");
    });

TEST(WebpAnimation, DecodesOnlyTheFirstFrame) {
    // Pillow wrote red, green and blue frames, without alpha.
    Image decoded = webp_format.decode(read_fixture("webp_animated_red_first.webp"), any_size);
    // The loop below steps by three samples, so another layout has to stop the test here.
    ASSERT_EQ(decoded.layout, PixelLayout::rgb);
    EXPECT_EQ(decoded.width, 16u);
    EXPECT_EQ(decoded.height, 12u);
    for (std::size_t i = 0; i < decoded.pixels.size(); i += 3)
        ASSERT_EQ(Bytes(&decoded.pixels[i], &decoded.pixels[i + 3]), (Bytes{220, 20, 30}));
}

TEST(WebpAnimation, AFirstFrameSmallerThanTheCanvasLiesOnTransparency) {
    // A half-transparent red 4x2 frame at (4, 2) on a 10x6 canvas, then a blue one.
    const Bytes file = webp_animation(
        10, 6,
        {{lossless_webp(make_flat(PixelLayout::rgba, 4, 2, {255, 0, 0, 128})), 4, 2},
         {lossless_webp(make_flat(PixelLayout::rgba, 10, 6, {0, 0, 255, 255})), 0, 0}});

    // The result must have the size of the canvas, 10 by 6, and not that of the first frame.
    const Image decoded = webp_format.decode(file, any_size);
    ASSERT_EQ(decoded.layout, PixelLayout::rgba);
    ASSERT_EQ(decoded.width, 10u);
    ASSERT_EQ(decoded.height, 6u);
    for (std::uint32_t y = 0; y < 6; ++y) {
        for (std::uint32_t x = 0; x < 10; ++x) {
            // The frame covers x from 4 to 7 and y from 2 to 3. Outside it the canvas must be
            // fully transparent, and inside red stays 255 beside alpha 128, which shows that
            // colour is not multiplied by alpha.
            const bool inside = x >= 4 && x < 8 && y >= 2 && y < 4;
            const std::uint8_t* pixel = decoded.row(y) + x * 4;
            const Bytes expected = inside ? Bytes{255, 0, 0, 128} : Bytes{0, 0, 0, 0};
            EXPECT_EQ(Bytes(pixel, pixel + 4), expected) << x << "," << y;
        }
    }
}

TEST(WebpMetadata, ReadsProfileAndOrientationFromAnotherWriter) {
    Image decoded = webp_format.decode(read_fixture("webp_icc_orientation6.webp"), any_size);
    std::string profile = "stand-in colour profile ";
    Bytes expected(profile.begin(), profile.end());
    // The profile is the text followed by the bytes 0 to 39, 64 bytes in all. Its zero byte would
    // cut the profile short if it were handled as a C string.
    for (int i = 0; i < 40; ++i)
        expected.push_back(std::uint8_t(i));
    EXPECT_EQ(decoded.metadata.icc_profile, expected);
    EXPECT_EQ(decoded.metadata.orientation, 6);
}

TEST(WebpMetadata, WritesOnlyProfileAndOrientation) {
    Image source = make_pattern(PixelLayout::rgba, 20, 10);
    source.metadata.orientation = 3;
    source.metadata.icc_profile = {'i', 'c', 'c', 1, 2, 3, 4, 5};
    Bytes file = webp_format.encode(source);

    Image decoded = webp_format.decode(file, any_size);
    EXPECT_EQ(decoded.layout, PixelLayout::rgba);
    EXPECT_EQ(decoded.metadata.orientation, 3);
    EXPECT_EQ(decoded.metadata.icc_profile, source.metadata.icc_profile);

    // WebPData only points at the bytes, so the file must stay alive and unchanged until the
    // demuxer is deleted.
    WebPData data{file.data(), file.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    ASSERT_NE(demux, nullptr);
    WebPChunkIterator chunk;
    // Chunks of a kind are counted from 1, so asking for number 2 further down shows whether a
    // second EXIF chunk was written.
    ASSERT_TRUE(WebPDemuxGetChunk(demux, "EXIF", 1, &chunk));
    // A byte-for-byte match shows that the EXIF chunk carries the orientation and no other tag.
    EXPECT_EQ(Bytes(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size),
              exif_with_orientation(3));
    WebPDemuxReleaseChunkIterator(&chunk);
    EXPECT_FALSE(WebPDemuxGetChunk(demux, "EXIF", 2, &chunk));
    EXPECT_FALSE(WebPDemuxGetChunk(demux, "XMP ", 1, &chunk));
    EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT), 1u);
    // Masks out the three features this picture may use; a bit left over, such as the one for XMP
    // or animation, means the writer added something.
    EXPECT_EQ(
        WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ~unsigned(ICCP_FLAG | EXIF_FLAG | ALPHA_FLAG),
        0u);
    WebPDemuxDelete(demux);

    Image plain =
        webp_format.decode(webp_format.encode(make_pattern(PixelLayout::rgb, 20, 10)), any_size);
    EXPECT_EQ(plain.metadata.orientation, 0);
    EXPECT_TRUE(plain.metadata.icc_profile.empty());
}

TEST(WebpEncode, RefusesWhatWebpCannotHold) {
    // 16383 is the longest side WebP can store, so this passes, while one pixel more is refused
    // below in width and in height alike.
    EXPECT_NO_THROW(webp_format.encode(make_pattern(PixelLayout::rgb, 16383, 1)));
    EXPECT_THROW(webp_format.encode(Image(PixelLayout::rgb, 16384, 1)), ConversionFailure);
    EXPECT_THROW(webp_format.encode(Image(PixelLayout::grey, 2, 16384)), ConversionFailure);
    EXPECT_THROW(webp_format.encode(make_pattern(PixelLayout::cmyk, 8, 8)), ConversionFailure);
}

TEST(WebpDamage, CutOrCorruptFilesFail) {
    for (PixelLayout layout : {PixelLayout::rgb, PixelLayout::rgba}) {
        Image source = make_pattern(layout, 90, 70);
        source.metadata.orientation = 2;  // extended format with chunks after the image
        Bytes whole = webp_format.encode(source);
        // Eleven bytes end one short of the WEBP tag and twelve end right after it, so the second
        // is recognised yet has no picture. The cut of a single byte reaches only the chunks after
        // the image, and must fail all the same.
        for (std::size_t keep : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{30},
                                 whole.size() / 2, whole.size() - 40, whole.size() - 1}) {
            SCOPED_TRACE(keep);
            Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(keep));
            EXPECT_THROW(webp_format.decode(cut, any_size), ConversionFailure);
        }
        Bytes wrong_size = whole;  // RIFF size beyond the end of the data
        // The RIFF size is stored at bytes 4 to 7 with the lowest byte first, so this changes its
        // lowest byte.
        wrong_size[4] = std::uint8_t(wrong_size[4] + 8);
        EXPECT_THROW(webp_format.decode(wrong_size, any_size), ConversionFailure);
    }
}

TEST(WebpDecode, AsksForTheSizeBeforeDecodingAndHonoursCancel) {
    Bytes file = webp_format.encode(make_pattern(PixelLayout::rgb, 33, 21));
    std::uint32_t seen_width = 0, seen_height = 0;
    // Notes the size it is offered, then throws; the two values checked afterwards show that the
    // decoder asked with the picture's real size.
    SizeCheck refuse = [&](std::uint32_t width, std::uint32_t height) {
        seen_width = width;
        seen_height = height;
        fail("too large");
    };
    EXPECT_THROW(webp_format.decode(file, refuse), ConversionFailure);
    EXPECT_EQ(seen_width, 33u);
    EXPECT_EQ(seen_height, 21u);

    // Cancelling affects both directions. EXPECT rather than ASSERT keeps a failure from returning
    // before clear_cancel, which would leave later tests in this process cancelled.
    request_cancel();
    EXPECT_THROW(webp_format.decode(file, any_size), ConversionFailure);
    EXPECT_THROW(webp_format.encode(make_pattern(PixelLayout::rgb, 33, 21)), ConversionFailure);
    clear_cancel();
}

// The rows are libwebp's own picture, byte for byte: what its plain decoder makes of the
// file with its default settings (smooth chroma upsampling, alpha not premultiplied),
// for every kind of still picture and for files longer than a piece of the file read
// at a time.
TEST(WebpDecode, GivesLibwebpsOwnPicture) {
    using enum PixelLayout;
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"lossy", webp_format.encode(make_pattern(rgb, 70, 50))},
        {"lossy_alpha", webp_format.encode(make_pattern(rgba, 70, 50))},
        {"lossless", lossless_webp(make_pattern(rgb, 70, 50))},
        {"lossless_alpha", lossless_webp(make_pattern(rgba, 70, 50))},
        {"extended_with_metadata", read_fixture("webp_icc_orientation6.webp")},
        {"lossy_long", webp_format.encode(make_noisy_pattern(rgb, 700, 500))},
        {"lossy_alpha_long", webp_format.encode(make_noisy_pattern(rgba, 500, 400))},
        {"lossless_long", lossless_webp(make_noisy_pattern(rgb, 500, 400))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image decoded = webp_format.decode(c.file, any_size);
        int width = 0, height = 0;
        const bool alpha = decoded.layout == PixelLayout::rgba;
        // The decoded layout picks the matching plain decoder. The buffer it returns belongs to
        // the caller and must go back through WebPFree.
        std::uint8_t* own = alpha ? WebPDecodeRGBA(c.file.data(), c.file.size(), &width, &height)
                                  : WebPDecodeRGB(c.file.data(), c.file.size(), &width, &height);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(std::uint32_t(width), decoded.width);
        EXPECT_EQ(std::uint32_t(height), decoded.height);
        // Passing both ends of both ranges makes std::equal compare the lengths too, so missing or
        // extra rows fail. libwebp's buffer has no row padding, hence width * height * channels.
        EXPECT_TRUE(std::equal(decoded.pixels.begin(), decoded.pixels.end(), own,
                               own + std::size_t(width) * height * (alpha ? 4 : 3)));
        WebPFree(own);
    }
}

TEST(WebpRecognise, NeedsRiffAndWebpMarkers) {
    auto recognised = [](const std::string& head) {
        return webp_format.recognises(
            ByteView(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
    };
    // Lengths are explicit because the size field contains zero bytes. WAVE shares the RIFF
    // container, so the first tag alone must not be enough, and the last head stops one letter
    // short of WEBP.
    EXPECT_TRUE(recognised(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)));
    EXPECT_FALSE(recognised(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)));
    EXPECT_FALSE(recognised(std::string("RIFF\x10\0\0\0WEB", 11)));
}

}  // namespace
}  // namespace batch_resize
