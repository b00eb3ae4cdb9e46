// SGI image files (.sgi, .rgb, .rgba, .bw), read and written by hand: a 512-byte
// header, then channel planes of rows stored bottom first, verbatim or run-length coded
// with a table of row offsets.
#include <algorithm>
#include <utility>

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
constexpr LayoutSet sgi_layouts =
    layouts({grey, grey_alpha, rgb, rgba}) | layouts({grey, grey_alpha, rgb, rgba}, u16);
}  // namespace writable

namespace {

// Converts between interleaved top-down pixels and separate bottom-up channel planes. On reading,
// sgi_open_rows parses the header and asks the size check, then SgiRows validates the layout of
// the data before decoding; read_rows fetches one plane row at a time into a shared scratch row
// and spreads it over the output pixels. sgi_encode goes the other way, appending coded rows and
// filling in the offset tables as each row's place becomes known. Reader and writer number rows
// alike: plane times height plus the row counted from the bottom.
constexpr std::uint16_t magic = 474;
constexpr std::size_t header_size = 512;

struct Header {
    bool rle;
    int bytes;  // per sample: 1 or 2
    std::uint32_t width, height, planes;
};

// Needs the first 108 bytes, up to the end of the colour map field at 104. The dimensions are
// 16-bit fields, so none exceeds 65535.
Header parse_header(ByteView file) {
    ByteReader in(file);
    if (in.u16be() != magic) fail("sgi: bad magic");
    Header h{};
    const std::uint8_t storage = in.u8();
    h.bytes = in.u8();
    const std::uint16_t dimension = in.u16be();
    h.width = in.u16be();
    h.height = in.u16be();
    h.planes = in.u16be();
    in.seek(104);
    const std::uint32_t colour_map = in.u32be();
    if (storage > 1 || (h.bytes != 1 && h.bytes != 2) || dimension < 1 || dimension > 3)
        fail("sgi: unsupported header");
    if (colour_map != 0) fail("sgi: obsolete colour-mapped file");
    h.rle = storage == 1;
    // Fields that the dimension makes meaningless are replaced before the check for zero, so a
    // one-dimensional file may hold 0 as its height.
    if (dimension == 1) h.height = 1;
    if (dimension < 3) h.planes = 1;
    if (h.width == 0 || h.height == 0 || h.planes == 0) fail("sgi: empty image");
    return h;
}

// Expands one run-length coded row of `width` samples; fails when the row's data runs
// out or its runs overflow the row.
void expand_row(ByteView data, int bytes, std::uint32_t width, std::uint16_t* out) {
    ByteReader in(data);
    // Codes are as wide as samples, so a two-byte file spends two bytes on each code as well.
    auto next = [&]() -> std::uint16_t { return bytes == 2 ? in.u16be() : in.u8(); };
    std::uint32_t x = 0;
    for (;;) {
        const std::uint16_t code = next();
        // The low seven bits are the count, and zero ends the row. With one-byte samples, 03 09 82
        // 01 02 00 expands to 9 9 9 1 2.
        const std::uint32_t count = code & 0x7F;
        if (count == 0) break;
        // x stays at or below width, so the subtraction can't wrap, and the check comes before
        // either branch writes to out.
        if (count > width - x) fail("sgi: run past the end of a row");
        if (code & 0x80) {
            for (std::uint32_t i = 0; i < count; ++i)
                out[x++] = next();
        } else {
            const std::uint16_t value = next();
            std::fill(out + x, out + x + count, value);
            x += count;
        }
    }
    if (x != width) fail("sgi: row ends early");
}

}  // namespace

bool sgi_recognises(ByteView head) {
    // 0x01DA is 474, the magic in big-endian order; the next two bytes are the storage kind and
    // the bytes per sample.
    return head.size() >= 12 && head[0] == 0x01 && head[1] == 0xDA && head[2] <= 1 &&
           (head[3] == 1 || head[3] == 2);
}

namespace {

// Every plane's rows are stored bottom first, one plane after another: each output row
// gathers its row from every plane by seeking, through the offset tables when coded.
class SgiRows final : public RowDecoder {
  public:
    SgiRows(ByteSource& file, const Header& h) : in_(file, header_size), h_(h) {
        channels_ = std::min<std::uint32_t>(h.planes, 4);  // extra planes ignored
        static constexpr PixelLayout by_channels[] = {PixelLayout::grey, PixelLayout::grey_alpha,
                                                      PixelLayout::rgb, PixelLayout::rgba};
        header_.layout = by_channels[channels_ - 1];
        header_.sample = h.bytes == 2 ? SampleType::u16 : SampleType::u8;
        header_.width = h.width;
        header_.height = h.height;
        // Counts the rows of ignored planes too, because the tables have entries for them and the
        // length table starts after all the start offsets.
        rows_ = std::uint64_t{h.height} * h.planes;
        const std::uint64_t samples = std::uint64_t{h.width} * h.height * channels_;
        if (h.rle) {
            // Each row needs two four-byte entries, so this ties the length of the loop below to
            // the size of the file.
            check_expansion(rows_, in_.left(), 1, 8);  // the two offset tables
            // Every row's place is checked before any is decoded; the tables are read
            // again row by row rather than kept.
            for (std::uint64_t r = 0; r < rows_; ++r) {
                const auto [start, length] = coded_row(r);
                // The start is compared first so that the subtraction can't go below zero.
                if (start > in_.size() || length > in_.size() - start)
                    fail("sgi: row outside the file");
                // A row of n samples needs at least one code per 127 of them and an end
                // code.
                check_expansion(h.width, length, 127, 2 * h.bytes);
            }
        } else {
            // Only the planes that are used have to be present; samples leaves out those past the
            // fourth.
            check_expansion(samples, in_.left(), 1, h.bytes);
        }
        row_.resize(h.width);
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        check_rows_left(next_row_, count, h_.height);
        const int pixel_bytes = header_.pixel_bytes();
        for (std::uint32_t row = 0; row < count; ++row, ++next_row_) {
            throw_if_cancelled();
            // Output row 0 of a picture three rows high is stored row 2; in plane 1 that is index
            // 3 + 2 = 5.
            const std::uint32_t stored = h_.height - 1 - next_row_;
            for (std::uint32_t c = 0; c < channels_; ++c) {
                read_plane_row(std::uint64_t{c} * h_.height + stored);
                // Each plane fills its own sample within the pixels, so a row is complete only
                // after the loop over c ends.
                std::uint8_t* out = into + c * h_.bytes;
                for (std::uint32_t x = 0; x < h_.width; ++x, out += pixel_bytes) {
                    if (h_.bytes == 2)
                        store_native_u16(out, row_[x]);
                    else
                        *out = std::uint8_t(row_[x]);
                }
            }
            into += header_.row_bytes();
        }
    }

  private:
    // Where coded row `index` starts and how long it is, from the offset tables.
    std::pair<std::uint32_t, std::uint32_t> coded_row(std::uint64_t index) {
        // With 6 rows in all, row 5 has its start at 512 + 20 and its length at 512 + 4 * 11 =
        // 556.
        in_.seek(header_size + 4 * index);
        const std::uint32_t start = in_.u32be();
        in_.seek(header_size + 4 * (rows_ + index));
        return {start, in_.u32be()};
    }

    // Leaves one row of one plane in row_, overwriting the row before it.
    void read_plane_row(std::uint64_t index) {
        if (h_.rle) {
            const auto [start, length] = coded_row(index);
            // No row decodes from more than a literal code per sample and an end code:
            // what lies beyond is never read.
            const std::uint64_t most = (2 * std::uint64_t{h_.width} + 1) * h_.bytes;
            // coded_row has moved in_ into the tables, so the seek to the data must follow it.
            in_.seek(start);
            expand_row(in_.take(std::min<std::uint64_t>(length, most)), h_.bytes, h_.width,
                       row_.data());
        } else {
            in_.seek(header_size + index * h_.width * h_.bytes);
            ByteView raw = in_.take(std::uint64_t{h_.width} * h_.bytes);
            for (std::uint32_t x = 0; x < h_.width; ++x)
                row_[x] = h_.bytes == 2 ? load_u16be(raw.data() + 2 * x) : raw[x];
        }
    }

    SourceReader in_;
    Header h_;
    std::uint32_t channels_ = 0;
    std::uint64_t rows_ = 0;
    // Scratch for one plane row, 16 bits wide for both sample sizes.
    std::vector<std::uint16_t> row_;
    std::uint32_t next_row_ = 0;
};

}  // namespace

std::unique_ptr<RowDecoder> sgi_open_rows(ByteSource& file, const SizeCheck& check_size) {
    SourceReader in(file);
    const Header h = parse_header(in.take(std::min<std::uint64_t>(in.size(), 108)));
    // Asked before SgiRows is built, since its constructor walks the tables and allocates a row.
    check_size(h.width, h.height, h.bytes == 2 ? SampleType::u16 : SampleType::u8);
    return std::make_unique<SgiRows>(file, h);
}

Image sgi_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    return read_all_rows(sgi_open_rows(source, check_size));
}

Bytes sgi_encode(const Image& image) {
    require_layout(writable::sgi_layouts, image);
    if (image.width > 65535 || image.height > 65535) fail("sgi: image too large");
    const int bytes = sample_bytes(image.sample);
    const int channels = image.channels();
    const int pixel_bytes = image.pixel_bytes();
    const std::uint32_t rows = image.height * std::uint32_t(channels);

    Bytes out;
    put_u16be(out, magic);
    out.push_back(1);  // run-length coded
    out.push_back(std::uint8_t(bytes));
    put_u16be(out, channels == 1 ? 2 : 3);
    put_u16be(out, std::uint16_t(image.width));
    put_u16be(out, std::uint16_t(image.height));
    put_u16be(out, std::uint16_t(channels));
    put_u32be(out, 0);
    put_u32be(out, bytes == 2 ? 65535 : 255);
    // The zero fill also clears the colour map field, which parse_header requires to be 0.
    out.resize(header_size, 0);
    const std::size_t tables = out.size();
    // Reserves the tables ahead of the row data; set_table fills them in later.
    out.resize(tables + 8 * std::size_t{rows}, 0);

    std::vector<std::uint16_t> row(image.width);
    auto put = [&](std::uint16_t value) {
        if (bytes == 2)
            put_u16be(out, value);
        else
            out.push_back(std::uint8_t(value));
    };
    // Takes an offset and calls out.data() afresh, because appending rows may move the buffer.
    // Offsets and lengths have to fit in 32 bits.
    auto set_table = [&](std::size_t at, std::uint64_t value) {
        if (value > 0xFFFFFFFF) fail("sgi: file too large");
        store_u32be(out.data() + at, static_cast<std::uint32_t>(value));
    };
    for (int c = 0; c < channels; ++c) {
        for (std::uint32_t stored = 0; stored < image.height; ++stored) {
            throw_if_cancelled();
            const std::uint8_t* in = image.row(image.height - 1 - stored) + c * bytes;
            for (std::uint32_t x = 0; x < image.width; ++x, in += pixel_bytes)
                row[x] = bytes == 2 ? load_native_u16(in) : *in;
            const std::size_t start = out.size();
            for (std::uint32_t x = 0; x < image.width;) {
                std::uint32_t run = 1;
                while (x + run < image.width && run < 127 && row[x + run] == row[x])
                    ++run;
                // A pair inside a row goes into a literal, where it costs no more than a run. At
                // the end of the row even a single sample is written as a run, at the same two
                // units as a literal.
                if (run >= 3 || x + run == image.width) {
                    put(std::uint16_t(run));
                    put(row[x]);
                    x += run;
                    continue;
                }
                std::uint32_t count = 1;
                // The literal stops just before three equal samples, and the bound on x + count +
                // 2 keeps the look-ahead inside the row. For 1 2 3 3 3 it takes 1 2, and the next
                // pass writes a run of three.
                while (x + count < image.width && count < 127 &&
                       !(x + count + 2 < image.width && row[x + count] == row[x + count + 1] &&
                         row[x + count] == row[x + count + 2]))
                    ++count;
                put(std::uint16_t(0x80 | count));
                for (std::uint32_t i = 0; i < count; ++i)
                    put(row[x + i]);
                x += count;
            }
            // The end code counts towards the length stored in the table.
            put(0);
            const std::size_t index = std::size_t(c) * image.height + stored;
            set_table(tables + 4 * index, start);
            set_table(tables + 4 * (rows + index), out.size() - start);
        }
    }
    return out;
}

constexpr std::string_view sgi_extensions[] = {"sgi", "rgb", "rgba", "bw"};
extern const ImageFormat sgi_format = {
    .name = "sgi",
    .extensions = sgi_extensions,
    .recognises = sgi_recognises,
    .decode = sgi_decode,
    .writable_layouts = writable::sgi_layouts,
    .encode = sgi_encode,
    .open_rows = sgi_open_rows,
};

}  // namespace batch_resize
