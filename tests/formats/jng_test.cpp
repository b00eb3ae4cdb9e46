// JNG and MNG, read only: JNG's alpha as PNG data or a grey JPEG, its refusals, and MNG's
// first picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/formats/png_writer.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::make_pattern;
using testing::rgba_of;

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    // The reader leaves CRCs to the PNG decoder, which gets fresh ones for what it reads.
    put_u32be(out, std::uint32_t(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32be(out, 0);
}

Bytes jng_of(const Image& picture, const Bytes& jpeg, const Bytes& alpha_jpeg, std::uint8_t depth) {
    Bytes out = {0x8B, 'J', 'N', 'G', '\r', '\n', 0x1A, '\n'}, header;
    put_u32be(header, picture.width);
    put_u32be(header, picture.height);
    header.insert(header.end(), {std::uint8_t(alpha_jpeg.empty() ? 10 : 14), depth, 8, 0,
                                 std::uint8_t(alpha_jpeg.empty() ? 0 : 8),
                                 std::uint8_t(alpha_jpeg.empty() ? 0 : 8), 0, 0});
    put_chunk(out, "JHDR", header);
    // The picture split over two chunks, as writers do for long streams.
    put_chunk(out, "JDAT", Bytes(jpeg.begin(), jpeg.begin() + 100));
    put_chunk(out, "JDAT", Bytes(jpeg.begin() + 100, jpeg.end()));
    if (!alpha_jpeg.empty()) put_chunk(out, "JDAA", alpha_jpeg);
    put_chunk(out, "IEND", {});
    return out;
}

TEST(JngReader, TakesAlphaFromAGreyJpeg) {
    const Image picture = make_pattern(PixelLayout::rgb, 16, 8);
    Image alpha(PixelLayout::grey, 16, 8);
    std::fill(alpha.pixels.begin(), alpha.pixels.end(), 255);
    std::fill_n(alpha.pixels.begin(), 16, 0);  // the top row transparent
    const Image colours = jpeg_format.decode(jpeg_format.encode(picture), any_size);
    const Image decoded = jng_format.decode(
        jng_of(picture, jpeg_format.encode(picture), jpeg_format.encode(alpha), 8), any_size);
    ASSERT_EQ(decoded.layout, PixelLayout::rgba);
    for (std::size_t i = 0; i < 16 * 8; ++i) {
        EXPECT_EQ(decoded.pixels[4 * i + 3], i < 16 ? 0 : 255) << i;
        EXPECT_EQ(decoded.pixels[4 * i], colours.pixels[3 * i]) << i;
    }
}

TEST(JngReader, RefusesTwelveBitPictures) {
    const Image picture = make_pattern(PixelLayout::rgb, 16, 8);
    EXPECT_THROW(jng_format.decode(jng_of(picture, jpeg_format.encode(picture), {}, 12), any_size),
                 ConversionFailure);
}

// An MNG of the given chunks (each given whole, length to CRC) after its header.
Bytes mng_of(const std::vector<Bytes>& chunks) {
    Bytes out = {0x8A, 'M', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_chunk(out, "MHDR", Bytes(28, 0));
    for (const Bytes& chunk : chunks)
        out.insert(out.end(), chunk.begin(), chunk.end());
    put_chunk(out, "MEND", {});
    return out;
}

Bytes chunk(const char* type, const Bytes& data = {}) {
    Bytes out;
    put_chunk(out, type, data);
    return out;
}

TEST(MngReader, ReadsAFirstJngAndRefusesWhatIsNotAWholePicture) {
    const Image picture = make_pattern(PixelLayout::rgb, 16, 8);
    const Bytes jng = jng_of(picture, jpeg_format.encode(picture), {}, 8);
    const Image decoded = mng_format.decode(
        mng_of({chunk("TERM", {0}), Bytes(jng.begin() + 8, jng.end())}), any_size);
    EXPECT_EQ(decoded.width, 16u);
    EXPECT_TRUE(rgba_of(decoded) ==
                rgba_of(jpeg_format.decode(jpeg_format.encode(picture), any_size)));

    const Bytes png = png_encode(picture);
    const Bytes png_chunks(png.begin() + 8, png.end());
    EXPECT_THROW(mng_format.decode(mng_of({chunk("DHDR", Bytes(4, 0)), png_chunks}), any_size),
                 ConversionFailure);
    EXPECT_THROW(mng_format.decode(mng_of({chunk("BASI", Bytes(13, 0)), png_chunks}), any_size),
                 ConversionFailure);
    EXPECT_THROW(mng_format.decode(mng_of({chunk("FRAM")}), any_size), ConversionFailure);
    // A PNG inside that reaches past the end of the file.
    Bytes cut = mng_of({png_chunks});
    cut.resize(cut.size() - 30);
    EXPECT_THROW(mng_format.decode(cut, any_size), ConversionFailure);
}

}  // namespace
}  // namespace batch_resize
