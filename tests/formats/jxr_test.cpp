#include <gtest/gtest.h>
#include <half.h>

#include <cmath>
#include <cstring>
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
using testing::read_fixture;
using testing::read_pam_fixture;

float float_at(const Image& image, std::size_t index) {
    return load_native_f32(image.pixels.data() + index * 4);
}

// The samples of a PFM reference from the top row down (PFM stores them bottom up).
std::vector<float> pfm_samples(const std::string& name, int& channels) {
    const Image pfm = pfm_format.decode(read_fixture(name), any_size);
    channels = pfm.channels();
    std::vector<float> out;
    for (std::size_t i = 0; i < pfm.pixels.size() / 4; ++i)
        out.push_back(float_at(pfm, i));
    return out;
}

// Fixtures made by jxrlib's own encoding tool (see fixtures/jxr_fixtures.py), each
// decoded as jxrlib's own decoding tool decodes it: the same layout, depth and samples,
// bit for bit where the tool's output has the picture's depth.
TEST(JxrDecode, MatchesJxrlibsOwnDecoder) {
    struct Case {
        const char* name;
        PixelLayout layout;
        SampleType sample;
        bool half = false;
    };
    using enum PixelLayout;
    const Case cases[] = {
        {"jxr_grey8", grey, SampleType::u8},
        {"jxr_grey16", grey, SampleType::u16},
        {"jxr_greyhalf", grey, SampleType::f32, true},
        {"jxr_greyfloat", grey, SampleType::f32},
        {"jxr_rgb8", rgb, SampleType::u8},
        {"jxr_rgb16", rgb, SampleType::u16},
        {"jxr_rgbhalf", rgb, SampleType::f32, true},
        {"jxr_rgbfloat", rgb, SampleType::f32},
        {"jxr_bgra8", rgba, SampleType::u8},
        {"jxr_rgba16", rgba, SampleType::u16},
        {"jxr_rgbahalf", rgba, SampleType::f32, true},
        {"jxr_rgbafloat", rgba, SampleType::f32},
        {"jxr_greyfixed32", grey, SampleType::f32},
        {"jxr_rgbafixed16", rgba, SampleType::f32},
        {"jxr_rgb8_lossy", rgb, SampleType::u8},
        {"jxr_rgb8_tiles", rgb, SampleType::u8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const Bytes file = read_fixture(name + ".jxr");
        ASSERT_EQ(format_for_content(signature_head(file)), &jxr_format);
        const Image image = jxr_format.decode(file, any_size);
        EXPECT_EQ(image.layout, c.layout);
        ASSERT_EQ(image.sample, c.sample);
        EXPECT_EQ(image.metadata.half_floats, c.half);
        if (c.sample != SampleType::f32) {
            const testing::PamFixture pam = read_pam_fixture(name + "_jxrdecapp.pam");
            ASSERT_EQ(image.width, pam.width);
            ASSERT_EQ(image.height, pam.height);
            ASSERT_EQ(image.channels(), pam.depth);
            const std::vector<double> levels = pam.levels();
            for (std::size_t i = 0; i < levels.size(); ++i) {
                const double got = c.sample == SampleType::u8
                                       ? image.pixels[i] * 257.0
                                       : load_native_u16(&image.pixels[2 * i]);
                ASSERT_EQ(got, levels[i]) << "sample " << i;
            }
            continue;
        }
        int channels = 0;
        const std::vector<float> colours = pfm_samples(name + "_jxrdecapp.pfm", channels);
        std::vector<float> alpha;
        if (c.layout == rgba) {
            int one = 0;
            alpha = pfm_samples(name + "_jxrdecapp_alpha.pfm", one);
        }
        const std::size_t pixels = std::size_t{image.width} * image.height;
        ASSERT_EQ(colours.size(), pixels * channels);
        for (std::size_t p = 0; p < pixels; ++p) {
            for (int k = 0; k < image.channels(); ++k) {
                const float expected = k < channels ? colours[p * channels + k] : alpha[p];
                const float got = float_at(image, p * image.channels() + k);
                ASSERT_EQ(std::memcmp(&got, &expected, 4), 0)
                    << "pixel " << p << " channel " << k << ": " << got << " vs " << expected;
            }
        }
    }
}

// A picture of every writable layout and depth comes back as it was: integers and
// halves bit for bit; 32-bit floats, which JPEG XR codes with a 13-bit mantissa, exactly
// where they have one that short (the pattern below), else within its precision.
TEST(JxrEncode, RoundTripsEveryWritableLayout) {
    using enum PixelLayout;
    struct Case {
        PixelLayout layout;
        SampleType sample;
        bool half = false;
    };
    const Case cases[] = {
        {bilevel, SampleType::u8},     {grey, SampleType::u8},        {rgb, SampleType::u8},
        {rgba, SampleType::u8},        {grey, SampleType::u16},       {rgb, SampleType::u16},
        {rgba, SampleType::u16},       {grey, SampleType::f32, true}, {rgb, SampleType::f32, true},
        {rgba, SampleType::f32, true}, {grey, SampleType::f32},       {rgb, SampleType::f32},
        {rgba, SampleType::f32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::layout_name(c.layout) + " sample " + std::to_string(int(c.sample)) +
                     (c.half ? " half" : ""));
        // 35 by 21: partial macroblocks both ways.
        Image source = testing::make_deep_pattern(c.layout, 35, 21, c.sample);
        if (c.sample == SampleType::f32) {
            // Dyadic values from -2 to about 6, exact in half and in a 13-bit mantissa.
            for (std::size_t i = 0; i < source.pixels.size() / 4; ++i)
                store_native_f32(&source.pixels[4 * i], float(int(i * 37 % 512) - 128) / 64);
            // Halves below the smallest normal one, which jxrlib's own conversions flush
            // to zero.
            if (c.half)
                for (std::size_t i = 0; i < source.pixels.size() / 4; i += 5)
                    store_native_f32(&source.pixels[4 * i],
                                     imath_half_to_float(std::uint16_t(1 + i % 1023)));
        }
        source.metadata.half_floats = c.half;
        ASSERT_TRUE(writer_takes(jxr_format, source));
        const Bytes file = encode_for_writer(jxr_format, source);
        ASSERT_TRUE(jxr_format.recognises(signature_head(file)));
        const Image back = jxr_format.decode(file, any_size);
        EXPECT_EQ(back.layout, c.layout == bilevel ? grey : c.layout);
        ASSERT_EQ(back.sample, c.sample);
        EXPECT_EQ(back.metadata.half_floats, c.half);
        ASSERT_EQ(back.width, source.width);
        ASSERT_EQ(back.height, source.height);
        EXPECT_TRUE(back.pixels == source.pixels);
    }
    // Floats of any mantissa, 1/8 and above: within the 13 bits kept.
    Image source = testing::make_deep_pattern(rgb, 35, 21, SampleType::f32);
    for (std::size_t i = 0; i < source.pixels.size() / 4; ++i)
        store_native_f32(&source.pixels[4 * i], 0.125f + float(i) * 0.001f);
    const Image back = jxr_format.decode(jxr_format.encode(source), any_size);
    ASSERT_EQ(back.pixels.size(), source.pixels.size());
    for (std::size_t i = 0; i < source.pixels.size() / 4; ++i) {
        const float before = float_at(source, i);
        ASSERT_NEAR(float_at(back, i), before, before / 8192) << "sample " << i;
    }
}

// The orientation and the colour profile go through the container.
TEST(JxrEncode, KeepsOrientationAndProfile) {
    Image source = testing::make_pattern(PixelLayout::rgb, 20, 10);
    std::vector<std::uint8_t> profile(200, 7);
    std::memcpy(&profile[16], "RGB ", 4);
    source.metadata.icc_profile = profile;
    for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
        source.metadata.orientation = orientation;
        const Image back = jxr_format.decode(jxr_format.encode(source), any_size);
        EXPECT_EQ(back.metadata.orientation, orientation);
        EXPECT_EQ(back.metadata.icc_profile, profile);
        EXPECT_TRUE(back.pixels == source.pixels) << "stored as it is, not turned";
    }
}

// A file cut anywhere fails, the planar alpha's size included: jxrlib writes its end
// where its length belongs, which only a file that still ends there matches.
TEST(JxrDecode, CutFilesFail) {
    for (const char* name :
         {"jxr_rgb8.jxr", "jxr_bgra8.jxr", "jxr_rgbahalf.jxr", "jxr_rgb8_tiles.jxr"}) {
        SCOPED_TRACE(name);
        const Bytes file = read_fixture(name);
        EXPECT_NO_THROW(jxr_format.decode(file, any_size));
        for (std::size_t size : {file.size() - 1, file.size() - 40, file.size() / 2,
                                 std::size_t{200}, std::size_t{40}}) {
            const Bytes cut(file.begin(), file.begin() + std::ptrdiff_t(size));
            EXPECT_THROW(jxr_format.decode(cut, any_size), ConversionFailure) << size;
        }
    }
}

TEST(JxrDecode, RefusesWhatJxrlibCannotDecodeSafely) {
    // Alpha interleaved with the colours: jxrlib's decoder cannot free what it makes for it.
    EXPECT_THROW(jxr_format.decode(read_fixture("jxr_rgba16_interleaved.jxr"), any_size),
                 ConversionFailure);
    // An index of the tiles' data without its marker (here its second byte): jxrlib's
    // decoder would go on and seek by a table it never filled, whatever the heap held.
    Bytes unmarked = read_fixture("jxr_rgb8.jxr");
    ASSERT_EQ(unmarked.at(0xA4), 1);
    unmarked[0xA4] = 2;
    EXPECT_THROW(jxr_format.decode(unmarked, any_size), ConversionFailure);
    // A damaged block whose run of zeros starts at its first coefficient: jxrlib reads one
    // entry past a table of its own there, and Debian's build then far outside the next
    // ones. With the entry supplied it decodes as both builds read it.
    const Image image = jxr_format.decode(read_fixture("jxr_damaged_run_past_table.jxr"), any_size);
    EXPECT_EQ(image.width, 19u);
    EXPECT_EQ(image.height, 525u);
}

}  // namespace
}  // namespace batch_resize
