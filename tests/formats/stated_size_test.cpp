// The sizes a file's header states, which the walk reads to guess a file's work before
// handing it in: those of the PNG and JPEG fixtures as their decoders see them, and never
// a wrong size from a header cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "convert/formats/format_table.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::read_fixture;

const ImageFormat& reader_of(const Bytes& file) {
    const ImageFormat* format = format_for_content(signature_head(file));
    EXPECT_NE(format, nullptr);
    return format != nullptr ? *format : png_format;
}

TEST(StatedSize, IsTheDecodedSizeOfEachPngAndJpegFixture) {
    for (const char* name :
         {"jpeg_exif_icc.jpg", "jpeg_pillow_cmyk.jpg", "jpeg_restart_rows.jpg",
          "jpeg_restart_rows_arithmetic.jpg", "jpeg_restart_rows_progressive.jpg",
          "png_bilevel.png", "png_exif_icc.png", "png_grey16.png", "png_interlaced_rgb.png",
          "png_palette_trns.png", "png_rgba16_magick.png"}) {
        SCOPED_TRACE(name);
        const Bytes file = read_fixture(name);
        const ImageFormat& format = reader_of(file);
        ASSERT_NE(format.stated_size, nullptr);
        const Image decoded = format.decode(file, any_size);
        const std::optional<StatedSize> size = format.stated_size(file);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(size->width, decoded.width);
        EXPECT_EQ(size->height, decoded.height);
    }
}

// Cut anywhere, a header states the whole file's size or nothing; fill bytes before a
// marker are passed over as a decoder passes over them.
TEST(StatedSize, AHeaderCutShortStatesNothingRatherThanAWrongSize) {
    Bytes filled = read_fixture("jpeg_exif_icc.jpg");
    filled.insert(filled.begin() + 2, {0xFF, 0xFF, 0xFF});
    for (const Bytes& file :
         {read_fixture("jpeg_exif_icc.jpg"), filled,
          read_fixture("jpeg_restart_rows_progressive.jpg"), read_fixture("png_exif_icc.png")}) {
        const ImageFormat& format = reader_of(file);
        const std::optional<StatedSize> whole = format.stated_size(file);
        ASSERT_TRUE(whole.has_value());
        for (std::size_t cut = 0; cut < file.size(); ++cut) {
            // A copy of just these bytes, so that a read past them is a fault the
            // sanitizers see.
            const Bytes head(file.begin(), file.begin() + std::ptrdiff_t(cut));
            const std::optional<StatedSize> size = format.stated_size(head);
            if (!size) continue;
            EXPECT_EQ(size->width, whole->width) << "cut at " << cut;
            EXPECT_EQ(size->height, whole->height) << "cut at " << cut;
        }
    }
    // A scan before any frame header states nothing.
    const Bytes scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0xC0, 0x00,
                              0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01};
    EXPECT_FALSE(jpeg_format.stated_size(scan_first).has_value());
}

}  // namespace
}  // namespace batch_resize
