// PSD composites stored with deflate (with and without the row filter), and Lab
// documents, which are read as RGB.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "convert/codec/byte_io.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "file_bytes.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;

// Builds PSD files byte by byte in memory, decodes them with psd_format.decode and compares the
// result with the source samples, or expects a ConversionFailure. In the deflate tests an Image
// goes through planes_of, then predict when the row filter is wanted, then deflated, and psd_file
// puts the header in front. The filter has to run before compression, because it works on the raw
// planes. The Lab tests compute their planes directly and store them with compression 0.
constexpr std::uint16_t zip = 2, zip_with_prediction = 3;
constexpr std::uint16_t rgb_mode = 3, lab_mode = 9;

// PSD's fields are big-endian.
void put_u16(Bytes& out, std::uint32_t value) {
    testing::put_be(out, value, 2);
}
void put_u32(Bytes& out, std::uint32_t value) {
    testing::put_be(out, value, 4);
}

// A PSD holding `planes` (each height rows of big-endian samples) under the given
// compression; the image data section is written as it comes.
Bytes psd_file(std::uint16_t mode, std::uint16_t depth, std::uint32_t width, std::uint32_t height,
               std::uint16_t channels, std::uint16_t compression, const Bytes& image_data) {
    Bytes out = {'8', 'B', 'P', 'S'};
    put_u16(out, 1);
    // Six reserved zero bytes, which put the channel count at offset 12.
    out.insert(out.end(), 6, 0);
    put_u16(out, channels);
    // Height comes before width in the header.
    put_u32(out, height);
    put_u32(out, width);
    put_u16(out, depth);
    put_u16(out, mode);
    // Each of these three sections opens with a 32-bit length, so a zero stands for an empty
    // section.
    put_u32(out, 0);  // mode data
    put_u32(out, 0);  // image resources
    put_u32(out, 0);  // layers
    put_u16(out, compression);
    out.insert(out.end(), image_data.begin(), image_data.end());
    return out;
}

// The planes of an image as Photoshop stores them: channel after channel, big-endian.
Bytes planes_of(const Image& image) {
    const int bytes = sample_bytes(image.sample);
    Bytes out;
    for (int c = 0; c < image.channels(); ++c) {
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                // Pixels are interleaved in memory: in 16-bit rgba, x = 2 and c = 1 is sample 2 *
                // 4 + 1 = 9, at byte 18 of the row.
                const std::uint8_t* at =
                    image.row(y) + (std::size_t{x} * image.channels() + c) * bytes;
                std::uint32_t value = at[0];
                if (bytes == 2) value = load_native_u16(at);
                // A float is carried as its bit pattern, so the shifts below write its own bytes
                // and no numeric conversion takes place.
                if (bytes == 4) value = std::bit_cast<std::uint32_t>(load_native_f32(at));
                // Highest byte first whatever the host's order: 0x1234 goes out as 0x12, 0x34.
                for (int b = bytes - 1; b >= 0; --b)
                    out.push_back(std::uint8_t(value >> (8 * b)));
            }
        }
    }
    return out;
}

// The row filter as a writer applies it: 32-bit rows are split into byte planes first,
// then every sample becomes its difference from its left neighbour.
void predict(Bytes& planes, std::uint32_t width, int bytes) {
    const std::size_t row_bytes = std::size_t{width} * bytes;
    for (std::size_t start = 0; start < planes.size(); start += row_bytes) {
        std::uint8_t* row = planes.data() + start;
        if (bytes == 2) {
            // Right to left, so the left neighbour still holds its original value: 10, 13, 20
            // becomes 10, 3, 7. Going the other way would subtract the 3 from 20 and store 17.
            for (std::size_t x = width - 1; x > 0; --x) {
                const auto value = std::uint16_t(row[2 * x] << 8 | row[2 * x + 1]);
                const auto left = std::uint16_t(row[2 * x - 2] << 8 | row[2 * x - 1]);
                // The difference wraps modulo 65536, so 5 after 10 is stored as 65531, and adding
                // 10 with the same wrap gives 5 back.
                const auto delta = std::uint16_t(value - left);
                row[2 * x] = std::uint8_t(delta >> 8);
                row[2 * x + 1] = std::uint8_t(delta);
            }
            continue;
        }
        if (bytes == 4) {
            Bytes shuffled(row_bytes);
            // Two samples A and B turn from A0 A1 A2 A3 B0 B1 B2 B3 into A0 B0 A1 B1 A2 B2 A3 B3.
            for (std::size_t x = 0; x < width; ++x)
                for (int b = 0; b < 4; ++b)
                    shuffled[b * width + x] = row[4 * x + b];
            std::copy(shuffled.begin(), shuffled.end(), row);
        }
        // 8-bit rows and shuffled 32-bit rows are both filtered byte by byte. For 32-bit rows the
        // chain runs on across the byte planes: at width 13, byte 13 is stored less byte 12, the
        // last of the plane before.
        for (std::size_t i = row_bytes - 1; i > 0; --i)
            row[i] = std::uint8_t(row[i] - row[i - 1]);
    }
}

Bytes deflated(const Bytes& data) {
    // The worst-case size, so compress2 cannot run out of room. The call then replaces `size` with
    // the length really written, and the buffer is cut to that.
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), uLong(data.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

struct ZipCase {
    // Becomes the suffix of the generated test name, so it must be unique and use only letters,
    // digits and underscores.
    const char* name;
    PixelLayout layout;
    SampleType sample;
    std::uint16_t compression;
};

class PsdZip : public ::testing::TestWithParam<ZipCase> {};

TEST_P(PsdZip, DecodesToTheSamplesStored) {
    const ZipCase& c = GetParam();
    // Width and height differ, so exchanging them would show.
    const Image source = testing::make_deep_pattern(c.layout, 13, 5, c.sample);
    const int bytes = sample_bytes(c.sample);
    Bytes planes = planes_of(source);
    if (c.compression == zip_with_prediction) predict(planes, source.width, bytes);
    // Mode 1 is greyscale. Alpha does not change the mode: it is only one more channel in the
    // count, so grey_alpha is mode 1 with two channels.
    const std::uint16_t mode =
        c.layout == PixelLayout::grey || c.layout == PixelLayout::grey_alpha ? 1 : rgb_mode;
    const Bytes file = psd_file(mode, std::uint16_t(8 * bytes), source.width, source.height,
                                std::uint16_t(source.channels()), c.compression, deflated(planes));
    const Image decoded = psd_format.decode(file, any_size);
    EXPECT_EQ(decoded.layout, c.layout);
    EXPECT_EQ(decoded.sample, c.sample);
    ASSERT_EQ(decoded.width, source.width);
    ASSERT_EQ(decoded.height, source.height);
    // Byte-for-byte equality, for floats too, since neither deflate nor the row filter loses
    // anything.
    EXPECT_EQ(decoded.pixels, source.pixels);
}

INSTANTIATE_TEST_SUITE_P(
    Compressions, PsdZip,
    ::testing::Values(
        ZipCase{"grey8_zip", PixelLayout::grey, SampleType::u8, zip},
        ZipCase{"rgb8_predicted", PixelLayout::rgb, SampleType::u8, zip_with_prediction},
        ZipCase{"grey_alpha8_predicted", PixelLayout::grey_alpha, SampleType::u8,
                zip_with_prediction},
        ZipCase{"rgba16_zip", PixelLayout::rgba, SampleType::u16, zip},
        ZipCase{"rgba16_predicted", PixelLayout::rgba, SampleType::u16, zip_with_prediction},
        ZipCase{"grey32_zip", PixelLayout::grey, SampleType::f32, zip},
        ZipCase{"rgb32_predicted", PixelLayout::rgb, SampleType::f32, zip_with_prediction},
        ZipCase{"rgba32_predicted", PixelLayout::rgba, SampleType::f32, zip_with_prediction}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PsdZipDamage, StreamsThatDoNotHoldTheDeclaredPlanesFail) {
    const Image source = testing::make_pattern(PixelLayout::rgb, 9, 4);
    const Bytes planes = planes_of(source);
    auto file_with = [&](const Bytes& data, std::uint16_t channels = 3) {
        return psd_file(rgb_mode, 8, 9, 4, channels, zip, data);
    };
    const Bytes whole = deflated(planes);
    // The undamaged file must decode first, so that the failures below can be put down to the
    // damage.
    ASSERT_NO_THROW(psd_format.decode(file_with(whole), any_size));

    // A fourth stored channel that is not read may follow in the stream.
    Bytes four_planes = planes;
    // One more 8-bit plane of 9 by 4: 36 bytes after the 108 of the first three, with the channel
    // count raised to match.
    four_planes.insert(four_planes.end(), 9 * 4, 0x55);
    EXPECT_EQ(psd_format.decode(file_with(deflated(four_planes), 4), any_size).layout,
              PixelLayout::rgba);

    struct Damage {
        const char* what;
        Bytes data;
    };
    Bytes flipped = whole;
    // The middle lies past the two-byte zlib header, so the damage falls in the compressed data.
    flipped[flipped.size() / 2] ^= 0xFF;
    // The first entry is a valid stream that inflates to 99 bytes instead of 108, so only a check
    // of the length can refuse it.
    const Damage damages[] = {
        {"one row short", deflated(Bytes(planes.begin(), planes.end() - 9))},
        {"cut in the middle", Bytes(whole.begin(), whole.begin() + whole.size() / 2)},
        {"no stream at all", {}},
        {"not deflate", Bytes(40, 0xAB)},
        {"a flipped byte", flipped},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        EXPECT_THROW(psd_format.decode(file_with(damage.data), any_size), ConversionFailure);
    }
}

TEST(PsdZipDamage, HugeDeclaredSizeFailsBeforeAnyBuffer) {
    bool size_seen = false;
    const Bytes tiny = deflated(Bytes(64, 0));
    // The header asks for 30000 * 30000 * 3 * 2 = 5.4 billion bytes, while the stream inflates to
    // 64.
    const Bytes file = psd_file(rgb_mode, 16, 30000, 30000, 3, zip_with_prediction, tiny);
    try {
        // This size check accepts the size, so the refusal has to come from the decoder comparing
        // the size with the data.
        psd_format.decode(file, [&](std::uint32_t width, std::uint32_t height, SampleType sample) {
            size_seen = true;
            EXPECT_EQ(width, 30000u);
            EXPECT_EQ(height, 30000u);
            EXPECT_EQ(sample, SampleType::u16);
        });
        ADD_FAILURE() << "decoded";
    } catch (const ConversionFailure& failure) {
        EXPECT_EQ(failure.reason(), FailureReason::beyond_data);
    }
    // Checked after the catch: the size check must have been called even though decoding failed.
    EXPECT_TRUE(size_seen);
}

TEST(PsdZipDamage, BitmapsHaveNoRowFilter) {
    const Bytes planes(2 * 4, 0xF0);  // 9 pixels a row: two bytes
    // The same planes decode with plain deflate, so the refusal that follows is due to the
    // compression code alone.
    EXPECT_NO_THROW(psd_format.decode(psd_file(0, 1, 9, 4, 1, zip, deflated(planes)), any_size));
    EXPECT_THROW(
        psd_format.decode(psd_file(0, 1, 9, 4, 1, zip_with_prediction, deflated(planes)), any_size),
        ConversionFailure);
}

// Lab D50 values of sRGB colours, as published for the sRGB primaries (Bradford-adapted
// to D50) and, for grey, from the sRGB curve: 0.5 encoded is 0.214 linear, L* 53.39.
struct LabPair {
    const char* name;
    double l, a, b;
    std::array<double, 3> srgb;  // 0..1
};

TEST(PsdLab, KnownColoursComeOutAsTheirSrgbValues) {
    const LabPair pairs[] = {
        {"white", 100.0, 0.0, 0.0, {1.0, 1.0, 1.0}},
        {"black", 0.0, 0.0, 0.0, {0.0, 0.0, 0.0}},
        {"mid grey", 53.389, 0.0, 0.0, {0.5, 0.5, 0.5}},
        {"red", 54.2905, 80.8049, 69.8910, {1.0, 0.0, 0.0}},
        {"green", 87.8185, -79.2711, 80.9946, {0.0, 1.0, 0.0}},
        {"blue", 29.5683, 68.2874, -112.0297, {0.0, 0.0, 1.0}},
    };
    const std::uint32_t width = std::size(pairs);
    Bytes planes;
    // Appends one whole plane per call, so the order of the calls below is the channel order: L,
    // a, b, alpha.
    auto put_plane = [&](auto level_of) {
        for (const LabPair& pair : pairs)
            put_u16(planes, std::uint32_t(std::lround(level_of(pair))));
    };
    // L* 0 to 100 spans the 16-bit range: 53.389 is stored as 34988.
    put_plane([](const LabPair& p) { return p.l / 100.0 * 65535.0; });
    // a and b are offset by 128 and scaled by 257: -128 is stored as 0, 0 as 32896 and 127 as
    // 65535.
    put_plane([](const LabPair& p) { return (p.a + 128.0) * 257.0; });
    put_plane([](const LabPair& p) { return (p.b + 128.0) * 257.0; });
    // Alpha takes no part in the colour conversion, so it is compared exactly below.
    put_plane([](const LabPair&) { return 4660.0; });  // alpha
    const Bytes file = psd_file(lab_mode, 16, width, 1, 4, 0, planes);
    const Image image = psd_format.decode(file, any_size);
    ASSERT_EQ(image.layout, PixelLayout::rgba);
    ASSERT_EQ(image.sample, SampleType::u16);
    for (std::uint32_t x = 0; x < width; ++x) {
        SCOPED_TRACE(pairs[x].name);
        // Four 16-bit samples make 8 bytes a pixel, with alpha at byte 6.
        const std::uint8_t* pixel = image.row(0) + 8 * std::size_t{x};
        for (int c = 0; c < 3; ++c)  // within an 8-bit level
            EXPECT_NEAR(load_native_u16(pixel + 2 * c), pairs[x].srgb[c] * 65535.0, 257.0) << c;
        EXPECT_EQ(load_native_u16(pixel + 6), 4660);
    }

    // The same colours at 8 bits agree with their 16-bit equivalents (each level times
    // 257) to within a level.
    Bytes narrow, widened;
    // Covers the L, a and b planes and stops before alpha, as the files below have three channels.
    for (std::size_t i = 0; i < 3 * width; ++i) {
        // Rounds to the nearest 8-bit level: 34988 / 257 is 136.1, so 136, which widens to 136 *
        // 257 = 34952. The top value 65535 gives exactly 255 and does not overflow.
        const auto level = std::uint8_t((planes[2 * i] << 8 | planes[2 * i + 1]) / 257.0 + 0.5);
        narrow.push_back(level);
        put_u16(widened, level * 257u);
    }
    const Image eight = psd_format.decode(psd_file(lab_mode, 8, width, 1, 3, 0, narrow), any_size);
    const Image sixteen =
        psd_format.decode(psd_file(lab_mode, 16, width, 1, 3, 0, widened), any_size);
    ASSERT_EQ(eight.layout, PixelLayout::rgb);
    ASSERT_EQ(eight.sample, SampleType::u8);
    // The decoded pixels are interleaved, unlike the planes above, so i / 3 is the colour and i %
    // 3 the channel.
    for (std::size_t i = 0; i < 3 * width; ++i)
        EXPECT_NEAR(eight.pixels[i] * 257.0, load_native_u16(sixteen.pixels.data() + 2 * i), 257.0)
            << pairs[i / 3].name << " channel " << i % 3;
}

TEST(PsdLab, FloatLabIsRefused) {
    // Three planes of two 4-byte samples, as the header declares, so the refusal cannot come from
    // a lack of data.
    const Bytes planes(3 * 4 * 2, 0);
    EXPECT_THROW(psd_format.decode(psd_file(lab_mode, 32, 2, 1, 3, 0, planes), any_size),
                 ConversionFailure);
}

}  // namespace
}  // namespace batch_resize
