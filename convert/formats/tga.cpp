// Truevision TGA, read and written by hand. The format has no magic number, so a file
// is taken as TGA only when every header field holds a value the format allows, and
// only after every format with a signature has declined it.
#include <algorithm>
#include <cstring>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/palette.h"
#include "convert/codec/row_decoder.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr LayoutSet tga_layouts = layouts({bilevel, grey, grey_alpha, palette, rgb, rgba});
}  // namespace writable

namespace {

constexpr std::size_t header_size = 18;

enum : std::uint8_t {
    mapped = 1,
    true_colour = 2,
    grey = 3,
    rle_mapped = 9,
    rle_true_colour = 10,
    rle_grey = 11,
};

struct Header {
    std::uint8_t id_length, map_type, image_type;
    std::uint16_t map_first, map_length;
    std::uint8_t map_entry_bits;
    std::uint16_t width, height;
    std::uint8_t pixel_bits, descriptor;
};

Header parse_header(ByteView bytes) {
    ByteReader in(bytes);
    Header h{};
    h.id_length = in.u8();
    h.map_type = in.u8();
    h.image_type = in.u8();
    h.map_first = in.u16le();
    h.map_length = in.u16le();
    h.map_entry_bits = in.u8();
    in.skip(4);  // origin
    h.width = in.u16le();
    h.height = in.u16le();
    h.pixel_bits = in.u8();
    h.descriptor = in.u8();
    return h;
}

bool valid(const Header& h) {
    const int base_type = h.image_type & ~8;
    if (h.image_type != base_type && h.image_type != (base_type | 8)) return false;
    if (base_type < mapped || base_type > grey) return false;
    if (h.map_type > 1 || h.width == 0 || h.height == 0) return false;
    if ((h.descriptor & 0xC0) != 0 || (h.descriptor & 15) > 8) return false;
    if (h.map_type == 1) {
        const int bits = h.map_entry_bits;
        if (bits != 15 && bits != 16 && bits != 24 && bits != 32) return false;
        if (h.map_length == 0 || std::uint32_t{h.map_first} + h.map_length > 65536) return false;
    } else if (base_type == mapped || h.map_length != 0) {
        return false;
    }
    switch (base_type) {
        case mapped:
            return h.pixel_bits == 8 && h.map_type == 1;
        case true_colour:
            return h.pixel_bits == 15 || h.pixel_bits == 16 || h.pixel_bits == 24 ||
                   h.pixel_bits == 32;
        default:
            return h.pixel_bits == 8 || h.pixel_bits == 16;
    }
}

// A 15- or 16-bit pixel: 5 bits each of red, green, blue, and one attribute bit.
void expand_555(std::uint16_t v, std::uint8_t* rgb) {
    rgb[0] = std::uint8_t(((v >> 10) & 31) * 255 / 31);
    rgb[1] = std::uint8_t(((v >> 5) & 31) * 255 / 31);
    rgb[2] = std::uint8_t((v & 31) * 255 / 31);
}

PaletteEntry map_entry(const std::uint8_t* at, int bits) {
    PaletteEntry entry;
    if (bits <= 16) {
        std::uint8_t rgb[3];
        expand_555(load_u16le(at), rgb);
        entry = {rgb[0], rgb[1], rgb[2], 255};
    } else {
        entry = {at[2], at[1], at[0], std::uint8_t(bits == 32 ? at[3] : 255)};
    }
    return entry;
}

}  // namespace

bool tga_recognises(ByteView head) {
    return head.size() >= header_size && valid(parse_header(head));
}

namespace {

// Rows top first: raw bottom-up rows by seeking to each, top-down rows (raw or packed)
// in the order stored. Packets may run on from one row to the next, so packed rows come
// only in that order.
class TgaRows final : public RowDecoder {
  public:
    // `stored_order` hands packed bottom-up rows out as stored, for a caller that keeps
    // the whole picture.
    TgaRows(ByteSource& file, const Header& h, bool stored_order)
        : in_(file, header_size + std::uint64_t{h.id_length}), h_(h) {
        base_type_ = h.image_type & ~8;
        rle_ = (h.image_type & 8) != 0;
        const int alpha_bits = h.descriptor & 15;
        if (h.map_type == 1) {
            const int entry_bytes = (h.map_entry_bits + 7) / 8;
            ByteView map = in_.take(std::size_t{h.map_length} * entry_bytes);
            // Indices count from the first entry the map stores.
            palette_.assign(h.map_first, PaletteEntry{0, 0, 0, 255});
            for (std::size_t i = 0; i < h.map_length; ++i)
                palette_.push_back(map_entry(map.data() + i * entry_bytes, h.map_entry_bits));
            if (palette_.size() > 256) palette_.resize(256);
            if (h.map_entry_bits == 32 && alpha_bits == 0) {
                for (PaletteEntry& entry : palette_)
                    entry.a = 255;
            }
        }
        header_.layout = PixelLayout::palette;
        pixel_bytes_ = (h.pixel_bits + 7) / 8;
        if (base_type_ == true_colour)
            header_.layout = (h.pixel_bits == 32 || h.pixel_bits == 16) && alpha_bits > 0
                                 ? PixelLayout::rgba
                                 : PixelLayout::rgb;
        else if (base_type_ == grey)
            header_.layout = h.pixel_bits == 16 ? PixelLayout::grey_alpha : PixelLayout::grey;
        header_.width = h.width;
        header_.height = h.height;
        if (header_.layout == PixelLayout::palette) header_.palette = palette_;

        const std::uint64_t pixels = std::uint64_t{h.width} * h.height;
        if (rle_)
            check_expansion(pixels, in_.left(), 128, 1 + pixel_bytes_);
        else
            check_expansion(pixels, in_.left(), 1, pixel_bytes_);
        const bool top_down = (h.descriptor & 0x20) != 0;
        seek_rows_ = !rle_ && !top_down;
        reversed_ = !top_down && !stored_order;
        data_start_ = in_.position();
        right_to_left_ = (h.descriptor & 0x10) != 0;
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        check_rows_left(next_row_, count, h_.height);
        const int channels = header_.channels();
        for (std::uint32_t row = 0; row < count; ++row, ++next_row_) {
            throw_if_cancelled();
            if (seek_rows_) {
                const std::uint32_t stored = reversed_ ? h_.height - 1 - next_row_ : next_row_;
                in_.seek(data_start_ + std::uint64_t{stored} * h_.width * pixel_bytes_);
            }
            for (std::uint32_t i = 0; i < h_.width; ++i) {
                if (!rle_) {
                    std::memcpy(pixel_, in_.take(pixel_bytes_).data(), pixel_bytes_);
                } else {
                    if (run_left_ == 0) {
                        const std::uint8_t packet = in_.u8();
                        repeat_ = (packet & 0x80) != 0;
                        run_left_ = (packet & 0x7F) + 1u;
                        if (repeat_)
                            std::memcpy(pixel_, in_.take(pixel_bytes_).data(), pixel_bytes_);
                    }
                    if (!repeat_) std::memcpy(pixel_, in_.take(pixel_bytes_).data(), pixel_bytes_);
                    --run_left_;
                }
                const std::uint32_t x = right_to_left_ ? h_.width - 1 - i : i;
                store(into + std::size_t{x} * channels, channels);
            }
            into += header_.row_bytes();
        }
    }

  private:
    void store(std::uint8_t* out, int channels) const {
        const std::uint8_t* p = pixel_;
        switch (h_.pixel_bits) {
            case 8:
                out[0] = p[0];
                break;
            case 15:
            case 16:
                if (base_type_ == grey) {
                    out[0] = p[0];
                    out[1] = p[1];
                } else {
                    expand_555(load_u16le(p), out);
                    if (channels == 4) out[3] = (p[1] & 0x80) ? 255 : 0;
                }
                break;
            default:
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
                if (channels == 4) out[3] = p[3];
        }
    }

    SourceReader in_;
    Header h_;
    int base_type_ = 0;
    bool rle_ = false;
    int pixel_bytes_ = 0;
    std::vector<PaletteEntry> palette_;
    bool seek_rows_ = false;
    bool reversed_ = false;
    bool right_to_left_ = false;
    std::uint64_t data_start_ = 0;
    std::uint32_t next_row_ = 0;
    std::uint32_t run_left_ = 0;
    bool repeat_ = false;
    std::uint8_t pixel_[4] = {};
};

}  // namespace

// Packed bottom-up rows cannot come top first, and a colour map of fewer than 256
// entries is complete (or black and white) only once every index is seen: those
// pictures are decoded whole here, their size reported.
std::unique_ptr<RowDecoder> tga_open_rows(ByteSource& file, const SizeCheck& check_size) {
    SourceReader in(file);
    if (in.size() < header_size) fail("tga: header cut short");
    const Header h = parse_header(in.take(header_size));
    if (!valid(h)) fail("tga: bad header");
    const bool packed_bottom_up = (h.image_type & 8) != 0 && (h.descriptor & 0x20) == 0;
    const bool short_map = h.map_type == 1 && (h.image_type & ~8) == mapped &&
                           std::uint32_t{h.map_first} + h.map_length < 256;
    const bool hold = packed_bottom_up || short_map;
    const int channels = (h.image_type & ~8) == mapped ? 1 : 4;
    if (hold) check_size.decoder_holds(std::uint64_t{h.width} * h.height * channels);
    check_size(h.width, h.height, SampleType::u8);
    auto rows = std::make_unique<TgaRows>(file, h, packed_bottom_up);
    if (!hold) return rows;

    Image image(rows->header().layout, h.width, h.height);
    image.palette = rows->header().palette;
    for (std::uint32_t y = 0; y < h.height; ++y)
        rows->read_rows(image.row(packed_bottom_up ? h.height - 1 - y : y), 1);
    if (image.layout == PixelLayout::palette) {
        if (image.palette.empty()) fail("tga: no colour map");
        cover_palette_indices(image);
        palette_to_bilevel_if_black_white(image);
    }
    return std::make_unique<HeldRowDecoder>(std::move(image));
}

Image tga_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    return read_all_rows(tga_open_rows(source, check_size));
}

namespace {

// How a picture is stored: image type, bits per pixel, alpha bits and colour map.
struct Storage {
    std::uint8_t type = rle_true_colour, pixel_bits = 0, alpha_bits = 0;
    std::vector<PaletteEntry> map;  // mapped images only
    bool map_alpha = false;         // 32-bit map entries, for a palette with transparency

    bool mapped() const { return type == rle_mapped; }
};

Storage choose_storage(const Image& image) {
    Storage storage;
    switch (image.layout) {
        case PixelLayout::bilevel:
            storage.map = {{0, 0, 0, 255}, {255, 255, 255, 255}};
            storage.type = rle_mapped;
            storage.pixel_bits = 8;
            break;
        case PixelLayout::palette:
            check_palette_size(image);
            storage.map = image.palette;
            storage.type = rle_mapped;
            storage.pixel_bits = 8;
            break;
        case PixelLayout::grey:
            storage.type = rle_grey;
            storage.pixel_bits = 8;
            break;
        case PixelLayout::grey_alpha:
            storage.type = rle_grey;
            storage.pixel_bits = 16;
            storage.alpha_bits = 8;
            break;
        case PixelLayout::rgb:
            storage.pixel_bits = 24;
            break;
        case PixelLayout::rgba:
            storage.pixel_bits = 32;
            storage.alpha_bits = 8;
            break;
        case PixelLayout::cmyk:  // refused before
            break;
    }
    storage.map_alpha = storage.mapped() && any_transparent(storage.map);
    if (storage.map_alpha) storage.alpha_bits = 8;
    return storage;
}

void put_header(Bytes& out, const Image& image, const Storage& storage) {
    out.push_back(0);  // no image id
    out.push_back(storage.mapped() ? 1 : 0);
    out.push_back(storage.type);
    put_u16le(out, 0);
    put_u16le(out, storage.mapped() ? std::uint16_t(storage.map.size()) : 0);
    out.push_back(storage.mapped() ? (storage.map_alpha ? 32 : 24) : 0);
    put_u16le(out, 0);
    put_u16le(out, 0);
    put_u16le(out, std::uint16_t(image.width));
    put_u16le(out, std::uint16_t(image.height));
    out.push_back(storage.pixel_bits);
    out.push_back(std::uint8_t(0x20 | storage.alpha_bits));  // rows stored top first
    for (const PaletteEntry& e : storage.map) {
        out.insert(out.end(), {e.b, e.g, e.r});
        if (storage.map_alpha) out.push_back(e.a);
    }
}

// One row's pixels as stored: BGR(A) colour, bilevel as map indices 0 and 1, the rest
// as they are.
void stored_row(const Image& image, std::uint32_t y, int pixel_bytes, std::uint8_t* to) {
    const int channels = image.channels();
    const std::uint8_t* p = image.row(y);
    for (std::uint32_t x = 0; x < image.width; ++x, p += channels, to += pixel_bytes) {
        switch (image.layout) {
            case PixelLayout::bilevel:
                to[0] = p[0] >= 128;
                break;
            case PixelLayout::rgb:
            case PixelLayout::rgba:
                to[0] = p[2];
                to[1] = p[1];
                to[2] = p[0];
                if (channels == 4) to[3] = p[3];
                break;
            default:
                std::copy(p, p + channels, to);
        }
    }
}

// Run-length packets of at most 128 pixels, kept within the row: a run of two or more
// equal pixels, or literal pixels up to the next such pair.
void put_packets(Bytes& out, const std::vector<std::uint8_t>& row, std::uint32_t width,
                 int pixel_bytes) {
    auto same = [&](std::uint32_t a, std::uint32_t b) {
        return std::equal(row.begin() + a * pixel_bytes, row.begin() + (a + 1) * pixel_bytes,
                          row.begin() + b * pixel_bytes);
    };
    std::uint32_t x = 0;
    while (x < width) {
        std::uint32_t run = 1;
        while (x + run < width && run < 128 && same(x, x + run))
            ++run;
        if (run >= 2) {
            out.push_back(std::uint8_t(0x80 | (run - 1)));
            out.insert(out.end(), row.begin() + x * pixel_bytes,
                       row.begin() + (x + 1) * pixel_bytes);
            x += run;
            continue;
        }
        std::uint32_t count = 1;
        while (x + count < width && count < 128 &&
               !(x + count + 1 < width && same(x + count, x + count + 1)))
            ++count;
        out.push_back(std::uint8_t(count - 1));
        out.insert(out.end(), row.begin() + x * pixel_bytes,
                   row.begin() + (x + count) * pixel_bytes);
        x += count;
    }
}

}  // namespace

Bytes tga_encode(const Image& image) {
    require_layout(writable::tga_layouts, image);
    if (image.width > 65535 || image.height > 65535) fail("tga: image too large");
    const Storage storage = choose_storage(image);
    Bytes out;
    put_header(out, image, storage);
    const int pixel_bytes = storage.pixel_bits / 8;
    std::vector<std::uint8_t> row(std::size_t{image.width} * pixel_bytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        stored_row(image, y, pixel_bytes, row.data());
        put_packets(out, row, image.width, pixel_bytes);
    }
    // The TGA 2.0 footer: no extension or developer area.
    put_u32le(out, 0);
    put_u32le(out, 0);
    const char signature[] = "TRUEVISION-XFILE.";
    out.insert(out.end(), signature, signature + sizeof signature);  // with its NUL
    return out;
}

constexpr std::string_view tga_extensions[] = {"tga", "icb", "vda", "vst"};
extern const ImageFormat tga_format = {
    .name = "tga",
    .extensions = tga_extensions,
    .recognises = tga_recognises,
    .decode = tga_decode,
    .writable_layouts = writable::tga_layouts,
    .encode = tga_encode,
    .open_rows = tga_open_rows,
};

}  // namespace batch_resize
