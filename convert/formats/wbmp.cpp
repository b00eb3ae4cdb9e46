// WBMP, the wireless bitmap: type 0 only, a bilevel picture with a header of two zero
// bytes and two variable-length sizes, then rows of one bit per pixel (1 is white), each
// row padded to a whole byte. Read and written by hand.
#include <optional>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr LayoutSet wbmp_layouts = layouts({bilevel});
}  // namespace writable

namespace {

struct Header {
    std::uint32_t width = 0, height = 0;
    std::size_t size = 0;  // bytes up to the first row
};

// A size: seven bits a byte, most significant first, the top bit set on all but the
// last. No leading zero groups and at most 32 bits, as no writer produces otherwise;
// that strictness is all that tells these files from other data starting with zeros.
std::optional<std::uint32_t> read_size(ByteView bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (int count = 0; count < 5; ++count) {
        if (at >= bytes.size()) return std::nullopt;
        const std::uint8_t byte = bytes[at++];
        if (count == 0 && byte == 0x80) return std::nullopt;
        value = value << 7 | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            if (value == 0 || value > 0xFFFFFFFF) return std::nullopt;
            return static_cast<std::uint32_t>(value);
        }
    }
    return std::nullopt;
}

std::optional<Header> parse_header(ByteView bytes) {
    // Type 0 and a fixed header byte with no extension headers.
    if (bytes.size() < 4 || bytes[0] != 0 || bytes[1] != 0) return std::nullopt;
    Header h;
    std::size_t at = 2;
    const auto width = read_size(bytes, at);
    if (!width) return std::nullopt;
    const auto height = read_size(bytes, at);
    if (!height) return std::nullopt;
    h.width = *width;
    h.height = *height;
    h.size = at;
    return h;
}

std::uint64_t row_bytes(std::uint32_t width) {
    return (std::uint64_t{width} + 7) / 8;
}

}  // namespace

bool wbmp_recognises(ByteView head) {
    const auto h = parse_header(head);
    if (!h) return false;
    // The whole file is in view: it must be exactly the rows its header declares.
    if (head.size() < signature_bytes)
        return head.size() - h->size == saturating_product(row_bytes(h->width), h->height);
    return true;
}

Image wbmp_decode(ByteView file, const SizeCheck& check_size) {
    const auto h = parse_header(file);
    if (!h) fail("wbmp: bad header");
    check_size(h->width, h->height, SampleType::u8);
    ByteReader in(file, h->size);
    check_expansion(packed_bytes(h->width, h->height, 1), in.left(), expansion::uncompressed);
    // The signature is only two zero bytes and two sizes, which many other files begin
    // with (an ICC profile, say): a file is taken as WBMP only when it is exactly the rows
    // its header declares.
    if (file.size() - h->size != saturating_product(row_bytes(h->width), h->height))
        fail("wbmp: file is not the size its header declares");

    Image image(PixelLayout::bilevel, h->width, h->height);
    for (std::uint32_t y = 0; y < h->height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* bits = in.take(row_bytes(h->width)).data();
        std::uint8_t* out = image.row(y);
        for (std::uint32_t x = 0; x < h->width; ++x)
            out[x] = (bits[x / 8] >> (7 - x % 8) & 1) ? 255 : 0;
    }
    return image;
}

Bytes wbmp_encode(const Image& image) {
    require_layout(writable::wbmp_layouts, image);
    Bytes out = {0, 0};
    for (std::uint32_t size : {image.width, image.height}) {
        int groups = 1;
        while (groups < 5 && size >> (7 * groups) != 0)
            ++groups;
        for (int g = groups - 1; g >= 0; --g)
            out.push_back(std::uint8_t((size >> (7 * g) & 0x7F) | (g > 0 ? 0x80 : 0)));
    }
    const std::size_t stride = static_cast<std::size_t>(row_bytes(image.width));
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        const std::size_t start = out.size();
        out.resize(start + stride, 0);
        const std::uint8_t* in = image.row(y);
        for (std::uint32_t x = 0; x < image.width; ++x)
            if (in[x]) out[start + x / 8] |= std::uint8_t(0x80 >> (x % 8));
    }
    return out;
}

constexpr std::string_view wbmp_extensions[] = {"wbmp"};
extern const ImageFormat wbmp_format = {
    .name = "wbmp",
    .extensions = wbmp_extensions,
    .recognises = wbmp_recognises,
    .decode = wbmp_decode,
    .writable_layouts = writable::wbmp_layouts,
    .encode = wbmp_encode,
};

}  // namespace batch_resize
