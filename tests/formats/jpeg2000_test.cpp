#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "convert/cancel.h"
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

bool same_samples(const Image& a, const Image& b) {
    return a.layout == b.layout && a.sample == b.sample && a.width == b.width &&
           a.height == b.height &&
           a.pixels == std::vector<std::uint8_t>(b.pixels.begin(), b.pixels.end());
}

// What a lossless reader must give back for an image we wrote.
Image as_stored(const Image& source) {
    Image expected = source.layout == PixelLayout::palette ? expand_palette(source) : source;
    if (expected.layout == PixelLayout::bilevel) expected.layout = PixelLayout::grey;
    return expected;
}

using Stored = std::pair<PixelLayout, SampleType>;

class Jpeg2000RoundTrip : public ::testing::TestWithParam<std::tuple<const ImageFormat*, Stored>> {
};

// Lossless, in every writable layout and depth, at sizes down to a single pixel.
TEST_P(Jpeg2000RoundTrip, KeepsEverySample) {
    const auto [format, stored] = GetParam();
    const auto [layout, sample] = stored;
    for (auto [width, height] : {std::pair{45u, 31u}, std::pair{1u, 1u}, std::pair{300u, 2u}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        Image source = make_deep_pattern(layout, width, height, sample);
        Bytes file = encode_for_writer(*format, source);
        ASSERT_EQ(format_for_content(signature_head(file)), format);
        EXPECT_TRUE(same_samples(format->decode(file, any_size), as_stored(source)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writable, Jpeg2000RoundTrip,
    ::testing::Combine(::testing::Values(&jp2_format, &j2k_format),
                       ::testing::Values(Stored{PixelLayout::rgb, SampleType::u8},
                                         Stored{PixelLayout::rgba, SampleType::u8},
                                         Stored{PixelLayout::grey, SampleType::u8},
                                         Stored{PixelLayout::grey_alpha, SampleType::u8},
                                         Stored{PixelLayout::bilevel, SampleType::u8},
                                         Stored{PixelLayout::palette, SampleType::u8},
                                         Stored{PixelLayout::rgb, SampleType::u16},
                                         Stored{PixelLayout::rgba, SampleType::u16},
                                         Stored{PixelLayout::grey, SampleType::u16},
                                         Stored{PixelLayout::grey_alpha, SampleType::u16})),
    [](const auto& info) {
        const Stored& stored = std::get<1>(info.param);
        return std::string(std::get<0>(info.param)->name) + "_" +
               testing::layout_name(stored.first) + "_" + testing::sample_name(stored.second);
    });

// opj_compress's lossless files, committed (fixtures/phone_make_fixtures.sh), so that the
// Windows build reads them too: the container in RGB, the codestream in 16-bit grey.
TEST(Jpeg2000Decode, ReadsTheCommittedFilesOfOpjCompress) {
    EXPECT_TRUE(same_samples(jp2_format.decode(read_fixture("jp2_rgb.jp2"), any_size),
                             png_format.decode(read_fixture("png_interlaced_rgb.png"), any_size)));
    EXPECT_TRUE(same_samples(j2k_format.decode(read_fixture("j2k_grey16.j2k"), any_size),
                             png_format.decode(read_fixture("png_grey16.png"), any_size)));
}

#ifndef _WIN32
using testing::ScratchFolder;

// OpenJPEG's own tools on the other side: opj_compress writes, opj_decompress reads ours.
TEST(Jpeg2000Tools, ExchangeFilesWithOpenJpegTools) {
    ScratchFolder folder;
    Image rgba = make_pattern(PixelLayout::rgba, 40, 28);
    folder.write("rgba.png", png_format.encode(rgba));
    for (const char* name : {"theirs.jp2", "theirs.j2k"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(folder.run(std::string("opj_compress -n 3 -i rgba.png -o ") + name));
        Bytes file = folder.read(name);
        const ImageFormat* format = format_for_content(signature_head(file));
        ASSERT_EQ(format, std::string(name).ends_with("jp2") ? &jp2_format : &j2k_format);
        EXPECT_TRUE(same_samples(format->decode(file, any_size), rgba));
    }
    // Lossy, at a twentieth of the size.
    ASSERT_TRUE(folder.run("opj_compress -n 3 -i rgba.png -o lossy.jp2 -r 20"));
    Image lossy = jp2_format.decode(folder.read("lossy.jp2"), any_size);
    EXPECT_EQ(lossy.layout, PixelLayout::rgba);
    EXPECT_EQ(lossy.width, 40u);

    // 16-bit grey keeps the same 16-bit levels as our 16-bit PNG path gives.
    folder.write("grey16.png", read_fixture("png_grey16.png"));
    ASSERT_TRUE(folder.run("opj_compress -n 3 -i grey16.png -o grey16.j2k"));
    EXPECT_TRUE(same_samples(j2k_format.decode(folder.read("grey16.j2k"), any_size),
                             png_format.decode(read_fixture("png_grey16.png"), any_size)));

    for (const ImageFormat* format : {&jp2_format, &j2k_format}) {
        SCOPED_TRACE(format->name);
        std::string ours = std::string("ours.") + std::string(format->name);
        folder.write(ours, format->encode(rgba));
        ASSERT_TRUE(folder.run("opj_decompress -i " + ours + " -o back.png"));
        EXPECT_TRUE(same_samples(png_format.decode(folder.read("back.png"), any_size), rgba));
    }
}

// Samples of other depths from opj_compress's raw input (big-endian above 8 bits) come out
// spread over the whole range of the nearest image depth: up to 8 bits as 8, above as 16.
TEST(Jpeg2000Tools, ReadsOtherDepthsAtTheirShareOfTheRange) {
    ScratchFolder folder;
    for (int bits : {4, 10, 12}) {
        SCOPED_TRACE(bits);
        const std::uint32_t max = (1u << bits) - 1;
        const bool deep = bits > 8;
        std::vector<std::uint32_t> stored;
        Bytes raw;
        for (std::uint32_t i = 0; i < 9 * 5; ++i) {
            const std::uint32_t value = i == 0 ? max : i * 37 % (max + 1);
            stored.push_back(value);
            if (deep) raw.push_back(std::uint8_t(value >> 8));
            raw.push_back(std::uint8_t(value));
        }
        folder.write("deep.raw", raw);
        ASSERT_TRUE(folder.run("opj_compress -i deep.raw -o deep.j2k -n 2 -F 9,5,1," +
                               std::to_string(bits) + ",u"));
        Image decoded = j2k_format.decode(folder.read("deep.j2k"), any_size);
        ASSERT_EQ(decoded.layout, PixelLayout::grey);
        ASSERT_EQ(decoded.sample, deep ? SampleType::u16 : SampleType::u8);
        const double full = deep ? 65535 : 255;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            std::uint16_t level = decoded.pixels[i];
            if (deep) std::memcpy(&level, decoded.pixels.data() + 2 * i, 2);
            ASSERT_EQ(level, std::lround(stored[i] * full / max)) << "sample " << i;
        }
    }
}
#endif  // the tools are Linux programs

// OpenJPEG 2.5 reads a jp2 colour profile but cannot write one (it asserts on it), so the
// profile is read from a file that carries one and left out of what we write.
TEST(Jpeg2000Metadata, ProfileIsReadButNotWritten) {
    Image source = make_pattern(PixelLayout::rgb, 20, 10);
    source.metadata.icc_profile = read_fixture("jpeg_png_profile.icc");
    Bytes file = jp2_format.encode(source);
    EXPECT_TRUE(jp2_format.decode(file, any_size).metadata.icc_profile.empty());

    // The same file with a colr box that holds the profile (method 2) instead of a colour
    // space: the box follows ihdr inside jp2h.
    const Bytes& profile = source.metadata.icc_profile;
    auto colr = std::search(file.begin(), file.end(), std::begin("colr"), std::begin("colr") + 4);
    ASSERT_NE(colr, file.end());
    const std::size_t old_size = 4 + 4 + 7;  // size, type, method + precedence + approx + enumcs
    ASSERT_EQ(colr[-1], old_size);
    Bytes box = {0, 0, 0, 0, 'c', 'o', 'l', 'r', 2, 0, 0};
    box.insert(box.end(), profile.begin(), profile.end());
    const std::uint32_t box_size = std::uint32_t(box.size());
    box[0] = std::uint8_t(box_size >> 24), box[1] = std::uint8_t(box_size >> 16);
    box[2] = std::uint8_t(box_size >> 8), box[3] = std::uint8_t(box_size);
    Bytes with_profile(file.begin(), colr - 4);
    with_profile.insert(with_profile.end(), box.begin(), box.end());
    with_profile.insert(with_profile.end(), colr - 4 + old_size, file.end());
    // jp2h grows by the difference; it starts right after the 32 bytes of signature and ftyp.
    auto jp2h = std::search(with_profile.begin(), with_profile.end(), std::begin("jp2h"),
                            std::begin("jp2h") + 4);
    ASSERT_NE(jp2h, with_profile.end());
    std::uint32_t jp2h_size =
        std::uint32_t(jp2h[-4] << 24 | jp2h[-3] << 16 | jp2h[-2] << 8 | jp2h[-1]) + box_size -
        std::uint32_t(old_size);
    jp2h[-4] = std::uint8_t(jp2h_size >> 24), jp2h[-3] = std::uint8_t(jp2h_size >> 16);
    jp2h[-2] = std::uint8_t(jp2h_size >> 8), jp2h[-1] = std::uint8_t(jp2h_size);
    Image decoded = jp2_format.decode(with_profile, any_size);
    EXPECT_EQ(decoded.metadata.icc_profile, profile);
    EXPECT_TRUE(same_samples(decoded, source));
}

TEST(Jpeg2000Decode, CutShortOrDamagedFilesFail) {
    for (const ImageFormat* format : {&jp2_format, &j2k_format}) {
        SCOPED_TRACE(format->name);
        Bytes whole = format->encode(make_pattern(PixelLayout::rgb, 90, 70));
        for (std::size_t keep : {std::size_t{4}, std::size_t{12}, std::size_t{60}, whole.size() / 3,
                                 whole.size() / 2, whole.size() - 3}) {
            SCOPED_TRACE(keep);
            Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(keep));
            EXPECT_THROW(format->decode(cut, any_size), ConversionFailure);
        }
    }
    Bytes bad_siz = j2k_format.encode(make_pattern(PixelLayout::rgb, 20, 20));
    bad_siz[40] = 0xEE;  // the component count's place in SIZ: nonsense
    bad_siz[41] = 0xEE;
    EXPECT_THROW(j2k_format.decode(bad_siz, any_size), ConversionFailure);
}

TEST(Jpeg2000Decode, SizeCheckSeesTheHeaderSizeFirst) {
    Bytes file = j2k_format.encode(make_pattern(PixelLayout::grey, 33, 21));
    std::uint32_t seen_width = 0, seen_height = 0;
    SizeCheck refuse = [&](std::uint32_t width, std::uint32_t height) {
        seen_width = width;
        seen_height = height;
        fail("too large");
    };
    EXPECT_THROW(j2k_format.decode(file, refuse), ConversionFailure);
    EXPECT_EQ(seen_width, 33u);
    EXPECT_EQ(seen_height, 21u);

    // SIZ claims 2^31 - 1 pixels each way (one tile as large): refused before decoding.
    Bytes huge = file;
    for (std::size_t at : {8u, 12u, 24u, 28u}) {
        huge[at] = 0x7F;
        huge[at + 1] = huge[at + 2] = huge[at + 3] = 0xFF;
    }
    seen_width = 0;
    EXPECT_THROW(j2k_format.decode(huge, refuse), ConversionFailure);
    if (seen_width != 0) {
        EXPECT_EQ(seen_width, 0x7FFFFFFFu);
    }
}

TEST(Jpeg2000Codec, PendingCancelStopsDecodeAndEncode) {
    Bytes file = jp2_format.encode(make_pattern(PixelLayout::rgb, 16, 16));
    request_cancel();
    EXPECT_THROW(jp2_format.decode(file, any_size), ConversionFailure);
    EXPECT_THROW(j2k_format.encode(make_pattern(PixelLayout::rgb, 16, 16)), ConversionFailure);
    clear_cancel();
}

TEST(Jpeg2000Encode, RefusesCmyk) {
    for (const ImageFormat* format : {&jp2_format, &j2k_format})
        EXPECT_THROW(format->encode(make_pattern(PixelLayout::cmyk, 8, 8)), ConversionFailure);
}

TEST(Jpeg2000Recognise, ContainerAndCodestreamSignatures) {
    Bytes jp2 = jp2_format.encode(make_pattern(PixelLayout::grey, 4, 4));
    Bytes j2k = j2k_format.encode(make_pattern(PixelLayout::grey, 4, 4));
    EXPECT_EQ(format_for_content(signature_head(jp2)), &jp2_format);
    EXPECT_EQ(format_for_content(signature_head(j2k)), &j2k_format);
    Bytes other = j2k;
    other[3] = 0x52;  // SOC followed by something other than SIZ
    EXPECT_EQ(format_for_content(signature_head(other)), nullptr);
}

}  // namespace
}  // namespace batch_resize
