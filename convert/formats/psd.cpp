// Photoshop documents (PSD and the large-document PSB), read and written by hand. Only
// the flattened composite at the end of the file is read; layers are skipped. Channel
// planes follow each other, raw or PackBits coded row by row, or all in one deflate
// stream, with or without a delta filter on each row.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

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
constexpr SampleType u16 = SampleType::u16;
constexpr SampleType f32 = SampleType::f32;
constexpr LayoutSet psd_layouts = layouts({bilevel, grey, grey_alpha, palette, rgb, rgba, cmyk}) |
                                  layouts({grey, grey_alpha, rgb, rgba, cmyk}, u16) |
                                  layouts({grey, grey_alpha, rgb, rgba}, f32);
}  // namespace writable

namespace {

enum Mode : std::uint16_t {
    bitmap = 0,
    greyscale = 1,
    indexed = 2,
    rgb_mode = 3,
    cmyk_mode = 4,
    multichannel = 7,
    duotone = 8,
    lab_mode = 9,
};

enum Compression : std::uint16_t {
    raw = 0,
    packbits = 1,
    zip = 2,
    zip_with_prediction = 3,
};

constexpr std::uint32_t psd_max_side = 30000;
constexpr std::uint32_t psb_max_side = 300000;

// Expands one PackBits row; fails when the data runs out or overruns the row.
void unpack_bits(ByteView data, std::uint8_t* out, std::size_t size) {
    ByteReader in(data);
    std::size_t x = 0;
    while (x < size) {
        const auto code = static_cast<std::int8_t>(in.u8());
        if (code == -128) continue;
        if (code >= 0) {
            const std::size_t count = std::size_t(code) + 1;
            if (count > size - x) fail("psd: run past the end of a row");
            ByteView literal = in.take(count);
            std::copy(literal.begin(), literal.end(), out + x);
            x += count;
        } else {
            const std::size_t count = std::size_t(1 - code);
            if (count > size - x) fail("psd: run past the end of a row");
            std::fill(out + x, out + x + count, in.u8());
            x += count;
        }
    }
}

void pack_bits(const std::uint8_t* row, std::size_t size, Bytes& out) {
    std::size_t x = 0;
    while (x < size) {
        std::size_t run = 1;
        while (x + run < size && run < 128 && row[x + run] == row[x])
            ++run;
        if (run >= 2) {
            out.push_back(std::uint8_t(257 - run));  // -(run - 1)
            out.push_back(row[x]);
            x += run;
            continue;
        }
        std::size_t count = 1;
        while (x + count < size && count < 128 &&
               !(x + count + 1 < size && row[x + count] == row[x + count + 1]))
            ++count;
        out.push_back(std::uint8_t(count - 1));
        out.insert(out.end(), row + x, row + x + count);
        x += count;
    }
}

// Inflates the one deflate stream that holds every channel plane, a row at a time.
class Inflater {
  public:
    explicit Inflater(ByteView data) {
        stream_.next_in = const_cast<Bytef*>(data.data());  // zlib never writes to it
        stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
        if (inflateInit(&stream_) != Z_OK) fail("psd: cannot start inflating");
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() { inflateEnd(&stream_); }

    // Exactly `size` bytes, or failure: the stream may not end before the planes do.
    void read(std::uint8_t* out, std::size_t size) {
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(size);
        while (stream_.avail_out > 0) {
            const int status = inflate(&stream_, Z_SYNC_FLUSH);
            if (status == Z_STREAM_END && stream_.avail_out > 0)
                fail("psd: deflate data ends early");
            if (status != Z_OK && status != Z_STREAM_END) fail("psd: damaged deflate data");
        }
    }

  private:
    z_stream stream_{};
};

// Undoes the row filter of "ZIP with prediction": each sample stored as its difference
// from the one to its left, 16-bit samples as big-endian words, and 32-bit samples with
// their bytes first gathered into four planes (all high bytes of the row, then the next).
void undo_prediction(std::uint8_t* row, std::uint32_t width, int bytes, std::uint8_t* scratch) {
    if (bytes == 2) {
        std::uint16_t previous = 0;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* at = row + 2 * std::size_t{x};
            previous = std::uint16_t(previous + load_u16be(at));
            store_u16be(at, previous);
        }
        return;
    }
    const std::size_t size = std::size_t{width} * bytes;
    for (std::size_t i = 1; i < size; ++i)
        row[i] = std::uint8_t(row[i] + row[i - 1]);
    if (bytes != 4) return;
    for (std::uint32_t x = 0; x < width; ++x) {
        for (int b = 0; b < 4; ++b)
            scratch[4 * std::size_t{x} + b] = row[std::size_t(b) * width + x];
    }
    std::copy(scratch, scratch + size, row);
}

double srgb_encoded(double linear) {
    linear = std::clamp(linear, 0.0, 1.0);
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

// CIE Lab (D50, as Photoshop stores it) to sRGB: Lab to XYZ, Bradford to D65, the sRGB
// primaries and its transfer curve. Returns 0..1 per channel.
std::array<double, 3> lab_to_srgb(double l, double a, double b) {
    constexpr double epsilon = 6.0 / 29.0;
    auto inverse = [](double t) {
        return t > epsilon ? t * t * t : 3.0 * epsilon * epsilon * (t - 4.0 / 29.0);
    };
    const double fy = (l + 16.0) / 116.0;
    const double x50 = 0.9642 * inverse(fy + a / 500.0);
    const double y50 = inverse(fy);
    const double z50 = 0.8249 * inverse(fy - b / 200.0);
    const double x = 0.9555766 * x50 - 0.0230393 * y50 + 0.0631636 * z50;
    const double y = -0.0282895 * x50 + 1.0099416 * y50 + 0.0210077 * z50;
    const double z = 0.0122982 * x50 - 0.0204830 * y50 + 1.3299098 * z50;
    return {srgb_encoded(3.2404542 * x - 1.5371385 * y - 0.4985314 * z),
            srgb_encoded(-0.9692660 * x + 1.8760108 * y + 0.0415560 * z),
            srgb_encoded(0.0556434 * x - 0.2040259 * y + 1.0572252 * z)};
}

// The first three channels hold L, a and b as stored (L over the whole range, a and b
// offset by half of it); they become R, G and B in place, in one row of `width` pixels.
void convert_lab_to_rgb(std::uint8_t* pixel, std::uint32_t width, SampleType sample,
                        int pixel_bytes) {
    const bool deep = sample == SampleType::u16;
    const double top = deep ? 65535.0 : 255.0;
    const double per_unit = deep ? 257.0 : 1.0;  // a 16-bit level per 8-bit a or b unit
    for (std::uint32_t x = 0; x < width; ++x, pixel += pixel_bytes) {
        std::array<double, 3> stored{};
        for (int c = 0; c < 3; ++c)
            stored[c] = deep ? load_native_u16(pixel + 2 * c) : pixel[c];
        const auto rgb = lab_to_srgb(stored[0] * 100.0 / top, stored[1] / per_unit - 128.0,
                                     stored[2] / per_unit - 128.0);
        for (int c = 0; c < 3; ++c) {
            const double level = std::floor(rgb[c] * top + 0.5);
            if (deep)
                store_native_u16(pixel + 2 * c, std::uint16_t(level));
            else
                pixel[c] = std::uint8_t(level);
        }
    }
}

// What the file header says, with the layout and sample type it decodes to.
struct Header {
    bool big = false;  // PSB
    std::uint16_t stored_channels = 0;
    std::uint32_t width = 0, height = 0;
    std::uint16_t depth = 0, mode = 0;
    PixelLayout layout{};
    SampleType sample = SampleType::u8;

    bool one_bit() const { return layout == PixelLayout::bilevel; }
    // Bytes of one channel's row as stored.
    std::size_t row_bytes() const {
        return one_bit() ? (std::size_t{width} + 7) / 8 : std::size_t{width} * (depth / 8);
    }
};

PixelLayout layout_of_mode(std::uint16_t mode, std::uint16_t stored_channels) {
    switch (mode) {
        case bitmap:
            return PixelLayout::bilevel;
        case greyscale:
        case duotone:  // shown by its first ink, as grey
        case multichannel:
            return stored_channels >= 2 && mode == greyscale ? PixelLayout::grey_alpha
                                                             : PixelLayout::grey;
        case indexed:
            return PixelLayout::palette;
        case rgb_mode:
        case lab_mode:  // converted to RGB: there is no Lab layout
            if (stored_channels < 3) fail("psd: RGB and Lab need three channels");
            return stored_channels >= 4 ? PixelLayout::rgba : PixelLayout::rgb;
        case cmyk_mode:
            if (stored_channels < 4) fail("psd: CMYK needs four channels");
            return PixelLayout::cmyk;  // a fifth (alpha) channel has no layout to go to
        default:
            fail("psd: unsupported colour mode");
    }
}

Header read_header(SourceReader& in) {
    Header h;
    const std::uint16_t version = in.u16be();
    if (version != 1 && version != 2) fail("psd: unknown version");
    h.big = version == 2;
    in.skip(6);
    h.stored_channels = in.u16be();
    h.height = in.u32be();
    h.width = in.u32be();
    h.depth = in.u16be();
    h.mode = in.u16be();
    const std::uint32_t max_side = h.big ? psb_max_side : psd_max_side;
    if (h.stored_channels < 1 || h.stored_channels > 56) fail("psd: bad channel count");
    if (h.width == 0 || h.height == 0 || h.width > max_side || h.height > max_side)
        fail("psd: size out of range");

    h.layout = layout_of_mode(h.mode, h.stored_channels);
    if (h.one_bit() ? h.depth != 1 : (h.depth != 8 && h.depth != 16 && h.depth != 32))
        fail("psd: unsupported depth");
    if (h.layout == PixelLayout::palette && h.depth != 8) fail("psd: indexed needs 8 bits");
    if (h.mode == lab_mode && h.depth == 32) fail("psd: no float Lab");
    h.sample = h.depth == 16 ? SampleType::u16 : h.depth == 32 ? SampleType::f32 : SampleType::u8;
    return h;
}

// The colour mode data of an indexed document: 256 reds, then greens, then blues.
std::vector<PaletteEntry> read_palette(ByteView mode_data) {
    if (mode_data.size() < 768) fail("psd: palette missing");
    std::vector<PaletteEntry> palette;
    for (int i = 0; i < 256; ++i)
        palette.push_back({mode_data[i], mode_data[256 + i], mode_data[512 + i], 255});
    return palette;
}

// One decoded row of channel `c` into an output row's interleaved samples: big-endian
// integers and floats to native order, CMYK ink (stored as 0 for full ink) inverted.
void store_row(const Header& h, const std::uint8_t* row, int c, std::uint8_t* out_row) {
    const int bytes = sample_bytes(h.sample);
    const int pixel_bytes = channel_count(h.layout) * bytes;
    const bool ink = h.layout == PixelLayout::cmyk;
    std::uint8_t* out = out_row + c * bytes;
    for (std::uint32_t x = 0; x < h.width; ++x, out += pixel_bytes) {
        const std::uint8_t* s = row + std::size_t{x} * bytes;
        if (h.one_bit()) {
            *out = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
        } else if (bytes == 1) {
            *out = ink ? std::uint8_t(255 - s[0]) : s[0];
        } else if (bytes == 2) {
            const std::uint16_t v = load_u16be(s);
            store_native_u16(out, ink ? std::uint16_t(65535 - v) : v);
        } else {
            store_native_f32(out, std::bit_cast<float>(load_u32be(s)));
        }
    }
}

// Rows top first, each gathered from every channel plane: raw rows by seeking, PackBits
// rows through their byte counts, read again as needed rather than kept, and a cursor
// into each plane. A deflate stream holds the planes one after the other, so its
// picture is decoded whole at open (see psd_open_rows).
class PsdRows final : public RowDecoder {
  public:
    PsdRows(ByteSource& file, const Header& h, std::uint16_t compression,
            std::vector<PaletteEntry> palette, std::uint64_t data_start)
        : in_(file, data_start), h_(h), compression_(compression) {
        header_.layout = h.layout;
        header_.sample = h.sample;
        header_.width = h.width;
        header_.height = h.height;
        header_.palette = std::move(palette);
        channels_ = channel_count(h.layout);
        const std::uint64_t used_rows = std::uint64_t{h.height} * channels_;
        if (compression == packbits) {
            // Refuses planes the data left cannot hold, before anything is decoded.
            const std::uint64_t all_rows = std::uint64_t{h.height} * h.stored_channels;
            count_bytes_ = h.big ? 4 : 2;
            check_expansion(all_rows, in_.left(), 1, count_bytes_);
            counts_start_ = in_.position();
            std::uint64_t used_bytes = 0;
            for (std::uint64_t r = 0; r < all_rows; ++r) {
                const std::uint32_t count = h.big ? in_.u32be() : in_.u16be();
                if (r >= used_rows) continue;
                if (r % h.height == 0) plane_at_[r / h.height] = used_bytes;
                check_expansion(h.row_bytes(), count, 128, 2);
                used_bytes += count;
            }
            if (used_bytes > in_.left()) fail("psd: image data cut short");
            for (int c = 0; c < channels_; ++c)
                plane_at_[c] += in_.position();
        } else {
            check_expansion(used_rows * h.row_bytes(), in_.left(),
                            compression == raw ? expansion::uncompressed : expansion::deflate);
            for (int c = 0; c < channels_; ++c)
                plane_at_[c] = in_.position() + std::uint64_t(c) * h.height * h.row_bytes();
        }
        row_.resize(h.row_bytes());
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        check_rows_left(next_row_, count, h_.height);
        const std::size_t row_bytes = h_.row_bytes();
        for (std::uint32_t row = 0; row < count; ++row, ++next_row_) {
            throw_if_cancelled();
            for (int c = 0; c < channels_; ++c) {
                if (compression_ == packbits) {
                    in_.seek(counts_start_ +
                             (std::uint64_t(c) * h_.height + next_row_) * count_bytes_);
                    const std::uint32_t stored = h_.big ? in_.u32be() : in_.u16be();
                    in_.seek(plane_at_[c]);
                    unpack_bits(in_.take(stored), row_.data(), row_bytes);
                    plane_at_[c] += stored;
                } else {
                    in_.seek(plane_at_[c]);
                    std::ranges::copy(in_.take(row_bytes), row_.begin());
                    plane_at_[c] += row_bytes;
                }
                store_row(h_, row_.data(), c, into);
            }
            if (h_.mode == lab_mode)
                convert_lab_to_rgb(into, h_.width, h_.sample, header_.pixel_bytes());
            into += header_.row_bytes();
        }
    }

  private:
    SourceReader in_;
    Header h_;
    std::uint16_t compression_;
    int channels_ = 0;
    int count_bytes_ = 0;
    std::uint64_t counts_start_ = 0;
    std::array<std::uint64_t, 4> plane_at_{};  // where each used plane's next row starts
    std::vector<std::uint8_t> row_;
    std::uint32_t next_row_ = 0;
};

// The deflate stream's planes, inflated one after the other into the whole picture.
Image inflate_planes(ByteView data, const Header& h, std::uint16_t compression,
                     std::vector<PaletteEntry> palette) {
    check_expansion(std::uint64_t{h.height} * channel_count(h.layout) * h.row_bytes(), data.size(),
                    expansion::deflate);
    Image image(h.layout, h.width, h.height, h.sample);
    image.palette = std::move(palette);
    const std::size_t row_bytes = h.row_bytes();
    std::vector<std::uint8_t> row(row_bytes);
    std::vector<std::uint8_t> scratch(h.depth == 32 ? row_bytes : 0);
    // Only the planes read are inflated: the stream may hold more channels than are used.
    Inflater inflater(data);
    for (int c = 0; c < image.channels(); ++c) {
        for (std::uint32_t y = 0; y < h.height; ++y) {
            throw_if_cancelled();
            inflater.read(row.data(), row_bytes);
            if (compression == zip_with_prediction)
                undo_prediction(row.data(), h.width, sample_bytes(h.sample), scratch.data());
            store_row(h, row.data(), c, image.row(y));
        }
    }
    if (h.mode == lab_mode) {
        for (std::uint32_t y = 0; y < h.height; ++y)
            convert_lab_to_rgb(image.row(y), h.width, h.sample, image.pixel_bytes());
    }
    return image;
}

}  // namespace

bool psd_recognises(ByteView head) {
    return head.size() >= 6 && head[0] == '8' && head[1] == 'B' && head[2] == 'P' &&
           head[3] == 'S' && head[4] == 0 && (head[5] == 1 || head[5] == 2);
}

std::unique_ptr<RowDecoder> psd_open_rows(ByteSource& file, const SizeCheck& check_size) {
    SourceReader in(file, 4);
    const Header h = read_header(in);
    const std::uint32_t mode_length = in.u32be();
    const std::uint64_t mode_start = in.position();
    in.skip(mode_length);
    std::vector<PaletteEntry> palette;
    if (h.layout == PixelLayout::palette) {
        in.seek(mode_start);
        palette = read_palette(in.take(std::min<std::uint32_t>(mode_length, 768)));
        in.seek(mode_start + mode_length);
    }
    in.skip(in.u32be());                       // image resources
    in.skip(h.big ? in.u64be() : in.u32be());  // layers and masks
    const std::uint16_t compression = in.u16be();
    if (compression > zip_with_prediction) fail("psd: unsupported compression");
    if (compression == zip_with_prediction && h.one_bit()) fail("psd: no prediction for bitmaps");
    const bool deflated = compression == zip || compression == zip_with_prediction;
    if (deflated)
        check_size.decoder_holds(saturating_product(
            std::uint64_t{h.width} * h.height, h.row_bytes() / h.width * channel_count(h.layout)));
    check_size(h.width, h.height, h.sample);
    if (!deflated)
        return std::make_unique<PsdRows>(file, h, compression, std::move(palette), in.position());
    return std::make_unique<HeldRowDecoder>(
        inflate_planes(in.take(in.left()), h, compression, std::move(palette)));
}

Image psd_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    return read_all_rows(psd_open_rows(source, check_size));
}

namespace {

// A PSD, or with `big` a PSB: the same file with wider limits and counts.
Bytes encode(const Image& image, bool big) {
    require_layout(writable::psd_layouts, image);
    std::uint16_t mode = rgb_mode;
    switch (image.layout) {
        case PixelLayout::bilevel:
            mode = bitmap;
            break;
        case PixelLayout::grey:
        case PixelLayout::grey_alpha:
            mode = greyscale;
            break;
        case PixelLayout::palette:
            mode = indexed;
            check_palette_size(image);
            if (any_transparent(image.palette))
                fail("psd: cannot store a transparent palette entry");
            break;
        case PixelLayout::rgb:
        case PixelLayout::rgba:
            break;
        case PixelLayout::cmyk:
            mode = cmyk_mode;
            break;
    }
    const std::uint32_t max_side = big ? psb_max_side : psd_max_side;
    if (image.width > max_side || image.height > max_side) fail("psd: image too large");
    const bool one_bit = image.layout == PixelLayout::bilevel;
    const int bytes = sample_bytes(image.sample);
    const int channels = image.channels();
    const int pixel_bytes = image.pixel_bytes();

    Bytes out = {'8', 'B', 'P', 'S'};
    put_u16be(out, big ? 2 : 1);
    put_u32be(out, 0);  // reserved
    put_u16be(out, 0);
    put_u16be(out, std::uint16_t(channels));
    put_u32be(out, image.height);
    put_u32be(out, image.width);
    put_u16be(out, std::uint16_t(one_bit ? 1 : 8 * bytes));
    put_u16be(out, mode);
    if (mode == indexed) {
        put_u32be(out, 768);
        for (int c = 0; c < 3; ++c) {
            for (std::size_t i = 0; i < 256; ++i) {
                const PaletteEntry e = i < image.palette.size() ? image.palette[i] : PaletteEntry{};
                out.push_back(c == 0 ? e.r : c == 1 ? e.g : e.b);
            }
        }
    } else {
        put_u32be(out, 0);
    }
    put_u32be(out, 0);           // no image resources
    put_u32be(out, 0);           // no layers
    if (big) put_u32be(out, 0);  // a 64-bit length in a PSB
    put_u16be(out, 1);           // PackBits

    const std::size_t row_bytes =
        one_bit ? (std::size_t{image.width} + 7) / 8 : std::size_t{image.width} * bytes;
    const std::size_t count_bytes = big ? 4 : 2;
    const std::size_t counts_at = out.size();
    out.resize(counts_at + count_bytes * image.height * channels, 0);
    std::vector<std::uint8_t> row(row_bytes);
    const bool ink = image.layout == PixelLayout::cmyk;
    for (int c = 0; c < channels; ++c) {
        for (std::uint32_t y = 0; y < image.height; ++y) {
            throw_if_cancelled();
            const std::uint8_t* in = image.row(y) + c * bytes;
            std::fill(row.begin(), row.end(), 0);
            for (std::uint32_t x = 0; x < image.width; ++x, in += pixel_bytes) {
                std::uint8_t* s = row.data() + std::size_t{x} * bytes;
                if (one_bit) {
                    if (*in < 128) row[x / 8] |= std::uint8_t(0x80 >> (x % 8));
                } else if (bytes == 1) {
                    s[0] = ink ? std::uint8_t(255 - *in) : *in;
                } else if (bytes == 2) {
                    const std::uint16_t v = load_native_u16(in);
                    store_u16be(s, ink ? std::uint16_t(65535 - v) : v);
                } else {
                    store_u32be(s, std::bit_cast<std::uint32_t>(load_native_f32(in)));
                }
            }
            const std::size_t start = out.size();
            pack_bits(row.data(), row_bytes, out);
            const std::size_t packed = out.size() - start;
            if (packed > (big ? 0xFFFFFFFFu : 0xFFFFu)) fail("psd: row too long for its count");
            std::uint8_t* count =
                out.data() + counts_at + count_bytes * (std::size_t(c) * image.height + y);
            if (big)
                store_u32be(count, static_cast<std::uint32_t>(packed));
            else
                store_u16be(count, static_cast<std::uint16_t>(packed));
        }
    }
    return out;
}

}  // namespace

Bytes psd_encode(const Image& image) {
    return encode(image, false);
}

Bytes psb_encode(const Image& image) {
    return encode(image, true);
}

constexpr std::string_view psd_extensions[] = {"psd"};
extern const ImageFormat psd_format = {
    .name = "psd",
    .extensions = psd_extensions,
    .recognises = psd_recognises,
    .decode = psd_decode,
    .writable_layouts = writable::psd_layouts,
    .encode = psd_encode,
    .open_rows = psd_open_rows,
};

// Writes the large-document variant; reading goes through psd_format, which takes both.
constexpr std::string_view psb_extensions[] = {"psb"};
extern const ImageFormat psb_format = {
    .name = "psb",
    .extensions = psb_extensions,
    .recognises = psd_recognises,
    .decode = psd_decode,
    .writable_layouts = writable::psd_layouts,
    .encode = psb_encode,
    .open_rows = psd_open_rows,
};

}  // namespace batch_resize
