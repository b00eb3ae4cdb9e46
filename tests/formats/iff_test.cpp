// IFF ILBM and PBM, read only: transparent colours, missing colour maps and what the reader
// refuses.
#include <gtest/gtest.h>

#include <algorithm>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "file_bytes.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::rgba_of;
using testing::text;

const ImageFormat* recognised(const Bytes& file) {
    return format_for_content(signature_head(file));
}

// An ILBM of the given planes with raw (uncompressed) rows.
Bytes ilbm_of(std::uint16_t width, std::uint16_t height, std::uint8_t planes, std::uint8_t masking,
              std::uint8_t compression, std::uint16_t transparent, const Bytes& cmap,
              const Bytes& body) {
    Bytes form = text("ILBMBMHD");
    put_u32be(form, 20);
    put_u16be(form, width);
    put_u16be(form, height);
    put_u32be(form, 0);
    form.insert(form.end(), {planes, masking, compression, 0});
    put_u16be(form, transparent);
    form.insert(form.end(), {1, 1, 0, 0, 0, 0});
    if (!cmap.empty()) {
        const Bytes id = text("CMAP");
        form.insert(form.end(), id.begin(), id.end());
        put_u32be(form, std::uint32_t(cmap.size()));
        form.insert(form.end(), cmap.begin(), cmap.end());
        if (cmap.size() % 2) form.push_back(0);
    }
    const Bytes id = text("BODY");
    form.insert(form.end(), id.begin(), id.end());
    put_u32be(form, std::uint32_t(body.size()));
    form.insert(form.end(), body.begin(), body.end());
    Bytes out = text("FORM");
    put_u32be(out, std::uint32_t(form.size()));
    out.insert(out.end(), form.begin(), form.end());
    return out;
}

TEST(IffReader, TransparentColourAndMissingColourMap) {
    // Two planes, one row of four pixels: indices 0, 1, 2, 3.
    const Bytes body = {0b0101'0000, 0, 0b0011'0000, 0};
    const Bytes cmap = {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40};
    const Image keyed = iff_format.decode(ilbm_of(4, 1, 2, 2, 0, 2, cmap, body), any_size);
    ASSERT_EQ(keyed.layout, PixelLayout::palette);
    EXPECT_EQ(Bytes(keyed.pixels.begin(), keyed.pixels.end()), (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(keyed.palette.at(2).a, 0);
    EXPECT_EQ(keyed.palette.at(1).a, 255);
    // Without a colour map, the indices are grey levels.
    const Image grey = iff_format.decode(ilbm_of(4, 1, 2, 0, 0, 0, {}, body), any_size);
    EXPECT_EQ(rgba_of(grey),
              (Bytes{0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}));
}

TEST(IffReader, RefusesWhatItCannotRead) {
    const Bytes body = {0, 0, 0, 0};
    const Bytes cases[] = {
        ilbm_of(4, 1, 2, 0, 2, 0, {}, body),          // an unknown compression
        ilbm_of(4, 1, 9, 0, 0, 0, {}, Bytes(18, 0)),  // nine planes
        ilbm_of(4, 2, 2, 0, 0, 0, {}, body),          // a body of one row for two
        ilbm_of(4, 1, 2, 0, 1, 0, {}, {0x7F, 1}),     // a literal run cut short
        ilbm_of(0, 1, 2, 0, 0, 0, {}, body),          // no width
    };
    for (const Bytes& file : cases) {
        ASSERT_EQ(recognised(file), &iff_format);
        EXPECT_THROW(iff_format.decode(file, any_size), ConversionFailure);
    }
}

}  // namespace
}  // namespace batch_resize
