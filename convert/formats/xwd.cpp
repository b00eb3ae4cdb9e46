// X11 window dumps (XWD, version 7): a header of 25 32-bit fields and the window's
// name, the colour map, then rows of pixels as the X server held them. Read at 1 to 32
// bits a pixel in either byte order, through the colour map or the visual's masks;
// written as 24-bit (RGB) or 32-bit (RGBA) true colour. Read and written by hand.
#include "convert/cancel.h"
#include "convert/codec/bit_masks.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/palette.h"
#include "convert/codec/sample_depth.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
// True colour at 24 bits, or 32 where the byte above the colours is alpha.
constexpr LayoutSet xwd_layouts = layouts({rgb, rgba});
}  // namespace writable

namespace {

constexpr std::uint32_t version = 7;
constexpr std::uint32_t fields_size = 25 * 4;
constexpr std::uint32_t z_pixmap = 2;
constexpr std::uint32_t msb_first = 1;
constexpr std::uint32_t true_colour = 4, direct_colour = 5;
constexpr std::uint32_t colour_entry_size = 12;

struct Header {
    bool big_endian;
    std::uint32_t header_size, format, depth, width, height, byte_order, bitmap_unit, bit_order,
        bits_per_pixel, bytes_per_line, visual_class, masks[3], colours;
};

std::uint32_t field(ByteView bytes, std::size_t index, bool big_endian) {
    const std::uint8_t* at = bytes.data() + 4 * index;
    return big_endian ? load_u32be(at) : load_u32le(at);
}

// The leading fields that tell a dump from other data: version, a header at least as
// long as its fields, a known pixmap format and depth, a size and a byte order.
bool plausible(ByteView head) {
    if (head.size() < 32) return false;
    for (bool big_endian : {true, false}) {
        auto f = [&](std::size_t index) { return field(head, index, big_endian); };
        if (f(1) == version && f(0) >= fields_size && f(2) <= z_pixmap && f(3) >= 1 && f(3) <= 32 &&
            f(4) != 0 && f(5) != 0 && f(7) <= 1)
            return true;
    }
    return false;
}

Header parse_header(ByteView file) {
    if (file.size() < fields_size || !plausible(file)) fail("xwd: bad header");
    Header h{};
    h.big_endian = field(file, 1, true) == version;
    auto f = [&](std::size_t index) { return field(file, index, h.big_endian); };
    h.header_size = f(0);
    h.format = f(2);
    h.depth = f(3);
    h.width = f(4);
    h.height = f(5);
    h.byte_order = f(7);
    h.bitmap_unit = f(8);
    h.bit_order = f(9);
    h.bits_per_pixel = f(11);
    h.bytes_per_line = f(12);
    h.visual_class = f(13);
    h.masks[0] = f(14);
    h.masks[1] = f(15);
    h.masks[2] = f(16);
    h.colours = f(19);
    if (h.width == 0 || h.height == 0) fail("xwd: empty image");
    // Bitmaps (one plane) lie the same way in every pixmap format; deeper pictures
    // only as Z pixmaps.
    if (h.format != z_pixmap && h.depth != 1) fail("xwd: unsupported pixmap format");
    switch (h.bits_per_pixel) {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            break;
        default:
            fail("xwd: unsupported bits per pixel");
    }
    if (h.depth > h.bits_per_pixel) fail("xwd: depth beyond the pixel size");
    if (h.bits_per_pixel < 8 && h.bitmap_unit != 8 && h.bitmap_unit != 16 && h.bitmap_unit != 32)
        fail("xwd: bad bitmap unit");
    if (h.bytes_per_line < packed_bytes(h.width, 1, h.bits_per_pixel))
        fail("xwd: rows shorter than their pixels");
    return h;
}

bool masked(const Header& h) {
    return (h.visual_class == true_colour || h.visual_class == direct_colour) &&
           h.bits_per_pixel >= 8 && h.masks[0] != 0 && h.masks[1] != 0 && h.masks[2] != 0;
}

// The pixel value at `x` of a row.
std::uint32_t pixel_at(const Header& h, const std::uint8_t* row, std::uint32_t x) {
    const std::uint32_t bits = h.bits_per_pixel;
    if (bits >= 8) {
        const std::uint8_t* at = row + std::size_t{x} * (bits / 8);
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < bits / 8; ++i) {
            const std::uint32_t byte = h.byte_order == msb_first ? i : bits / 8 - 1 - i;
            value = value << 8 | at[byte];
        }
        return value;
    }
    const std::uint64_t bit = std::uint64_t{x} * bits;
    std::uint64_t byte = bit / 8;
    // Within a bitmap unit, bytes follow the byte order and bits the bit order; where
    // the two differ, the unit's bytes are read in reverse.
    if (h.byte_order != h.bit_order) {
        const std::uint64_t unit = h.bitmap_unit / 8;
        byte = (byte & ~(unit - 1)) | (unit - 1 - (byte & (unit - 1)));
    }
    const std::uint32_t offset = static_cast<std::uint32_t>(bit % 8);
    const std::uint32_t shift = h.bit_order == msb_first ? 8 - bits - offset : offset;
    return row[byte] >> shift & ((1u << bits) - 1);
}

}  // namespace

bool xwd_recognises(ByteView head) {
    return plausible(head);
}

Image xwd_decode(ByteView file, const SizeCheck& check_size) {
    const Header h = parse_header(file);
    check_size(h.width, h.height, SampleType::u8);
    ByteReader in(file, h.header_size);
    ByteView map = in.take(std::uint64_t{h.colours} * colour_entry_size);
    // The rows must all be there; a dump may lack the padding after its last row, unless
    // its bitmap units are read with their bytes reversed, which reaches into it.
    const bool units_reversed = h.bits_per_pixel < 8 && h.byte_order != h.bit_order;
    if (units_reversed && h.bytes_per_line % (h.bitmap_unit / 8) != 0)
        fail("xwd: rows not whole bitmap units");
    const std::uint64_t rows_size =
        saturating_product(h.bytes_per_line, h.height - 1) +
        (units_reversed ? h.bytes_per_line : packed_bytes(h.width, 1, h.bits_per_pixel));
    check_expansion(rows_size, in.left(), expansion::uncompressed);
    const std::uint8_t* rows = in.all().data() + in.position();

    const bool direct = masked(h);
    // At depth 32, what the colour masks leave of the pixel is its alpha.
    const std::uint32_t alpha_mask = direct && h.depth == 32 && h.bits_per_pixel == 32
                                         ? ~(h.masks[0] | h.masks[1] | h.masks[2])
                                         : 0;
    PixelLayout layout = alpha_mask ? PixelLayout::rgba : PixelLayout::rgb;
    std::vector<PaletteEntry> palette;
    if (!direct) {
        if (h.bits_per_pixel > 8) fail("xwd: colour map beyond 8 bits a pixel");
        layout = PixelLayout::palette;
        palette.assign(std::size_t{1} << h.bits_per_pixel, PaletteEntry{0, 0, 0, 255});
        if (h.colours == 0) {  // a static visual without a map: grey levels
            for (std::size_t i = 0; i < palette.size(); ++i) {
                const auto level = static_cast<std::uint8_t>(
                    rescale_sample(std::uint32_t(i), h.bits_per_pixel, 8));
                palette[i] = {level, level, level, 255};
            }
        }
        for (std::uint32_t i = 0; i < h.colours; ++i) {
            const std::uint8_t* entry = map.data() + std::size_t{i} * colour_entry_size;
            auto u32 = [&](const std::uint8_t* at) {
                return h.big_endian ? load_u32be(at) : load_u32le(at);
            };
            auto u16 = [&](const std::uint8_t* at) {
                return h.big_endian ? load_u16be(at) : load_u16le(at);
            };
            const std::uint32_t pixel = u32(entry);
            if (pixel >= palette.size()) continue;
            palette[pixel] = {std::uint8_t(u16(entry + 4) >> 8), std::uint8_t(u16(entry + 6) >> 8),
                              std::uint8_t(u16(entry + 8) >> 8), 255};
        }
    }

    Image image(layout, h.width, h.height);
    image.palette = std::move(palette);
    const int channels = image.channels();
    for (std::uint32_t y = 0; y < h.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* row = rows + std::size_t{y} * h.bytes_per_line;
        std::uint8_t* out = image.row(y);
        for (std::uint32_t x = 0; x < h.width; ++x, out += channels) {
            const std::uint32_t value = pixel_at(h, row, x);
            if (!direct) {
                out[0] = static_cast<std::uint8_t>(value);
                continue;
            }
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<std::uint8_t>(masked_sample(value, h.masks[c], 8));
            if (alpha_mask) out[3] = static_cast<std::uint8_t>(masked_sample(value, alpha_mask, 8));
        }
    }
    palette_to_bilevel_if_black_white(image);
    return image;
}

Bytes xwd_encode(const Image& image) {
    require_layout(writable::xwd_layouts, image);
    const bool alpha = image.layout == PixelLayout::rgba;
    const std::uint32_t bits = alpha ? 32 : 24;
    const std::uint64_t line = (std::uint64_t{image.width} * (bits / 8) + 3) / 4 * 4;
    if (line > 0xFFFFFFFF) fail("xwd: image too wide");
    const std::uint32_t header_size = fields_size + 4;  // an empty window name, padded
    Bytes out;
    for (std::uint32_t value : {header_size,
                                version,
                                z_pixmap,
                                bits,
                                image.width,
                                image.height,
                                0u,
                                msb_first,
                                32u,
                                msb_first,
                                32u,
                                bits,
                                std::uint32_t(line),
                                true_colour,
                                0xFF0000u,
                                0xFF00u,
                                0xFFu,
                                8u,
                                256u,
                                0u,
                                image.width,
                                image.height,
                                0u,
                                0u,
                                0u})
        put_u32be(out, value);
    out.resize(header_size, 0);
    const int channels = image.channels();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* in = image.row(y);
        const std::size_t start = out.size();
        for (std::uint32_t x = 0; x < image.width; ++x, in += channels) {
            if (alpha) out.push_back(in[3]);
            out.insert(out.end(), {in[0], in[1], in[2]});
        }
        out.resize(start + line, 0);
    }
    return out;
}

constexpr std::string_view xwd_extensions[] = {"xwd"};
extern const ImageFormat xwd_format = {
    .name = "xwd",
    .extensions = xwd_extensions,
    .recognises = xwd_recognises,
    .decode = xwd_decode,
    .writable_layouts = writable::xwd_layouts,
    .encode = xwd_encode,
    .palette_as_colours = true,
};

}  // namespace batch_resize
