#include <gtest/gtest.h>
#include <half.h>
#include <openexr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "convert/convert_image.h"
#include "convert/failure.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/resample/resample.h"
#include "test_images.h"
#include "tool_files.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::read_fixture;

float sample_at(const Image& image, std::uint32_t x, std::uint32_t y, int c) {
    return load_native_f32(image.row(y) + (std::size_t{x} * image.channels() + c) * 4);
}

// The fixtures' picture (see exr_fits_fixtures.py), channel c of pixel (x, y).
float fixture_value(std::uint32_t x, std::uint32_t y, int c) {
    switch (c) {
        case 0:
            return float(x + 1) / 8;
        case 1:
            return float(y + 1) / 16;
        default:
            return float((x * y) % 8) / 4 - 0.5f;
    }
}

// `tolerance` 0 for exact. `colours` maps image channels to fixture channels.
void expect_fixture_picture(const Image& image, std::vector<int> colours, float tolerance) {
    ASSERT_EQ(image.width, 9u);
    ASSERT_EQ(image.height, 7u);
    ASSERT_EQ(image.sample, SampleType::f32);
    for (std::uint32_t y = 0; y < 7; ++y)
        for (std::uint32_t x = 0; x < 9; ++x)
            for (std::size_t c = 0; c < colours.size(); ++c)
                ASSERT_NEAR(sample_at(image, x, y, int(c)), fixture_value(x, y, colours[c]),
                            tolerance)
                    << "pixel " << x << "," << y << " channel " << c;
}

// Every compression the format has, as oiiotool writes it: the lossless ones give the
// picture back exactly; the lossy ones give what oiiotool itself reads from them.
TEST(ExrDecode, EveryCompression) {
    struct Case {
        const char* compression;
        bool lossy;
    };
    const Case cases[] = {{"none", false}, {"rle", false},   {"zips", false}, {"zip", false},
                          {"piz", false},  {"pxr24", false}, {"b44", true},   {"b44a", true},
                          {"dwaa", true},  {"dwab", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression);
        const std::string name = std::string("exr_half_") + c.compression;
        const Image image = exr_format.decode(read_fixture(name + ".exr"), any_size);
        EXPECT_EQ(image.layout, PixelLayout::rgb);
        EXPECT_TRUE(image.metadata.half_floats);
        if (!c.lossy) {
            expect_fixture_picture(image, {0, 1, 2}, 0);
            continue;
        }
        // oiiotool prints nine decimals.
        const Image shown = pfm_format.decode(read_fixture(name + "_oiiotool.pfm"), any_size);
        ASSERT_EQ(shown.width, image.width);
        ASSERT_EQ(shown.height, image.height);
        for (std::uint32_t y = 0; y < 7; ++y)
            for (std::uint32_t x = 0; x < 9; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(sample_at(image, x, y, c), sample_at(shown, x, y, c), 1e-9)
                        << "pixel " << x << "," << y << " channel " << c;
        // Lossy, but near: a decoder that mixed up blocks would be far off.
        expect_fixture_picture(image, {0, 1, 2}, 0.26f);
    }
}

TEST(ExrDecode, TilesLuminanceAndAlpha) {
    struct Case {
        const char* fixture;
        PixelLayout layout;
        bool half;
        std::vector<int> colours;
    };
    const Case cases[] = {
        // Tiles, and a data window that does not start at the origin: the picture is the
        // data window.
        {"exr_float_tiled.exr", PixelLayout::rgb, false, {0, 1, 2}},
        {"exr_float_y.exr", PixelLayout::grey, false, {0}},
        // Stored colours are premultiplied by the alpha of 0.5, and stay so.
        {"exr_half_rgba.exr", PixelLayout::rgba, true, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Image image = exr_format.decode(read_fixture(c.fixture), any_size);
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.metadata.half_floats, c.half);
        EXPECT_EQ(image.metadata.alpha,
                  has_alpha(c.layout) ? AlphaKind::associated : AlphaKind::straight);
        expect_fixture_picture(image, c.colours, 0);
        if (!has_alpha(c.layout)) continue;
        for (std::uint32_t y = 0; y < 7; ++y)
            for (std::uint32_t x = 0; x < 9; ++x)
                ASSERT_EQ(sample_at(image, x, y, image.channels() - 1), 0.5f);
    }
}

// exr_half_rgba_emission.exr (see exr_fits_fixtures.py) as stored: R, G, B, A at (x, y).
std::array<float, 4> emission_value(std::uint32_t x, std::uint32_t y) {
    if (x < 12) return {float(x + 3) / 4, float(y + 1) / 4, 0.5f, 0.0f};
    const float a = (x + y) % 2 ? 1.0f : 0.5f;
    return {a * float((x - 12) % 4 + 1) / 8, a * float(y + 1) / 16, a / 4, a};
}

// Twelve columns give off light where their alpha is 0: the colours stay as the file
// holds them (premultiplied) from reading to writing, at the picture's own width and
// resampled, and a writer of straight alpha divides them, keeping the light.
TEST(ExrAssociatedAlpha, LightUnderNoAlphaSurvivesTheConversion) {
    const Bytes fixture = read_fixture("exr_half_rgba_emission.exr");
    const Image source = exr_format.decode(fixture, any_size);
    ASSERT_EQ(source.layout, PixelLayout::rgba);
    ASSERT_EQ(source.width, 24u);
    ASSERT_EQ(source.height, 8u);
    EXPECT_EQ(source.metadata.alpha, AlphaKind::associated);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 24; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(sample_at(source, x, y, c), emission_value(x, y)[c])
                    << "pixel " << x << "," << y << " channel " << c;

    testing::ScratchFolder folder;
    folder.write("glow", fixture);
    convert_image(folder / "glow", 24, folder / "glow.exr");  // its own size
    const Image same = exr_format.decode(folder.read("glow.exr"), any_size);
    EXPECT_TRUE(same.metadata.half_floats);
    EXPECT_TRUE(same.pixels == source.pixels);

    // Every channel filtered alike, as an RGB picture of the colours and a grey one of
    // alpha are; the file keeps them as half.
    convert_image(folder / "glow", 12, folder / "small.exr");
    const Image small = exr_format.decode(folder.read("small.exr"), any_size);
    ASSERT_EQ(small.width, 12u);
    ASSERT_EQ(small.height, 4u);
    Image colours(PixelLayout::rgb, 24, 8, SampleType::f32),
        alpha(PixelLayout::grey, 24, 8, SampleType::f32);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 24; ++x) {
            for (int c = 0; c < 3; ++c)
                store_native_f32(colours.row(y) + (x * 3 + c) * 4, sample_at(source, x, y, c));
            store_native_f32(alpha.row(y) + x * 4, sample_at(source, x, y, 3));
        }
    const Image small_colours = resample(colours, 12, 4), small_alpha = resample(alpha, 12, 4);
    double left_light = 0;
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 12; ++x) {
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(sample_at(small, x, y, c),
                          float(Imath::half(sample_at(small_colours, x, y, c))))
                    << "pixel " << x << "," << y << " channel " << c;
            ASSERT_EQ(sample_at(small, x, y, 3),
                      float(Imath::half(std::clamp(sample_at(small_alpha, x, y, 0), 0.0f, 1.0f))))
                << "pixel " << x << "," << y;
            if (x < 5) left_light += sample_at(small, x, y, 0) / 20;
        }
    EXPECT_GT(left_light, 1.5);  // the source's left columns average 2.125 in red

    // TIFF stores straight alpha: colours divided, and where alpha is 0 kept as light.
    convert_image(folder / "glow", 24, folder / "glow.tif");
    const Image straight = tiff_format.decode(folder.read("glow.tif"), any_size);
    ASSERT_EQ(straight.sample, SampleType::f32);
    EXPECT_EQ(straight.metadata.alpha, AlphaKind::straight);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 24; ++x) {
            const std::array<float, 4> stored = emission_value(x, y);
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(sample_at(straight, x, y, c),
                          stored[3] == 0 ? stored[c] : stored[c] / stored[3])
                    << "pixel " << x << "," << y << " channel " << c;
            ASSERT_EQ(sample_at(straight, x, y, 3), stored[3]);
        }
}

// Values exact in half and float alike, alpha among 1, 0.5 and 0.25.
Image float_pattern(PixelLayout layout, std::uint32_t width, std::uint32_t height) {
    Image image(layout, width, height, SampleType::f32);
    const int channels = image.channels();
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const bool alpha = has_alpha(layout) && c == channels - 1;
                const float value = alpha ? std::ldexp(1.0f, -int((x + y) % 3))
                                          : float(int(x * 3 + y * 5 + c * 7) % 40 - 8) / 16;
                store_native_f32(image.row(y) + (std::size_t{x} * channels + c) * 4, value);
            }
    return image;
}

// The channel types and compression of a written file, by the library's core.
struct WrittenExr {
    std::vector<std::string> names;
    std::vector<exr_pixel_type_t> types;
    exr_compression_t compression{};
};

WrittenExr inspect(const Bytes& file) {
    struct Cursor {
        const Bytes* file;
    } cursor{&file};
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &cursor;
    init.read_fn = [](exr_const_context_t, void* user, void* buffer, uint64_t size, uint64_t offset,
                      exr_stream_error_func_ptr_t) -> int64_t {
        const Bytes& bytes = *static_cast<Cursor*>(user)->file;
        if (offset >= bytes.size()) return 0;
        const std::size_t count = std::min<std::size_t>(size, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, count);
        return int64_t(count);
    };
    exr_context_t context = nullptr;
    WrittenExr written;
    EXPECT_EQ(exr_start_read(&context, "written", &init), EXR_ERR_SUCCESS);
    const exr_attr_chlist_t* list = nullptr;
    EXPECT_EQ(exr_get_channels(context, 0, &list), EXR_ERR_SUCCESS);
    for (int i = 0; list && i < list->num_channels; ++i) {
        written.names.emplace_back(list->entries[i].name.str);
        written.types.push_back(list->entries[i].pixel_type);
    }
    EXPECT_EQ(exr_get_compression(context, 0, &written.compression), EXR_ERR_SUCCESS);
    exr_finish(&context);
    return written;
}

// Every writable layout, as half and as float: the pixels come back exactly, in the
// channel type they came in, ZIP-compressed; the encoder stores the colours it is given
// (premultiplied, once prepared_for_writer has made them so).
TEST(ExrRoundTrip, EveryWritableLayoutAsHalfAndFloat) {
    struct Case {
        PixelLayout layout;
        std::vector<std::string> names;  // as the file lists them, in alphabetical order
    };
    const Case cases[] = {{PixelLayout::grey, {"Y"}},
                          {PixelLayout::grey_alpha, {"A", "Y"}},
                          {PixelLayout::rgb, {"B", "G", "R"}},
                          {PixelLayout::rgba, {"A", "B", "G", "R"}}};
    for (const Case& c : cases) {
        for (const bool half : {false, true}) {
            SCOPED_TRACE(testing::layout_name(c.layout) + (half ? " half" : " float"));
            Image source = float_pattern(c.layout, 37, 21);
            source.metadata.half_floats = half;
            const Bytes file = exr_format.encode(source);
            const WrittenExr written = inspect(file);
            EXPECT_EQ(written.names, c.names);
            EXPECT_EQ(written.compression, EXR_COMPRESSION_ZIP);
            for (exr_pixel_type_t type : written.types)
                EXPECT_EQ(type, half ? EXR_PIXEL_HALF : EXR_PIXEL_FLOAT);
            const Image decoded = exr_format.decode(file, any_size);
            EXPECT_EQ(decoded.layout, c.layout);
            EXPECT_EQ(decoded.metadata.half_floats, half);
            ASSERT_EQ(decoded.width, source.width);
            ASSERT_EQ(decoded.height, source.height);
            EXPECT_TRUE(decoded.pixels == source.pixels);
        }
    }
}

TEST(ExrRoundTrip, HalfIsTheSmallerFile) {
    Image source = float_pattern(PixelLayout::rgb, 64, 64);
    const std::size_t as_float = exr_format.encode(source).size();
    source.metadata.half_floats = true;
    EXPECT_LT(exr_format.encode(source).size(), as_float);
}

TEST(ExrEncode, RefusesWhatItCannotStore) {
    for (const Image& image :
         {Image(PixelLayout::rgb, 2, 2), Image(PixelLayout::rgb, 2, 2, SampleType::u16),
          Image(PixelLayout::cmyk, 2, 2)}) {
        SCOPED_TRACE(testing::layout_name(image.layout) + testing::sample_name(image.sample));
        EXPECT_THROW(exr_format.encode(image), ConversionFailure);
    }
}

TEST(ExrDecode, EveryCutShortFileFailsSilently) {
    const Bytes files[] = {read_fixture("exr_half_piz.exr"), read_fixture("exr_float_tiled.exr")};
    ::testing::internal::CaptureStderr();
    for (const Bytes& file : files) {
        for (std::size_t cut = 0; cut < file.size(); ++cut) {
            const Bytes head(file.begin(), file.begin() + std::ptrdiff_t(cut));
            EXPECT_THROW(exr_format.decode(head, any_size), ConversionFailure) << "cut at " << cut;
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ExrDecode, SizeCheckSeesTheDataWindowBeforeDecoding) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> checked;
    EXPECT_THROW(
        exr_format.decode(read_fixture("exr_float_tiled.exr"),
                          [&](std::uint32_t width, std::uint32_t height, SampleType sample) {
                              EXPECT_EQ(sample, SampleType::f32);
                              checked.emplace_back(width, height);
                              fail("too large");
                          }),
        ConversionFailure);
    EXPECT_EQ(checked, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{9, 7}}));
}

TEST(ExrRecognise, MagicNumberOnly) {
    EXPECT_TRUE(exr_format.recognises(read_fixture("exr_half_zip.exr")));
    const Bytes others[] = {
        {0x76, 0x2F, 0x31}, {0x76, 0x2F, 0x31, 0x02, 2, 0, 0, 0}, read_fixture("fits_u8.fits")};
    for (const Bytes& other : others)
        EXPECT_FALSE(exr_format.recognises(other));
}

}  // namespace
}  // namespace batch_resize
