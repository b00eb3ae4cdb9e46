// DPX and its forerunner Cineon, the film scanners' formats: a large fixed header, then
// rows of samples of 8, 10, 12 or 16 bits, either byte order, several to a 32-bit word
// or packed end to end. Samples deeper than 8 bits are read as 16. Both written at the
// picture's own depth, 8 or 16 bits, big-endian. Read and written by hand.
#include <algorithm>
#include <cstring>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/sample_depth.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr SampleType u16 = SampleType::u16;
constexpr LayoutSet dpx_layouts = layouts({grey, rgb, rgba}) | layouts({grey, rgb, rgba}, u16);
// Cineon names no alpha channel.
constexpr LayoutSet cineon_layouts = layouts({grey, rgb}) | layouts({grey, rgb}, u16);
}  // namespace writable

namespace {

constexpr std::uint32_t dpx_magic = 0x53445058;  // "SDPX"
constexpr std::uint32_t cineon_magic = 0x802A5FD7;
constexpr std::size_t dpx_header_size = 2048, cineon_header_size = 2048;
constexpr std::uint32_t undefined = 0xFFFFFFFF;

// How the samples of one row lie in the data.
struct Packing {
    enum Kind {
        bytes,       // 8 bits a sample, rows padded to 32 bits
        halfwords,   // 16 bits a sample, in the file's byte order
        words,       // several to a 16- or 32-bit word, padding at one end of it
        stream_lsb,  // end to end through 32-bit words, from the low bit up
        stream_msb,  // end to end through 32-bit words, from the high bit down
    } kind = bytes;
    int unit_bits = 32;  // words: the size of a word
    bool left = true;    // words: samples from the word's high end, padding below
};

struct Layout {
    bool big_endian = true;
    std::uint32_t width = 0, height = 0, channels = 0;
    int bits = 8;
    Packing packing;
    std::uint64_t data_offset = 0;
    std::uint64_t row_padding = 0;
    bool abgr = false;      // DPX's ABGR element, turned to RGBA
    bool mirrored = false;  // right to left
    bool bottom_up = false;
};

std::uint64_t row_bytes(const Layout& l) {
    const std::uint64_t samples = std::uint64_t{l.width} * l.channels;
    switch (l.packing.kind) {
        case Packing::bytes:
            return (samples + 3) / 4 * 4;
        case Packing::halfwords:
            return samples * 2;
        case Packing::words: {
            const std::uint64_t per_word = std::uint64_t(l.packing.unit_bits / l.bits);
            return (samples + per_word - 1) / per_word * (l.packing.unit_bits / 8);
        }
        case Packing::stream_lsb:
        case Packing::stream_msb:
            return (samples * l.bits + 31) / 32 * 4;
    }
    return 0;
}

// Reads one row's samples from `data`, which holds at least row_bytes(l).
void unpack_row(const Layout& l, const std::uint8_t* data, std::vector<std::uint32_t>& out) {
    auto u16 = [&](const std::uint8_t* at) {
        return l.big_endian ? load_u16be(at) : load_u16le(at);
    };
    auto u32 = [&](const std::uint8_t* at) {
        return l.big_endian ? load_u32be(at) : load_u32le(at);
    };
    const std::uint32_t mask = (1u << l.bits) - 1;
    const std::size_t count = out.size();
    switch (l.packing.kind) {
        case Packing::bytes:
            for (std::size_t i = 0; i < count; ++i)
                out[i] = data[i];
            break;
        case Packing::halfwords:
            for (std::size_t i = 0; i < count; ++i)
                out[i] = u16(data + 2 * i);
            break;
        case Packing::words: {
            const int unit = l.packing.unit_bits;
            const int per_word = unit / l.bits;
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* at = data + i / per_word * (unit / 8);
                const std::uint32_t word = unit == 32 ? u32(at) : u16(at);
                const int k = int(i % per_word);
                const int shift =
                    l.packing.left ? unit - (k + 1) * l.bits : (per_word - 1 - k) * l.bits;
                out[i] = word >> shift & mask;
            }
            break;
        }
        case Packing::stream_lsb:
        case Packing::stream_msb:
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint64_t bit = std::uint64_t(i) * l.bits;
                const std::uint8_t* at = data + bit / 32 * 4;
                // The sample may reach into the next word; row_bytes counts that word.
                const std::uint64_t next = (bit % 32 + l.bits > 32) ? u32(at + 4) : 0;
                const int offset = int(bit % 32);
                if (l.packing.kind == Packing::stream_lsb) {
                    const std::uint64_t pair = std::uint64_t{u32(at)} | next << 32;
                    out[i] = std::uint32_t(pair >> offset) & mask;
                } else {
                    const std::uint64_t pair = std::uint64_t{u32(at)} << 32 | next;
                    out[i] = std::uint32_t(pair >> (64 - offset - l.bits)) & mask;
                }
            }
            break;
    }
}

Image decode_rows(ByteView file, const Layout& l, const SizeCheck& check_size) {
    if (l.width == 0 || l.height == 0) fail("dpx: empty image");
    const SampleType sample = l.bits == 8 ? SampleType::u8 : SampleType::u16;
    check_size(l.width, l.height, sample);
    ByteReader in(file);
    in.seek(l.data_offset);
    const std::uint64_t stride = row_bytes(l) + l.row_padding;
    check_expansion(saturating_product(stride, l.height - 1) + row_bytes(l), in.left(),
                    expansion::uncompressed);

    static constexpr PixelLayout by_channels[] = {PixelLayout::grey, PixelLayout::grey_alpha,
                                                  PixelLayout::rgb, PixelLayout::rgba};
    Image image(by_channels[l.channels - 1], l.width, l.height, sample);
    const std::uint8_t* data = in.all().data() + in.position();
    std::vector<std::uint32_t> samples(std::size_t{l.width} * l.channels);
    const int bytes = sample_bytes(sample);
    for (std::uint32_t stored = 0; stored < l.height; ++stored) {
        throw_if_cancelled();
        unpack_row(l, data + stored * stride, samples);
        std::uint8_t* out = image.row(l.bottom_up ? l.height - 1 - stored : stored);
        for (std::uint32_t x = 0; x < l.width; ++x) {
            const std::uint32_t from = (l.mirrored ? l.width - 1 - x : x) * l.channels;
            for (std::uint32_t c = 0; c < l.channels; ++c) {
                const std::uint32_t value = samples[from + (l.abgr ? 3 - c : c)];
                std::uint8_t* at = out + (std::size_t{x} * l.channels + c) * bytes;
                if (bytes == 1)
                    *at = static_cast<std::uint8_t>(value);
                else
                    store_native_u16(at, rescale_sample(value, l.bits, 16));
            }
        }
    }
    return image;
}

struct Fields {
    bool big_endian;
    ByteView file;
    std::uint32_t u32(std::size_t at) const {
        if (at + 4 > file.size()) fail("dpx: header cut short");
        return big_endian ? load_u32be(file.data() + at) : load_u32le(file.data() + at);
    }
    std::uint16_t u16(std::size_t at) const {
        if (at + 2 > file.size()) fail("dpx: header cut short");
        return big_endian ? load_u16be(file.data() + at) : load_u16le(file.data() + at);
    }
    std::uint8_t u8(std::size_t at) const {
        if (at >= file.size()) fail("dpx: header cut short");
        return file[at];
    }
};

bool magic_is(ByteView head, std::uint32_t magic) {
    return head.size() >= 4 &&
           (load_u32be(head.data()) == magic || load_u32le(head.data()) == magic);
}

// The header's fields in the byte order its magic number shows.
Fields fields_of(ByteView file, std::uint32_t magic) {
    if (!magic_is(file, magic)) fail("dpx: bad magic");
    return Fields{load_u32be(file.data()) == magic, file};
}

// Orientations 0 to 3 flip the rows or the columns; the rest turn the picture.
void set_orientation(Layout& l, unsigned orientation) {
    if (orientation > 3) fail("dpx: transposed pictures are not supported");
    l.mirrored = orientation & 1;
    l.bottom_up = orientation & 2;
}

void check_bits(int bits) {
    if (bits != 8 && bits != 10 && bits != 12 && bits != 16) fail("dpx: unsupported depth");
}

void put_text(Bytes& out, std::size_t at, const char* text) {
    std::memcpy(out.data() + at, text, std::strlen(text));
}

void put_f32be(Bytes& out, std::size_t at, float value) {
    store_u32be(out.data() + at, std::bit_cast<std::uint32_t>(value));
}

// The rows of an 8- or 16-bit image in big-endian order, 8-bit rows padded to 32 bits.
void put_rows(Bytes& out, const Image& image) {
    const std::size_t samples = std::size_t{image.width} * image.channels();
    const std::size_t padded = image.sample == SampleType::u8 ? (samples + 3) / 4 * 4 : samples;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* in = image.row(y);
        if (image.sample == SampleType::u8) {
            out.insert(out.end(), in, in + samples);
            out.resize(out.size() + padded - samples, 0);
        } else {
            for (std::size_t i = 0; i < samples; ++i)
                put_u16be(out, load_native_u16(in + 2 * i));
        }
    }
}

}  // namespace

bool dpx_recognises(ByteView head) {
    return magic_is(head, dpx_magic);
}

Image dpx_decode(ByteView file, const SizeCheck& check_size) {
    const Fields f = fields_of(file, dpx_magic);
    Layout l;
    l.big_endian = f.big_endian;
    set_orientation(l, f.u16(768));
    if (f.u16(770) == 0) fail("dpx: no image element");
    l.width = f.u32(772);
    l.height = f.u32(776);
    // The first image element.
    switch (f.u8(800)) {
        case 6:
            l.channels = 1;
            break;  // luma
        case 50:
            l.channels = 3;
            break;  // RGB
        case 51:
            l.channels = 4;
            break;  // RGBA
        case 52:
            l.channels = 4;
            l.abgr = true;
            break;
        default:
            fail("dpx: unsupported element");
    }
    l.bits = f.u8(803);
    check_bits(l.bits);
    const std::uint16_t packing = f.u16(804);
    if (f.u16(806) != 0) fail("dpx: run-length coded data is not supported");
    const std::uint32_t element_offset = f.u32(808);
    l.data_offset = element_offset != 0 && element_offset != undefined ? element_offset : f.u32(4);
    const std::uint32_t padding = f.u32(812);
    l.row_padding = padding == undefined ? 0 : padding;
    if (l.bits == 8) {
        l.packing.kind = Packing::bytes;
    } else if (l.bits == 16) {
        l.packing.kind = Packing::halfwords;
    } else if (packing == 0) {
        l.packing.kind = Packing::stream_lsb;
    } else if (packing == 1 || packing == 2) {
        // Filled: 10-bit samples three to a 32-bit word, 12-bit ones one to 16 bits;
        // method A pads at the low end, method B at the high end.
        l.packing = {Packing::words, l.bits == 10 ? 32 : 16, packing == 1};
    } else {
        fail("dpx: unknown packing");
    }
    return decode_rows(file, l, check_size);
}

bool cineon_recognises(ByteView head) {
    return magic_is(head, cineon_magic);
}

Image cineon_decode(ByteView file, const SizeCheck& check_size) {
    const Fields f = fields_of(file, cineon_magic);
    Layout l;
    l.big_endian = f.big_endian;
    l.data_offset = f.u32(4);
    set_orientation(l, f.u8(192));
    l.channels = f.u8(193);
    if (l.channels != 1 && l.channels != 3) fail("cineon: unsupported channels");
    // Every channel of an interleaved file has the first one's size and depth.
    l.bits = f.u8(198);
    l.width = f.u32(200);
    l.height = f.u32(204);
    for (std::uint32_t c = 1; c < l.channels; ++c) {
        const std::size_t at = 196 + 28 * c;
        if (f.u8(at + 2) != l.bits || f.u32(at + 4) != l.width || f.u32(at + 8) != l.height)
            fail("cineon: channels of different sizes");
    }
    check_bits(l.bits);
    if (f.u8(680) != 0) fail("cineon: only pixel-interleaved data is supported");
    const std::uint8_t packing = f.u8(681);
    const std::uint32_t padding = f.u32(684);
    l.row_padding = padding == undefined ? 0 : padding;
    if (l.bits == 8) {
        l.packing.kind = Packing::bytes;
    } else if (l.bits == 16) {
        l.packing.kind = Packing::halfwords;
    } else if (packing == 0) {
        l.packing.kind = Packing::stream_msb;
    } else if (packing >= 3 && packing <= 6) {
        // 3, 4: bounded by 16 bits; 5, 6: by 32; the odd codes justified to the left.
        l.packing = {Packing::words, packing <= 4 ? 16 : 32, packing % 2 == 1};
        if (l.packing.unit_bits < l.bits) fail("cineon: samples wider than their word");
    } else {
        fail("cineon: unsupported packing");
    }
    return decode_rows(file, l, check_size);
}

Bytes dpx_encode(const Image& image) {
    require_layout(writable::dpx_layouts, image);
    const int channels = image.channels();
    Bytes out(dpx_header_size, 0);
    store_u32be(out.data(), dpx_magic);
    store_u32be(out.data() + 4, dpx_header_size);
    put_text(out, 8, "V2.0");
    store_u32be(out.data() + 20, 1);     // new image, not a copy of one before
    store_u32be(out.data() + 24, 1664);  // generic header
    store_u32be(out.data() + 28, 384);   // industry header
    store_u16be(out.data() + 768, 0);    // left to right, top to bottom
    store_u16be(out.data() + 770, 1);    // one element
    store_u32be(out.data() + 772, image.width);
    store_u32be(out.data() + 776, image.height);
    const int bits = image.sample == SampleType::u8 ? 8 : 16;
    store_u32be(out.data() + 792, (1u << bits) - 1);  // reference white
    out[800] = channels == 1 ? 6 : channels == 3 ? 50 : 51;
    out[803] = std::uint8_t(bits);
    store_u32be(out.data() + 808, dpx_header_size);
    put_rows(out, image);
    store_u32be(out.data() + 16,
                static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), undefined - 1)));
    return out;
}

Bytes cineon_encode(const Image& image) {
    require_layout(writable::cineon_layouts, image);
    const int channels = image.channels();
    Bytes out(cineon_header_size, 0);
    store_u32be(out.data(), cineon_magic);
    store_u32be(out.data() + 4, cineon_header_size);
    store_u32be(out.data() + 8, 1024);   // generic header
    store_u32be(out.data() + 12, 1024);  // industry header
    put_text(out, 24, "V4.5");
    out[193] = std::uint8_t(channels);
    const int bits = image.sample == SampleType::u8 ? 8 : 16;
    for (int c = 0; c < channels; ++c) {
        const std::size_t at = 196 + 28 * std::size_t(c);
        out[at + 1] = std::uint8_t(channels == 1 ? 0 : c + 1);  // grey, or red, green, blue
        out[at + 2] = std::uint8_t(bits);
        store_u32be(out.data() + at + 4, image.width);
        store_u32be(out.data() + at + 8, image.height);
        put_f32be(out, at + 20, float((1u << bits) - 1));  // highest code
        put_f32be(out, at + 24, 2.048f);                   // and its density
    }
    out[681] = 5;  // in 32-bit words, left-justified (8-bit samples four to a word)
    put_rows(out, image);
    store_u32be(out.data() + 20,
                static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), undefined - 1)));
    return out;
}

constexpr std::string_view dpx_extensions[] = {"dpx"};
extern const ImageFormat dpx_format = {
    .name = "dpx",
    .extensions = dpx_extensions,
    .recognises = dpx_recognises,
    .decode = dpx_decode,
    .writable_layouts = writable::dpx_layouts,
    .encode = dpx_encode,
    .palette_as_colours = true,
};

constexpr std::string_view cineon_extensions[] = {"cin"};
extern const ImageFormat cineon_format = {
    .name = "cineon",
    .extensions = cineon_extensions,
    .recognises = cineon_recognises,
    .decode = cineon_decode,
    .writable_layouts = writable::cineon_layouts,
    .encode = cineon_encode,
    .palette_as_colours = true,
};

}  // namespace batch_resize
