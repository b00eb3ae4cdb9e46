// BMP, read and written by hand: the format is a header, a colour table and rows. Every
// length and offset comes from the file, so each one is checked before it is used.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "convert/cancel.h"
#include "convert/failure.h"
#include "convert/formats/codecs.h"
#include "convert/formats/expansion.h"
#include "convert/formats/format.h"

namespace batch_resize {
namespace {

constexpr std::size_t file_header_size = 14;
constexpr std::uint32_t core_header_size = 12;
constexpr std::uint32_t os2_short_header_size = 16;  // OS/2 2.x header cut after the bit count
constexpr std::uint32_t info_header_size = 40;
constexpr std::uint32_t os2_header_size = 64;
constexpr std::uint32_t v4_header_size = 108;

constexpr std::uint32_t bi_rgb = 0;
constexpr std::uint32_t bi_rle8 = 1;
constexpr std::uint32_t bi_rle4 = 2;
constexpr std::uint32_t bi_bitfields = 3;
constexpr std::uint32_t bi_alphabitfields = 6;

constexpr std::uint32_t lcs_srgb = 0x73524742;    // 'sRGB'
constexpr std::uint32_t pixels_per_metre = 2835;  // 72 dpi

bool known_header_size(std::uint32_t size) {
    switch (size) {
        case 12:
        case 16:
        case 40:
        case 64:
        case 52:
        case 56:
        case 108:
        case 124:
            return true;
        default:
            return false;
    }
}

std::uint16_t load_u16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t load_u32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
           (std::uint32_t{at[3]} << 24);
}

// Little-endian fields of the file, each read only after its bounds are checked.
class FieldReader {
  public:
    explicit FieldReader(ByteView bytes) : bytes_(bytes) {}
    std::uint16_t u16(std::size_t offset) const { return load_u16(at(offset, 2)); }
    std::uint32_t u32(std::size_t offset) const { return load_u32(at(offset, 4)); }
    std::int32_t i32(std::size_t offset) const { return static_cast<std::int32_t>(u32(offset)); }

  private:
    const std::uint8_t* at(std::size_t offset, std::size_t length) const {
        if (offset > bytes_.size() || bytes_.size() - offset < length) fail("BMP header cut short");
        return bytes_.data() + offset;
    }
    ByteView bytes_;
};

}  // namespace

bool bmp_recognises(ByteView head) {
    if (head.size() < file_header_size + 4 || head[0] != 'B' || head[1] != 'M') return false;
    return known_header_size(load_u32(head.data() + file_header_size));
}

namespace {

// One colour channel of a 16- or 32-bit pixel, given by its bit mask.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint64_t max = 0;  // largest value after shifting; 0 for an absent channel

    static Channel from_mask(std::uint32_t mask) {
        Channel channel;
        if (mask == 0) return channel;
        channel.mask = mask;
        channel.shift = std::countr_zero(mask);
        channel.max = mask >> channel.shift;
        if ((channel.max & (channel.max + 1)) != 0) fail("BMP bit mask is not contiguous");
        return channel;
    }
    std::uint8_t sample(std::uint32_t pixel) const {
        if (max == 0) return 0;
        return static_cast<std::uint8_t>(std::uint64_t{(pixel & mask) >> shift} * 255 / max);
    }
};

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
    int bits = 0;
    std::uint32_t compression = bi_rgb;
    std::array<Channel, 4> channels;  // red, green, blue, alpha: 16- and 32-bit only
    std::size_t pixel_offset = 0;
    std::vector<PaletteEntry> colour_table;  // 1-, 4- and 8-bit only
};

Header read_header(ByteView file) {
    FieldReader field(file);
    if (file.size() < file_header_size || file[0] != 'B' || file[1] != 'M') fail("not a BMP file");
    Header header;
    const std::uint32_t pixel_offset = field.u32(10);
    const std::uint32_t header_size = field.u32(14);
    if (!known_header_size(header_size)) fail("unknown BMP header");
    if (file.size() - file_header_size < header_size) fail("BMP header cut short");

    std::size_t table_offset = file_header_size + header_size;
    std::size_t table_entry_size = 4;
    std::uint32_t colours_used = 0;
    std::array<std::uint32_t, 4> masks{};
    if (header_size == core_header_size) {
        header.width = field.u16(18);
        header.height = field.u16(20);
        header.bits = field.u16(24);
        table_entry_size = 3;
    } else if (header_size == os2_short_header_size) {
        const std::int32_t width = field.i32(18);
        const std::int32_t height = field.i32(22);
        if (width <= 0 || height <= 0) fail("BMP size is not positive");
        header.width = static_cast<std::uint32_t>(width);
        header.height = static_cast<std::uint32_t>(height);
        header.bits = field.u16(28);
    } else {
        const std::int32_t width = field.i32(18);
        const std::int32_t height = field.i32(22);
        if (width <= 0) fail("BMP width is not positive");
        if (height == 0 || height == std::numeric_limits<std::int32_t>::min())
            fail("BMP height is out of range");
        header.width = static_cast<std::uint32_t>(width);
        header.top_down = height < 0;
        header.height = static_cast<std::uint32_t>(height < 0 ? -std::int64_t{height} : height);
        header.bits = field.u16(28);
        header.compression = field.u32(30);
        colours_used = field.u32(46);
        // OS/2 2.x numbers its own codings 3 (Huffman 1D) and 4 (RLE24) differently.
        if (header_size == os2_header_size && header.compression >= bi_bitfields)
            fail("unsupported OS/2 BMP compression");
        // A plain info header is followed by the masks; later headers hold them.
        const int mask_count = header.compression == bi_alphabitfields ? 4
                               : header.compression == bi_bitfields    ? 3
                                                                       : 0;
        const std::size_t mask_offset = file_header_size + info_header_size;
        if (header_size == info_header_size) {
            for (int i = 0; i < mask_count; ++i)
                masks[i] = field.u32(mask_offset + 4 * i);
            table_offset += 4 * std::size_t(mask_count);
        } else if (mask_count > 0) {
            const int stored_masks = header_size >= 56 ? 4 : 3;
            for (int i = 0; i < stored_masks; ++i)
                masks[i] = field.u32(mask_offset + 4 * i);
        }
    }
    if (header.width == 0 || header.height == 0) fail("BMP is empty");

    switch (header.compression) {
        case bi_rgb:
            if (header.bits == 16) masks = {0x7C00, 0x03E0, 0x001F, 0};
            if (header.bits == 32) masks = {0xFF0000, 0xFF00, 0xFF, 0};
            if (header.bits != 1 && header.bits != 4 && header.bits != 8 && header.bits != 16 &&
                header.bits != 24 && header.bits != 32)
                fail("unsupported BMP bit count");
            break;
        case bi_rle8:
        case bi_rle4:
            if (header.bits != (header.compression == bi_rle8 ? 8 : 4))
                fail("RLE bit count mismatch");
            if (header.top_down) fail("top-down BMP cannot be run-length encoded");
            break;
        case bi_bitfields:
        case bi_alphabitfields:
            if (header.bits != 16 && header.bits != 32) fail("bit fields need 16 or 32 bits");
            if (header.bits == 16 && std::ranges::any_of(masks, [](auto m) { return m > 0xFFFF; }))
                fail("BMP bit mask wider than the pixel");
            break;
        default:
            fail("unsupported BMP compression");
    }
    for (int i = 0; i < 4; ++i)
        header.channels[i] = Channel::from_mask(masks[i]);

    if (pixel_offset < table_offset || pixel_offset > file.size())
        fail("BMP pixel data offset out of range");
    header.pixel_offset = pixel_offset;
    if (header.bits <= 8) {
        const std::size_t full_table = std::size_t{1} << header.bits;
        std::size_t entries =
            colours_used == 0 ? full_table : std::min<std::size_t>(colours_used, full_table);
        // Some writers claim more colours than they store before the pixels.
        entries = std::min(entries, (pixel_offset - table_offset) / table_entry_size);
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint8_t* bgr = file.data() + table_offset + i * table_entry_size;
            header.colour_table.push_back({bgr[2], bgr[1], bgr[0], 255});
        }
    }
    return header;
}

// How palette indices become samples: black/white tables become bilevel, full grey ramps
// grey, anything else stays a palette.
PixelLayout indexed_layout(const Header& header, std::array<std::uint8_t, 256>& sample_of_index) {
    const auto& table = header.colour_table;
    const auto is_grey = [](const PaletteEntry& e, int level) {
        return e.r == level && e.g == level && e.b == level;
    };
    if (header.bits == 1 && table.size() == 2 &&
        ((is_grey(table[0], 0) && is_grey(table[1], 255)) ||
         (is_grey(table[0], 255) && is_grey(table[1], 0)))) {
        sample_of_index[0] = table[0].r;
        sample_of_index[1] = table[1].r;
        return PixelLayout::bilevel;
    }
    const std::size_t full_table = std::size_t{1} << header.bits;
    bool grey_ramp = header.bits >= 4 && table.size() == full_table;
    for (std::size_t i = 0; grey_ramp && i < full_table; ++i)
        grey_ramp = is_grey(table[i], static_cast<int>(i * 255 / (full_table - 1)));
    for (std::size_t i = 0; i < sample_of_index.size(); ++i) {
        sample_of_index[i] = static_cast<std::uint8_t>(
            grey_ramp ? std::min<std::size_t>(i, full_table - 1) * 255 / (full_table - 1) : i);
    }
    return grey_ramp ? PixelLayout::grey : PixelLayout::palette;
}

// Run-length data, rows counted from the bottom. Pixels never set stay index 0.
void decode_run_lengths(ByteView file, const Header& header, Image& indices) {
    const bool four_bit = header.compression == bi_rle4;
    std::size_t position = header.pixel_offset;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    const auto put = [&](std::uint8_t index) {
        if (x < header.width && y < header.height)
            indices.row(header.height - 1 - static_cast<std::uint32_t>(y))[x] = index;
        ++x;
    };
    const auto left = [&] { return file.size() - position; };
    for (std::uint32_t operations = 1;; ++operations) {
        if (operations % 65536 == 0) throw_if_cancelled();
        if (left() < 2) fail("BMP run-length data cut short");
        const std::uint8_t count = file[position];
        const std::uint8_t value = file[position + 1];
        position += 2;
        if (count > 0) {
            for (int i = 0; i < count; ++i)
                put(four_bit ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
            continue;
        }
        switch (value) {
            case 0:  // end of line
                x = 0;
                ++y;
                throw_if_cancelled();
                break;
            case 1:  // end of bitmap
                return;
            case 2:  // delta
                if (left() < 2) fail("BMP run-length data cut short");
                x += file[position];
                y += file[position + 1];
                position += 2;
                break;
            default: {  // literal pixels, padded to an even byte count
                const std::size_t bytes = four_bit ? (value + 1u) / 2 : value;
                if (left() < bytes + bytes % 2) fail("BMP run-length data cut short");
                const std::uint8_t* literal = file.data() + position;
                for (int i = 0; i < value; ++i)
                    put(four_bit ? (i % 2 == 0 ? literal[i / 2] >> 4 : literal[i / 2] & 15)
                                 : literal[i]);
                position += bytes + bytes % 2;
            }
        }
    }
}

// Bytes per stored row, once the file is known to hold every row: checked before the
// pixel buffer is allocated, so a header claiming a huge picture costs nothing.
std::uint64_t checked_stride(ByteView file, const Header& header) {
    const std::uint64_t stride = (std::uint64_t{header.width} * header.bits + 31) / 32 * 4;
    const std::uint64_t available = file.size() - header.pixel_offset;
    if (stride > available / header.height) fail("BMP pixel data cut short");
    return stride;
}

void decode_rows(ByteView file, const Header& header, std::uint64_t stride, Image& image) {
    const auto& channel = header.channels;
    for (std::uint32_t y = 0; y < header.height; ++y) {
        throw_if_cancelled();
        const std::uint32_t stored_row = header.top_down ? y : header.height - 1 - y;
        const std::uint8_t* source = file.data() + header.pixel_offset + stored_row * stride;
        std::uint8_t* target = image.row(y);
        switch (header.bits) {
            case 1:
            case 4:
            case 8: {
                const int per_byte = 8 / header.bits;
                const int mask = (1 << header.bits) - 1;
                for (std::uint32_t x = 0; x < header.width; ++x) {
                    const int shift = 8 - header.bits * (1 + int(x % per_byte));
                    target[x] = static_cast<std::uint8_t>((source[x / per_byte] >> shift) & mask);
                }
                break;
            }
            case 24:
                for (std::uint32_t x = 0; x < header.width; ++x, source += 3, target += 3) {
                    target[0] = source[2];
                    target[1] = source[1];
                    target[2] = source[0];
                }
                break;
            default: {
                const int bytes = header.bits / 8;
                const int channels = image.channels();
                for (std::uint32_t x = 0; x < header.width; ++x, source += bytes) {
                    const std::uint32_t pixel = bytes == 2 ? load_u16(source) : load_u32(source);
                    for (int c = 0; c < channels; ++c)
                        *target++ = channel[c].sample(pixel);
                }
            }
        }
    }
}

}  // namespace

Image bmp_decode(ByteView file, const SizeCheck& check_size) {
    const Header header = read_header(file);
    check_size(header.width, header.height, SampleType::u8);

    const bool run_lengths = header.compression == bi_rle8 || header.compression == bi_rle4;
    if (run_lengths)
        check_expansion(std::uint64_t{header.width} * header.height,
                        file.size() - header.pixel_offset, expansion::bmp_run_length);
    const std::uint64_t stride = run_lengths ? 0 : checked_stride(file, header);
    if (header.bits > 8) {
        const bool alpha = header.compression != bi_rgb && header.channels[3].max != 0;
        Image image(alpha ? PixelLayout::rgba : PixelLayout::rgb, header.width, header.height);
        decode_rows(file, header, stride, image);
        return image;
    }

    Image image(PixelLayout::palette, header.width, header.height);
    if (run_lengths) {
        // Pixels the runs skip over (delta, early end of line) stay index 0.
        std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{0});
        decode_run_lengths(file, header, image);
    } else
        decode_rows(file, header, stride, image);
    std::array<std::uint8_t, 256> sample_of_index{};
    image.layout = indexed_layout(header, sample_of_index);
    if (image.layout == PixelLayout::palette) {
        const std::uint8_t max_index = *std::max_element(image.pixels.begin(), image.pixels.end());
        image.palette = header.colour_table;
        if (image.palette.size() <= max_index) image.palette.resize(max_index + 1u);
    } else {
        for (std::uint8_t& sample : image.pixels)
            sample = sample_of_index[sample];
    }
    return image;
}

namespace {

void store_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void store_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

Bytes bmp_encode(const Image& image) {
    int bits = 0;
    std::vector<PaletteEntry> table;
    switch (image.layout) {
        case PixelLayout::bilevel:
            bits = 1;
            table = {{0, 0, 0, 255}, {255, 255, 255, 255}};
            break;
        case PixelLayout::grey:
            bits = 8;
            for (int level = 0; level < 256; ++level) {
                const auto l = static_cast<std::uint8_t>(level);
                table.push_back({l, l, l, 255});
            }
            break;
        case PixelLayout::palette:
            table = image.palette;
            if (table.empty() || table.size() > 256) fail("bad palette size");
            if (std::ranges::any_of(table, [](const PaletteEntry& e) { return e.a != 255; }))
                fail("BMP cannot store a transparent palette entry");
            bits = table.size() <= 2 ? 1 : table.size() <= 16 ? 4 : 8;
            if (std::ranges::any_of(image.pixels,
                                    [&](std::uint8_t i) { return i >= table.size(); }))
                fail("pixel index beyond the palette");
            break;
        case PixelLayout::rgb:
            bits = 24;
            break;
        case PixelLayout::rgba:
            bits = 32;
            break;
        default:
            fail("BMP stores no grey-alpha or CMYK images");
    }
    constexpr std::uint32_t max_side = std::numeric_limits<std::int32_t>::max();
    if (image.width == 0 || image.height == 0 || image.width > max_side || image.height > max_side)
        fail("image size does not fit in a BMP");
    if (image.pixels.size() != image.row_bytes() * image.height) fail("pixel buffer size mismatch");

    const std::uint32_t header_size =
        image.layout == PixelLayout::rgba ? v4_header_size : info_header_size;
    const std::uint64_t stride = (std::uint64_t{image.width} * bits + 31) / 32 * 4;
    const std::uint64_t pixel_offset = file_header_size + header_size + 4 * table.size();
    const std::uint64_t pixel_bytes = stride * image.height;
    const std::uint64_t file_size = pixel_offset + pixel_bytes;
    if (file_size > std::numeric_limits<std::uint32_t>::max()) fail("image too large for a BMP");

    Bytes out;
    out.reserve(static_cast<std::size_t>(file_size));
    out.push_back('B');
    out.push_back('M');
    store_u32(out, static_cast<std::uint32_t>(file_size));
    store_u32(out, 0);
    store_u32(out, static_cast<std::uint32_t>(pixel_offset));
    store_u32(out, header_size);
    store_u32(out, image.width);
    store_u32(out, image.height);  // positive: rows stored bottom-up
    store_u16(out, 1);
    store_u16(out, static_cast<std::uint16_t>(bits));
    store_u32(out, image.layout == PixelLayout::rgba ? bi_bitfields : bi_rgb);
    store_u32(out, static_cast<std::uint32_t>(pixel_bytes));
    store_u32(out, pixels_per_metre);
    store_u32(out, pixels_per_metre);
    store_u32(out, static_cast<std::uint32_t>(table.size()));
    store_u32(out, 0);
    if (image.layout == PixelLayout::rgba) {
        for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u})
            store_u32(out, mask);
        store_u32(out, lcs_srgb);
        out.resize(out.size() + 36 + 12);  // end points and gamma, unused for sRGB
    }
    for (const PaletteEntry& entry : table) {
        for (std::uint8_t sample : {entry.b, entry.g, entry.r, std::uint8_t{0}})
            out.push_back(sample);
    }

    for (std::uint32_t row_from_bottom = 0; row_from_bottom < image.height; ++row_from_bottom) {
        throw_if_cancelled();
        const std::uint8_t* row = image.row(image.height - 1 - row_from_bottom);
        const std::size_t row_start = out.size();
        switch (image.layout) {
            case PixelLayout::bilevel:
            case PixelLayout::palette:
                if (bits < 8) {
                    const int per_byte = 8 / bits;
                    for (std::uint32_t x = 0; x < image.width; x += per_byte) {
                        std::uint8_t packed = 0;
                        for (int i = 0; i < per_byte; ++i) {
                            std::uint8_t index = 0;
                            if (x + i < image.width) {
                                index = row[x + i];
                                if (image.layout == PixelLayout::bilevel) index = index >= 128;
                            }
                            packed |= static_cast<std::uint8_t>(index << (8 - bits * (i + 1)));
                        }
                        out.push_back(packed);
                    }
                    break;
                }
                [[fallthrough]];
            case PixelLayout::grey:
                out.insert(out.end(), row, row + image.width);
                break;
            case PixelLayout::rgb:
                for (std::uint32_t x = 0; x < image.width; ++x, row += 3) {
                    for (std::uint8_t sample : {row[2], row[1], row[0]})
                        out.push_back(sample);
                }
                break;
            default:  // rgba
                for (std::uint32_t x = 0; x < image.width; ++x, row += 4) {
                    for (std::uint8_t sample : {row[2], row[1], row[0], row[3]})
                        out.push_back(sample);
                }
        }
        out.resize(row_start + static_cast<std::size_t>(stride));
    }
    return out;
}

}  // namespace batch_resize
