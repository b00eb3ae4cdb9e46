// Tiny files that declare huge pictures. Each one is decoded in a child process with no
// size check at all, and must fail fast with a small peak memory, whatever the
// machine's memory: the decoder may not fill or touch a buffer of the declared size
// before its data shows that the picture exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "convert/failure.h"
#include "convert/formats/format.h"
#include "test_images.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace batch_resize {
namespace {

void put_le(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

void put_be(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

void put(Bytes& out, const char* text) {
    out.insert(out.end(), text, text + std::strlen(text));
}

// A GIF whose screen and first frame both declare the given size, with `padding` bytes of
// comment before the frame and only two bytes of LZW data.
Bytes gif(std::uint32_t width, std::uint32_t height, std::uint32_t frame_width,
          std::uint32_t frame_height, std::size_t padding = 0) {
    Bytes out;
    put(out, "GIF89a");
    put_le(out, width, 2);
    put_le(out, height, 2);
    put(out, {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // two-colour global map
    for (std::size_t left = padding; left > 0;) {
        std::size_t block = std::min<std::size_t>(left, 255);
        if (left == padding) put(out, {0x21, 0xFE});  // comment extension
        out.push_back(std::uint8_t(block));
        out.insert(out.end(), block, 'x');
        left -= block;
        if (left == 0) out.push_back(0);
    }
    put(out, {','});
    put_le(out, 0, 4);
    put_le(out, frame_width, 2);
    put_le(out, frame_height, 2);
    // Clear, index 0, end of data: a 1x1 frame whole, anything larger cut short.
    put(out, {0, 2, 2, 0x44, 0x01, 0, ';'});
    return out;
}

// A BMP with an info header: `bits`-bit run-length data that only ends the bitmap, or
// an uncompressed header with no rows at all.
Bytes bmp(std::uint32_t width, std::uint32_t height, int bits, std::uint32_t compression) {
    const std::uint32_t table = bits <= 8 ? 8 : 0;
    Bytes out;
    put(out, "BM");
    put_le(out, 14 + 40 + table + 2, 4);
    put_le(out, 0, 4);
    put_le(out, 14 + 40 + table, 4);
    put_le(out, 40, 4);
    put_le(out, width, 4);
    put_le(out, height, 4);
    put_le(out, 1, 2);
    put_le(out, std::uint32_t(bits), 2);
    put_le(out, compression, 4);
    out.insert(out.end(), 4 * 5, 0);  // image size, resolution, colours
    if (table) put(out, {0, 0, 0, 0, 255, 255, 255, 0});
    put(out, {0, 1});  // end of bitmap
    return out;
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be(out, data.size(), 4);
    Bytes typed;
    put(typed, type);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_be(out, crc32(0, typed.data(), uInt(typed.size())), 4);
}

// A PNG with a few deflated zero bytes where its rows should be.
Bytes png(std::uint32_t width, std::uint32_t height, int colour_type, int depth) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put_be(header, width, 4);
    put_be(header, height, 4);
    put(header, {std::uint8_t(depth), std::uint8_t(colour_type), 0, 0, 0});
    png_chunk(out, "IHDR", header);
    png_chunk(out, "IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    png_chunk(out, "IEND", {});
    return out;
}

// A grey JPEG (baseline or progressive) whose only scan holds two bytes; libjpeg's
// standard Huffman tables stand in for the missing ones.
Bytes jpeg(std::uint32_t width, std::uint32_t height, bool progressive) {
    Bytes out = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    out.insert(out.end(), 64, 1);
    put(out, {0xFF, std::uint8_t(progressive ? 0xC2 : 0xC0), 0, 11, 8});
    put_be(out, height, 2);
    put_be(out, width, 2);
    put(out, {1, 1, 0x11, 0});
    put(out, {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, std::uint8_t(progressive ? 0 : 63), 0});
    put(out, {0x00, 0x00, 0xFF, 0xD9});
    return out;
}

// A little-endian TIFF of one 1-bit strip of ten bytes.
Bytes tiff(std::uint32_t width, std::uint32_t height, std::uint16_t compression) {
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const std::uint32_t entries = 6;
    const std::uint32_t strip = 8 + 2 + 12 * entries + 4;
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        put_le(out, tag, 2);
        put_le(out, type, 2);
        put_le(out, 1, 4);
        put_le(out, value, 4);
    };
    put_le(out, entries, 2);
    entry(256, 4, width);
    entry(257, 4, height);
    entry(259, 3, compression);
    entry(262, 3, 1);  // min-is-black
    entry(273, 4, strip);
    entry(279, 4, 10);
    put_le(out, 0, 4);
    put(out, {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    return out;
}

// A still WebP, lossless or lossy, whose bitstream stops right after its header.
Bytes webp(std::uint32_t width, std::uint32_t height, bool lossless) {
    Bytes bitstream;
    if (lossless) {
        bitstream.push_back(0x2F);
        put_le(bitstream, (width - 1) | std::uint64_t(height - 1) << 14, 4);
        put(bitstream, {0x12, 0x34, 0x56, 0x78});
    } else {
        put_le(bitstream, 0x10 | (1000 << 5), 3);  // key frame, first partition of 1000
        put(bitstream, {0x9D, 0x01, 0x2A});
        put_le(bitstream, width, 2);
        put_le(bitstream, height, 2);
        put(bitstream, {0x12, 0x34, 0x56, 0x78});
    }
    Bytes out;
    put(out, "RIFF");
    put_le(out, 4 + 8 + bitstream.size(), 4);
    put(out, "WEBP");
    put(out, lossless ? "VP8L" : "VP8 ");
    put_le(out, bitstream.size(), 4);
    out.insert(out.end(), bitstream.begin(), bitstream.end());
    return out;
}

// An animated WebP whose canvas has the given size and whose first 1x1 frame holds a
// damaged lossless bitstream.
Bytes animated_webp(std::uint32_t width, std::uint32_t height) {
    Bytes frame = {0x2F, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};  // 1x1, then garbage
    Bytes out;
    put(out, "RIFF");
    put_le(out, 4 + (8 + 10) + (8 + 6) + (8 + 16 + 8 + frame.size() + 1), 4);
    put(out, "WEBPVP8X");
    put_le(out, 10, 4);
    put(out, {0x02, 0, 0, 0});  // animation
    put_le(out, width - 1, 3);
    put_le(out, height - 1, 3);
    put(out, "ANIM");
    put_le(out, 6, 4);
    put_le(out, 0, 6);
    put(out, "ANMF");
    put_le(out, 16 + 8 + frame.size() + 1, 4);
    put_le(out, 0, 6);  // offset
    put_le(out, 0, 3);  // width - 1
    put_le(out, 0, 3);  // height - 1
    put_le(out, 100, 3);
    out.push_back(0);
    put(out, "VP8L");
    put_le(out, frame.size(), 4);
    out.insert(out.end(), frame.begin(), frame.end());
    out.push_back(0);  // padding to an even size
    return out;
}

struct Bomb {
    std::string name;
    const ImageFormat* format;
    std::function<Bytes()> make;
    // Refused for its declared size alone, before the decoder reads any pixel data.
    bool refused_by_size;
};

constexpr std::uint32_t max16 = 0xFFFF, max31 = 0x7FFFFFFF, max32 = 0xFFFFFFFF;

// Each format at the largest size its header holds, and at a size that would fit in a
// few gigabytes of memory, so that a machine's memory check cannot be what stops it.
const Bomb bombs[] = {
    {"gif_largest", &gif_format, [] { return gif(max16, max16, max16, max16); }, true},
    {"gif_1x1_frame_on_largest_screen", &gif_format, [] { return gif(max16, max16, 1, 1); }, true},
    // 1.6 MB of comment lets the screen past the LZW ceiling; the frame data still ends.
    {"gif_largest_padded_past_the_ceiling", &gif_format,
     [] { return gif(max16, max16, max16, max16, 1600000); }, false},
    {"bmp_rle8_largest", &bmp_format, [] { return bmp(max31, max31, 8, 1); }, true},
    {"bmp_rle4_largest", &bmp_format, [] { return bmp(max31, max31, 4, 2); }, true},
    {"bmp_rle8_40000x40000", &bmp_format, [] { return bmp(40000, 40000, 8, 1); }, true},
    {"bmp_rgb24_largest", &bmp_format, [] { return bmp(max31, max31, 24, 0); }, false},
    {"png_rgba16_largest", &png_format, [] { return png(max31, max31, 6, 16); }, true},
    {"png_grey8_40000x40000", &png_format, [] { return png(40000, 40000, 0, 8); }, true},
    {"png_grey1_100000x100000", &png_format, [] { return png(100000, 100000, 0, 1); }, true},
    {"jpeg_baseline_largest", &jpeg_format, [] { return jpeg(65500, 65500, false); }, true},
    {"jpeg_progressive_largest", &jpeg_format, [] { return jpeg(65500, 65500, true); }, true},
    {"jpeg_progressive_20000x20000", &jpeg_format, [] { return jpeg(20000, 20000, true); }, true},
    {"tiff_deflate_largest", &tiff_format, [] { return tiff(max32, max32, 8); }, true},
    {"tiff_deflate_40000x40000", &tiff_format, [] { return tiff(40000, 40000, 8); }, true},
    {"tiff_uncompressed_largest", &tiff_format, [] { return tiff(max32, max32, 1); }, true},
    {"tiff_lzw_largest", &tiff_format, [] { return tiff(max32, max32, 5); }, true},
    {"tiff_packbits_largest", &tiff_format, [] { return tiff(max32, max32, 32773); }, true},
    {"tiff_g4_largest", &tiff_format, [] { return tiff(max32, max32, 4); }, true},
    {"tiff_g4_40000x40000", &tiff_format, [] { return tiff(40000, 40000, 4); }, true},
    {"webp_lossless_largest", &webp_format, [] { return webp(16384, 16384, true); }, false},
    {"webp_lossy_largest", &webp_format, [] { return webp(16383, 16383, false); }, false},
    {"webp_animated_16384x16384", &webp_format, [] { return animated_webp(16384, 16384); }, false},
};

void PrintTo(const Bomb& bomb, std::ostream* out) {
    *out << bomb.name;
}

class BombTest : public ::testing::TestWithParam<Bomb> {};

#ifndef _WIN32

// AddressSanitizer writes shadow memory for every buffer allocated, in proportion to its
// size; the bounds hold only where nothing of the declared size is allocated.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

enum ChildResult { refused_by_size = 10, refused = 11, decoded = 12, other_failure = 13 };

int decode_in_child(const Bomb& bomb, const Bytes& file) {
    try {
        bomb.format->decode(file, testing::any_size);
        return decoded;
    } catch (const ConversionFailure& failure) {
        const bool by_size =
            std::strcmp(failure.what(), "declared size larger than the data can hold") == 0;
        return by_size ? refused_by_size : refused;
    } catch (...) {
        return other_failure;  // std::bad_alloc among them: the outcome hung on memory
    }
}

TEST_P(BombTest, FailsFastWithSmallPeakMemory) {
    const Bomb& bomb = GetParam();
    const bool padded = bomb.name.find("padded") != std::string::npos;
    if (padded && address_sanitizer)
        GTEST_SKIP() << "AddressSanitizer poisons the shadow of the whole 4 GB screen";
    const Bytes file = bomb.make();
    if (!padded) {
        EXPECT_LT(file.size(), 100u);
    }
    ASSERT_TRUE(
        bomb.format->recognises(ByteView(file).first(std::min(file.size(), signature_bytes))));

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(decode_in_child(bomb, file));
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both in KiB on Linux; the child starts with the parent's pages.
    const long grown_kib = usage.ru_maxrss - before.ru_maxrss;
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("peak_rss_kib", std::to_string(usage.ru_maxrss));

    ASSERT_TRUE(WIFEXITED(status)) << "the decoder crashed";
    const int result = WEXITSTATUS(status);
    EXPECT_NE(result, decoded);
    EXPECT_NE(result, other_failure);
    if (bomb.refused_by_size) {
        EXPECT_EQ(result, refused_by_size);
    }
    if (address_sanitizer && !bomb.refused_by_size) return;
    EXPECT_LT(seconds, 3.0);
    EXPECT_LT(grown_kib, 64 * 1024) << "peak " << usage.ru_maxrss << " KiB";
}

#else

TEST_P(BombTest, FailsFastWithSmallPeakMemory) {
    GTEST_SKIP() << "measured through fork and getrusage";
}

#endif

INSTANTIATE_TEST_SUITE_P(EveryFormat, BombTest, ::testing::ValuesIn(bombs),
                         [](const ::testing::TestParamInfo<Bomb>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace batch_resize
