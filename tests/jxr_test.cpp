/*
 * Decodes each JPEG XR fixture and compares it with reference files that share its base name.
 * Integer pictures are checked against a PAM, float pictures against a PFM for the colours and,
 * with alpha, a second PFM for the alpha. Layout, sample type and the half-float mark are checked
 * before the samples, because they decide how the pixel bytes are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::read_fixture;
using testing::read_pam_fixture;

// The index counts samples, not pixels or bytes: index 3 reads bytes 12 to 15. The image must hold
// f32 samples.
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
        // Half floats are still expected as f32 samples; this flag is what metadata.half_floats
        // must say about their origin.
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
        {"jxr_rgb8_lossy", rgb, SampleType::u8},
        {"jxr_rgb8_tiles", rgb, SampleType::u8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const Bytes file = read_fixture(name + ".jxr");
        ASSERT_EQ(format_for_content(ByteView(file).first(signature_bytes)), &jxr_format);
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
                // The PAM levels are compared on a 16-bit scale, so an 8-bit sample is widened by
                // 257, which is 65535 / 255: 128 becomes 32896 and 255 becomes 65535.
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
        // Guards the indexing of the colours below; channels is the count found in the colour PFM,
        // not the picture's own.
        ASSERT_EQ(colours.size(), pixels * channels);
        for (std::size_t p = 0; p < pixels; ++p) {
            for (int k = 0; k < image.channels(); ++k) {
                // With rgba the colour PFM supplies channels 0 to 2 and channel 3 falls through to
                // the alpha PFM, which has one sample a pixel. For pixel 2, channel 3 that is
                // alpha[2] against sample 11 of the picture.
                const float expected = k < channels ? colours[p * channels + k] : alpha[p];
                const float got = float_at(image, p * image.channels() + k);
                // Comparing bytes tells -0 from 0 and lets equal NaN patterns match, neither of
                // which == would do.
                ASSERT_EQ(std::memcmp(&got, &expected, 4), 0)
                    << "pixel " << p << " channel " << k << ": " << got << " vs " << expected;
            }
        }
    }
}

}  // namespace
}  // namespace batch_resize
