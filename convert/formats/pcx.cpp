// ZSoft PCX, read and written by hand: a 128-byte header, run-length coded rows of
// colour planes, and for 256-colour pictures a palette at the end of the file.
#include <algorithm>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/palette.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr LayoutSet pcx_layouts = layouts({bilevel, grey, palette, rgb});
}  // namespace writable

namespace {

constexpr std::uint8_t signature = 0x0A;
constexpr std::size_t header_size = 128;
constexpr std::size_t end_palette_size = 769;  // 0x0C and 256 RGB triples

// Header offsets: the window (x_min, y_min, x_max, y_max, 16 bits each), the 16-colour map,
// the plane count.
constexpr std::size_t window_at = 4, colour_map_at = 16, planes_at = 65;
// The bytes recognition looks at: up to the end of the window.
constexpr std::size_t recognised_bytes = window_at + 8;

// A run-length code holds a run of at most 63 in two bytes.
constexpr std::uint64_t longest_run = 63, run_code_bytes = 2;

// Versions 0 (2.5), 2 and 3 (2.8 with and without a palette), 4 (for Windows) and 5 (3.0).
bool known_version(int version) {
    return version == 0 || (version >= 2 && version <= 5);
}

// The fields parse_header takes from the file. Width and height are worked out from the window's
// corners, and line_bytes is the stored length of one plane's row, padding included.
struct Header {
    std::uint8_t version, encoding, bits;
    std::uint32_t width, height;
    std::uint8_t planes;
    std::uint16_t line_bytes;
};

// Reads in file order, so the order of the calls is the layout of the header. pcx_decode has
// already made sure that 128 bytes are there.
Header parse_header(ByteView bytes) {
    ByteReader in(bytes);
    Header h{};
    if (in.u8() != signature) fail("pcx: bad signature");
    h.version = in.u8();
    h.encoding = in.u8();
    h.bits = in.u8();
    const std::uint16_t x_min = in.u16le(), y_min = in.u16le();
    const std::uint16_t x_max = in.u16le(), y_max = in.u16le();
    if (x_max < x_min || y_max < y_min) fail("pcx: empty window");
    // Both corners belong to the picture, hence the + 1. The sum is done in 32 bits because a
    // window from 0 to 65535 is 65536 wide, which 16 bits cannot hold.
    h.width = std::uint32_t{x_max} - x_min + 1;
    h.height = std::uint32_t{y_max} - y_min + 1;
    // Jumps over the resolution, the 16-colour map and one more byte, none of which this function
    // needs.
    in.seek(planes_at);
    h.planes = in.u8();
    h.line_bytes = in.u16le();
    return h;
}

// Below 8 bits, the accepted pairs of depth and plane count give at most 4 bits per pixel, so an
// index stays below 16, the size of the header's colour map.
bool valid(const Header& h) {
    const bool kind = (h.bits == 1 && h.planes >= 1 && h.planes <= 4) ||
                      ((h.bits == 2 || h.bits == 4) && h.planes == 1) ||
                      (h.bits == 8 && (h.planes == 1 || h.planes == 3 || h.planes == 4));
    // The line length must cover the width, or pcx_decode would read past a plane's end. At 1 bit
    // and width 10, 2 bytes pass (16 >= 10) and 1 byte does not.
    return known_version(h.version) && h.encoding <= 1 && kind &&
           std::uint64_t{h.line_bytes} * 8 >= std::uint64_t{h.width} * h.bits;
}

// The decoded bytes of one stored row (every plane), pulled from the run-length stream.
// Runs may carry on into the next row.
class RowReader {
  public:
    // Holds the caller's reader by reference, so that reader must outlive this object and moves on
    // with each row.
    RowReader(ByteReader& in, bool rle) : in_(in), rle_(rle) {}
    void read(std::uint8_t* out, std::size_t count) {
        if (!rle_) {
            ByteView raw = in_.take(count);
            std::copy(raw.begin(), raw.end(), out);
            return;
        }
        // A code with a run length of zero uses up its two bytes and yields nothing; i stays put
        // and the loop goes on to the next code.
        for (std::size_t i = 0; i < count;) {
            if (run_ == 0) {
                const std::uint8_t code = in_.u8();
                // The top two bits mark a run and the low six hold its length: 0xC5 0x20 gives
                // five bytes of 0x20, while a lone 0x20 stands for itself.
                if ((code & 0xC0) == 0xC0) {
                    run_ = code & 0x3F;
                    value_ = in_.u8();
                } else {
                    run_ = 1;
                    value_ = code;
                }
                continue;
            }
            // Whatever does not fit stays in run_ for the next call: a run of 10 with 4 bytes left
            // in the row fills 4 and keeps 6.
            const std::size_t n = std::min<std::size_t>(run_, count - i);
            std::fill(out + i, out + i + n, value_);
            i += n;
            run_ -= static_cast<std::uint8_t>(n);
        }
    }

  private:
    ByteReader& in_;
    bool rle_;
    std::uint8_t run_ = 0;
    std::uint8_t value_ = 0;
};

}  // namespace

// Only the first recognised_bytes are looked at; the plane count lies beyond the leading
// bytes the caller hands over, and the decoder checks it.
bool pcx_recognises(ByteView head) {
    // The size test comes first, as everything below indexes head directly.
    if (head.size() < recognised_bytes || head[0] != signature) return false;
    const int version = head[1], encoding = head[2], bits = head[3];
    const auto u16 = [&](std::size_t at) { return load_u16le(head.data() + at); };
    const std::uint16_t x_min = u16(window_at), y_min = u16(window_at + 2);
    const std::uint16_t x_max = u16(window_at + 4), y_max = u16(window_at + 6);
    return known_version(version) && encoding <= 1 &&
           (bits == 1 || bits == 2 || bits == 4 || bits == 8) && x_max >= x_min && y_max >= y_min;
}

Image pcx_decode(ByteView file, const SizeCheck& check_size) {
    if (file.size() < header_size) fail("pcx: header cut short");
    const Header h = parse_header(file);
    if (!valid(h)) fail("pcx: unsupported header");
    check_size(h.width, h.height, SampleType::u8);

    ByteReader in(file, header_size);
    // One decoded row holds its planes one after another, each line_bytes long.
    const std::size_t stored_row = std::size_t{h.line_bytes} * h.planes;
    const std::uint64_t stored_bytes = std::uint64_t{stored_row} * h.height;
    if (h.encoding == 1)  // an odd last byte is a literal
        check_expansion(stored_bytes, in.left() + 1, longest_run, run_code_bytes);
    else
        check_expansion(stored_bytes, in.left(), expansion::uncompressed);

    PixelLayout layout = PixelLayout::palette;
    std::vector<PaletteEntry> palette;
    const std::uint8_t* header_map = file.data() + colour_map_at;
    // Three or four 8-bit planes hold the colours themselves. A single 8-bit plane may have its
    // palette at the end of the file, and the other indexed kinds use the map in the header.
    if (h.bits == 8 && h.planes >= 3) {
        layout = h.planes == 4 ? PixelLayout::rgba : PixelLayout::rgb;
    } else if (h.bits == 1 && h.planes == 1) {
        layout = PixelLayout::bilevel;
    } else if (h.bits == 8) {
        // In a file shorter than the palette this subtraction wraps round; the size test below
        // runs before file[at] is touched. That test also keeps the palette from overlapping the
        // header.
        const std::size_t at = file.size() - end_palette_size;
        if (file.size() >= header_size + end_palette_size && file[at] == 0x0C) {
            for (int i = 0; i < 256; ++i) {
                const std::uint8_t* rgb = file.data() + at + 1 + 3 * i;
                palette.push_back({rgb[0], rgb[1], rgb[2], 255});
            }
        } else {
            layout = PixelLayout::grey;  // no palette: grey levels
        }
    } else {
        // One bit in 4 planes gives 16 entries, two bits in 1 plane gives 4. The most, 16, takes
        // all 48 bytes of the map.
        const int entries = 1 << (h.bits * h.planes);
        for (int i = 0; i < entries; ++i)
            palette.push_back(
                {header_map[3 * i], header_map[3 * i + 1], header_map[3 * i + 2], 255});
    }
    if (layout == PixelLayout::palette && h.bits == 8) {
        // When every entry i is the grey level i, the indices already are grey samples, so the
        // picture becomes grey with no change to its pixels. pcx_encode writes such a palette for
        // grey pictures, which therefore come back as grey.
        bool ramp = true;
        for (int i = 0; ramp && i < 256; ++i)
            ramp =
                palette[i] == PaletteEntry{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 255};
        if (ramp) {
            layout = PixelLayout::grey;
            palette.clear();
        }
    }

    Image image(layout, h.width, h.height);
    image.palette = std::move(palette);
    std::vector<std::uint8_t> row(stored_row);
    // One reader serves all rows, since it carries an unfinished run from one row to the next.
    RowReader rows(in, h.encoding == 1);
    const int channels = image.channels();
    for (std::uint32_t y = 0; y < h.height; ++y) {
        throw_if_cancelled();
        rows.read(row.data(), row.size());
        std::uint8_t* out = image.row(y);
        for (std::uint32_t x = 0; x < h.width; ++x) {
            if (h.bits == 8) {
                // Gathers each pixel's samples from the separate planes. With line_bytes 4, the
                // green sample of pixel 1 is row[5].
                for (int c = 0; c < channels; ++c)
                    out[std::size_t{x} * channels + c] = row[std::size_t(c) * h.line_bytes + x];
                continue;
            }
            unsigned index = 0;
            for (int p = 0; p < h.planes; ++p) {
                const std::uint8_t* plane = row.data() + std::size_t(p) * h.line_bytes;
                const std::size_t bit = std::size_t{x} * h.bits;
                // The leftmost pixel sits in the highest bits. At 2 bits, pixel 5 starts at bit
                // 10: byte 1, shifted right by 8 - 2 - 2 = 4, masked with 3.
                const unsigned value =
                    (plane[bit / 8] >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
                // Plane 0 gives the lowest bit of the index: with 1-bit planes, bits set in planes
                // 0 and 2 make index 5.
                index |= value << (p * h.bits);
            }
            out[x] = layout == PixelLayout::bilevel ? (index ? 255 : 0) : std::uint8_t(index);
        }
    }
    cover_palette_indices(image);
    return image;
}

// DCX: a page table of up to 1024 offsets to PCX files; the first page is the picture.
bool dcx_recognises(ByteView head) {
    return head.size() >= 8 && head[0] == 0xB1 && head[1] == 0x68 && head[2] == 0xDE &&
           head[3] == 0x3A;
}

Image dcx_decode(ByteView file, const SizeCheck& check_size) {
    ByteReader in(file, 4);
    // The first table entry follows the 4 signature bytes, so no page can start before byte 8.
    // That also refuses a table whose first entry is zero.
    const std::uint32_t first_page = in.u32le();
    if (first_page < 8 || first_page >= file.size()) fail("dcx: bad page offset");
    return pcx_decode(file.subspan(first_page), check_size);
}

Bytes pcx_encode(const Image& image) {
    require_layout(writable::pcx_layouts, image);
    if (image.width > 65535 || image.height > 65536) fail("pcx: image too large");
    std::uint8_t bits = 8, planes = 1;
    switch (image.layout) {
        case PixelLayout::bilevel:
            bits = 1;
            break;
        case PixelLayout::grey:
            break;
        case PixelLayout::palette:
            check_palette_size(image);
            // Palette entries are stored as three bytes, with no room for alpha.
            if (any_transparent(image.palette))
                fail("pcx: cannot store a transparent palette entry");
            break;
        case PixelLayout::rgb:
            planes = 3;
            break;
        default:  // refused above
            break;
    }
    // Rounds up to whole bytes: 17 pixels at 1 bit take 3 bytes, which the next line makes 4.
    std::size_t line_bytes = (std::size_t{image.width} * bits + 7) / 8;
    line_bytes += line_bytes % 2;  // rows are an even number of bytes
    // The header field has 16 bits. An 8-bit row 65535 pixels wide is padded to 65536 bytes and
    // refused here, though it passed the width test above.
    if (line_bytes > 65535) fail("pcx: image too wide");

    Bytes out = {signature, 5, 1, bits};  // version 5, run-length coded
    put_u16le(out, 0);
    put_u16le(out, 0);
    put_u16le(out, std::uint16_t(image.width - 1));
    put_u16le(out, std::uint16_t(image.height - 1));
    put_u16le(out, 72);
    put_u16le(out, 72);
    // For a bilevel picture entry 0 stays black and entry 1 becomes white, matching the set bits
    // written for light pixels.
    Bytes header_map(48, 0);
    if (image.layout == PixelLayout::bilevel)
        std::fill(header_map.begin() + 3, header_map.begin() + 6, 255);
    out.insert(out.end(), header_map.begin(), header_map.end());
    out.push_back(0);
    out.push_back(planes);
    put_u16le(out, std::uint16_t(line_bytes));
    put_u16le(out, image.layout == PixelLayout::grey ? 2 : 1);
    // Zeros fill the header up to 128 bytes, where pcx_decode starts reading pixels.
    out.resize(header_size, 0);

    const int channels = image.channels();
    std::vector<std::uint8_t> line(line_bytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* row = image.row(y);
        for (int p = 0; p < planes; ++p) {
            // Bits are ORed into the line below, so those of the previous row must be cleared; it
            // also leaves the padding zero.
            std::fill(line.begin(), line.end(), 0);
            for (std::uint32_t x = 0; x < image.width; ++x) {
                if (bits == 1) {
                    // Samples from 128 up count as white. Pixel 10 sets 0x80 >> 2 = 0x20 in byte
                    // 1.
                    if (row[x] >= 128) line[x / 8] |= std::uint8_t(0x80 >> (x % 8));
                } else {
                    line[x] = row[std::size_t{x} * channels + p];
                }
            }
            // Runs stay within one plane of one row, as most readers expect.
            for (std::size_t i = 0; i < line_bytes;) {
                std::size_t run = 1;
                while (i + run < line_bytes && run < 63 && line[i + run] == line[i])
                    ++run;
                // A single byte with both top bits set would read as a run code, so it is written
                // as a run of one: 0xC5 becomes 0xC1 0xC5. Other single bytes go out as they are.
                if (run > 1 || (line[i] & 0xC0) == 0xC0) out.push_back(std::uint8_t(0xC0 | run));
                out.push_back(line[i]);
                i += run;
            }
        }
    }
    // The decoder looks for the palette exactly 769 bytes before the end, so all 256 entries are
    // written, black ones making up for a short palette, and nothing may follow them.
    if (bits == 8 && planes == 1) {
        out.push_back(0x0C);
        for (int i = 0; i < 256; ++i) {
            if (image.layout == PixelLayout::grey) {
                out.insert(out.end(), {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)});
            } else if (std::size_t(i) < image.palette.size()) {
                const PaletteEntry& e = image.palette[i];
                out.insert(out.end(), {e.r, e.g, e.b});
            } else {
                out.insert(out.end(), {0, 0, 0});
            }
        }
    }
    return out;
}

constexpr std::string_view pcx_extensions[] = {"pcx"};
// A const object at namespace scope is private to its source file unless declared extern, which
// lets other files refer to this entry.
extern const ImageFormat pcx_format = {
    .name = "pcx",
    .extensions = pcx_extensions,
    .recognises = pcx_recognises,
    .decode = pcx_decode,
    .writable_layouts = writable::pcx_layouts,
    .encode = pcx_encode,
};

// Reading only: the entry names no encoder and no writable layouts.
extern const ImageFormat dcx_format = {
    .name = "dcx",
    .recognises = dcx_recognises,
    .decode = dcx_decode,
};

}  // namespace batch_resize
