// ICNS: the sizes a family takes, its largest picture (PNG, JPEG 2000 or the old run-length
// entries with their masks) and the damaged families the reader refuses.
#include <gtest/gtest.h>

#include <algorithm>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/formats/png_writer.h"
#include "file_bytes.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::layout_name;
using testing::make_pattern;
using testing::rgba_of;
using testing::text;

// Runs format detection on the file's leading bytes alone, as picked by signature_head. The result
// is a pointer, so a test compares it with the address of the format it expects.
const ImageFormat* recognised(const Bytes& file) {
    return format_for_content(signature_head(file));
}

// Builds a family from (type, data) pairs in the order given, which lets a test put entries in any
// order or leave some out. Four bytes are copied from each type, so it must have at least four
// characters, as "TOC " does with its trailing space.
Bytes icns_of(std::initializer_list<std::pair<const char*, Bytes>> entries) {
    Bytes body;
    for (const auto& [type, data] : entries) {
        body.insert(body.end(), type, type + 4);
        // Both lengths count their own eight bytes of type and length: a mask of 100 bytes is
        // stored with length 108.
        put_u32be(body, std::uint32_t(8 + data.size()));
        body.insert(body.end(), data.begin(), data.end());
    }
    Bytes out = text("icns");
    put_u32be(out, std::uint32_t(8 + body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Old-style channel data: each of R, G, B as one run of `pixels` copies.
Bytes run_length_planes(std::size_t pixels, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes out;
    // The planes follow one another whole, all red, then all green, then all blue, and a run never
    // crosses from one plane into the next.
    for (std::uint8_t value : {r, g, b}) {
        for (std::size_t left = pixels; left > 0;) {
            // 130 is the longest run a control byte can hold: 0x80 + 130 - 3 = 0xFF. A plane of
            // 256 pixels becomes runs of 130 and 126, the bytes FF v FB v.
            const std::size_t run = std::min<std::size_t>(left, 130);
            if (run >= 3) {
                out.insert(out.end(), {std::uint8_t(0x80 + run - 3), value});
            } else {
                // One or two leftover pixels are too few for a repeat, so they go out as literals:
                // the count less one, then the values themselves.
                out.push_back(std::uint8_t(run - 1));
                out.insert(out.end(), run, value);
            }
            left -= run;
        }
    }
    return out;
}

TEST(IcnsWriter, EveryWritableLayoutComesBack) {
    for (PixelLayout layout : {PixelLayout::bilevel, PixelLayout::grey, PixelLayout::grey_alpha,
                               PixelLayout::palette, PixelLayout::rgb, PixelLayout::rgba}) {
        SCOPED_TRACE(layout_name(layout));
        ASSERT_TRUE(icns_format.writable_layouts & layout_bit(layout));
        const Image source = make_pattern(layout, 32, 32);
        const Bytes file = icns_format.encode(source);
        ASSERT_EQ(recognised(file), &icns_format);
        const Image decoded = icns_format.decode(file, any_size);
        EXPECT_EQ(decoded.layout, layout);
        // Comparing as RGBA checks the colours whatever the layout, so the layout needs its own
        // check above.
        EXPECT_TRUE(rgba_of(decoded) == rgba_of(source));
    }
}

TEST(IcnsWriter, WritesTheSizesAFamilyHoldsAndNoOthers) {
    for (std::uint32_t side : {16u, 32u, 64u, 128u, 256u, 512u, 1024u}) {
        const Image source = make_pattern(PixelLayout::rgb, side, side);
        const Image decoded = icns_format.decode(icns_format.encode(source), any_size);
        EXPECT_EQ(decoded.width, side);
        EXPECT_TRUE(rgba_of(decoded) == rgba_of(source)) << side;
    }
    // One case for each way to miss: below the smallest size, two valid sides that are not square,
    // between two sizes, and above the largest.
    for (auto [width, height] : {std::pair{15u, 15u}, {16u, 32u}, {48u, 48u}, {2048u, 2048u}})
        EXPECT_THROW(icns_format.encode(make_pattern(PixelLayout::rgb, width, height)),
                     ConversionFailure)
            << width << "x" << height;
}

// The widest picture sits in the middle of the first family, so taking the first or last entry
// would fail. In the second, the mask comes before the colours it belongs to.
TEST(IcnsReader, ReadsTheLargestPicture) {
    const Image small = make_pattern(PixelLayout::rgba, 16, 16);
    const Image large = make_pattern(PixelLayout::rgb, 64, 64);
    // A PNG payload larger than an old entry; the order of entries does not matter.
    const Image png_wins =
        icns_format.decode(icns_of({{"icp4", png_encode(small)},
                                    {"icp6", png_encode(large)},
                                    {"il32", run_length_planes(32 * 32, 1, 2, 3)}}),
                           any_size);
    EXPECT_EQ(png_wins.width, 64u);
    EXPECT_TRUE(rgba_of(png_wins) == rgba_of(large));
    // An old entry larger than the PNG: its mask gives alpha.
    const Image old_wins =
        icns_format.decode(icns_of({{"icp4", png_encode(small)},
                                    {"l8mk", Bytes(32 * 32, 77)},
                                    {"il32", run_length_planes(32 * 32, 10, 20, 30)}}),
                           any_size);
    EXPECT_EQ(old_wins.width, 32u);
    EXPECT_EQ(old_wins.layout, PixelLayout::rgba);
    EXPECT_EQ(Bytes(old_wins.pixels.begin(), old_wins.pixels.begin() + 4), (Bytes{10, 20, 30, 77}));
    // The largest old entry starts with four zero bytes; without a mask it is opaque RGB.
    Bytes it32 = {0, 0, 0, 0};
    const Bytes planes = run_length_planes(128 * 128, 200, 100, 50);
    it32.insert(it32.end(), planes.begin(), planes.end());
    const Image largest = icns_format.decode(icns_of({{"it32", it32}}), any_size);
    EXPECT_EQ(largest.layout, PixelLayout::rgb);
    EXPECT_EQ(largest.width, 128u);
    // The last pixel takes the final value of each plane, so it is right only if the four leading
    // bytes were skipped and all three planes were read to their full length.
    EXPECT_EQ(Bytes(largest.pixels.end() - 3, largest.pixels.end()), (Bytes{200, 100, 50}));
}

// A width of 24 matches none of the family sizes, so the decoded size has to come from the payload
// and not from the entry's type.
TEST(IcnsReader, ReadsAJpeg2000Payload) {
    const Image source = make_pattern(PixelLayout::rgb, 24, 24);
    const Image decoded =
        icns_format.decode(icns_of({{"ic08", jp2_format.encode(source)}}), any_size);
    EXPECT_EQ(decoded.width, 24u);
    EXPECT_TRUE(rgba_of(decoded) == rgba_of(source));  // written losslessly
}

TEST(IcnsReader, RefusesDamagedFamilies) {
    // For 256 pixels each plane takes four bytes, two runs of control byte and value, so index 2
    // is the control byte of red's second run.
    Bytes overrun = run_length_planes(16 * 16, 1, 2, 3);
    overrun[2] = 0xFF;  // a second run of 130 where 126 are left
    // Used twice below: without its last two bytes blue stops after 130 of 256 pixels, and whole
    // it stands beside a mask of 100 bytes where 16 x 16 needs 256.
    Bytes short_mask_rle = run_length_planes(16 * 16, 1, 2, 3);
    const Bytes cases[] = {
        icns_of({{"is32", overrun}}),
        icns_of({{"is32", Bytes(short_mask_rle.begin(), short_mask_rle.end() - 2)}}),
        icns_of({{"is32", short_mask_rle}, {"s8mk", Bytes(100, 0)}}),
        icns_of({{"TOC ", Bytes(8, 0)}}),                    // no picture
        icns_of({{"ic07", text("not a picture payload")}}),  // nor a PNG or JPEG 2000
    };
    for (const Bytes& file : cases)
        EXPECT_THROW(icns_format.decode(file, any_size), ConversionFailure);
    Bytes truncated = icns_of({{"icp4", png_encode(make_pattern(PixelLayout::rgb, 16, 16))}});
    truncated.resize(truncated.size() - 10);  // the family's length now reaches past the end
    EXPECT_THROW(icns_format.decode(truncated, any_size), ConversionFailure);
}

}  // namespace
}  // namespace batch_resize
