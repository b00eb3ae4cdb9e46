/*
 * Checks the JPEG XL adapter, reached through jxl_format, against three references: its own
 * lossless round trips, files made by cjxl, and libjxl driven directly. libjxl_file makes kinds of
 * file through libjxl's own encoder, such as premultiplied or floating-point ones, and
 * libjxl_picture decodes a file into one buffer to compare with the adapter's rows. Tests that run
 * cjxl or djxl are left out on Windows, where committed fixtures stand in for them. Cancel
 * requests persist between calls, so they are cleared within the test that makes them.
 */
#include <gtest/gtest.h>
#include <jxl/decode.h>
#include <jxl/encode.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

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
using testing::make_deep_pattern;
using testing::make_pattern;
using testing::read_fixture;
#ifndef _WIN32
using testing::ScratchFolder;
#endif

// One source picture and the layout it must come back in. The two differ for bilevel, which
// returns as grey, and for palettes, which return as direct colours.
struct LayoutCase {
    PixelLayout source;
    // Sets each palette entry's alpha to 255 before encoding. The flag decides whether a palette
    // picture is expected back as RGB or as RGBA.
    bool opaque_palette;
    PixelLayout decoded;
    // Defaults to 8 bits, so only the 16-bit cases need to name it.
    SampleType sample = SampleType::u8;
};

class JxlLayoutRoundTrip : public ::testing::TestWithParam<LayoutCase> {};

// Lossless: every sample comes back, colours under full transparency included.
TEST_P(JxlLayoutRoundTrip, KeepsEverySample) {
    const LayoutCase& c = GetParam();
    // The odd sides, 45 by 31, would expose a row length that was rounded or padded somewhere on
    // the way.
    Image source = make_deep_pattern(c.source, 45, 31, c.sample);
    if (c.opaque_palette)
        for (PaletteEntry& entry : source.palette)
            entry.a = 255;
    Bytes file = encode_for_writer(jxl_format, source);
    ASSERT_TRUE(jxl_format.recognises(signature_head(file)));
    Image decoded = jxl_format.decode(file, any_size);
    // The file stores no palette, so the decoded samples are compared with the colours the indices
    // stand for. An opaque palette has to expand without alpha here for the sample counts to
    // match.
    Image expected = source.layout == PixelLayout::palette ? expand_palette(source) : source;
    if (expected.layout == PixelLayout::bilevel) expected.layout = PixelLayout::grey;
    EXPECT_EQ(decoded.layout, c.decoded);
    EXPECT_EQ(decoded.sample, c.sample);
    EXPECT_EQ(decoded.width, 45u);
    EXPECT_EQ(decoded.height, 31u);
    // Compares raw bytes, so for 16-bit pictures the byte order within each sample is checked too.
    // EXPECT_TRUE avoids printing whole pictures on a mismatch.
    EXPECT_TRUE(decoded.pixels ==
                std::vector<std::uint8_t>(expected.pixels.begin(), expected.pixels.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Writable, JxlLayoutRoundTrip,
    ::testing::Values(LayoutCase{PixelLayout::rgb, false, PixelLayout::rgb},
                      LayoutCase{PixelLayout::rgba, false, PixelLayout::rgba},
                      LayoutCase{PixelLayout::grey, false, PixelLayout::grey},
                      LayoutCase{PixelLayout::grey_alpha, false, PixelLayout::grey_alpha},
                      LayoutCase{PixelLayout::bilevel, false, PixelLayout::grey},
                      LayoutCase{PixelLayout::palette, false, PixelLayout::rgba},
                      LayoutCase{PixelLayout::palette, true, PixelLayout::rgb},
                      LayoutCase{PixelLayout::rgb, false, PixelLayout::rgb, SampleType::u16},
                      LayoutCase{PixelLayout::rgba, false, PixelLayout::rgba, SampleType::u16},
                      LayoutCase{PixelLayout::grey, false, PixelLayout::grey, SampleType::u16},
                      LayoutCase{PixelLayout::grey_alpha, false, PixelLayout::grey_alpha,
                                 SampleType::u16}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
        // The name must be unique within the suite: the two palette cases differ only by the
        // opaque suffix, and the 8-bit and 16-bit cases only by the sample name.
        return testing::layout_name(info.param.source) +
               (info.param.opaque_palette ? "_opaque" : "") + "_" +
               testing::sample_name(info.param.sample);
    });

// The orientation is stored, not applied: djxl shows the picture turned, we keep it as
// stored. A real profile survives; one libjxl cannot parse is left out, not fatal.
TEST(JxlMetadata, OrientationAndProfile) {
    // Unequal sides make a quarter turn visible in the dimensions alone: 30 by 20 if kept as
    // stored, 20 by 30 if turned.
    Image source = make_pattern(PixelLayout::rgb, 30, 20);
    source.metadata.orientation = 6;
    source.metadata.icc_profile = read_fixture("jpeg_png_profile.icc");
    Bytes file = jxl_format.encode(source);
    Image decoded = jxl_format.decode(file, any_size);
    EXPECT_EQ(decoded.width, 30u);
    EXPECT_EQ(decoded.height, 20u);
    EXPECT_EQ(decoded.metadata.orientation, 6);
    EXPECT_EQ(decoded.metadata.icc_profile, source.metadata.icc_profile);

#ifndef _WIN32  // djxl is a Linux program
    // An independent decoder confirms that the orientation is really in the file. Our own decode
    // could not show that a viewer will turn the picture.
    ScratchFolder folder;
    folder.write("turned.jxl", file);
    ASSERT_TRUE(folder.run("djxl turned.jxl shown.png"));
    Image shown = png_format.decode(folder.read("shown.png"), any_size);
    EXPECT_EQ(shown.width, 20u);
    EXPECT_EQ(shown.height, 30u);
#endif

    // Ten bytes that are no profile at all. Encoding has to succeed without them, and the
    // orientation must survive although the profile does not.
    source.metadata.icc_profile = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'I', 'C', 'C'};
    decoded = jxl_format.decode(jxl_format.encode(source), any_size);
    EXPECT_TRUE(decoded.metadata.icc_profile.empty());  // plain sRGB needs no profile
    EXPECT_EQ(decoded.metadata.orientation, 6);
}

// The orientation comes from the codestream alone: an Exif box that says otherwise (here
// a quarter turn clockwise) is not applied, as libjxl's own decoder does not apply it.
TEST(JxlMetadata, OrientationFromTheCodestreamNotTheExifBox) {
    // Stores upright, 1, and a quarter turn the other way, 8, while the Exif box says 6 both
    // times. Whichever of the two is used therefore shows in the result.
    for (const int stored : {1, 8}) {
        SCOPED_TRACE(stored);
        JxlEncoder* encoder = JxlEncoderCreate(nullptr);
        // Boxes have to be switched on before one can be added; the encoder may otherwise write a
        // bare codestream, which has no place for them.
        ASSERT_EQ(JxlEncoderUseBoxes(encoder), JXL_ENC_SUCCESS);
        JxlBasicInfo info;
        JxlEncoderInitBasicInfo(&info);
        info.xsize = 16;
        info.ysize = 8;
        info.bits_per_sample = 8;
        info.num_color_channels = 1;
        // Lossless coding needs the samples kept in their original colour space, without a
        // conversion to libjxl's internal one.
        info.uses_original_profile = JXL_TRUE;
        // The enumerators of JxlOrientation have the same numbers as the Exif orientations, so the
        // cast is enough.
        info.orientation = JxlOrientation(stored);
        ASSERT_EQ(JxlEncoderSetBasicInfo(encoder, &info), JXL_ENC_SUCCESS);
        JxlColorEncoding colour;
        // The second argument asks for the grey form of sRGB, which has to agree with the single
        // colour channel declared above.
        JxlColorEncodingSetToSRGB(&colour, JXL_TRUE);
        ASSERT_EQ(JxlEncoderSetColorEncoding(encoder, &colour), JXL_ENC_SUCCESS);
        // The Exif box: the offset of the TIFF header (none), then the block.
        Bytes exif = {0, 0, 0, 0};
        const Bytes block = exif_with_orientation(6);
        exif.insert(exif.end(), block.begin(), block.end());
        ASSERT_EQ(JxlEncoderAddBox(encoder, "Exif", exif.data(), exif.size(), JXL_FALSE),
                  JXL_ENC_SUCCESS);
        JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
        ASSERT_EQ(JxlEncoderSetFrameLossless(settings, JXL_TRUE), JXL_ENC_SUCCESS);
        // One 8-bit channel, with 0 for no row alignment, so the 16 * 8 = 128 samples lie tightly
        // packed.
        const JxlPixelFormat format{1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        const std::vector<std::uint8_t> pixels(16 * 8, 100);
        ASSERT_EQ(JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()),
                  JXL_ENC_SUCCESS);
        // Tells the encoder that no more frames or boxes follow; without it the output could not
        // be brought to an end.
        JxlEncoderCloseInput(encoder);
        Bytes file(4096);
        std::uint8_t* next = file.data();
        std::size_t left = file.size();
        // Moves next forward and reduces left by the bytes written. Success means the whole file
        // fitted into the 4096 bytes; otherwise the encoder would ask for more room. What is left
        // over is then cut off.
        ASSERT_EQ(JxlEncoderProcessOutput(encoder, &next, &left), JXL_ENC_SUCCESS);
        file.resize(file.size() - left);
        JxlEncoderDestroy(encoder);

        const std::string text(file.begin(), file.end());
        // Guards the test itself: if the box were missing, the orientation would come out right
        // without proving anything.
        ASSERT_NE(text.find("Exif"), std::string::npos);  // the box is in the file

        const Image decoded = jxl_format.decode(file, any_size);
        EXPECT_EQ(decoded.width, 16u);
        // The adapter reports an upright picture as 0, its value for no orientation, so a stored 1
        // is expected back as 0 and a stored 8 as 8.
        EXPECT_EQ(decoded.metadata.orientation, stored == 1 ? 0 : stored);
    }
}

// cjxl's lossless files, committed (fixtures/phone_make_fixtures.sh), so that the Windows
// build reads them too: a bare codestream in RGB, a container in 16-bit grey.
TEST(JxlDecode, ReadsTheCommittedFilesOfCjxl) {
    // Each JPEG XL file is paired with a PNG of the same picture. The PNG adapter supplies the
    // expected layout, depth and samples, so no external program is needed.
    const struct {
        const char* jxl;
        const char* png;
    } cases[] = {{"jxl_rgb.jxl", "png_interlaced_rgb.png"},
                 {"jxl_grey16_boxed.jxl", "png_grey16.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jxl);
        Image decoded = jxl_format.decode(read_fixture(c.jxl), any_size);
        Image expected = png_format.decode(read_fixture(c.png), any_size);
        EXPECT_EQ(decoded.layout, expected.layout);
        EXPECT_EQ(decoded.sample, expected.sample);
        EXPECT_EQ(decoded.width, expected.width);
        EXPECT_TRUE(decoded.pixels ==
                    std::vector<std::uint8_t>(expected.pixels.begin(), expected.pixels.end()));
    }
}

#ifndef _WIN32
// cjxl's files: bare codestream and container, lossless and lossy, and 16-bit grey read
// at the same 16-bit levels as our 16-bit PNG path gives.
TEST(JxlDecode, ReadsFilesOfCjxl) {
    ScratchFolder folder;
    // The pattern has alpha, so cjxl has to keep the transparent parts as well for the lossless
    // comparison to hold.
    Image colour = make_pattern(PixelLayout::rgba, 40, 28);
    folder.write("colour.png", png_format.encode(colour));
    folder.write("grey16.png", read_fixture("png_grey16.png"));

    ASSERT_TRUE(folder.run("cjxl colour.png bare.jxl -d 0 --container=0"));
    ASSERT_TRUE(folder.run("cjxl colour.png boxed.jxl -d 0 --container=1"));
    for (const char* name : {"bare.jxl", "boxed.jxl"}) {
        SCOPED_TRACE(name);
        Bytes file = folder.read(name);
        // The two wrappings begin with different signatures, and choosing a format by content must
        // lead to the same adapter for both.
        ASSERT_EQ(format_for_content(signature_head(file)), &jxl_format);
        Image decoded = jxl_format.decode(file, any_size);
        EXPECT_EQ(decoded.layout, PixelLayout::rgba);
        EXPECT_TRUE(decoded.pixels ==
                    std::vector<std::uint8_t>(colour.pixels.begin(), colour.pixels.end()));
    }

    // Lossy samples may differ from the source, so only the layout and width are compared here.
    // Exact samples of a lossy file are checked against libjxl in GivesLibjxlsOwnPicture.
    ASSERT_TRUE(folder.run("cjxl colour.png lossy.jxl -d 1"));
    Image lossy = jxl_format.decode(folder.read("lossy.jxl"), any_size);
    EXPECT_EQ(lossy.layout, PixelLayout::rgba);
    EXPECT_EQ(lossy.width, 40u);

    ASSERT_TRUE(folder.run("cjxl grey16.png grey16.jxl -d 0"));
    Image deep = jxl_format.decode(folder.read("grey16.jxl"), any_size);
    // Both paths must scale to the same 16-bit levels, so the samples are compared with our
    // reading of the PNG that cjxl was given.
    Image via_png = png_format.decode(read_fixture("png_grey16.png"), any_size);
    EXPECT_EQ(deep.layout, PixelLayout::grey);
    EXPECT_EQ(deep.sample, via_png.sample);
    EXPECT_TRUE(deep.pixels ==
                std::vector<std::uint8_t>(via_png.pixels.begin(), via_png.pixels.end()));
}
#endif  // cjxl is a Linux program

// libjxl's own picture of the file through its whole-picture output buffer, 8 or 16 bits
// in the layout the file declares: the route the adapter took before its rows came
// through libjxl's pixel callback.
Bytes libjxl_picture(const Bytes& file) {
    JxlDecoder* decoder = JxlDecoderCreate(nullptr);
    JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    // Leaves the rows as stored, as the adapter does; libjxl would otherwise turn them and the
    // buffers would not line up.
    JxlDecoderSetKeepOrientation(decoder, JXL_TRUE);
    // Has colours divided by their alpha where the file stores them premultiplied, so the result
    // is plain RGBA.
    JxlDecoderSetUnpremultiplyAlpha(decoder, JXL_TRUE);
    // The decoder reads from the caller's bytes without copying them, so the file has to outlive
    // it. Closing the input next says that nothing more will come.
    JxlDecoderSetInput(decoder, file.data(), file.size());
    JxlDecoderCloseInput(decoder);
    JxlBasicInfo info{};
    Bytes pixels;
    // Each round handles one event, and the loop ends at the first complete frame. The basic info
    // arrives before the request for a buffer, so info is filled in by the time the pixel format
    // is worked out.
    for (JxlDecoderStatus status;
         (status = JxlDecoderProcessInput(decoder)) != JXL_DEC_FULL_IMAGE;) {
        if (status == JXL_DEC_BASIC_INFO) {
            JxlDecoderGetBasicInfo(decoder, &info);
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            // Either the colours or the alpha being deeper than 8 bits selects 16-bit output for
            // all channels. A 32-bit floating-point file is therefore read as 16-bit integers.
            const bool deep = info.bits_per_sample > 8 || info.alpha_bits > 8;
            // Alpha counts as one more channel: RGB with alpha gives 3 + 1 = 4, grey without it
            // gives 1.
            const JxlPixelFormat format{info.num_color_channels + (info.alpha_bits > 0 ? 1u : 0u),
                                        deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN,
                                        0};
            // libjxl states the size it needs: a 300 by 270 RGB picture at 16 bits takes 300 * 270
            // * 3 * 2 = 486000 bytes. The vector must not be resized once its pointer has been
            // handed over.
            std::size_t size = 0;
            JxlDecoderImageOutBufferSize(decoder, &format, &size);
            pixels.resize(size);
            JxlDecoderSetImageOutBuffer(decoder, &format, pixels.data(), size);
        } else {
            // An error and an unexpected event both end here. Leaving the loop matters, because an
            // error status would be returned again and again. The caller then gets an empty or
            // unfinished buffer.
            ADD_FAILURE() << "libjxl cannot decode the file: " << status;
            break;
        }
    }
    JxlDecoderDestroy(decoder);
    return pixels;
}

// A lossless file of `pixels` as libjxl's encoder takes them, of the kind `info` names.
Bytes libjxl_file(JxlBasicInfo info, const JxlPixelFormat& format, const void* pixels,
                  std::size_t size) {
    JxlEncoder* encoder = JxlEncoderCreate(nullptr);
    // Required for lossless coding whatever the caller filled in. The struct is passed by value,
    // so the caller's copy does not change.
    info.uses_original_profile = JXL_TRUE;
    EXPECT_EQ(JxlEncoderSetBasicInfo(encoder, &info), JXL_ENC_SUCCESS);
    JxlColorEncoding colour;
    // Picks the grey or the colour form of sRGB to match the channel count; the encoder refuses a
    // mismatch.
    JxlColorEncodingSetToSRGB(&colour, info.num_color_channels == 1);
    EXPECT_EQ(JxlEncoderSetColorEncoding(encoder, &colour), JXL_ENC_SUCCESS);
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    EXPECT_EQ(JxlEncoderSetFrameLossless(settings, JXL_TRUE), JXL_ENC_SUCCESS);
    EXPECT_EQ(JxlEncoderAddImageFrame(settings, &format, pixels, size), JXL_ENC_SUCCESS);
    JxlEncoderCloseInput(encoder);
    // One mebibyte is ample for the callers here, whose raw samples take 40 * 30 * 4 = 4800 and 33
    // * 9 * 3 * 4 = 3564 bytes. A larger picture might need the output step to be repeated.
    Bytes file(1 << 20);
    std::uint8_t* next = file.data();
    std::size_t left = file.size();
    EXPECT_EQ(JxlEncoderProcessOutput(encoder, &next, &left), JXL_ENC_SUCCESS);
    file.resize(file.size() - left);
    JxlEncoderDestroy(encoder);
    return file;
}

// 8-bit RGBA stored premultiplied, colours above their alpha and fully transparent
// pixels among them: libjxl divides them out before it rounds.
Bytes premultiplied_rgba() {
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = 40;
    info.ysize = 30;
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    // Alpha is an extra channel to libjxl, so it is counted here and not among the three colour
    // channels, while the pixel format passed below counts all four together.
    info.num_extra_channels = 1;
    info.alpha_bits = 8;
    info.alpha_premultiplied = JXL_TRUE;
    // The ordinary pattern is declared premultiplied without being multiplied first. That is how
    // colours brighter than their alpha get into the file.
    const Image pattern = make_pattern(PixelLayout::rgba, info.xsize, info.ysize);
    return libjxl_file(info, {4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0}, pattern.pixels.data(),
                       pattern.pixels.size());
}

// 32-bit floating-point RGB with samples outside 0..1, infinities, NaN and halfway
// cases, read as 16 bits.
Bytes float_rgb_out_of_range() {
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = 33;
    info.ysize = 9;
    info.bits_per_sample = 32;
    // 32 bits with 8 of them for the exponent describe an ordinary single-precision float; with no
    // exponent bits the samples would be declared as integers.
    info.exponent_bits_per_sample = 8;
    info.num_color_channels = 3;
    // 1.5 / 65535 and 2.5 / 65535 lie about halfway between neighbouring 16-bit levels, so a
    // different way of rounding halves would show up in at least one of them.
    const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             -0.5f,
                             -0.0f,
                             2.0f,
                             0.5f,
                             1.5f / 65535,
                             2.5f / 65535,
                             1.0f};
    std::vector<float> samples(std::size_t{info.xsize} * info.ysize * 3);
    // The first channel of each pixel runs through the special values in turn, and the other two
    // hold ordinary ones from 0 to 1. Pixel 0 is NaN, 0.01, 0.02, and pixel 1 starts with
    // infinity.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = i % 3 == 0 ? special[i / 3 % std::size(special)] : float(i % 101) / 100;
    return libjxl_file(info, {3, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0}, samples.data(),
                       samples.size() * sizeof(float));
}

// The rows are libjxl's own picture, byte for byte: the same samples from its callback,
// converted as it converts them, in every layout and depth, pictures of more than one
// group each way, lossy ones, premultiplied alpha and floating-point samples beyond 0..1.
TEST(JxlDecode, GivesLibjxlsOwnPicture) {
    using enum PixelLayout;
    // Sides of 270 and 300 exceed the 256-pixel groups libjxl works in, so rows have to be
    // assembled from several pieces. The 45 by 31 pictures fit into a single group.
    const struct {
        std::string name;
        Bytes file;
    } cases[] = {
        {"rgb", jxl_format.encode(make_pattern(rgb, 300, 270))},
        {"rgba", jxl_format.encode(make_pattern(rgba, 300, 270))},
        {"grey", jxl_format.encode(make_pattern(grey, 270, 300))},
        {"grey_alpha", jxl_format.encode(make_pattern(grey_alpha, 45, 31))},
        {"rgb_u16", jxl_format.encode(make_deep_pattern(rgb, 300, 270, SampleType::u16))},
        {"rgba_u16", jxl_format.encode(make_deep_pattern(rgba, 45, 31, SampleType::u16))},
        {"grey_alpha_u16",
         jxl_format.encode(make_deep_pattern(grey_alpha, 300, 270, SampleType::u16))},
        {"premultiplied", premultiplied_rgba()},
        {"float", float_rgb_out_of_range()},
        {"cjxl_rgb", read_fixture("jxl_rgb.jxl")},
        {"cjxl_grey16_boxed", read_fixture("jxl_grey16_boxed.jxl")},
        {"cjxl_lossy_rgba", read_fixture("jxl_lossy_rgba.jxl")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes own = libjxl_picture(c.file);
        const Image decoded = jxl_format.decode(c.file, any_size);
        // The form with both end iterators also compares the lengths, so a buffer that is too
        // short, or empty because libjxl failed, cannot pass as equal.
        EXPECT_TRUE(
            std::equal(decoded.pixels.begin(), decoded.pixels.end(), own.begin(), own.end()));
    }
}

TEST(JxlDecode, DecodesOnlyTheFirstFrame) {
    // cjxl made it from red, green and blue APNG frames.
    Image decoded = jxl_format.decode(read_fixture("jxl_animated_red_first.jxl"), any_size);
    // Stops the test if the layout is wrong, since the loop below reads the samples in threes.
    ASSERT_EQ(decoded.layout, PixelLayout::rgb);
    EXPECT_EQ(decoded.width, 16u);
    EXPECT_EQ(decoded.height, 12u);
    // Every pixel has to be the exact red of the first frame; a later frame shown instead or
    // blended in would change it.
    for (std::size_t i = 0; i < decoded.pixels.size(); i += 3)
        ASSERT_EQ(Bytes(&decoded.pixels[i], &decoded.pixels[i + 3]), (Bytes{220, 20, 30}));
}

TEST(JxlDecode, CutShortOrDamagedFilesFail) {
    Bytes whole = jxl_format.encode(make_pattern(PixelLayout::rgb, 90, 70));
    // The lengths run from a single byte, too short for a signature, through cuts in the header
    // and the picture data, to a file that lacks only its last byte. Even that one must fail and
    // not return a partial picture.
    for (std::size_t keep : {std::size_t{1}, std::size_t{2}, std::size_t{10}, whole.size() / 3,
                             whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(keep);
        Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(keep));
        EXPECT_THROW(jxl_format.decode(cut, any_size), ConversionFailure);
    }
    Bytes bad_header = whole;
    // Leaves the first two bytes as written and overwrites the ten after them, so the file keeps
    // its full length and fails on its contents, not for missing data.
    for (std::size_t i = 2; i < 12; ++i)
        bad_header[i] = 0xFF;
    EXPECT_THROW(jxl_format.decode(bad_header, any_size), ConversionFailure);
}

TEST(JxlDecode, SizeCheckFirstAndCancel) {
    Bytes file = jxl_format.encode(make_pattern(PixelLayout::grey, 33, 21));
    std::uint32_t seen_width = 0, seen_height = 0;
    // Notes the size before it throws, so the test can tell that the check was given the real
    // dimensions and that its refusal ended the decode.
    SizeCheck refuse = [&](std::uint32_t width, std::uint32_t height) {
        seen_width = width;
        seen_height = height;
        fail("too large");
    };
    EXPECT_THROW(jxl_format.decode(file, refuse), ConversionFailure);
    EXPECT_EQ(seen_width, 33u);
    EXPECT_EQ(seen_height, 21u);

    // Both directions must notice a request made before they start. EXPECT is used so that
    // clear_cancel is reached even after a failure; otherwise the tests that follow would be
    // cancelled too.
    request_cancel();
    EXPECT_THROW(jxl_format.decode(file, any_size), ConversionFailure);
    EXPECT_THROW(jxl_format.encode(make_pattern(PixelLayout::rgb, 8, 8)), ConversionFailure);
    clear_cancel();
}

// The refusal must be a ConversionFailure, the same type as for damaged input, so callers need
// only one handler.
TEST(JxlEncode, RefusesCmyk) {
    EXPECT_THROW(jxl_format.encode(make_pattern(PixelLayout::cmyk, 8, 8)), ConversionFailure);
}

}  // namespace
}  // namespace batch_resize
