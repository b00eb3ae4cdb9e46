// X11 bitmaps, read and written by hand: C source text with the width and height as
// #defines and the bits as an array of hex numbers, rows padded to whole units, the
// first pixel in the lowest bit, a set bit black. The old X10 form packs the bits in
// 16-bit shorts instead of bytes.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "convert/cancel.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr LayoutSet xbm_layouts = layouts({bilevel});
}  // namespace writable

namespace {

std::string_view text_of(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// A number as C writes it: decimal, or hex after 0x. Fails on anything else, and on
// values beyond `max`.
std::uint32_t parse_number(std::string_view text, std::size_t& at, std::uint32_t max) {
    int base = 10;
    if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    std::uint64_t value = 0;
    const std::size_t start = at;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * base + digit;
        if (value > max) fail("xbm: number out of range");
    }
    if (at == start) fail("xbm: number expected");
    return static_cast<std::uint32_t>(value);
}

struct Header {
    std::uint32_t width = 0, height = 0;
    std::size_t bits_at = 0;  // just past the array's opening brace
    bool shorts = false;      // X10: 16-bit units
};

Header read_header(std::string_view text) {
    Header header;
    std::size_t at = 0;
    // The #defines, up to the array's declaration.
    for (;;) {
        while (at < text.size() && is_blank(text[at]))
            ++at;
        if (text.substr(at, 7) != "#define") break;
        at += 7;
        while (at < text.size() && is_blank(text[at]))
            ++at;
        const std::size_t name_at = at;
        while (at < text.size() && is_name_char(text[at]))
            ++at;
        const std::string_view name = text.substr(name_at, at - name_at);
        while (at < text.size() && is_blank(text[at]))
            ++at;
        const std::uint32_t value = parse_number(text, at, 0x7FFFFFFF);
        if (name.ends_with("_width") || name == "width") header.width = value;
        if (name.ends_with("_height") || name == "height") header.height = value;
    }
    const std::size_t brace = text.find('{', at);
    if (brace == std::string_view::npos) fail("xbm: no bits");
    const std::string_view declaration = text.substr(at, brace - at);
    if (declaration.find("_bits") == std::string_view::npos &&
        declaration.find("bits[") == std::string_view::npos)
        fail("xbm: no bits array");
    header.shorts = declaration.find("short") != std::string_view::npos;
    header.bits_at = brace + 1;
    if (header.width == 0 || header.height == 0) fail("xbm: no size");
    return header;
}

}  // namespace

bool xbm_recognises(ByteView head) {
    // "#define NAME_width", as far as the head reaches; a C header is not a bitmap.
    const std::string_view text = text_of(head);
    if (!text.starts_with("#define") || text.size() < 9 || !is_blank(text[7])) return false;
    std::size_t at = 7;
    while (at < text.size() && is_blank(text[at]))
        ++at;
    const std::size_t name_at = at;
    while (at < text.size() && is_name_char(text[at]))
        ++at;
    if (at == name_at) return false;
    if (at == text.size()) return true;  // the name runs past the head
    return text.substr(name_at, at - name_at).ends_with("width");
}

Image xbm_decode(ByteView file, const SizeCheck& check_size) {
    const std::string_view text = text_of(file);
    const Header header = read_header(text);
    const unsigned unit_bits = header.shorts ? 16 : 8;
    const std::uint64_t units_per_row = (std::uint64_t{header.width} + unit_bits - 1) / unit_bits;
    const std::uint64_t units = saturating_product(units_per_row, header.height);
    // Every unit is at least one digit and a comma.
    check_expansion(units, text.size() - header.bits_at + 1, 1, 2);
    check_size(header.width, header.height, SampleType::u8);

    Image image(PixelLayout::bilevel, header.width, header.height);
    std::size_t at = header.bits_at;
    auto next_unit = [&] {
        while (at < text.size() && (is_blank(text[at]) || text[at] == ','))
            ++at;
        return parse_number(text, at, header.shorts ? 0xFFFF : 0xFF);
    };
    for (std::uint32_t y = 0; y < header.height; ++y) {
        throw_if_cancelled();
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < header.width; x += unit_bits) {
            const std::uint32_t unit = next_unit();
            const std::uint32_t count = std::min(unit_bits, header.width - x);
            for (std::uint32_t bit = 0; bit < count; ++bit)
                row[x + bit] = (unit >> bit) & 1 ? 0 : 255;
        }
    }
    return image;
}

Bytes xbm_encode(const Image& image) {
    require_layout(writable::xbm_layouts, image);
    std::string out = "#define image_width " + std::to_string(image.width) +
                      "\n#define image_height " + std::to_string(image.height) +
                      "\nstatic unsigned char image_bits[] = {";
    std::size_t written = 0;
    const std::size_t total = std::size_t{(image.width + 7) / 8} * image.height;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < image.width; x += 8) {
            unsigned byte = 0;
            for (std::uint32_t bit = 0; bit < 8 && x + bit < image.width; ++bit)
                byte |= (row[x + bit] == 0 ? 1u : 0u) << bit;
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", byte);
            out += written % 12 == 0 ? "\n   " : " ";
            out += hex;
            if (++written < total) out += ',';
        }
    }
    out += " };\n";
    return Bytes(out.begin(), out.end());
}

constexpr std::string_view xbm_extensions[] = {"xbm"};
extern const ImageFormat xbm_format = {
    .name = "xbm",
    .extensions = xbm_extensions,
    .recognises = xbm_recognises,
    .decode = xbm_decode,
    .writable_layouts = writable::xbm_layouts,
    .encode = xbm_encode,
};

}  // namespace batch_resize
