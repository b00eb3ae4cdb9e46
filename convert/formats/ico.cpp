// Windows icons and cursors: a directory of pictures, each a PNG file or a BMP without
// its file header whose height counts the colour rows and the AND mask below them. The
// picture a viewer shows is the largest, on a tie the deepest.
#include <algorithm>
#include <optional>

#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/codec/palette.h"
#include "convert/failure.h"
#include "convert/formats/bmp.h"
#include "convert/formats/format_table.h"
#include "convert/formats/png.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr LayoutSet ico_layouts = layouts({bilevel, grey, grey_alpha, palette, rgb, rgba});
}  // namespace writable

namespace {

constexpr std::size_t entry_size = 16;

bool is_png(ByteView data) {
    return data.size() >= 8 && std::equal(data.begin(), data.begin() + 8, png_signature);
}

struct Entry {
    ByteView data;
    std::uint64_t area = 0;
    int depth = 0;
};

// Size and bits per pixel of a payload, from its own header rather than the directory,
// which writers often leave at zero.
bool measure(ByteView data, Entry& entry) {
    ByteReader in(data);
    if (is_png(data)) {
        if (data.size() < 26) return false;
        in.seek(16);
        const std::uint64_t width = in.u32be(), height = in.u32be();
        const int bits = in.u8();
        const int colour_type = in.u8();
        static constexpr int samples_of_type[] = {1, 0, 3, 1, 2, 0, 4};
        entry.area = width * height;
        entry.depth = bits * (colour_type <= 6 ? samples_of_type[colour_type] : 0);
        return true;
    }
    if (data.size() < 16) return false;
    const std::uint32_t header = in.u32le();
    if (header != 40 && header != 108 && header != 124) return false;
    const auto width = static_cast<std::int32_t>(in.u32le());
    const auto height = static_cast<std::int32_t>(in.u32le());
    in.skip(2);
    if (width <= 0 || height <= 0) return false;
    entry.area = std::uint64_t(width) * std::uint64_t(height / 2);
    entry.depth = in.u16le();
    return true;
}

// RGBA samples of any 8-bit layout the BMP reader gives.
Image to_rgba(const Image& image) {
    Image rgba(PixelLayout::rgba, image.width, image.height);
    const int channels = image.channels();
    for (std::size_t i = 0; i < std::size_t{image.width} * image.height; ++i) {
        const std::uint8_t* p = image.pixels.data() + i * channels;
        std::uint8_t* q = rgba.pixels.data() + i * 4;
        if (image.layout == PixelLayout::palette) {
            const PaletteEntry& e = image.palette[p[0]];
            q[0] = e.r, q[1] = e.g, q[2] = e.b, q[3] = e.a;
        } else if (channels == 1) {
            q[0] = q[1] = q[2] = p[0], q[3] = 255;
        } else {
            q[0] = p[0], q[1] = p[1], q[2] = p[2], q[3] = channels == 4 ? p[3] : 255;
        }
    }
    return rgba;
}

// The AND mask of a bitmap without run-length coding: one bit per pixel, 1 for
// transparent, rows bottom first and padded to four bytes. nullopt when the payload ends
// before all of it.
std::optional<std::size_t> and_mask_offset(ByteView data, const DibPicture& picture) {
    if (picture.compression != bi_rgb && picture.compression != bi_bitfields) return std::nullopt;
    const std::uint64_t mask_bytes = dib_row_bytes(picture.image.width, 1) * picture.image.height;
    if (data.size() - picture.rows_end < mask_bytes) return std::nullopt;
    return picture.rows_end;
}

Image decode_dib(ByteView data, const SizeCheck& check_size) {
    DibPicture picture = read_dib(data, check_size, {.icon = true});
    const std::optional<std::size_t> mask_offset = and_mask_offset(data, picture);
    Image image = std::move(picture.image);
    const std::uint32_t width = image.width, height = image.height;
    if (image.layout == PixelLayout::rgba) {
        bool any_alpha = false;
        for (std::size_t i = 3; i < image.pixels.size() && !any_alpha; i += 4)
            any_alpha = image.pixels[i] != 0;
        if (any_alpha || !mask_offset) return image;
        // Old 32-bit icons leave the alpha bytes at zero and use the mask alone.
        for (std::size_t i = 3; i < image.pixels.size(); i += 4)
            image.pixels[i] = 255;
    }
    if (!mask_offset) return image;
    const auto mask_stride = static_cast<std::size_t>(dib_row_bytes(width, 1));
    auto transparent = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* row = data.data() + *mask_offset + (height - 1 - y) * mask_stride;
        return ((row[x / 8] >> (7 - x % 8)) & 1) != 0;
    };
    bool any = false;
    for (std::uint32_t y = 0; y < height && !any; ++y) {
        for (std::uint32_t x = 0; x < width && !any; ++x)
            any = transparent(x, y);
    }
    if (!any) return image;
    Image rgba = image.layout == PixelLayout::rgba ? std::move(image) : to_rgba(image);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = rgba.row(y);
        for (std::uint32_t x = 0; x < width; ++x) {
            if (transparent(x, y)) row[4 * std::size_t{x} + 3] = 0;
        }
    }
    rgba.metadata = {};
    return rgba;
}

// The AND mask after a bitmap marks fully transparent pixels, for readers that ignore
// alpha and so that a picture whose alpha is all zero reads back as such.
void put_and_mask(Bytes& payload, const Image& image) {
    const auto mask_stride = static_cast<std::size_t>(dib_row_bytes(image.width, 1));
    const std::size_t mask_at = payload.size();
    payload.resize(mask_at + mask_stride * image.height, 0);
    if (image.layout != PixelLayout::rgba) return;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(image.height - 1 - y);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            if (row[4 * std::size_t{x} + 3] == 0)
                payload[mask_at + y * mask_stride + x / 8] |= std::uint8_t(0x80 >> (x % 8));
        }
    }
}

bool recognise_type(ByteView head, int type) {
    if (head.size() < 6 + entry_size) return false;
    ByteReader in(head);
    if (in.u16le() != 0 || in.u16le() != type) return false;
    const std::uint16_t count = in.u16le();
    if (count == 0) return false;
    in.skip(3);
    if (in.u8() != 0) return false;  // reserved
    in.skip(8);
    return in.u32le() >= 6 + entry_size * std::size_t{count};
}

Bytes encode(const Image& image, int type) {
    require_layout(writable::ico_layouts, image);
    if (image.width > 256 || image.height > 256) fail("ico: larger than 256 pixels");
    const bool transparent_palette =
        image.layout == PixelLayout::palette && any_transparent(image.palette);
    const bool via_png = image.width == 256 || image.height == 256 || transparent_palette ||
                         image.layout == PixelLayout::grey_alpha;
    Bytes payload;
    int bits = 32;
    if (via_png) {
        payload = png_format.encode(image);
    } else {
        // For 32-bit pictures the alpha bytes carry the transparency.
        bits = write_dib(payload, image, {.icon = true}).bits;
        put_and_mask(payload, image);
    }

    Bytes out;
    put_u16le(out, 0);
    put_u16le(out, std::uint16_t(type));
    put_u16le(out, 1);
    out.push_back(std::uint8_t(image.width & 0xFF));  // 0 means 256
    out.push_back(std::uint8_t(image.height & 0xFF));
    const std::size_t colours = image.layout == PixelLayout::palette ? image.palette.size() : 0;
    out.push_back(std::uint8_t(colours < 256 ? colours : 0));
    out.push_back(0);
    put_u16le(out, type == 1 ? 1 : 0);                    // planes, or hotspot x
    put_u16le(out, type == 1 ? std::uint16_t(bits) : 0);  // bits, or hotspot y
    put_u32le(out, static_cast<std::uint32_t>(payload.size()));
    put_u32le(out, 6 + entry_size);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

bool ico_icon_recognises(ByteView head) {
    return recognise_type(head, 1);
}
bool ico_cursor_recognises(ByteView head) {
    return recognise_type(head, 2);
}
bool ico_recognises(ByteView head) {
    return ico_icon_recognises(head) || ico_cursor_recognises(head);
}

Image ico_decode(ByteView file, const SizeCheck& check_size) {
    ByteReader in(file, 4);
    const std::uint16_t count = in.u16le();
    if (count == 0) fail("ico: no pictures");
    Entry best;
    for (std::uint16_t i = 0; i < count; ++i) {
        in.skip(8);
        const std::uint32_t size = in.u32le();
        const std::uint32_t offset = in.u32le();
        // A picture cut off or unreadable is damage, even when another one would do.
        if (offset > file.size() || size > file.size() - offset) fail("ico: picture cut short");
        Entry entry;
        entry.data = file.subspan(offset, size);
        if (!measure(entry.data, entry)) fail("ico: unknown picture");
        if (entry.area > best.area || (entry.area == best.area && entry.depth > best.depth))
            best = entry;
    }
    if (best.data.empty()) fail("ico: no readable picture");
    if (is_png(best.data)) return png_format.decode(best.data, check_size);
    return decode_dib(best.data, check_size);
}

Bytes ico_encode_icon(const Image& image) {
    return encode(image, 1);
}
Bytes ico_encode_cursor(const Image& image) {
    return encode(image, 2);
}

constexpr std::string_view ico_extensions[] = {"ico"};
extern const ImageFormat ico_format = {
    .name = "ico",
    .extensions = ico_extensions,
    .recognises = ico_icon_recognises,
    .decode = ico_decode,
    .writable_layouts = writable::ico_layouts,
    .encode = ico_encode_icon,
};

constexpr std::string_view cur_extensions[] = {"cur"};
extern const ImageFormat cur_format = {
    .name = "cur",
    .extensions = cur_extensions,
    .recognises = ico_cursor_recognises,
    .decode = ico_decode,
    .writable_layouts = writable::ico_layouts,
    .encode = ico_encode_cursor,
};

}  // namespace batch_resize
