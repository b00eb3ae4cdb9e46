// Apple icon families, read and written by hand. A family is a list of typed entries;
// we read its largest picture: a PNG or JPEG 2000 payload through those decoders, or an
// old 24-bit entry (its channels one after another, run-length coded) with the 8-bit
// mask entry of its size as alpha. Written as one PNG entry, for the sizes a family
// has a type for.
#include <algorithm>
#include <array>
#include <cstring>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/formats/format_table.h"
#include "convert/formats/png.h"
#include "convert/formats/png_writer.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
// What PNG stores at 8 bits: the payload of every entry written.
constexpr LayoutSet icns_layouts =
    png_layouts & layouts({bilevel, grey, grey_alpha, palette, rgb, rgba});
}  // namespace writable

namespace {

using Type = std::array<char, 4>;

constexpr std::uint32_t header_bytes = 8;

// The types whose data is a PNG or JPEG 2000 file, with their size in pixels. A type
// used for both a picture and its double-resolution twin has one size in pixels.
struct PayloadType {
    Type type;
    std::uint32_t size;
};
constexpr PayloadType payload_types[] = {
    {{'i', 'c', 'p', '4'}, 16},   {{'i', 'c', 'p', '5'}, 32},  {{'i', 'c', 'p', '6'}, 64},
    {{'i', 'c', '0', '7'}, 128},  {{'i', 'c', '0', '8'}, 256}, {{'i', 'c', '0', '9'}, 512},
    {{'i', 'c', '1', '0'}, 1024}, {{'i', 'c', '1', '1'}, 32},  {{'i', 'c', '1', '2'}, 64},
    {{'i', 'c', '1', '3'}, 256},  {{'i', 'c', '1', '4'}, 512},
};

// The old run-length coded 24-bit types and their masks.
struct RunLengthType {
    Type type, mask;
    std::uint32_t size;
};
constexpr RunLengthType run_length_types[] = {
    {{'i', 's', '3', '2'}, {'s', '8', 'm', 'k'}, 16},
    {{'i', 'l', '3', '2'}, {'l', '8', 'm', 'k'}, 32},
    {{'i', 'h', '3', '2'}, {'h', '8', 'm', 'k'}, 48},
    {{'i', 't', '3', '2'}, {'t', '8', 'm', 'k'}, 128},
};

struct Entry {
    Type type;
    ByteView data;
};

std::vector<Entry> entries_of(ByteView file) {
    ByteReader in(file, 4);
    const std::uint32_t length = in.u32be();
    if (length < header_bytes || length > file.size()) fail("icns: bad length");
    in = ByteReader(file.first(length), header_bytes);
    std::vector<Entry> entries;
    while (in.left() >= header_bytes) {
        Entry entry;
        std::memcpy(entry.type.data(), in.take(4).data(), 4);
        const std::uint32_t size = in.u32be();
        if (size < header_bytes) fail("icns: bad entry length");
        entry.data = in.take(size - header_bytes);
        entries.push_back(entry);
    }
    return entries;
}

bool is_png(ByteView data) {
    return data.size() >= 8 && std::equal(data.begin(), data.begin() + 8, png_signature);
}

// Small types may also hold older codings, which this reader skips.
bool is_picture_payload(ByteView data) {
    return is_png(data) || jp2_format.recognises(data) || j2k_format.recognises(data);
}

// The size a PNG payload declares in its header; the type's size for JPEG 2000, which
// the decoder checks.
std::uint32_t payload_size(ByteView data, std::uint32_t nominal) {
    if (!is_png(data) || data.size() < 24) return nominal;
    return std::max(load_u32be(data.data() + 16), load_u32be(data.data() + 20));
}

// The channel planes of an old entry: each of R, G and B as `pixels` bytes, coded in
// runs (a byte below 0x80 is followed by that many plus one bytes as they are; one
// from 0x80 up by one byte to repeat that many minus 0x80 plus three times) or, when the
// entry holds four bytes a pixel, stored as they are after a leading byte.
std::vector<std::uint8_t> expand_planes(ByteView data, std::uint32_t pixels) {
    std::vector<std::uint8_t> planes(3 * std::size_t{pixels});
    if (data.size() == 4 * std::size_t{pixels}) {
        for (std::size_t i = 0; i < pixels; ++i) {
            for (int c = 0; c < 3; ++c)
                planes[c * std::size_t{pixels} + i] = data[4 * i + 1 + c];
        }
        return planes;
    }
    ByteReader in(data);
    for (int c = 0; c < 3; ++c) {
        std::uint8_t* plane = planes.data() + c * std::size_t{pixels};
        std::size_t filled = 0;
        while (filled < pixels) {
            const std::uint8_t code = in.u8();
            if (code < 0x80) {
                const std::size_t count = code + 1u;
                if (count > pixels - filled) fail("icns: run past the picture");
                ByteView literal = in.take(count);
                std::copy(literal.begin(), literal.end(), plane + filled);
                filled += count;
            } else {
                const std::size_t count = code - 0x80u + 3;
                if (count > pixels - filled) fail("icns: run past the picture");
                std::fill_n(plane + filled, count, in.u8());
                filled += count;
            }
        }
    }
    return planes;
}

Image decode_run_length(const RunLengthType& kind, ByteView data, const ByteView* mask,
                        const SizeCheck& check_size) {
    const std::uint32_t size = kind.size, pixels = size * size;
    // The largest type starts with four zero bytes.
    if (kind.size == 128 && data.size() >= 4 && load_u32be(data.data()) == 0)
        data = data.subspan(4);
    if (mask && mask->size() < pixels) fail("icns: mask cut short");
    check_size(size, size, SampleType::u8);
    const std::vector<std::uint8_t> planes = expand_planes(data, pixels);
    Image image(mask ? PixelLayout::rgba : PixelLayout::rgb, size, size);
    const int channels = image.channels();
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t* out = image.pixels.data() + i * channels;
        for (int c = 0; c < 3; ++c)
            out[c] = planes[c * std::size_t{pixels} + i];
        if (mask) out[3] = (*mask)[i];
    }
    return image;
}

}  // namespace

bool icns_recognises(ByteView head) {
    return head.size() >= 8 && std::memcmp(head.data(), "icns", 4) == 0 &&
           load_u32be(head.data() + 4) >= header_bytes;
}

Image icns_decode(ByteView file, const SizeCheck& check_size) {
    const std::vector<Entry> entries = entries_of(file);
    const Entry* best = nullptr;
    const RunLengthType* best_run_length = nullptr;
    std::uint32_t best_size = 0;
    // The largest picture; of equal sizes, a payload (which has full alpha) before an old
    // entry, and the first of each.
    for (const Entry& entry : entries) {
        for (const PayloadType& kind : payload_types) {
            if (entry.type != kind.type || !is_picture_payload(entry.data)) continue;
            const std::uint32_t size = payload_size(entry.data, kind.size);
            if (size > best_size || (size == best_size && best_run_length)) {
                best = &entry;
                best_run_length = nullptr;
                best_size = size;
            }
        }
        for (const RunLengthType& kind : run_length_types) {
            if (entry.type == kind.type && kind.size > best_size) {
                best = &entry;
                best_run_length = &kind;
                best_size = kind.size;
            }
        }
    }
    if (!best) fail("icns: no picture the program reads");
    if (best_run_length) {
        const ByteView* mask = nullptr;
        for (const Entry& entry : entries)
            if (entry.type == best_run_length->mask) mask = &entry.data;
        return decode_run_length(*best_run_length, best->data, mask, check_size);
    }
    if (is_png(best->data)) return png_format.decode(best->data, check_size);
    if (jp2_format.recognises(best->data)) return jp2_format.decode(best->data, check_size);
    if (j2k_format.recognises(best->data)) return j2k_format.decode(best->data, check_size);
    fail("icns: payload neither PNG nor JPEG 2000");
}

Bytes icns_encode(const Image& image) {
    require_layout(writable::icns_layouts, image);
    const PayloadType* kind = nullptr;
    // The first type of each size is the one for single resolution.
    for (const PayloadType& candidate : payload_types) {
        if (candidate.size == image.width && image.width == image.height) {
            kind = &candidate;
            break;
        }
    }
    if (!kind) fail("icns: no icon type for this size");
    const Bytes payload = png_encode(image);
    Bytes out = {'i', 'c', 'n', 's'};
    put_u32be(out, static_cast<std::uint32_t>(2 * header_bytes + payload.size()));
    out.insert(out.end(), kind->type.begin(), kind->type.end());
    put_u32be(out, static_cast<std::uint32_t>(header_bytes + payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

constexpr std::string_view icns_extensions[] = {"icns"};
extern const ImageFormat icns_format = {
    .name = "icns",
    .extensions = icns_extensions,
    .recognises = icns_recognises,
    .decode = icns_decode,
    .writable_layouts = writable::icns_layouts,
    .encode = icns_encode,
};

}  // namespace batch_resize
