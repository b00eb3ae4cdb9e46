// The netpbm family, read and written by hand: PBM, PGM and PPM (plain text and
// binary), PAM and PFM. A text header of whitespace-separated numbers, then samples.
#include <cmath>
#include <cstdlib>
#include <string>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr SampleType u16 = SampleType::u16;
constexpr SampleType f32 = SampleType::f32;
constexpr LayoutSet pbm_layouts = layouts({bilevel});
constexpr LayoutSet pgm_layouts = layouts({grey}) | layouts({grey}, u16);
constexpr LayoutSet ppm_layouts = layouts({rgb}) | layouts({rgb}, u16);
constexpr LayoutSet pnm_layouts = layouts({bilevel, grey, rgb}) | layouts({grey, rgb}, u16);
constexpr LayoutSet pam_layouts = layouts({bilevel, grey, grey_alpha, rgb, rgba, cmyk}) |
                                  layouts({grey, grey_alpha, rgb, rgba, cmyk}, u16);
constexpr LayoutSet pfm_layouts = layouts({grey, rgb}, f32);
}  // namespace writable

namespace {

bool is_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Two-character magic followed by whitespace; returns the second character or 0.
char magic(ByteView head) {
    if (head.size() < 3 || head[0] != 'P' || !is_space(head[2])) return 0;
    return static_cast<char>(head[1]);
}

// The header's next word, after whitespace and '#' comments.
std::string next_token(SourceReader& in) {
    for (;;) {
        if (in.left() == 0) fail("pnm: header cut short");
        const std::uint8_t c = in.peek();
        if (is_space(c)) {
            in.skip(1);
        } else if (c == '#') {
            while (in.left() > 0 && in.u8() != '\n') {
            }
        } else {
            break;
        }
    }
    std::string token;
    while (in.left() > 0 && !is_space(in.peek()) && in.peek() != '#') {
        if (token.size() == 64) fail("pnm: header word too long");
        token.push_back(static_cast<char>(in.u8()));
    }
    return token;
}

std::uint32_t parse_number(const std::string& token, std::uint64_t max) {
    if (token.empty()) fail("pnm: number expected");
    std::uint64_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') fail("pnm: number expected");
        value = value * 10 + std::uint64_t(c - '0');
        if (value > max) fail("pnm: number out of range");
    }
    return static_cast<std::uint32_t>(value);
}

struct Header {
    char kind = 0;  // '1'..'7', 'f' (grey float), 'F' (RGB float)
    std::uint32_t width = 0, height = 0, maxval = 1;
    int depth = 1;
    PixelLayout layout = PixelLayout::grey;
    SampleType sample = SampleType::u8;
    bool little_endian_floats = false;
};

void read_pam_header(SourceReader& in, Header& header) {
    std::string tuple_type;
    bool have_width = false, have_height = false, have_depth = false, have_maxval = false;
    for (;;) {
        const std::string key = next_token(in);
        if (key == "ENDHDR") break;
        if (key == "TUPLTYPE") {
            tuple_type = next_token(in);
            continue;
        }
        const std::uint32_t value = parse_number(next_token(in), 0xFFFFFFFF);
        if (key == "WIDTH")
            header.width = value, have_width = true;
        else if (key == "HEIGHT")
            header.height = value, have_height = true;
        else if (key == "DEPTH")
            header.depth = int(std::min<std::uint32_t>(value, 5)), have_depth = true;
        else if (key == "MAXVAL")
            header.maxval = value, have_maxval = true;
        else
            fail("pam: unknown header line");
    }
    if (!have_width || !have_height || !have_depth || !have_maxval) fail("pam: header incomplete");
    if (header.maxval == 0 || header.maxval > 65535) fail("pam: maxval out of range");
    struct Tuple {
        const char* name;
        int depth;
        PixelLayout layout;
    };
    static constexpr Tuple tuples[] = {
        {"BLACKANDWHITE", 1, PixelLayout::bilevel},
        {"GRAYSCALE", 1, PixelLayout::grey},
        {"BLACKANDWHITE_ALPHA", 2, PixelLayout::grey_alpha},
        {"GRAYSCALE_ALPHA", 2, PixelLayout::grey_alpha},
        {"RGB", 3, PixelLayout::rgb},
        {"RGB_ALPHA", 4, PixelLayout::rgba},
        {"CMYK", 4, PixelLayout::cmyk},  // ImageMagick's, 0 meaning no ink
    };
    static constexpr PixelLayout by_depth[] = {PixelLayout::grey, PixelLayout::grey_alpha,
                                               PixelLayout::rgb, PixelLayout::rgba};
    bool known = false;
    for (const Tuple& tuple : tuples) {
        if (tuple_type == tuple.name && header.depth == tuple.depth) {
            header.layout = tuple.layout;
            known = true;
        }
    }
    if (!known) {
        // An unnamed or unknown tuple type is taken by its depth.
        if (header.depth < 1 || header.depth > 4) fail("pam: unsupported depth");
        header.layout = by_depth[header.depth - 1];
    }
    if (header.layout == PixelLayout::bilevel && header.maxval != 1)
        header.layout = PixelLayout::grey;
}

Header read_header(SourceReader& in) {
    Header header;
    in.skip(1);
    header.kind = static_cast<char>(in.u8());
    switch (header.kind) {
        case '7':
            read_pam_header(in, header);
            break;
        case 'f':
        case 'F': {
            header.layout = header.kind == 'F' ? PixelLayout::rgb : PixelLayout::grey;
            header.sample = SampleType::f32;
            header.width = parse_number(next_token(in), 0xFFFFFFFF);
            header.height = parse_number(next_token(in), 0xFFFFFFFF);
            const std::string scale_text = next_token(in);
            char* end = nullptr;
            const double scale = std::strtod(scale_text.c_str(), &end);
            if (end != scale_text.c_str() + scale_text.size() || !std::isfinite(scale) ||
                scale == 0.0)
                fail("pfm: bad scale");
            header.little_endian_floats = scale < 0;
            break;
        }
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
            header.width = parse_number(next_token(in), 0xFFFFFFFF);
            header.height = parse_number(next_token(in), 0xFFFFFFFF);
            if (header.kind == '1' || header.kind == '4') {
                header.layout = PixelLayout::bilevel;
            } else {
                header.maxval = parse_number(next_token(in), 65535);
                if (header.maxval == 0) fail("pnm: maxval is zero");
                const bool colour = header.kind == '3' || header.kind == '6';
                header.layout = colour ? PixelLayout::rgb : PixelLayout::grey;
            }
            break;
        default:
            fail("pnm: unknown kind");
    }
    if (header.width == 0 || header.height == 0) fail("pnm: empty image");
    if (header.maxval > 255) header.sample = SampleType::u16;
    // Exactly one whitespace character ends the header of the binary kinds.
    if (header.kind != '1' && header.kind != '2' && header.kind != '3' && header.kind != '7') {
        if (!is_space(in.u8())) fail("pnm: header not ended by whitespace");
    } else if (header.kind == '7') {
        if (in.u8() != '\n') fail("pam: ENDHDR not ended by a line break");
    }
    return header;
}

// Scales a sample from 0..maxval to the whole range of the output sample type.
struct SampleScale {
    std::uint32_t maxval;
    std::uint32_t full;  // 255 or 65535
    std::uint32_t operator()(std::uint32_t value) const {
        if (value > maxval) fail("pnm: sample above maxval");
        if (maxval == full) return value;
        return (value * full + maxval / 2) / maxval;
    }
};

// Rows come in order from every kind but PFM, which stores the bottom row first and is
// read by seeking to each row.
class PnmRows final : public RowDecoder {
  public:
    PnmRows(ByteSource& file, const SizeCheck& check_size) : in_(file) {
        h_ = read_header(in_);
        check_size(h_.width, h_.height, h_.sample);
        // Refuse a size the data cannot hold before anything is allocated; the exact
        // amount each kind needs is checked below.
        check_expansion(saturating_product(h_.width, h_.height),
                        h_.kind == '4' ? saturating_product(in_.left(), 8) : in_.left(),
                        expansion::uncompressed);
        header_.layout = h_.layout;
        header_.sample = h_.sample;
        header_.width = h_.width;
        header_.height = h_.height;
        row_samples_ = saturating_product(h_.width, header_.channels());
        const std::uint64_t samples = saturating_product(row_samples_, h_.height);
        if (h_.kind == '1') {
            check_expansion(samples, in_.left(), expansion::uncompressed);  // digits may touch
        } else if (h_.kind == '2' || h_.kind == '3') {
            check_expansion(samples, in_.left() + 1, 1, 2);  // a digit and a separator each
        } else if (h_.kind == '4') {
            stored_row_bytes_ = packed_bytes(h_.width, 1, 1);
            check_expansion(packed_bytes(h_.width, h_.height, 1), in_.left(),
                            expansion::uncompressed);
        } else {
            const int bytes = h_.sample == SampleType::f32 ? 4 : h_.maxval > 255 ? 2 : 1;
            stored_row_bytes_ = saturating_product(row_samples_, bytes);
            check_expansion(samples, in_.left(), 1, bytes);
        }
        data_start_ = in_.position();
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        check_rows_left(next_row_, count, h_.height);
        for (std::uint32_t row = 0; row < count; ++row, ++next_row_) {
            throw_if_cancelled();
            if (h_.kind >= '1' && h_.kind <= '3')
                plain_row(into);
            else if (h_.kind == '4')
                bit_row(in_.take(stored_row_bytes_), into);
            else if (h_.sample == SampleType::f32)
                float_row(into);
            else
                binary_row(in_.take(stored_row_bytes_), into);
            into += header_.row_bytes();
        }
    }

  private:
    SampleScale scale() const { return {h_.maxval, h_.sample == SampleType::u16 ? 65535u : 255u}; }

    void put_sample(std::uint8_t*& out, std::uint32_t value) const {
        if (h_.sample == SampleType::u16) {
            store_native_u16(out, static_cast<std::uint16_t>(value));
            out += 2;
        } else {
            *out++ = static_cast<std::uint8_t>(value);
        }
    }

    void plain_row(std::uint8_t* out) {
        for (std::uint64_t i = 0; i < row_samples_; ++i) {
            if (h_.kind == '1') {
                std::uint8_t c = 0;
                do {
                    c = in_.u8();
                    if (c == '#') {
                        while (in_.u8() != '\n') {
                        }
                        c = ' ';
                    }
                } while (is_space(c));
                if (c != '0' && c != '1') fail("pbm: bad pixel");
                *out++ = c == '1' ? 0 : 255;
            } else {
                put_sample(out, scale()(parse_number(next_token(in_), 0xFFFFFFFF)));
            }
        }
    }

    void bit_row(ByteView bits, std::uint8_t* out) const {
        for (std::uint32_t x = 0; x < h_.width; ++x)
            out[x] = (bits[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }

    void float_row(std::uint8_t* out) {
        // The bottom row is stored first.
        in_.seek(data_start_ + std::uint64_t{h_.height - 1 - next_row_} * stored_row_bytes_);
        ByteView row = in_.take(stored_row_bytes_);
        for (std::size_t i = 0; i < row.size(); i += 4) {
            const std::uint8_t* s = row.data() + i;
            const std::uint32_t bits = h_.little_endian_floats ? load_u32le(s) : load_u32be(s);
            store_native_f32(out + i, std::bit_cast<float>(bits));
        }
    }

    void binary_row(ByteView row, std::uint8_t* out) const {
        const int bytes = h_.maxval > 255 ? 2 : 1;
        const bool bilevel = h_.layout == PixelLayout::bilevel;  // PAM: 0 black, 1 white
        const SampleScale to_full = scale();
        for (std::size_t i = 0; i < row.size(); i += bytes) {
            const std::uint32_t value = bytes == 2 ? load_u16be(row.data() + i) : row[i];
            if (bilevel) {
                if (value > 1) fail("pam: bilevel sample above 1");
                *out++ = value ? 255 : 0;
            } else {
                put_sample(out, to_full(value));
            }
        }
    }

    SourceReader in_;
    Header h_;
    std::uint64_t row_samples_ = 0;
    std::uint64_t stored_row_bytes_ = 0;
    std::uint64_t data_start_ = 0;
    std::uint32_t next_row_ = 0;
};

std::string header_text(char kind, const Image& image, std::uint32_t maxval) {
    std::string text = "P";
    text += kind;
    text += '\n' + std::to_string(image.width) + ' ' + std::to_string(image.height) + '\n';
    if (maxval) text += std::to_string(maxval) + '\n';
    return text;
}

Bytes with_header(const std::string& header) {
    return Bytes(header.begin(), header.end());
}

// Binary samples of integer images, big-endian as netpbm stores them.
void append_samples(Bytes& out, const Image& image) {
    if (image.sample == SampleType::u8) {
        out.insert(out.end(), image.pixels.begin(), image.pixels.end());
        return;
    }
    out.reserve(out.size() + image.pixels.size());
    for (std::size_t i = 0; i < image.pixels.size(); i += 2)
        put_u16be(out, load_native_u16(image.pixels.data() + i));
}

Bytes encode_bits(const Image& image) {
    Bytes out = with_header(header_text('4', image, 0));
    const std::size_t row_bytes = (std::size_t{image.width} + 7) / 8;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* row = image.row(y);
        const std::size_t start = out.size();
        out.resize(start + row_bytes, 0);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            if (row[x] < 128) out[start + x / 8] |= std::uint8_t(0x80 >> (x % 8));
        }
    }
    return out;
}

Bytes encode_greymap_or_pixmap(const Image& image, char kind) {
    Bytes out =
        with_header(header_text(kind, image, image.sample == SampleType::u16 ? 65535 : 255));
    append_samples(out, image);
    return out;
}

}  // namespace

bool pnm_recognises(ByteView head) {
    const char kind = magic(head);
    return (kind >= '1' && kind <= '7') || kind == 'f' || kind == 'F';
}
bool pbm_recognises(ByteView head) {
    return magic(head) == '1' || magic(head) == '4';
}
bool pgm_recognises(ByteView head) {
    return magic(head) == '2' || magic(head) == '5';
}
bool ppm_recognises(ByteView head) {
    return magic(head) == '3' || magic(head) == '6';
}
bool pam_recognises(ByteView head) {
    return magic(head) == '7';
}
bool pfm_recognises(ByteView head) {
    return magic(head) == 'f' || magic(head) == 'F';
}

std::unique_ptr<RowDecoder> pnm_open_rows(ByteSource& file, const SizeCheck& check_size) {
    return std::make_unique<PnmRows>(file, check_size);
}

Image pnm_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    return read_all_rows(pnm_open_rows(source, check_size));
}

Bytes pbm_encode(const Image& image) {
    require_layout(writable::pbm_layouts, image);
    return encode_bits(image);
}

Bytes pgm_encode(const Image& image) {
    require_layout(writable::pgm_layouts, image);
    return encode_greymap_or_pixmap(image, '5');
}

Bytes ppm_encode(const Image& image) {
    require_layout(writable::ppm_layouts, image);
    return encode_greymap_or_pixmap(image, '6');
}

Bytes pnm_encode(const Image& image) {
    require_layout(writable::pnm_layouts, image);
    if (image.layout == PixelLayout::bilevel) return pbm_encode(image);
    if (image.layout == PixelLayout::grey) return pgm_encode(image);
    return ppm_encode(image);
}

Bytes pam_encode(const Image& image) {
    require_layout(writable::pam_layouts, image);
    const char* tuple_type = nullptr;
    switch (image.layout) {
        case PixelLayout::bilevel:
            tuple_type = "BLACKANDWHITE";
            break;
        case PixelLayout::grey:
            tuple_type = "GRAYSCALE";
            break;
        case PixelLayout::grey_alpha:
            tuple_type = "GRAYSCALE_ALPHA";
            break;
        case PixelLayout::rgb:
            tuple_type = "RGB";
            break;
        case PixelLayout::rgba:
            tuple_type = "RGB_ALPHA";
            break;
        case PixelLayout::cmyk:
            tuple_type = "CMYK";
            break;
        case PixelLayout::palette:  // refused above
            break;
    }
    const bool bilevel = image.layout == PixelLayout::bilevel;
    const std::uint32_t maxval = bilevel ? 1 : image.sample == SampleType::u16 ? 65535 : 255;
    const std::string header = "P7\nWIDTH " + std::to_string(image.width) + "\nHEIGHT " +
                               std::to_string(image.height) + "\nDEPTH " +
                               std::to_string(image.channels()) + "\nMAXVAL " +
                               std::to_string(maxval) + "\nTUPLTYPE " + tuple_type + "\nENDHDR\n";
    Bytes out = with_header(header);
    if (bilevel) {
        for (std::uint8_t sample : image.pixels)
            out.push_back(sample >= 128 ? 1 : 0);
    } else {
        append_samples(out, image);
    }
    return out;
}

Bytes pfm_encode(const Image& image) {
    require_layout(writable::pfm_layouts, image);
    std::string header = image.layout == PixelLayout::rgb ? "PF\n" : "Pf\n";
    header += std::to_string(image.width) + ' ' + std::to_string(image.height) + "\n-1.0\n";
    Bytes out = with_header(header);
    out.reserve(out.size() + image.pixels.size());
    for (std::uint32_t stored = 0; stored < image.height; ++stored) {
        throw_if_cancelled();
        const std::uint8_t* row = image.row(image.height - 1 - stored);  // bottom row first
        for (std::size_t i = 0; i < image.row_bytes(); i += 4)
            put_u32le(out, std::bit_cast<std::uint32_t>(load_native_f32(row + i)));
    }
    return out;
}

constexpr std::string_view pbm_extensions[] = {"pbm"};
extern const ImageFormat pbm_format = {
    .name = "pbm",
    .extensions = pbm_extensions,
    .recognises = pbm_recognises,
    .decode = pnm_decode,
    .writable_layouts = writable::pbm_layouts,
    .encode = pbm_encode,
    .open_rows = pnm_open_rows,
};

constexpr std::string_view pgm_extensions[] = {"pgm"};
extern const ImageFormat pgm_format = {
    .name = "pgm",
    .extensions = pgm_extensions,
    .recognises = pgm_recognises,
    .decode = pnm_decode,
    .writable_layouts = writable::pgm_layouts,
    .encode = pgm_encode,
    .open_rows = pnm_open_rows,
};

constexpr std::string_view ppm_extensions[] = {"ppm"};
extern const ImageFormat ppm_format = {
    .name = "ppm",
    .extensions = ppm_extensions,
    .recognises = ppm_recognises,
    .decode = pnm_decode,
    .writable_layouts = writable::ppm_layouts,
    .encode = ppm_encode,
    .open_rows = pnm_open_rows,
};

constexpr std::string_view pnm_extensions[] = {"pnm"};
extern const ImageFormat pnm_format = {
    .name = "pnm",
    .extensions = pnm_extensions,
    .recognises = pnm_recognises,
    .decode = pnm_decode,
    .writable_layouts = writable::pnm_layouts,
    .encode = pnm_encode,
    .open_rows = pnm_open_rows,
};

constexpr std::string_view pam_extensions[] = {"pam"};
extern const ImageFormat pam_format = {
    .name = "pam",
    .extensions = pam_extensions,
    .recognises = pam_recognises,
    .decode = pnm_decode,
    .writable_layouts = writable::pam_layouts,
    .encode = pam_encode,
    .open_rows = pnm_open_rows,
};

constexpr std::string_view pfm_extensions[] = {"pfm"};
extern const ImageFormat pfm_format = {
    .name = "pfm",
    .extensions = pfm_extensions,
    .recognises = pfm_recognises,
    .decode = pnm_decode,
    .writable_layouts = writable::pfm_layouts,
    .encode = pfm_encode,
    .open_rows = pnm_open_rows,
};

}  // namespace batch_resize
