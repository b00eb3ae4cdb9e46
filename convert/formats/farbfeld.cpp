// farbfeld: "farbfeld", width and height, then 16-bit big-endian RGBA pixels, row by
// row. One layout only, read and written by hand.
#include <cstring>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr SampleType u16 = SampleType::u16;
// farbfeld has one layout; anything else would come back as another picture.
constexpr LayoutSet farbfeld_layouts = layouts({rgba}, u16);
}  // namespace writable

namespace {

constexpr char magic[] = "farbfeld";
constexpr std::size_t magic_size = sizeof magic - 1;
constexpr std::size_t header_size = magic_size + 8;

}  // namespace

bool farbfeld_recognises(ByteView head) {
    return head.size() >= header_size && std::memcmp(head.data(), magic, magic_size) == 0;
}

Image farbfeld_decode(ByteView file, const SizeCheck& check_size) {
    ByteReader in(file, magic_size);
    const std::uint32_t width = in.u32be();
    const std::uint32_t height = in.u32be();
    if (width == 0 || height == 0) fail("farbfeld: empty image");
    check_size(width, height, SampleType::u16);
    check_expansion(packed_bytes(width, height, 64), in.left(), expansion::uncompressed);

    Image image(PixelLayout::rgba, width, height, SampleType::u16);
    for (std::uint32_t y = 0; y < height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* stored = in.take(std::uint64_t{width} * 8).data();
        std::uint8_t* out = image.row(y);
        for (std::size_t i = 0; i < std::size_t{width} * 4; ++i, stored += 2, out += 2)
            store_native_u16(out, load_u16be(stored));
    }
    return image;
}

Bytes farbfeld_encode(const Image& image) {
    require_layout(writable::farbfeld_layouts, image);
    Bytes out(magic, magic + magic_size);
    put_u32be(out, image.width);
    put_u32be(out, image.height);
    out.reserve(out.size() + image.pixels.size());
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* in = image.row(y);
        for (std::size_t i = 0; i < std::size_t{image.width} * 4; ++i, in += 2)
            put_u16be(out, load_native_u16(in));
    }
    return out;
}

constexpr std::string_view farbfeld_extensions[] = {"ff"};
extern const ImageFormat farbfeld_format = {
    .name = "farbfeld",
    .extensions = farbfeld_extensions,
    .recognises = farbfeld_recognises,
    .decode = farbfeld_decode,
    .writable_layouts = writable::farbfeld_layouts,
    .encode = farbfeld_encode,
};

}  // namespace batch_resize
