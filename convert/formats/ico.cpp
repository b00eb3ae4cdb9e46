// Windows icons and cursors: a directory of pictures, each a PNG file or a BMP without
// its file header whose height counts the colour rows and the AND mask below them. The
// picture a viewer shows is the largest, on a tie the deepest.
#include <algorithm>

#include "convert/failure.h"
#include "convert/formats/byte_io.h"
#include "convert/formats/codecs.h"

namespace batch_resize {
namespace {

constexpr std::size_t entry_size = 16;
constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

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

// The ICO flavour of a BMP (no file header, doubled height) as a BMP file the BMP reader
// takes: a file header before it and the real height. A 32-bit picture's fourth byte is
// alpha, which a plain BMP would ignore, so it gets a V4 header with an alpha mask.
struct Dib {
    Bytes bmp;
    std::uint32_t width = 0, height = 0;
    int bits = 0;
    std::size_t mask_offset = 0;  // within the payload; 0 when it has no AND mask
};

Dib as_bmp(ByteView data) {
    ByteReader in(data);
    const std::uint32_t header = in.u32le();
    Dib dib;
    dib.width = in.u32le();
    const std::uint32_t doubled = in.u32le();
    in.skip(2);
    dib.bits = in.u16le();
    const std::uint32_t compression = in.u32le();
    in.skip(12);
    const std::uint32_t colours_used = in.u32le();
    dib.height = doubled / 2;
    if (dib.width == 0 || dib.height == 0 || dib.width > 0x7FFFFFFF) fail("ico: bad bitmap size");

    std::size_t table = 0;
    if (dib.bits <= 8) {
        const std::size_t full = std::size_t{1} << std::min(dib.bits, 8);
        table = 4 * (colours_used == 0 || colours_used > full ? full : colours_used);
    }
    if (header == 40 && compression == 3) table += 12;  // the masks follow the header
    const std::uint64_t stride = (std::uint64_t{dib.width} * dib.bits + 31) / 32 * 4;
    const std::uint64_t pixels_at = std::uint64_t{header} + table;
    const std::uint64_t mask_at = pixels_at + stride * dib.height;
    const std::uint64_t mask_bytes = (std::uint64_t{dib.width} + 31) / 32 * 4 * dib.height;
    if (compression == 0 || compression == 3) {
        if (mask_at <= data.size() && data.size() - mask_at >= mask_bytes)
            dib.mask_offset = static_cast<std::size_t>(mask_at);
    }

    const bool alpha = dib.bits == 32 && compression == 0;
    const std::uint32_t new_header = alpha ? 108 : header;
    Bytes& bmp = dib.bmp;
    bmp = {'B', 'M'};
    put_u32le(bmp, 0);
    put_u32le(bmp, 0);
    put_u32le(bmp, static_cast<std::uint32_t>(14 + new_header + (pixels_at - header)));
    bmp.insert(bmp.end(), data.begin(), data.begin() + std::min<std::size_t>(header, data.size()));
    bmp.resize(14 + new_header, 0);
    bmp[14] = std::uint8_t(new_header);
    for (int i = 0; i < 4; ++i)
        bmp[22 + i] = std::uint8_t(dib.height >> (8 * i));
    if (alpha) {
        bmp[30] = 3;  // bit fields
        const std::uint32_t masks[] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
        for (int m = 0; m < 4; ++m) {
            for (int i = 0; i < 4; ++i)
                bmp[54 + 4 * m + i] = std::uint8_t(masks[m] >> (8 * i));
        }
    }
    bmp.insert(bmp.end(), data.begin() + std::min<std::size_t>(header, data.size()), data.end());
    return dib;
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

Image decode_dib(ByteView data, const SizeCheck& check_size) {
    const Dib dib = as_bmp(data);
    Image image = bmp_format.decode(dib.bmp, check_size);
    if (image.width != dib.width || image.height != dib.height) fail("ico: bitmap size mismatch");
    if (image.layout == PixelLayout::rgba) {
        bool any_alpha = false;
        for (std::size_t i = 3; i < image.pixels.size() && !any_alpha; i += 4)
            any_alpha = image.pixels[i] != 0;
        if (any_alpha || dib.mask_offset == 0) return image;
        // Old 32-bit icons leave the alpha bytes at zero and use the mask alone.
        for (std::size_t i = 3; i < image.pixels.size(); i += 4)
            image.pixels[i] = 255;
    }
    if (dib.mask_offset == 0) return image;
    const std::size_t mask_stride = (std::size_t{dib.width} + 31) / 32 * 4;
    auto transparent = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* row =
            data.data() + dib.mask_offset + (dib.height - 1 - y) * mask_stride;
        return ((row[x / 8] >> (7 - x % 8)) & 1) != 0;
    };
    bool any = false;
    for (std::uint32_t y = 0; y < dib.height && !any; ++y) {
        for (std::uint32_t x = 0; x < dib.width && !any; ++x)
            any = transparent(x, y);
    }
    if (!any) return image;
    Image rgba = image.layout == PixelLayout::rgba ? std::move(image) : to_rgba(image);
    for (std::uint32_t y = 0; y < dib.height; ++y) {
        std::uint8_t* row = rgba.row(y);
        for (std::uint32_t x = 0; x < dib.width; ++x) {
            if (transparent(x, y)) row[4 * std::size_t{x} + 3] = 0;
        }
    }
    rgba.metadata = {};
    return rgba;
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
    if (image.sample != SampleType::u8) fail("ico: 8-bit samples only");
    if (image.width > 256 || image.height > 256) fail("ico: larger than 256 pixels");
    Bytes payload;
    int bits = 32;
    const bool transparent_palette =
        image.layout == PixelLayout::palette &&
        std::ranges::any_of(image.palette, [](const PaletteEntry& e) { return e.a != 255; });
    const bool via_png = image.width == 256 || image.height == 256 || transparent_palette ||
                         image.layout == PixelLayout::grey_alpha;
    if (image.layout == PixelLayout::cmyk) fail("ico: cannot store CMYK");
    if (via_png) {
        payload = png_format.encode(image);
        bits = 32;
    } else if (image.layout == PixelLayout::rgba) {
        // 32-bit BGRA rows, bottom first, then an all-opaque AND mask; the alpha bytes
        // carry the transparency.
        put_u32le(payload, 40);
        put_u32le(payload, image.width);
        put_u32le(payload, image.height * 2);
        put_u16le(payload, 1);
        put_u16le(payload, 32);
        payload.resize(40, 0);
        for (std::uint32_t y = image.height; y-- > 0;) {
            const std::uint8_t* row = image.row(y);
            for (std::uint32_t x = 0; x < image.width; ++x, row += 4)
                payload.insert(payload.end(), {row[2], row[1], row[0], row[3]});
        }
    } else {
        const Bytes bmp = bmp_format.encode(image);
        bits = bmp[28];
        payload.assign(bmp.begin() + 14, bmp.end());
        const std::uint32_t doubled = image.height * 2;
        for (int i = 0; i < 4; ++i)
            payload[8 + i] = std::uint8_t(doubled >> (8 * i));
    }
    if (!via_png) {
        // The AND mask marks fully transparent pixels, for readers that ignore alpha and
        // so that a picture whose alpha is all zero reads back as such.
        const std::size_t mask_stride = (std::size_t{image.width} + 31) / 32 * 4;
        const std::size_t mask_at = payload.size();
        payload.resize(mask_at + mask_stride * image.height, 0);
        if (image.layout == PixelLayout::rgba) {
            for (std::uint32_t y = 0; y < image.height; ++y) {
                const std::uint8_t* row = image.row(image.height - 1 - y);
                for (std::uint32_t x = 0; x < image.width; ++x) {
                    if (row[4 * std::size_t{x} + 3] == 0)
                        payload[mask_at + y * mask_stride + x / 8] |= std::uint8_t(0x80 >> (x % 8));
                }
            }
        }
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

}  // namespace batch_resize
