#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::make_deep_pattern;
using testing::make_pattern;
using testing::read_fixture;

double sample_at(const Image& image, std::uint32_t x, std::uint32_t y, int c) {
    const std::size_t i = std::size_t{x} * image.channels() + c;
    switch (image.sample) {
        case SampleType::u8:
            return image.row(y)[i];
        case SampleType::u16:
            return load_native_u16(image.row(y) + 2 * i);
        case SampleType::f32:
            return load_native_f32(image.row(y) + 4 * i);
    }
    return 0;
}

// astropy's files (see exr_fits_fixtures.py), 5 by 3. The stored row r is shown as row
// 2 - r, as ImageMagick shows it: FITS counts rows from the bottom.
TEST(FitsDecode, EverySampleTypeWithItsScaling) {
    struct Case {
        const char* fixture;
        PixelLayout layout;
        SampleType sample;
        // The expected sample of stored row r, column x, plane p.
        std::function<double(int x, int r, int p)> expected;
    };
    const Case cases[] = {
        {"fits_u8.fits", PixelLayout::grey, SampleType::u8,
         [](int x, int r, int) { return 40 * x + 10 * r; }},
        // Signed: shifted so that the lowest value is black.
        {"fits_i16.fits", PixelLayout::grey, SampleType::u16,
         [](int x, int r, int) { return 1000 * x - 3000 * r + 32768; }},
        {"fits_u16.fits", PixelLayout::grey, SampleType::u16,
         [](int x, int r, int) { return 16000 * x + 100 * r; }},
        // 32 bits onto 16: the signed range shifted, then divided by 65537.
        {"fits_i32.fits", PixelLayout::grey, SampleType::u16,
         [](int x, int r, int) {
             return std::nearbyint((1e9 * (x - 2) + r + 2147483648.0) / 65537);
         }},
        {"fits_f64_rgb.fits", PixelLayout::rgb, SampleType::f32,
         [](int x, int r, int p) { return x / 4.0 + r / 2.0 + p; }},
        // BSCALE and BZERO give physical values that are no longer integers: floats.
        {"fits_scaled.fits", PixelLayout::grey, SampleType::f32,
         [](int x, int r, int) { return 10 + 0.5 * (x + 5 * r); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Image image = fits_format.decode(read_fixture(c.fixture), any_size);
        EXPECT_EQ(image.layout, c.layout);
        ASSERT_EQ(image.sample, c.sample);
        ASSERT_EQ(image.width, 5u);
        ASSERT_EQ(image.height, 3u);
        for (int r = 0; r < 3; ++r)
            for (int x = 0; x < 5; ++x)
                for (int p = 0; p < image.channels(); ++p)
                    EXPECT_EQ(sample_at(image, x, 2 - r, p), c.expected(x, r, p))
                        << "column " << x << " stored row " << r << " plane " << p;
    }
}

// Every writable (layout, depth) pair comes back as it went, two-level pictures as grey.
TEST(FitsRoundTrip, EveryWritablePair) {
    struct Case {
        PixelLayout layout;
        SampleType sample;
    };
    const Case cases[] = {
        {PixelLayout::bilevel, SampleType::u8}, {PixelLayout::grey, SampleType::u8},
        {PixelLayout::rgb, SampleType::u8},     {PixelLayout::grey, SampleType::u16},
        {PixelLayout::rgb, SampleType::u16},    {PixelLayout::grey, SampleType::f32},
        {PixelLayout::rgb, SampleType::f32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::layout_name(c.layout) + " " + testing::sample_name(c.sample));
        const Image source = c.sample == SampleType::u8
                                 ? make_pattern(c.layout, 29, 13)
                                 : make_deep_pattern(c.layout, 29, 13, c.sample);
        const Image decoded = fits_format.decode(fits_format.encode(source), any_size);
        EXPECT_EQ(decoded.layout, c.layout == PixelLayout::bilevel ? PixelLayout::grey : c.layout);
        EXPECT_EQ(decoded.sample, c.sample);
        ASSERT_EQ(decoded.width, source.width);
        ASSERT_EQ(decoded.height, source.height);
        EXPECT_TRUE(decoded.pixels == source.pixels);
    }
}

// The header cards other readers go by: 16-bit samples as unsigned integers the standard
// way (signed with BZERO 32768), floats as 32-bit floats, colour as a third axis of 3.
TEST(FitsEncode, WritesTheCardsReadersExpect) {
    struct Case {
        Image image;
        std::vector<std::string> cards;
    };
    const Case cases[] = {
        {make_pattern(PixelLayout::grey, 4, 2),
         {"BITPIX  =                    8", "NAXIS   =                    2"}},
        {make_deep_pattern(PixelLayout::grey, 4, 2, SampleType::u16),
         {"BITPIX  =                   16", "BZERO   =                32768"}},
        {make_deep_pattern(PixelLayout::rgb, 4, 2, SampleType::f32),
         {"BITPIX  =                  -32", "NAXIS   =                    3",
          "NAXIS3  =                    3"}},
    };
    for (const Case& c : cases) {
        const Bytes file = fits_format.encode(c.image);
        EXPECT_EQ(file.size() % 2880, 0u);
        const std::string_view text(reinterpret_cast<const char*>(file.data()), 2880);
        for (const std::string& card : c.cards)
            EXPECT_NE(text.find(card), std::string_view::npos) << card;
    }
}

TEST(FitsEncode, RefusesWhatItCannotStore) {
    for (const Image& image :
         {make_pattern(PixelLayout::rgba, 2, 2), make_pattern(PixelLayout::grey_alpha, 2, 2),
          make_pattern(PixelLayout::cmyk, 2, 2)}) {
        SCOPED_TRACE(testing::layout_name(image.layout));
        EXPECT_THROW(fits_format.encode(image), ConversionFailure);
    }
}

// Headers this reader does not take: no picture, planes that are neither grey nor RGB,
// 64-bit integers.
TEST(FitsDecode, RefusesWhatIsNoPicture) {
    const Bytes file = read_fixture("fits_u8.fits");
    auto with_card = [&](std::string_view key, std::string_view value) {
        Bytes changed = file;
        const std::string_view text(reinterpret_cast<const char*>(changed.data()), 2880);
        const std::size_t at = text.find(key);
        EXPECT_NE(at, std::string_view::npos) << key;
        for (std::size_t i = 0; i < 20; ++i)
            changed[at + 10 + i] =
                std::uint8_t(i + value.size() < 20 ? ' ' : value[i + value.size() - 20]);
        return changed;
    };
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"one axis", with_card("NAXIS   =", "1")},
        {"no axes", with_card("NAXIS   =", "0")},
        {"64-bit integers", with_card("BITPIX  =", "64")},
        {"an empty axis", with_card("NAXIS1  =", "0")},
    };
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(fits_format.decode(c.file, any_size), ConversionFailure);
    }
    Bytes two_planes = fits_format.encode(make_pattern(PixelLayout::rgb, 3, 2));
    const std::string_view text(reinterpret_cast<const char*>(two_planes.data()), 2880);
    two_planes[text.find("NAXIS3  =") + 29] = '2';
    EXPECT_THROW(fits_format.decode(two_planes, any_size), ConversionFailure);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FitsDecode, EveryCutShortFileFailsSilently) {
    const Bytes file = read_fixture("fits_f64_rgb.fits");
    ::testing::internal::CaptureStderr();
    // The data is padded to 2880 bytes: cut into the header or the samples themselves.
    const std::size_t data_end = 2880 + 5 * 3 * 3 * 8;
    for (std::size_t cut = 0; cut < data_end; cut += cut < 2880 ? 37 : 1) {
        const Bytes head(file.begin(), file.begin() + std::ptrdiff_t(cut));
        EXPECT_THROW(fits_format.decode(head, any_size), ConversionFailure) << "cut at " << cut;
    }
    // Cut right after the samples, without the padding to a whole record: every sample
    // is there, and the picture reads (CFITSIO itself would read past the end).
    const Bytes unpadded(file.begin(), file.begin() + std::ptrdiff_t(data_end));
    EXPECT_TRUE(fits_format.decode(unpadded, any_size).pixels ==
                fits_format.decode(file, any_size).pixels);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FitsDecode, SizeCheckSeesTheSizeBeforeDecoding) {
    EXPECT_THROW(
        fits_format.decode(read_fixture("fits_i16.fits"),
                           [](std::uint32_t width, std::uint32_t height, SampleType sample) {
                               EXPECT_EQ(width, 5u);
                               EXPECT_EQ(height, 3u);
                               EXPECT_EQ(sample, SampleType::u16);
                               fail("too large");
                           }),
        ConversionFailure);
}

TEST(FitsRecognise, FirstCardOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"SIMPLE  =                    T", true},
        {"SIMPLE  =                    F", false},
        {"SIMPLE  = T", false},
        {"XTENSION= 'IMAGE   '          ", false},
    };
    for (const auto& [head, expected] : cases) {
        const ByteView bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
        EXPECT_EQ(fits_format.recognises(bytes), expected) << head;
    }
}

}  // namespace
}  // namespace batch_resize
