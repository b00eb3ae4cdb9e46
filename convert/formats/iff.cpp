// Amiga IFF pictures, read by hand: ILBM (bit planes, each row one line per plane) and
// PBM (one byte a pixel), raw or ByteRun1-coded. Up to eight planes index the CMAP
// palette, the extra-half-brite mode adding a darker half to it; hold-and-modify (HAM6
// and HAM8) and 24 or 32 planes give RGB(A). A mask plane after each row gives alpha,
// a transparent colour a transparent palette entry. Read only.
#include <algorithm>
#include <cstring>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/palette.h"

namespace batch_resize {
namespace {

constexpr std::uint32_t camg_extra_half_brite = 0x80, camg_hold_and_modify = 0x800;
constexpr std::uint8_t mask_plane = 1, mask_transparent_colour = 2;

struct Header {
    std::uint16_t width = 0, height = 0;
    std::uint8_t planes = 0, masking = 0, compression = 0;
    std::uint16_t transparent_colour = 0;
};

bool is_form(ByteView head, const char* kind) {
    return head.size() >= 12 && std::memcmp(head.data(), "FORM", 4) == 0 &&
           std::memcmp(head.data() + 8, kind, 4) == 0;
}

// The stored bytes of the body, with ByteRun1 runs expanded: a count n from 0 to 127 is
// followed by n + 1 bytes as they are, one from -1 to -127 by one byte to repeat -n + 1
// times; -128 is nothing.
class Body {
  public:
    Body(ByteView data, bool compressed) : in_(data), compressed_(compressed) {}

    void read(std::uint8_t* out, std::size_t count) {
        if (!compressed_) {
            ByteView raw = in_.take(count);
            std::copy(raw.begin(), raw.end(), out);
            return;
        }
        while (count > 0) {
            if (literal_ == 0 && run_ == 0) {
                const auto code = static_cast<std::int8_t>(in_.u8());
                if (code >= 0) {
                    literal_ = code + 1u;
                } else if (code != -128) {
                    run_ = 1u - code;
                    value_ = in_.u8();
                }
                continue;
            }
            // A run may reach into the next line, as some writers code whole bodies.
            if (literal_ > 0) {
                const std::size_t n = std::min<std::size_t>(literal_, count);
                ByteView raw = in_.take(n);
                std::copy(raw.begin(), raw.end(), out);
                out += n;
                count -= n;
                literal_ -= static_cast<unsigned>(n);
            } else {
                const std::size_t n = std::min<std::size_t>(run_, count);
                std::fill_n(out, n, value_);
                out += n;
                count -= n;
                run_ -= static_cast<unsigned>(n);
            }
        }
    }

  private:
    ByteReader in_;
    bool compressed_;
    unsigned literal_ = 0, run_ = 0;
    std::uint8_t value_ = 0;
};

// Hold-and-modify: each pixel's two top bits either take a palette colour (00) or keep
// the pixel on its left and set its blue (01), red (10) or green (11) to the low bits.
void hold_and_modify(const std::uint8_t* indices, std::uint32_t width, int planes,
                     const std::vector<PaletteEntry>& palette, std::uint8_t* out) {
    const int data_bits = planes - 2;
    const unsigned data_mask = (1u << data_bits) - 1;
    auto scale = [&](unsigned value) {
        // The data bits are a colour's top bits; repeat them to fill the byte.
        return static_cast<std::uint8_t>(data_bits == 4 ? value * 17 : value << 2 | value >> 4);
    };
    PaletteEntry colour = palette.empty() ? PaletteEntry{} : palette[0];
    for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned value = indices[x] & data_mask;
        switch (indices[x] >> data_bits & 3) {
            case 0:
                colour = value < palette.size() ? palette[value] : PaletteEntry{};
                break;
            case 1:
                colour.b = scale(value);
                break;
            case 2:
                colour.r = scale(value);
                break;
            default:
                colour.g = scale(value);
        }
        out[3 * x] = colour.r;
        out[3 * x + 1] = colour.g;
        out[3 * x + 2] = colour.b;
    }
}

// The chunks a picture is made of, read up to its body.
struct Chunks {
    Header header;
    bool have_header = false;
    std::vector<PaletteEntry> palette;
    std::uint32_t camg = 0;
    ByteView body;
    bool have_body = false;
};

Chunks read_chunks(ByteView file) {
    ByteReader in(file, 4);
    const std::uint32_t form_length = in.u32be();
    in = ByteReader(file.first(std::min<std::uint64_t>(file.size(), 8ull + form_length)), 12);
    Chunks chunks;
    while (in.left() >= 8 && !chunks.have_body) {
        const ByteView id = in.take(4);
        const std::uint32_t length = in.u32be();
        // A cut-short last chunk is read as far as it goes, as many writers get its
        // length wrong.
        const ByteView data = in.take(std::min<std::uint64_t>(length, in.left()));
        if (length % 2 && in.left() > 0) in.skip(1);
        auto is = [&](const char* name) { return std::memcmp(id.data(), name, 4) == 0; };
        if (is("BMHD")) {
            ByteReader bmhd(data);
            Header& header = chunks.header;
            header.width = bmhd.u16be();
            header.height = bmhd.u16be();
            bmhd.skip(4);  // position
            header.planes = bmhd.u8();
            header.masking = bmhd.u8();
            header.compression = bmhd.u8();
            bmhd.skip(1);
            header.transparent_colour = bmhd.u16be();
            chunks.have_header = true;
        } else if (is("CMAP")) {
            chunks.palette.clear();
            for (std::size_t i = 0; i + 3 <= data.size() && chunks.palette.size() < 256; i += 3)
                chunks.palette.push_back({data[i], data[i + 1], data[i + 2], 255});
        } else if (is("CAMG") && data.size() >= 4) {
            chunks.camg = load_u32be(data.data());
        } else if (is("BODY")) {
            chunks.body = data;
            chunks.have_body = true;
        }
    }
    return chunks;
}

// The palette up to eight planes index: with its darker half in extra-half-brite mode,
// a grey ramp where the file has no colour map, its transparent colour transparent.
void complete_palette(std::vector<PaletteEntry>& palette, const Header& header,
                      bool extra_half_brite) {
    if (extra_half_brite) {
        palette.resize(32);
        for (std::size_t i = 0; i < 32; ++i)
            palette.push_back({std::uint8_t(palette[i].r >> 1), std::uint8_t(palette[i].g >> 1),
                               std::uint8_t(palette[i].b >> 1), 255});
    }
    if (palette.empty()) {
        const unsigned count = 1u << header.planes;
        for (unsigned i = 0; i < count; ++i) {
            const auto level = static_cast<std::uint8_t>(i * 255 / (count - 1));
            palette.push_back({level, level, level, 255});
        }
    }
    if (header.masking == mask_transparent_colour && header.transparent_colour < palette.size())
        palette[header.transparent_colour].a = 0;
}

// One stored line of bit planes (and mask plane) to a row of the picture: palette
// indices, colours held and modified, 24 or 32 planes of channels, or palette colours
// with the mask as alpha.
class PlanarLine {
  public:
    PlanarLine(const Image& image, int planes, bool ham, bool has_mask_plane,
               const std::vector<PaletteEntry>& palette, std::size_t plane_line)
        : layout_(image.layout),
          width_(image.width),
          channels_(image.channels()),
          planes_(planes),
          ham_(ham),
          has_mask_plane_(has_mask_plane),
          palette_(palette),
          plane_line_(plane_line),
          values_(image.width),
          indices_(image.width),
          colours_(3 * std::size_t{image.width}) {}

    void decode(const std::uint8_t* stored, std::uint8_t* out) {
        std::fill(values_.begin(), values_.end(), 0);
        for (int p = 0; p < planes_; ++p) {
            const std::uint8_t* bits = stored + p * plane_line_;
            for (std::uint32_t x = 0; x < width_; ++x)
                values_[x] |= std::uint32_t((bits[x / 8] >> (7 - x % 8)) & 1) << p;
        }
        if (layout_ == PixelLayout::palette) {
            for (std::uint32_t x = 0; x < width_; ++x)
                out[x] = static_cast<std::uint8_t>(values_[x]);
            return;
        }
        if (planes_ >= 24) {
            // Eight planes each of red, green, blue (and alpha), lowest bit first.
            for (std::uint32_t x = 0; x < width_; ++x)
                for (int c = 0; c < planes_ / 8; ++c)
                    out[x * channels_ + c] = static_cast<std::uint8_t>(values_[x] >> (8 * c));
        } else if (ham_) {
            for (std::uint32_t x = 0; x < width_; ++x)
                indices_[x] = static_cast<std::uint8_t>(values_[x]);
            hold_and_modify(indices_.data(), width_, planes_, palette_, colours_.data());
            for (std::uint32_t x = 0; x < width_; ++x)
                std::copy_n(&colours_[3 * x], 3, out + x * channels_);
        } else {
            for (std::uint32_t x = 0; x < width_; ++x) {
                const std::uint32_t index = values_[x];
                const PaletteEntry e = index < palette_.size() ? palette_[index] : PaletteEntry{};
                std::uint8_t* p = out + x * channels_;
                p[0] = e.r;
                p[1] = e.g;
                p[2] = e.b;
                p[3] = e.a;
            }
        }
        if (has_mask_plane_) {
            const std::uint8_t* bits = stored + planes_ * plane_line_;
            for (std::uint32_t x = 0; x < width_; ++x)
                out[x * channels_ + 3] = (bits[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
        }
    }

  private:
    const PixelLayout layout_;
    const std::uint32_t width_;
    const int channels_, planes_;
    const bool ham_, has_mask_plane_;
    const std::vector<PaletteEntry>& palette_;
    const std::size_t plane_line_;
    std::vector<std::uint32_t> values_;  // each pixel's bits from all planes
    std::vector<std::uint8_t> indices_, colours_;
};

}  // namespace

bool iff_recognises(ByteView head) {
    return is_form(head, "ILBM") || is_form(head, "PBM ");
}

Image iff_decode(ByteView file, const SizeCheck& check_size) {
    const bool chunky = is_form(file, "PBM ");
    Chunks chunks = read_chunks(file);
    if (!chunks.have_header) fail("iff: no bitmap header");
    if (!chunks.have_body) fail("iff: no body");
    const Header& header = chunks.header;
    const std::uint32_t width = header.width, height = header.height;
    const int planes = header.planes;
    if (width == 0 || height == 0) fail("iff: empty picture");
    if (header.compression > 1) fail("iff: unsupported compression");
    if (chunky ? planes != 8 : (planes == 0 || (planes > 8 && planes != 24 && planes != 32)))
        fail("iff: unsupported plane count");
    const bool ham =
        !chunky && (chunks.camg & camg_hold_and_modify) && (planes == 6 || planes == 8);
    const bool has_mask_plane = !chunky && header.masking == mask_plane;

    // Each plane's line is padded to 16 bits; a chunky line to an even byte count.
    const std::size_t plane_line = (std::size_t{width} + 15) / 16 * 2;
    const std::size_t line = chunky ? (std::size_t{width} + 1) / 2 * 2
                                    : plane_line * (planes + (has_mask_plane ? 1 : 0));
    check_expansion(saturating_product(line, height), chunks.body.size(),
                    header.compression ? expansion::packbits : expansion::uncompressed);

    if (planes <= 8 && !ham)
        complete_palette(chunks.palette, header,
                         !chunky && (chunks.camg & camg_extra_half_brite) && planes == 6);
    const PixelLayout layout = planes == 32          ? PixelLayout::rgba
                               : has_mask_plane      ? PixelLayout::rgba
                               : ham || planes == 24 ? PixelLayout::rgb
                                                     : PixelLayout::palette;
    check_size(width, height, SampleType::u8);

    Image image(layout, width, height);
    if (layout == PixelLayout::palette) image.palette = chunks.palette;
    std::vector<std::uint8_t> stored(line);
    PlanarLine planar(image, planes, ham, has_mask_plane, chunks.palette, plane_line);
    Body reader(chunks.body, header.compression == 1);
    for (std::uint32_t y = 0; y < height; ++y) {
        throw_if_cancelled();
        reader.read(stored.data(), line);
        if (chunky)
            std::copy_n(stored.data(), width, image.row(y));
        else
            planar.decode(stored.data(), image.row(y));
    }
    cover_palette_indices(image);
    return image;
}

// Read only (.iff, .ilbm, .lbm).
extern const ImageFormat iff_format = {
    .name = "iff",
    .recognises = iff_recognises,
    .decode = iff_decode,
};

}  // namespace batch_resize
