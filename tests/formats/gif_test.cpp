#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::make_pattern;
using testing::read_fixture;

Image decode_gif(const Bytes& file) {
    return gif_format.decode(file, any_size);
}

// The colour each pixel shows, whatever the indexed layout.
std::vector<PaletteEntry> shown_colours(const Image& image) {
    std::vector<PaletteEntry> colours;
    for (std::uint8_t sample : image.pixels) {
        switch (image.layout) {
            case PixelLayout::palette:
                colours.push_back(image.palette.at(sample));
                break;
            case PixelLayout::grey:
            case PixelLayout::bilevel:
                colours.push_back({sample, sample, sample, 255});
                break;
            default:
                ADD_FAILURE() << "not an indexed layout";
                return {};
        }
    }
    return colours;
}

// Byte 10 of a GIF packs the global colour map's presence and size.
std::size_t global_map_size(const Bytes& gif) {
    return (gif.at(10) & 0x80) ? std::size_t{2} << (gif[10] & 7) : 0;
}

TEST(GifRoundTrip, EveryWritableLayoutShowsTheSameColours) {
    for (PixelLayout layout : {PixelLayout::palette, PixelLayout::bilevel, PixelLayout::grey}) {
        for (auto [width, height] : {std::pair{1u, 1u}, {17u, 5u}, {64u, 33u}}) {
            SCOPED_TRACE(std::to_string(int(layout)) + " " + std::to_string(width) + "x" +
                         std::to_string(height));
            const Image source = make_pattern(layout, width, height);
            const Bytes file = gif_format.encode(source);
            ASSERT_TRUE(gif_format.recognises(ByteView(file).first(6)));
            const Image decoded = decode_gif(file);
            EXPECT_EQ(decoded.layout, PixelLayout::palette);
            EXPECT_EQ(decoded.width, width);
            EXPECT_EQ(decoded.height, height);
            EXPECT_EQ(shown_colours(decoded), shown_colours(source));
            // A transparent colour in use needs GIF89a's control block.
            const auto colours = shown_colours(source);
            const bool transparent = std::ranges::any_of(colours, [](auto& c) { return c.a == 0; });
            const char* version = transparent ? "GIF89a" : "GIF87a";
            EXPECT_EQ(std::string(file.begin(), file.begin() + 6), version);
        }
    }
    EXPECT_EQ(gif_format.writable_layouts,
              layouts({PixelLayout::palette, PixelLayout::bilevel, PixelLayout::grey}));
}

TEST(GifEncode, DropsUnusedEntriesAndKeepsTheOrderOfTheRest) {
    Image image(PixelLayout::palette, 10, 3);
    for (int i = 0; i < 256; ++i)
        image.palette.push_back({std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2), 255});
    const std::uint8_t used[] = {200, 7, 255, 50, 100};
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = used[i % 5];

    const Bytes file = gif_format.encode(image);
    EXPECT_EQ(global_map_size(file), 8u);
    const Image decoded = decode_gif(file);
    ASSERT_EQ(decoded.palette.size(), 8u);
    const std::uint8_t in_order[] = {7, 50, 100, 200, 255};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(decoded.palette[i], image.palette[in_order[i]]) << i;
    EXPECT_EQ(shown_colours(decoded), shown_colours(image));

    // A grey picture using two levels needs only the smallest map.
    Image grey(PixelLayout::grey, 4, 4);
    for (std::size_t i = 0; i < grey.pixels.size(); ++i)
        grey.pixels[i] = i % 3 ? 90 : 180;
    const Bytes grey_file = gif_format.encode(grey);
    EXPECT_EQ(global_map_size(grey_file), 2u);
    EXPECT_EQ(shown_colours(decode_gif(grey_file)), shown_colours(grey));
}

TEST(GifEncode, TransparencyIsKeptOnlyWhenFaithful) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> alphas;  // alphas of entries 0..n-1; pixels use 0..2 only
        bool stored;
    };
    const Case cases[] = {
        {"one transparent entry", {255, 0, 255}, true},
        {"partial alpha unused", {255, 0, 255, 128}, true},
        {"two transparent unused", {255, 255, 255, 0, 0}, true},
        {"partial alpha used", {255, 128, 255}, false},
        {"alpha 254 used", {254, 255, 255}, false},
        {"two transparent used", {0, 255, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image(PixelLayout::palette, 6, 2);
        for (std::size_t i = 0; i < c.alphas.size(); ++i)
            image.palette.push_back({std::uint8_t(40 * i), 9, 9, c.alphas[i]});
        for (std::size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = std::uint8_t(i % 3);
        if (!c.stored) {
            EXPECT_THROW(gif_format.encode(image), ConversionFailure);
            continue;
        }
        const Image decoded = decode_gif(gif_format.encode(image));
        EXPECT_EQ(shown_colours(decoded), shown_colours(image));
    }
}

TEST(GifEncode, RefusesWhatItCannotStore) {
    for (PixelLayout layout :
         {PixelLayout::rgb, PixelLayout::rgba, PixelLayout::grey_alpha, PixelLayout::cmyk})
        EXPECT_THROW(gif_format.encode(make_pattern(layout, 4, 4)), ConversionFailure);
    Image beyond = make_pattern(PixelLayout::palette, 4, 4);
    beyond.pixels[5] = 16;  // the pattern palette has 16 entries
    EXPECT_THROW(gif_format.encode(beyond), ConversionFailure);
}

struct AnimationCase {
    const char* fixture;
    std::uint8_t outside_index;
    std::vector<PaletteEntry> palette;
};

TEST(GifDecode, TakesTheFirstFrameAtItsOffsetOnTheScreen) {
    // See gif_fixtures.py: the first frame is a 6x5 checker of indices 0 and 3 at
    // (5, 3); the later frames fill the screen with indices 1 and 2.
    const AnimationCase cases[] = {
        {"gif_anim_background.gif",
         4,
         {{255, 0, 0, 255},
          {0, 160, 0, 255},
          {0, 0, 255, 255},
          {255, 255, 0, 255},
          {255, 255, 255, 255},
          {0, 0, 0, 255},
          {90, 90, 90, 255},
          {200, 100, 50, 255}}},
        {"gif_anim_transparent.gif",
         5,
         {{10, 20, 30, 255},
          {40, 50, 60, 255},
          {70, 80, 90, 255},
          {100, 110, 120, 255},
          {130, 140, 150, 255},
          {160, 170, 180, 0},
          {190, 200, 210, 255},
          {220, 230, 240, 255}}},
    };
    for (const AnimationCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> checked_sizes;
        const Image image = gif_format.decode(
            read_fixture(c.fixture),
            [&](std::uint32_t w, std::uint32_t h) { checked_sizes.emplace_back(w, h); });
        EXPECT_EQ(checked_sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{20, 14}}));
        ASSERT_EQ(image.layout, PixelLayout::palette);
        ASSERT_EQ(image.width, 20u);
        ASSERT_EQ(image.height, 14u);
        EXPECT_EQ(image.palette, c.palette);
        for (std::uint32_t y = 0; y < 14; ++y) {
            for (std::uint32_t x = 0; x < 20; ++x) {
                const bool in_frame = x >= 5 && x < 11 && y >= 3 && y < 8;
                const int expected = !in_frame ? c.outside_index : (x + y) % 2 ? 0 : 3;
                ASSERT_EQ(image.row(y)[x], expected) << x << "," << y;
            }
        }
    }
}

TEST(GifDecode, InterlacedMatchesSequential) {
    const Image interlaced = decode_gif(read_fixture("gif_interlaced.gif"));
    const Image sequential = decode_gif(read_fixture("gif_sequential.gif"));
    ASSERT_EQ(interlaced.width, 23u);
    ASSERT_EQ(interlaced.height, 19u);
    EXPECT_EQ(interlaced.palette, sequential.palette);
    EXPECT_EQ(interlaced.pixels, sequential.pixels);
    // The rows must differ from one another, or a wrong row order could go unseen.
    EXPECT_NE(std::vector(interlaced.row(1), interlaced.row(2)),
              std::vector(interlaced.row(8), interlaced.row(9)));
}

// Frames whose LZW minimum code size is beyond the standard's 8, written by the fixture
// script's own small encoder (see gif_bmp_fixtures.py): the colours Pillow shows.
TEST(GifDecode, WideCodeSizesShowWhatPillowShows) {
    for (const char* name :
         {"gif_lzw_code_size_9", "gif_lzw_code_size_11", "gif_lzw_code_size_12"}) {
        SCOPED_TRACE(name);
        const Image image = decode_gif(read_fixture(std::string(name) + ".gif"));
        const testing::PamFixture pillow = testing::read_pam_fixture(std::string(name) + ".pam");
        ASSERT_EQ(image.layout, PixelLayout::palette);
        ASSERT_EQ(image.width, pillow.width);
        ASSERT_EQ(image.height, pillow.height);
        ASSERT_EQ(pillow.depth, 4);
        const std::vector<PaletteEntry> shown = shown_colours(image);
        ASSERT_EQ(shown.size() * 4, pillow.samples.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const std::uint8_t* expected = &pillow.samples[i * 4];
            ASSERT_EQ(shown[i], (PaletteEntry{expected[0], expected[1], expected[2], expected[3]}))
                << "pixel " << i % image.width << "," << i / image.width;
        }
    }
}

// A frame of 3x2 pixels at a code size of 10 from the codes given, each 11 bits wide
// (the width while the table holds fewer than 2048 entries), in one sub-block.
Bytes wide_code_frame(const std::vector<int>& codes) {
    Bytes data;
    std::uint32_t bits = 0;
    int count = 0;
    for (int code : codes) {
        bits |= std::uint32_t(code) << count;
        for (count += 11; count >= 8; count -= 8, bits >>= 8)
            data.push_back(std::uint8_t(bits));
    }
    if (count > 0) data.push_back(std::uint8_t(bits));
    // A colour map of 2 entries, then the frame at (0, 0) and its code size.
    const char head[] =
        "GIF89a\x03\x00\x02\x00\x80\x00\x00"
        "\x00\x00\x00\xff\xff\xff"
        ",\x00\x00\x00\x00\x03\x00\x02\x00\x00"
        "\x0a";
    Bytes gif(head, head + sizeof head - 1);
    gif.push_back(std::uint8_t(data.size()));
    for (std::uint8_t byte : data)
        gif.push_back(byte);
    gif.push_back(0);
    gif.push_back(';');
    return gif;
}

// The codes a wide frame may hold, and those it may not: an end code or the end of the
// data before the last pixel, a code the table has not reached, an index no colour map
// can have. 1024 is the clear code, 1025 the end, 1026 the first string.
TEST(GifDecode, WideCodeFramesTakeOnlyWhatTheTableHolds) {
    const Image whole = decode_gif(wide_code_frame({1024, 1, 0, 1026, 1027, 1025}));
    EXPECT_EQ(whole.pixels, (Bytes{1, 0, 1, 0, 0, 1}));  // 1026 is "1 0", 1027 "0 1"
    // The string being defined, its own first pixel last; and a clear code halfway.
    EXPECT_EQ(decode_gif(wide_code_frame({1024, 0, 1026, 1024, 1, 1, 1, 1025})).pixels,
              (Bytes{0, 0, 0, 1, 1, 1}));
    const std::vector<int> refused[] = {
        {1024, 1, 0, 1025},              // the end code, with pixels still to come
        {1024, 1, 0, 1, 0},              // the data ends first
        {1024, 1, 1027, 0, 1, 0, 1025},  // beyond the table
        {1024, 1026, 0, 1, 0, 1, 1025},  // a string before any was defined
        {1024, 1, 300, 1, 0, 1, 1025},   // an index beyond 255
    };
    ::testing::internal::CaptureStderr();
    for (const std::vector<int>& codes : refused)
        EXPECT_THROW(decode_gif(wide_code_frame(codes)), ConversionFailure) << codes.size();
    // Beyond 12, no reader takes the frame.
    Bytes thirteen = wide_code_frame({1024, 1, 0, 1, 0, 1, 0, 1025});
    thirteen[29] = 13;
    EXPECT_THROW(decode_gif(thirteen), ConversionFailure);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(GifDecode, EveryCutShortFileFailsSilently) {
    const Bytes files[] = {gif_format.encode(make_pattern(PixelLayout::palette, 37, 23)),
                           read_fixture("gif_interlaced.gif"),
                           read_fixture("gif_lzw_code_size_9.gif"),
                           read_fixture("gif_lzw_code_size_12.gif")};
    ::testing::internal::CaptureStderr();
    for (const Bytes& file : files) {
        const Image whole = decode_gif(file);
        // Only the closing trailer may go missing: the frame is complete without it.
        const Bytes without_trailer(file.begin(), file.end() - 1);
        EXPECT_EQ(decode_gif(without_trailer).pixels, whole.pixels);
        for (std::size_t cut = 0; cut < without_trailer.size(); ++cut) {
            const Bytes head(file.begin(), file.begin() + cut);
            EXPECT_THROW(decode_gif(head), ConversionFailure) << "cut at " << cut;
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(GifDecode, ColourMapEdgeCases) {
    Image image(PixelLayout::palette, 4, 2);
    image.palette = {{10, 0, 0, 255}, {20, 0, 0, 255}, {30, 0, 0, 255}};
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = std::uint8_t(i % 3);
    const Bytes file = gif_format.encode(image);
    ASSERT_EQ(global_map_size(file), 4u);
    constexpr std::size_t map_start = 13;

    // Shrink the map to two entries: index 2 now points past it and reads as black.
    Bytes short_map = file;
    short_map[10] &= ~7;
    short_map.erase(short_map.begin() + map_start + 6, short_map.begin() + map_start + 12);
    const Image extended = decode_gif(short_map);
    ASSERT_EQ(extended.palette.size(), 3u);
    EXPECT_EQ(extended.palette[2], (PaletteEntry{0, 0, 0, 255}));
    EXPECT_EQ(extended.pixels, image.pixels);

    // No global map and no local one: the indices are shown as grey levels, as Pillow
    // and ImageMagick show them.
    Bytes no_map = file;
    no_map[10] &= ~0x80;
    no_map.erase(no_map.begin() + map_start, no_map.begin() + map_start + 12);
    const Image grey = decode_gif(no_map);
    EXPECT_EQ(grey.layout, PixelLayout::grey);
    EXPECT_TRUE(grey.palette.empty());
    EXPECT_EQ(grey.pixels, image.pixels);
}

TEST(GifDecode, NoColourMapKeepsTheTransparentIndexAsAlpha) {
    // Index 1 is transparent; the frame covers only part of the screen, so the fill
    // (the transparent index) must come out transparent too.
    Image image(PixelLayout::palette, 4, 2);
    image.palette = {{10, 0, 0, 255}, {20, 0, 0, 0}, {30, 0, 0, 255}};
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = std::uint8_t(i % 3);
    Bytes file = gif_format.encode(image);
    ASSERT_EQ(global_map_size(file), 4u);
    constexpr std::size_t map_start = 13;
    file[10] &= ~0x80;
    file.erase(file.begin() + map_start, file.begin() + map_start + 12);
    file[6] = 5;  // screen width 5: one column outside the frame

    const Image decoded = decode_gif(file);
    ASSERT_EQ(decoded.layout, PixelLayout::grey_alpha);
    ASSERT_EQ(decoded.width, 5u);
    ASSERT_EQ(decoded.height, 2u);
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
            const std::uint8_t index = x < 4 ? image.pixels[y * 4 + x] : 1;
            EXPECT_EQ(decoded.row(y)[2 * x], index);
            EXPECT_EQ(decoded.row(y)[2 * x + 1], index == 1 ? 0 : 255);
        }
    }
}

TEST(GifDecode, FrameReachingPastTheScreenEnlargesIt) {
    Image image(PixelLayout::palette, 6, 4);
    image.palette = {{50, 0, 0, 255}, {100, 0, 0, 255}, {150, 0, 0, 255}};
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = std::uint8_t(i % 3);
    Bytes file = gif_format.encode(image);
    const Image whole = decode_gif(file);
    ASSERT_EQ(global_map_size(file), 4u);
    const std::size_t descriptor = 13 + 3 * 4;
    ASSERT_EQ(file[descriptor], ',');
    file[6] = 5;               // screen width 5 ...
    file[8] = 4;               // ... height 4
    file[descriptor + 1] = 2;  // the 6x4 frame at (2, 1) reaches to (8, 5)
    file[descriptor + 3] = 1;

    std::vector<std::pair<std::uint32_t, std::uint32_t>> checked;
    const Image enlarged = gif_format.decode(
        file, [&](std::uint32_t w, std::uint32_t h) { checked.emplace_back(w, h); });
    EXPECT_EQ(checked, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8, 5}}));
    ASSERT_EQ(enlarged.width, 8u);
    ASSERT_EQ(enlarged.height, 5u);
    EXPECT_EQ(enlarged.palette, whole.palette);
    for (std::uint32_t y = 0; y < 5; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            // Outside the frame: the screen's background index, which our writer sets to 0.
            const int expected = x >= 2 && y >= 1 ? whole.row(y - 1)[x - 2] : 0;
            EXPECT_EQ(enlarged.row(y)[x], expected) << x << "," << y;
        }
    }
}

// Every way a first frame can lie beyond its logical screen: the screen grows on each
// axis to take in the frame at its offset, with the background index around it. The
// sizes are what Pillow shows for the same bytes (the major browsers do the same).
TEST(GifDecode, FirstFrameBeyondTheScreenOnEitherAxis) {
    struct Case {
        const char* name;
        std::uint16_t screen_width, screen_height, left, top;
        std::uint32_t shown_width, shown_height;
    };
    const Case cases[] = {
        {"past the right and bottom edges", 5, 4, 2, 1, 8, 5},
        {"wholly outside, below right", 4, 4, 10, 6, 16, 10},
        {"wholly to the right", 6, 4, 6, 0, 12, 4},
        {"wholly below", 6, 4, 0, 4, 6, 8},
        {"taller only, wider screen", 10, 2, 1, 0, 10, 4},
        {"wider only, taller screen", 3, 10, 0, 2, 6, 10},
        {"screen of no size", 0, 0, 0, 0, 6, 4},
        {"screen of no size, frame offset", 0, 0, 2, 1, 8, 5},
        {"screen of no width", 0, 4, 0, 0, 6, 4},
        {"screen of no height", 6, 0, 0, 0, 6, 4},
    };
    Image frame(PixelLayout::palette, 6, 4);
    frame.palette = {{50, 0, 0, 255}, {100, 0, 0, 255}, {150, 0, 0, 255}};
    for (std::size_t i = 0; i < frame.pixels.size(); ++i)
        frame.pixels[i] = std::uint8_t(i % 3);
    const Bytes file = gif_format.encode(frame);
    const Image whole = decode_gif(file);
    const std::size_t descriptor = 13 + 3 * global_map_size(file);
    ASSERT_EQ(file.at(descriptor), ',');
    auto put_u16 = [](Bytes& bytes, std::size_t at, std::uint16_t value) {
        bytes[at] = std::uint8_t(value);
        bytes[at + 1] = std::uint8_t(value >> 8);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes moved = file;
        put_u16(moved, 6, c.screen_width);
        put_u16(moved, 8, c.screen_height);
        put_u16(moved, descriptor + 1, c.left);
        put_u16(moved, descriptor + 3, c.top);
        const Image shown = decode_gif(moved);
        ASSERT_EQ(shown.width, c.shown_width);
        ASSERT_EQ(shown.height, c.shown_height);
        EXPECT_EQ(shown.palette, whole.palette);
        for (std::uint32_t y = 0; y < shown.height; ++y) {
            for (std::uint32_t x = 0; x < shown.width; ++x) {
                const bool inside = x >= c.left && x < c.left + 6u && y >= c.top && y < c.top + 4u;
                // Outside the frame: the background index, which our writer sets to 0.
                const int expected = inside ? whole.row(y - c.top)[x - c.left] : 0;
                ASSERT_EQ(shown.row(y)[x], expected) << x << "," << y;
            }
        }
    }
    // A screen of no size whose frame has none either shows nothing, and is refused.
    Bytes empty = file;
    put_u16(empty, 6, 0);
    put_u16(empty, 8, 0);
    put_u16(empty, descriptor + 5, 0);
    EXPECT_THROW(decode_gif(empty), ConversionFailure);
}

TEST(GifDecode, SizeCheckCanRefuseBeforeDecoding) {
    const Bytes file = read_fixture("gif_anim_background.gif");
    EXPECT_THROW(gif_format.decode(file, [](std::uint32_t, std::uint32_t) { fail("too large"); }),
                 ConversionFailure);
}

TEST(GifRecognise, SignatureOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"GIF87a\x01\x00", true}, {"GIF89a", true},  {"GIF88a", false},
        {"GIF8", false},          {"gif89a", false}, {"", false},
    };
    for (const auto& [head, expected] : cases) {
        const ByteView bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
        EXPECT_EQ(gif_format.recognises(bytes), expected) << head;
    }
}

}  // namespace
}  // namespace batch_resize
