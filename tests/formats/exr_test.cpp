#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfTiledOutputFile.h>
#include <gtest/gtest.h>
#include <half.h>
#include <openexr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/convert_image.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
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

class MemoryStream : public Imf::OStream, public Imf::IStream {
  public:
    explicit MemoryStream(Bytes bytes = {})
        : Imf::OStream("memory"), Imf::IStream("memory"), bytes_(std::move(bytes)) {}
    void write(const char c[], int n) override {
        if (at_ + std::size_t(n) > bytes_.size()) bytes_.resize(at_ + std::size_t(n));
        std::memcpy(bytes_.data() + at_, c, std::size_t(n));
        at_ += std::size_t(n);
    }
    bool read(char c[], int n) override {
        if (at_ + std::size_t(n) > bytes_.size()) throw std::runtime_error("past the end");
        std::memcpy(c, bytes_.data() + at_, std::size_t(n));
        at_ += std::size_t(n);
        return at_ < bytes_.size();
    }
    uint64_t tellp() override { return at_; }
    void seekp(uint64_t at) override { at_ = at; }
    uint64_t tellg() override { return at_; }
    void seekg(uint64_t at) override { at_ = at; }
    const Bytes& bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    std::size_t at_ = 0;
};

// A file of `names` (each channel of `type`) written by the C++ library: scanlines, or
// tiles of tile_width x tile_height at every level of `levels`.
struct ExrShape {
    const char* label;
    std::vector<std::string> names;
    Imf::PixelType type;
    Imf::Compression compression;
    Imf::LineOrder order = Imf::INCREASING_Y;
    int tile_width = 0, tile_height = 0;
    Imf::LevelMode levels = Imf::ONE_LEVEL;
};

Bytes write_shape(const ExrShape& shape, int width, int height) {
    // A data window away from the origin, over a display window of another size.
    Imf::Header header(Imath::Box2i({0, 0}, {width + 3, height + 2}),
                       Imath::Box2i({-3, 5}, {-3 + width - 1, 5 + height - 1}));
    header.compression() = shape.compression;
    header.lineOrder() = shape.order;
    for (const std::string& name : shape.names)
        header.channels().insert(name, Imf::Channel(shape.type));
    const std::size_t element = shape.type == Imf::HALF ? 2 : 4;
    const std::size_t channels = shape.names.size();
    // The largest level is the data window; smaller levels reuse its samples.
    std::vector<std::uint8_t> samples(std::size_t(width) * height * channels * element);
    for (std::size_t i = 0; i < samples.size() / element; ++i) {
        const std::uint32_t n = std::uint32_t(i * 2654435761u >> 7);
        if (shape.type == Imf::HALF) {
            const Imath::half value = Imath::half(float(n % 2000) / 64 - 7);
            std::memcpy(samples.data() + i * 2, &value, 2);
        } else if (shape.type == Imf::FLOAT) {
            const float value = float(n % 100003) / 1024 - 40;
            std::memcpy(samples.data() + i * 4, &value, 4);
        } else {
            const std::uint32_t value = n * 977u;  // many beyond a float's 24 bits
            std::memcpy(samples.data() + i * 4, &value, 4);
        }
    }
    const std::size_t pixel = channels * element, row = pixel * std::size_t(width);
    Imf::FrameBuffer frame;
    for (std::size_t c = 0; c < channels; ++c)
        frame.insert(shape.names[c], Imf::Slice::Make(shape.type, samples.data() + c * element,
                                                      header.dataWindow(), pixel, row));
    MemoryStream stream;
    if (shape.tile_width == 0) {
        Imf::OutputFile output(stream, header);
        output.setFrameBuffer(frame);
        output.writePixels(height);
    } else {
        header.setTileDescription(
            Imf::TileDescription(shape.tile_width, shape.tile_height, shape.levels));
        Imf::TiledOutputFile output(stream, header);
        output.setFrameBuffer(frame);
        for (int ly = 0; ly < output.numYLevels(); ++ly)
            for (int lx = 0; lx < output.numXLevels(); ++lx) {
                if (shape.levels != Imf::RIPMAP_LEVELS && lx != ly) continue;
                output.writeTiles(0, output.numXTiles(lx) - 1, 0, output.numYTiles(ly) - 1, lx, ly);
            }
    }
    return stream.bytes();
}

// What the C++ library reads from the file as float, channels `names` in that order.
std::vector<float> library_reads(const Bytes& file, const std::vector<std::string>& names) {
    MemoryStream stream(file);
    Imf::InputFile input(stream);
    const Imath::Box2i window = input.header().dataWindow();
    const std::size_t width = std::size_t(window.max.x - window.min.x + 1);
    const std::size_t height = std::size_t(window.max.y - window.min.y + 1);
    std::vector<float> samples(width * height * names.size());
    Imf::FrameBuffer frame;
    for (std::size_t c = 0; c < names.size(); ++c)
        frame.insert(names[c], Imf::Slice::Make(Imf::FLOAT, samples.data() + c, window,
                                                names.size() * 4, width * names.size() * 4));
    input.setFrameBuffer(frame);
    input.readPixels(window.min.y, window.max.y);
    return samples;
}

// Scanlines in either order, tiles that do not divide the picture at every level mode,
// integer, float and half channels, and channels the picture does not take: the samples
// the C++ library reads, bit for bit.
TEST(ExrDecode, WhatTheLibraryWritesReadsAsTheLibraryReadsIt) {
    const ExrShape shapes[] = {
        {"zip, decreasing, extra channel",
         {"B", "G", "R", "Z"},
         Imf::HALF,
         Imf::ZIP_COMPRESSION,
         Imf::DECREASING_Y},
        {"piz, unsigned", {"Y"}, Imf::UINT, Imf::PIZ_COMPRESSION},
        {"pxr24, float", {"B", "G", "R"}, Imf::FLOAT, Imf::PXR24_COMPRESSION},
        {"b44a, grey and alpha", {"A", "Y"}, Imf::HALF, Imf::B44A_COMPRESSION},
        {"none, lone channel", {"depth"}, Imf::FLOAT, Imf::NO_COMPRESSION},
        {"rle tiles, mipmaps",
         {"B", "G", "R"},
         Imf::HALF,
         Imf::RLE_COMPRESSION,
         Imf::INCREASING_Y,
         16,
         8,
         Imf::MIPMAP_LEVELS},
        {"zips tiles, ripmaps",
         {"Y", "extra"},
         Imf::UINT,
         Imf::ZIPS_COMPRESSION,
         Imf::INCREASING_Y,
         7,
         5,
         Imf::RIPMAP_LEVELS},
        {"b44 tiles", {"B", "G", "R"}, Imf::HALF, Imf::B44_COMPRESSION, Imf::INCREASING_Y, 32, 32},
    };
    for (const ExrShape& shape : shapes) {
        SCOPED_TRACE(shape.label);
        const Bytes file = write_shape(shape, 37, 71);
        const Image image = exr_format.decode(file, any_size);
        // The picture's channels: R, G, B or Y, then A; a lone channel of any name.
        std::vector<std::string> taken;
        for (const char* name : {"R", "G", "B", "Y", "depth", "A"})
            if (std::find(shape.names.begin(), shape.names.end(), name) != shape.names.end())
                taken.emplace_back(name);
        ASSERT_EQ(image.channels(), int(taken.size()));
        ASSERT_EQ(image.width, 37u);
        ASSERT_EQ(image.height, 71u);
        std::vector<float> expected = library_reads(file, taken);
        // Colours beside alpha come as stored: premultiplied, never divided.
        ASSERT_EQ(image.pixels.size(), expected.size() * 4);
        EXPECT_EQ(std::memcmp(image.pixels.data(), expected.data(), image.pixels.size()), 0);
    }
}

// A chunk that decodes to fewer bytes than its rows take fails the file: a chunk declared
// empty, one a byte short, and one whose data is zeroed (but for B44, whose fixed blocks
// of zeros are pictures too, and PIZ, which reads them as an empty bitmap and no codes). (The C++
// library's reader copied what its buffers held before into the rows.)
TEST(ExrDecode, ChunksThatDecodeShortFail) {
    const std::pair<const char*, bool> cases[] = {
        {"exr_half_b44.exr", false}, {"exr_half_b44a.exr", false}, {"exr_half_zip.exr", true},
        {"exr_half_rle.exr", true},  {"exr_half_pxr24.exr", true}, {"exr_half_piz.exr", false}};
    for (const auto& [name, zeros_fail] : cases) {
        SCOPED_TRACE(name);
        const Bytes file = read_fixture(name);
        // The first entry of the offset table follows the header's closing zero byte.
        ASSERT_TRUE(exr_format.decode(file, any_size).pixels.size() > 0);
        const std::size_t table = [&] {
            exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
            struct Cursor {
                const Bytes* file;
            } cursor{&file};
            init.user_data = &cursor;
            init.read_fn = [](exr_const_context_t, void* user, void* buffer, uint64_t size,
                              uint64_t offset, exr_stream_error_func_ptr_t) -> int64_t {
                const Bytes& bytes = *static_cast<Cursor*>(user)->file;
                if (offset >= bytes.size()) return 0;
                const std::size_t count = std::min<std::size_t>(size, bytes.size() - offset);
                std::memcpy(buffer, bytes.data() + offset, count);
                return int64_t(count);
            };
            exr_context_t context = nullptr;
            exr_chunk_info_t chunk{};
            EXPECT_EQ(exr_start_read(&context, "fixture", &init), EXR_ERR_SUCCESS);
            EXPECT_EQ(exr_read_scanline_chunk_info(context, 0, 0, &chunk), EXR_ERR_SUCCESS);
            exr_finish(&context);
            return std::size_t(chunk.data_offset);
        }();
        ASSERT_GT(table, 8u);
        const std::size_t size_field = table - 4;
        const std::uint32_t packed = load_u32le(file.data() + size_field);
        Bytes empty = file, short_by_one = file, zeroed = file;
        store_u32le(empty.data() + size_field, 0);
        store_u32le(short_by_one.data() + size_field, packed - 1);
        std::fill(zeroed.begin() + std::ptrdiff_t(table),
                  zeroed.begin() + std::ptrdiff_t(table + packed), 0);
        EXPECT_THROW(exr_format.decode(empty, any_size), ConversionFailure);
        EXPECT_THROW(exr_format.decode(short_by_one, any_size), ConversionFailure);
        if (zeros_fail) {
            EXPECT_THROW(exr_format.decode(zeroed, any_size), ConversionFailure);
        }
    }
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
