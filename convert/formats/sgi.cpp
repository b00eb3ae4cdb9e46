// SGI image files (.sgi, .rgb, .rgba, .bw), read and written by hand: a 512-byte
// header, then channel planes of rows stored bottom first, verbatim or run-length coded
// with a table of row offsets.
#include <algorithm>

#include "convert/cancel.h"
#include "convert/formats/byte_io.h"
#include "convert/formats/codecs.h"
#include "convert/formats/expansion.h"

namespace batch_resize {
namespace {

constexpr std::uint16_t magic = 474;
constexpr std::size_t header_size = 512;

struct Header {
    bool rle;
    int bytes;  // per sample: 1 or 2
    std::uint32_t width, height, planes;
};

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
    if (dimension == 1) h.height = 1;
    if (dimension < 3) h.planes = 1;
    if (h.width == 0 || h.height == 0 || h.planes == 0) fail("sgi: empty image");
    return h;
}

// Expands one run-length coded row of `width` samples; fails when the row's data runs
// out or its runs overflow the row.
void expand_row(ByteView data, int bytes, std::uint32_t width, std::uint16_t* out) {
    ByteReader in(data);
    auto next = [&]() -> std::uint16_t { return bytes == 2 ? in.u16be() : in.u8(); };
    std::uint32_t x = 0;
    for (;;) {
        const std::uint16_t code = next();
        const std::uint32_t count = code & 0x7F;
        if (count == 0) break;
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
    return head.size() >= 12 && head[0] == 0x01 && head[1] == 0xDA && head[2] <= 1 &&
           (head[3] == 1 || head[3] == 2);
}

Image sgi_decode(ByteView file, const SizeCheck& check_size) {
    const Header h = parse_header(file);
    check_size(h.width, h.height, h.bytes == 2 ? SampleType::u16 : SampleType::u8);
    const std::uint32_t channels = std::min<std::uint32_t>(h.planes, 4);  // extra planes ignored
    static constexpr PixelLayout by_channels[] = {PixelLayout::grey, PixelLayout::grey_alpha,
                                                  PixelLayout::rgb, PixelLayout::rgba};
    ByteReader in(file, header_size);
    const std::uint64_t rows = std::uint64_t{h.height} * h.planes;
    const std::uint64_t samples = std::uint64_t{h.width} * h.height * channels;
    std::vector<std::uint32_t> starts, lengths;
    if (h.rle) {
        check_expansion(rows, in.left(), 1, 8);  // the two offset tables
        starts.resize(rows);
        lengths.resize(rows);
        for (auto& start : starts)
            start = in.u32be();
        for (auto& length : lengths)
            length = in.u32be();
        // A row of n samples needs at least one code per 127 of them and an end code.
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (starts[r] > file.size() || lengths[r] > file.size() - starts[r])
                fail("sgi: row outside the file");
            check_expansion(h.width, lengths[r], 127, 2 * h.bytes);
        }
    } else {
        check_expansion(samples, in.left(), 1, h.bytes);
    }

    Image image(by_channels[channels - 1], h.width, h.height,
                h.bytes == 2 ? SampleType::u16 : SampleType::u8);
    const int pixel_bytes = image.pixel_bytes();
    std::vector<std::uint16_t> row(h.width);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t stored = 0; stored < h.height; ++stored) {
            throw_if_cancelled();
            const std::uint64_t index = std::uint64_t{c} * h.height + stored;
            if (h.rle) {
                expand_row(file.subspan(starts[index], lengths[index]), h.bytes, h.width,
                           row.data());
            } else {
                ByteReader raw(file, header_size);
                raw.skip(index * h.width * h.bytes);
                for (std::uint16_t& sample : row)
                    sample = h.bytes == 2 ? raw.u16be() : raw.u8();
            }
            std::uint8_t* out = image.row(h.height - 1 - stored) + c * h.bytes;
            for (std::uint32_t x = 0; x < h.width; ++x, out += pixel_bytes) {
                if (h.bytes == 2)
                    store_native_u16(out, row[x]);
                else
                    *out = std::uint8_t(row[x]);
            }
        }
    }
    return image;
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
    out.resize(header_size, 0);
    const std::size_t tables = out.size();
    out.resize(tables + 8 * std::size_t{rows}, 0);

    std::vector<std::uint16_t> row(image.width);
    auto put = [&](std::uint16_t value) {
        if (bytes == 2)
            put_u16be(out, value);
        else
            out.push_back(std::uint8_t(value));
    };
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
                if (run >= 3 || x + run == image.width) {
                    put(std::uint16_t(run));
                    put(row[x]);
                    x += run;
                    continue;
                }
                std::uint32_t count = 1;
                while (x + count < image.width && count < 127 &&
                       !(x + count + 2 < image.width && row[x + count] == row[x + count + 1] &&
                         row[x + count] == row[x + count + 2]))
                    ++count;
                put(std::uint16_t(0x80 | count));
                for (std::uint32_t i = 0; i < count; ++i)
                    put(row[x + i]);
                x += count;
            }
            put(0);
            const std::size_t index = std::size_t(c) * image.height + stored;
            set_table(tables + 4 * index, start);
            set_table(tables + 4 * (rows + index), out.size() - start);
        }
    }
    return out;
}

}  // namespace batch_resize
