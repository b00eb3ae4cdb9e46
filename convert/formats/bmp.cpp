// BMP, read and written by hand: the format is a header, a colour table and rows. Every
// length and offset comes from the file, so each one is checked before it is used.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/palette.h"
#include "convert/codec/row_decoder.h"
#include "convert/failure.h"
#include "convert/formats/bmp.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr LayoutSet bmp_layouts = layouts({bilevel, grey, palette, rgb, rgba});
}  // namespace writable

namespace {

constexpr std::size_t file_header_size = 14;
constexpr std::uint32_t core_header_size = 12;
constexpr std::uint32_t os2_short_header_size = 16;  // OS/2 2.x header cut after the bit count
constexpr std::uint32_t info_header_size = 40;
constexpr std::uint32_t os2_header_size = 64;
constexpr std::uint32_t v4_header_size = 108;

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

// Little-endian fields of the DIB, each read only after its bounds are checked.
class FieldReader {
  public:
    explicit FieldReader(ByteView bytes) : bytes_(bytes) {}
    std::uint16_t u16(std::size_t offset) const { return load_u16le(at(offset, 2)); }
    std::uint32_t u32(std::size_t offset) const { return load_u32le(at(offset, 4)); }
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
    return known_header_size(load_u32le(head.data() + file_header_size));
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

// Offsets of the header fields, from the start of the DIB.
constexpr std::size_t core_width_at = 4, core_height_at = 6, core_bits_at = 10;
constexpr std::size_t width_at = 4, height_at = 8, bits_at = 14, compression_at = 16;
constexpr std::size_t colours_used_at = 32, masks_at = 40;

// Enough of a DIB's start for its largest header, bit masks and colour table.
constexpr std::size_t head_bytes = 124 + 16 + 256 * 4;

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
    int bits = 0;
    std::uint32_t compression = bi_rgb;
    std::array<Channel, 4> channels;         // red, green, blue, alpha: 16- and 32-bit only
    std::uint64_t pixel_offset = 0;          // from the start of the DIB
    std::vector<PaletteEntry> colour_table;  // 1-, 4- and 8-bit only
};

// What an info header says of the colour table and the bit masks, beside its Header.
struct TableAndMasks {
    std::size_t table_offset = 0;  // from the start of the DIB
    std::size_t table_entry_size = 4;
    std::uint32_t colours_used = 0;
    std::array<std::uint32_t, 4> masks{};
};

// The fields of a header of `header_size` bytes: the OS/2 1.x core header, OS/2 2.x's
// short one, or an info header and its later versions.
TableAndMasks read_fields(const FieldReader& field, std::uint32_t header_size, DibOptions options,
                          Header& header) {
    TableAndMasks stored;
    std::size_t& table_offset = stored.table_offset;
    std::size_t& table_entry_size = stored.table_entry_size;
    std::uint32_t& colours_used = stored.colours_used;
    std::array<std::uint32_t, 4>& masks = stored.masks;
    table_offset = header_size;
    if (header_size == core_header_size) {
        header.width = field.u16(core_width_at);
        header.height = field.u16(core_height_at);
        header.bits = field.u16(core_bits_at);
        table_entry_size = 3;
    } else if (header_size == os2_short_header_size) {
        const std::int32_t width = field.i32(width_at);
        const std::int32_t height = field.i32(height_at);
        if (width <= 0 || height <= 0) fail("BMP size is not positive");
        header.width = static_cast<std::uint32_t>(width);
        header.height = static_cast<std::uint32_t>(height);
        header.bits = field.u16(bits_at);
    } else {
        const std::int32_t width = field.i32(width_at);
        const std::int32_t height = field.i32(height_at);
        if (width <= 0) fail("BMP width is not positive");
        if (options.icon) {
            // Colour rows and mask rows, always bottom first.
            header.height = field.u32(height_at) / 2;
        } else {
            if (height == 0 || height == std::numeric_limits<std::int32_t>::min())
                fail("BMP height is out of range");
            header.top_down = height < 0;
            header.height = static_cast<std::uint32_t>(height < 0 ? -std::int64_t{height} : height);
        }
        header.width = static_cast<std::uint32_t>(width);
        header.bits = field.u16(bits_at);
        header.compression = field.u32(compression_at);
        colours_used = field.u32(colours_used_at);
        // OS/2 2.x numbers its own codings 3 (Huffman 1D) and 4 (RLE24) differently.
        if (header_size == os2_header_size && header.compression >= bi_bitfields)
            fail("unsupported OS/2 BMP compression");
        // A plain info header is followed by the masks; later headers hold them.
        const int mask_count = header.compression == bi_alphabitfields ? 4
                               : header.compression == bi_bitfields    ? 3
                                                                       : 0;
        if (header_size == info_header_size) {
            for (int i = 0; i < mask_count; ++i)
                masks[i] = field.u32(masks_at + 4 * i);
            table_offset += 4 * std::size_t(mask_count);
        } else if (mask_count > 0) {
            const int stored_masks = header_size >= 56 ? 4 : 3;
            for (int i = 0; i < stored_masks; ++i)
                masks[i] = field.u32(masks_at + 4 * i);
        }
    }
    return stored;
}

// The bit count fits the compression, and the pixels' channels come from the masks: the
// stated ones, or those of plain 16- and 32-bit pixels.
void read_channels(Header& header, std::array<std::uint32_t, 4> masks, DibOptions options) {
    switch (header.compression) {
        case bi_rgb:
            if (header.bits == 16) masks = {0x7C00, 0x03E0, 0x001F, 0};
            if (header.bits == 32) masks = {0xFF0000, 0xFF00, 0xFF, options.icon ? 0xFF000000 : 0};
            if (header.bits != 1 && header.bits != 4 && header.bits != 8 && header.bits != 16 &&
                header.bits != 24 && header.bits != 32)
                fail("unsupported BMP bit count");
            break;
        case bi_rle8:
        case bi_rle4:
            if (header.bits != (header.compression == bi_rle8 ? 8 : 4))
                fail("RLE bit count mismatch");
            // The format has run-length rows bottom first only, but writers store them top
            // first too, and other readers take those.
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
}

// Where the rows start, and the colour table before them.
void read_colour_table(ByteView head, std::uint64_t dib_size,
                       std::optional<std::uint64_t> pixel_offset, const TableAndMasks& stored,
                       Header& header) {
    const std::size_t table_offset = stored.table_offset;
    const std::size_t table_entry_size = stored.table_entry_size;
    const std::uint32_t colours_used = stored.colours_used;
    const std::size_t full_table = header.bits <= 8 ? std::size_t{1} << header.bits : 0;
    std::size_t entries =
        colours_used == 0 ? full_table : std::min<std::size_t>(colours_used, full_table);
    if (!pixel_offset) pixel_offset = table_offset + entries * table_entry_size;
    if (*pixel_offset < table_offset || *pixel_offset > dib_size)
        fail("BMP pixel data offset out of range");
    header.pixel_offset = static_cast<std::size_t>(*pixel_offset);
    if (header.bits <= 8) {
        // Some writers claim more colours than they store before the pixels.
        entries = std::min(entries, (header.pixel_offset - table_offset) / table_entry_size);
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint8_t* bgr = head.data() + table_offset + i * table_entry_size;
            header.colour_table.push_back({bgr[2], bgr[1], bgr[0], 255});
        }
    }
}

// Reads the header, masks and colour table of `dib`. Its rows start at `pixel_offset`,
// or when that is absent right after the colour table.
// `head` is the start of the DIB, at least head_bytes of it where the DIB is that long;
// `dib_size` the whole DIB's.
Header read_header(ByteView head, std::uint64_t dib_size, std::optional<std::uint64_t> pixel_offset,
                   DibOptions options) {
    FieldReader field(head);
    Header header;
    const std::uint32_t header_size = field.u32(0);
    if (!known_header_size(header_size)) fail("unknown BMP header");
    if (dib_size < header_size) fail("BMP header cut short");
    const TableAndMasks stored = read_fields(field, header_size, options, header);
    if (header.width == 0 || header.height == 0) fail("BMP is empty");
    read_channels(header, stored.masks, options);
    read_colour_table(head, dib_size, pixel_offset, stored, header);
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

// Run-length data, decoded one stored row at a time in the order stored. Pixels the
// runs skip over (delta, early end of line) stay index 0.
class RunLengths {
  public:
    RunLengths(SourceReader& in, bool four_bit, std::uint32_t width)
        : in_(in), four_bit_(four_bit), width_(width) {}

    // Indices of the next stored row into `row`, which holds zeros.
    void decode_row(std::uint8_t* row) {
        while (!ended_ && y_ == row_)
            step(row);
        ++row_;
    }
    // Reads on to the end of the bitmap, so that data cut short fails as it would if
    // every row were read.
    void finish() {
        while (!ended_)
            step(nullptr);
    }

  private:
    void put(std::uint8_t* row, std::uint8_t index) {
        if (row && x_ < width_ && y_ == row_) row[x_] = index;
        ++x_;
    }

    void step(std::uint8_t* row) {
        if (++operations_ % 65536 == 0) throw_if_cancelled();
        if (in_.left() < 2) fail("BMP run-length data cut short");
        const std::uint8_t count = in_.u8();
        const std::uint8_t value = in_.u8();
        if (count > 0) {
            for (int i = 0; i < count; ++i)
                put(row, four_bit_ ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
            return;
        }
        switch (value) {
            case 0:  // end of line
                x_ = 0;
                ++y_;
                throw_if_cancelled();
                break;
            case 1:  // end of bitmap
                ended_ = true;
                break;
            case 2:  // delta
                if (in_.left() < 2) fail("BMP run-length data cut short");
                x_ += in_.u8();
                y_ += in_.u8();
                break;
            default: {  // literal pixels, padded to an even byte count
                const std::size_t bytes = four_bit_ ? (value + 1u) / 2 : value;
                if (in_.left() < bytes + bytes % 2) fail("BMP run-length data cut short");
                const std::uint8_t* literal = in_.take(bytes + bytes % 2).data();
                for (int i = 0; i < value; ++i)
                    put(row, four_bit_ ? (i % 2 == 0 ? literal[i / 2] >> 4 : literal[i / 2] & 15)
                                       : literal[i]);
            }
        }
    }

    SourceReader& in_;
    bool four_bit_;
    std::uint32_t width_;
    std::uint64_t x_ = 0;
    std::uint64_t y_ = 0;    // stored row the next operation works on
    std::uint64_t row_ = 0;  // stored row being decoded
    std::uint32_t operations_ = 0;
    bool ended_ = false;
};

// Bytes per stored row, once the DIB is known to hold every row: checked before the
// pixel buffer is allocated, so a header claiming a huge picture costs nothing.
std::uint64_t checked_stride(std::uint64_t dib_size, const Header& header) {
    const std::uint64_t stride = dib_row_bytes(header.width, header.bits);
    const std::uint64_t available = dib_size - header.pixel_offset;
    if (stride > available / header.height) fail("BMP pixel data cut short");
    return stride;
}

// One stored row of plain pixels as samples: indices at 8 bits and below.
void decode_row(const Header& header, const std::uint8_t* source, std::uint8_t* target) {
    const auto& channel = header.channels;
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
            const int channels = channel[3].max != 0 ? 4 : 3;
            for (std::uint32_t x = 0; x < header.width; ++x, source += bytes) {
                const std::uint32_t pixel = bytes == 2 ? load_u16le(source) : load_u32le(source);
                for (int c = 0; c < channels; ++c)
                    *target++ = channel[c].sample(pixel);
            }
        }
    }
}

// The rows of a DIB. Plain rows are read by seeking to each, so either order comes
// top first; run-length rows come only in the order stored.
class DibRows final : public RowDecoder {
  public:
    // `stored_order` hands rows out as stored (bottom first, for most files) instead,
    // for a caller that keeps the whole picture.
    DibRows(ByteSource& file, std::uint64_t dib_start, const Header& header, bool stored_order)
        : in_(file, dib_start),
          h_(header),
          dib_start_(dib_start),
          run_lengths_(in_, h_.compression == bi_rle4, h_.width) {
        const std::uint64_t dib_size = in_.left();
        const bool rle = run_length_coded();
        if (rle)
            check_expansion(std::uint64_t{h_.width} * h_.height, dib_size - h_.pixel_offset,
                            expansion::bmp_run_length);
        else
            stride_ = checked_stride(dib_size, h_);
        bottom_up_ = !h_.top_down && !stored_order;
        in_.seek(dib_start + h_.pixel_offset);
        header_.width = h_.width;
        header_.height = h_.height;
        if (h_.bits > 8) {
            header_.layout = h_.channels[3].max != 0 ? PixelLayout::rgba : PixelLayout::rgb;
        } else {
            header_.layout = indexed_layout(h_, sample_of_index_);
            if (header_.layout == PixelLayout::palette) header_.palette = h_.colour_table;
        }
    }

    bool run_length_coded() const { return h_.compression == bi_rle8 || h_.compression == bi_rle4; }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        check_rows_left(next_row_, count, h_.height);
        const std::size_t row_bytes = header_.row_bytes();
        for (std::uint32_t row = 0; row < count; ++row, ++next_row_, into += row_bytes) {
            throw_if_cancelled();
            if (run_length_coded()) {
                std::fill(into, into + row_bytes, std::uint8_t{0});
                run_lengths_.decode_row(into);
                if (next_row_ + 1 == h_.height) run_lengths_.finish();
            } else {
                const std::uint32_t stored_row = bottom_up_ ? h_.height - 1 - next_row_ : next_row_;
                in_.seek(dib_start_ + h_.pixel_offset + stored_row * stride_);
                decode_row(h_, in_.take(stride_).data(), into);
            }
            if (h_.bits <= 8 && header_.layout != PixelLayout::palette) {
                for (std::size_t x = 0; x < row_bytes; ++x)
                    into[x] = sample_of_index_[into[x]];
            }
        }
    }

  private:
    SourceReader in_;
    Header h_;
    std::uint64_t dib_start_;
    RunLengths run_lengths_;
    std::uint64_t stride_ = 0;
    bool bottom_up_ = false;
    std::array<std::uint8_t, 256> sample_of_index_{};
    std::uint32_t next_row_ = 0;
};

// Opens the DIB at `dib_start` of `file` for rows. Bottom-up run-length rows cannot come
// top first, and a palette shorter than its indices reach is only known complete once
// every index is seen: those pictures are decoded whole here, their size reported.
std::unique_ptr<RowDecoder> open_dib(ByteSource& file, std::uint64_t dib_start,
                                     const Header& header, const SizeCheck& check_size) {
    const bool run_lengths = header.compression == bi_rle8 || header.compression == bi_rle4;
    const bool short_table =
        header.bits <= 8 && header.colour_table.size() < (std::size_t{1} << header.bits);
    const bool reversed = run_lengths && !header.top_down;
    const bool hold = reversed || short_table;
    // One index a pixel.
    if (hold) check_size.decoder_holds(std::uint64_t{header.width} * header.height);
    check_size(header.width, header.height, SampleType::u8);
    auto rows = std::make_unique<DibRows>(file, dib_start, header, reversed);
    if (!hold) return rows;

    const Image& layout = rows->header();
    Image image(layout.layout, layout.width, layout.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows->read_rows(image.row(reversed ? image.height - 1 - y : y), 1);
    if (image.layout == PixelLayout::palette) {
        const std::uint8_t max_index = *std::max_element(image.pixels.begin(), image.pixels.end());
        image.palette = header.colour_table;
        if (image.palette.size() <= max_index) image.palette.resize(max_index + 1u);
    }
    return std::make_unique<HeldRowDecoder>(std::move(image));
}

// The header of the DIB at `dib_start`, read from its first bytes.
Header read_header_at(ByteSource& file, std::uint64_t dib_start,
                      std::optional<std::uint64_t> pixel_offset, DibOptions options) {
    SourceReader in(file, dib_start);
    const std::uint64_t dib_size = in.left();
    const ByteView head = in.take(std::min<std::uint64_t>(dib_size, head_bytes));
    return read_header(head, dib_size, pixel_offset, options);
}

}  // namespace

DibPicture read_dib(ByteView dib, const SizeCheck& check_size, DibOptions options) {
    MemoryByteSource source(dib);
    const Header header = read_header_at(source, 0, std::nullopt, options);
    DibPicture picture;
    picture.image = read_all_rows(open_dib(source, 0, header, check_size));
    picture.bits = header.bits;
    picture.compression = header.compression;
    if (header.compression != bi_rle8 && header.compression != bi_rle4)
        picture.rows_end = static_cast<std::size_t>(
            header.pixel_offset + checked_stride(dib.size(), header) * header.height);
    return picture;
}

std::unique_ptr<RowDecoder> bmp_open_rows(ByteSource& file, const SizeCheck& check_size) {
    SourceReader in(file);
    const ByteView file_header = in.take(std::min<std::uint64_t>(in.size(), file_header_size));
    if (file_header.size() < file_header_size || file_header[0] != 'B' || file_header[1] != 'M')
        fail("not a BMP file");
    // The file header's pixel offset counts the file header itself.
    const std::uint32_t pixel_offset = load_u32le(file_header.data() + 10);
    if (pixel_offset < file_header_size) fail("BMP pixel data offset out of range");
    const Header header =
        read_header_at(file, file_header_size, pixel_offset - file_header_size, {});
    return open_dib(file, file_header_size, header, check_size);
}

Image bmp_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    return read_all_rows(bmp_open_rows(source, check_size));
}

namespace {

// How a picture is laid out in its DIB, settled before anything is written.
struct DibLayout {
    int bits = 0;
    std::vector<PaletteEntry> table;
    std::uint32_t header_size = info_header_size;
    std::uint64_t stride = 0;       // bytes per stored row, a multiple of four
    std::uint64_t rows_offset = 0;  // from the start of the DIB
    std::uint64_t size = 0;         // of the whole DIB
};

// Bits per pixel and colour table: the fewest bits that hold a palette's indices, grey
// as an 8-bit ramp, bilevel as 1-bit black and white.
void choose_depth(const Image& image, DibLayout& layout) {
    switch (image.layout) {
        case PixelLayout::bilevel:
            layout.bits = 1;
            layout.table = {{0, 0, 0, 255}, {255, 255, 255, 255}};
            break;
        case PixelLayout::grey:
            layout.bits = 8;
            for (int level = 0; level < 256; ++level) {
                const auto l = static_cast<std::uint8_t>(level);
                layout.table.push_back({l, l, l, 255});
            }
            break;
        case PixelLayout::palette:
            check_palette_indices(image);
            if (any_transparent(image.palette))
                fail("BMP cannot store a transparent palette entry");
            layout.table = image.palette;
            layout.bits = palette_index_bits(layout.table.size(), {1, 4, 8});
            break;
        case PixelLayout::rgb:
            layout.bits = 24;
            break;
        default:  // rgba; the rest are refused before
            layout.bits = 32;
    }
}

// A 32-bit picture's fourth byte is alpha: a BMP says so with a V4 header and its masks,
// while icon readers take it so from a plain header.
bool v4_header(const Image& image, DibOptions options) {
    return image.layout == PixelLayout::rgba && !options.icon;
}

DibLayout plan_dib(const Image& image, DibOptions options) {
    require_layout(writable::bmp_layouts, image);
    DibLayout layout;
    choose_depth(image, layout);
    constexpr std::uint32_t max_side = std::numeric_limits<std::int32_t>::max();
    const std::uint64_t height_field = std::uint64_t{image.height} * (options.icon ? 2 : 1);
    if (image.width == 0 || image.height == 0 || image.width > max_side || height_field > max_side)
        fail("image size does not fit in a BMP");
    if (image.pixels.size() != image.row_bytes() * image.height) fail("pixel buffer size mismatch");
    layout.header_size = v4_header(image, options) ? v4_header_size : info_header_size;
    layout.stride = dib_row_bytes(image.width, layout.bits);
    layout.rows_offset = layout.header_size + 4 * layout.table.size();
    layout.size = layout.rows_offset + layout.stride * image.height;
    // Its size must fit in a 32-bit field even with a file header before it.
    if (layout.size > std::numeric_limits<std::uint32_t>::max() - file_header_size)
        fail("image too large for a BMP");
    return layout;
}

void put_info_header(Bytes& out, const Image& image, const DibLayout& layout, DibOptions options) {
    put_u32le(out, layout.header_size);
    put_u32le(out, image.width);
    put_u32le(out, options.icon ? image.height * 2 : image.height);  // positive: bottom-up
    put_u16le(out, 1);
    put_u16le(out, static_cast<std::uint16_t>(layout.bits));
    if (options.icon && image.layout == PixelLayout::rgba) {
        // Icon writers leave every other field of a 32-bit picture at zero.
        out.resize(out.size() + info_header_size - 16, 0);
        return;
    }
    put_u32le(out, v4_header(image, options) ? bi_bitfields : bi_rgb);
    put_u32le(out, static_cast<std::uint32_t>(layout.stride * image.height));
    put_u32le(out, pixels_per_metre);
    put_u32le(out, pixels_per_metre);
    put_u32le(out, static_cast<std::uint32_t>(layout.table.size()));
    put_u32le(out, 0);
    if (v4_header(image, options)) {
        for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u})
            put_u32le(out, mask);
        put_u32le(out, lcs_srgb);
        out.resize(out.size() + 36 + 12);  // end points and gamma, unused for sRGB
    }
}

void put_colour_table(Bytes& out, const std::vector<PaletteEntry>& table) {
    for (const PaletteEntry& entry : table) {
        for (std::uint8_t sample : {entry.b, entry.g, entry.r, std::uint8_t{0}})
            out.push_back(sample);
    }
}

// Indices below 8 bits, the first pixel in the high bits; bilevel samples become index
// 0 (black) or 1 (white).
void put_packed_indices(Bytes& out, const Image& image, const std::uint8_t* row, int bits) {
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
}

void put_rows(Bytes& out, const Image& image, const DibLayout& layout) {
    for (std::uint32_t row_from_bottom = 0; row_from_bottom < image.height; ++row_from_bottom) {
        throw_if_cancelled();
        const std::uint8_t* row = image.row(image.height - 1 - row_from_bottom);
        const std::size_t row_start = out.size();
        if (layout.bits < 8) {
            put_packed_indices(out, image, row, layout.bits);
        } else if (layout.bits == 8) {
            out.insert(out.end(), row, row + image.width);
        } else if (layout.bits == 24) {
            for (std::uint32_t x = 0; x < image.width; ++x, row += 3) {
                for (std::uint8_t sample : {row[2], row[1], row[0]})
                    out.push_back(sample);
            }
        } else {
            for (std::uint32_t x = 0; x < image.width; ++x, row += 4) {
                for (std::uint8_t sample : {row[2], row[1], row[0], row[3]})
                    out.push_back(sample);
            }
        }
        out.resize(row_start + static_cast<std::size_t>(layout.stride));
    }
}

void put_dib(Bytes& out, const Image& image, const DibLayout& layout, DibOptions options) {
    out.reserve(out.size() + static_cast<std::size_t>(layout.size));
    put_info_header(out, image, layout, options);
    put_colour_table(out, layout.table);
    put_rows(out, image, layout);
}

}  // namespace

DibWritten write_dib(Bytes& out, const Image& image, DibOptions options) {
    const DibLayout layout = plan_dib(image, options);
    put_dib(out, image, layout, options);
    return {static_cast<std::size_t>(layout.rows_offset), layout.bits};
}

Bytes bmp_encode(const Image& image) {
    const DibLayout layout = plan_dib(image, {});
    Bytes out = {'B', 'M'};
    put_u32le(out, static_cast<std::uint32_t>(file_header_size + layout.size));
    put_u32le(out, 0);
    put_u32le(out, static_cast<std::uint32_t>(file_header_size + layout.rows_offset));
    put_dib(out, image, layout, {});
    return out;
}

constexpr std::string_view bmp_extensions[] = {"bmp", "dib"};
extern const ImageFormat bmp_format = {
    .name = "bmp",
    .extensions = bmp_extensions,
    .recognises = bmp_recognises,
    .decode = bmp_decode,
    .writable_layouts = writable::bmp_layouts,
    .encode = bmp_encode,
    .open_rows = bmp_open_rows,
};

}  // namespace batch_resize
