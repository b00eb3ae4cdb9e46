// Sun raster files, read by hand: a 32-byte big-endian header, an optional RGB colour
// map, then rows padded to 16 bits, raw or with 0x80-escaped runs. Read only.
#include <algorithm>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/palette.h"

namespace batch_resize {
namespace {

constexpr std::uint32_t magic = 0x59A66A95;
constexpr std::uint32_t type_old = 0, type_standard = 1, type_rle = 2, type_rgb = 3;

// The stored bytes, with runs expanded: 0x80 0 is one 0x80, 0x80 n v is n + 1 copies of v.
class Stream {
  public:
    Stream(ByteReader& in, bool rle) : in_(in), rle_(rle) {}
    std::uint8_t next() {
        if (!rle_) return in_.u8();
        if (run_ > 0) {
            --run_;
            return value_;
        }
        const std::uint8_t byte = in_.u8();
        if (byte != 0x80) return byte;
        const std::uint8_t count = in_.u8();
        if (count == 0) return 0x80;
        value_ = in_.u8();
        run_ = count;  // this byte and `count` more
        return value_;
    }

  private:
    ByteReader& in_;
    bool rle_;
    unsigned run_ = 0;
    std::uint8_t value_ = 0;
};

}  // namespace

bool sun_recognises(ByteView head) {
    return head.size() >= 32 && ByteReader(head).u32be() == magic;
}

Image sun_decode(ByteView file, const SizeCheck& check_size) {
    ByteReader in(file, 4);
    const std::uint32_t width = in.u32be(), height = in.u32be(), depth = in.u32be();
    in.skip(4);  // data length, often zero
    const std::uint32_t type = in.u32be(), map_type = in.u32be(), map_length = in.u32be();
    if (width == 0 || height == 0) fail("sun: empty image");
    if (depth != 1 && depth != 8 && depth != 24 && depth != 32) fail("sun: unsupported depth");
    if (type != type_old && type != type_standard && type != type_rle && type != type_rgb)
        fail("sun: unsupported type");
    if (map_type > 1 || (map_type == 0 && map_length != 0)) fail("sun: unsupported colour map");
    ByteView map = in.take(map_length);
    check_size(width, height, SampleType::u8);

    const std::uint64_t row_bytes = (std::uint64_t{width} * depth + 15) / 16 * 2;
    if (type == type_rle)  // a run of 256 in three bytes; what is left of a run, as literals
        check_expansion(row_bytes * height, in.left() + 2, 256, 3);
    else
        check_expansion(row_bytes * height, in.left(), expansion::uncompressed);

    PixelLayout layout = PixelLayout::rgb;
    std::vector<PaletteEntry> palette;
    if (depth == 1) {
        layout = PixelLayout::bilevel;
    } else if (depth == 8) {
        const std::size_t entries = std::min<std::size_t>(map.size() / 3, 256);
        layout = entries > 0 ? PixelLayout::palette : PixelLayout::grey;
        for (std::size_t i = 0; i < entries; ++i) {
            const std::size_t n = map.size() / 3;
            palette.push_back({map[i], map[n + i], map[2 * n + i], 255});
        }
    }
    Image image(layout, width, height);
    image.palette = std::move(palette);
    std::vector<std::uint8_t> row(row_bytes);
    Stream stream(in, type == type_rle);
    const bool rgb_order = type == type_rgb;
    for (std::uint32_t y = 0; y < height; ++y) {
        throw_if_cancelled();
        for (std::uint8_t& byte : row)
            byte = stream.next();
        std::uint8_t* out = image.row(y);
        for (std::uint32_t x = 0; x < width; ++x) {
            switch (depth) {
                case 1:
                    out[x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;  // 1 is black
                    break;
                case 8:
                    out[x] = row[x];
                    break;
                default: {
                    const std::uint8_t* p =
                        row.data() + std::size_t{x} * (depth / 8) + (depth == 32);
                    out[3 * x] = rgb_order ? p[0] : p[2];
                    out[3 * x + 1] = p[1];
                    out[3 * x + 2] = rgb_order ? p[2] : p[0];
                }
            }
        }
    }
    cover_palette_indices(image);
    return image;
}

extern const ImageFormat sun_format = {
    .name = "sun",
    .recognises = sun_recognises,
    .decode = sun_decode,
};

}  // namespace batch_resize
