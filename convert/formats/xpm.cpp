// X11 pixmaps (XPM3), read and written by hand: C source text whose strings hold the
// size, a colour table (each colour's code of one or more characters, then its colour
// for each kind of display: "c" colour, "g" grey, "m" mono) and one string per row of
// codes. Colours are #hex, an X11 colour name or None (transparent).
//
// Up to 256 colours read as a palette (None as a transparent entry), or as grey or
// bilevel when every colour is an opaque grey or black and white; more as RGB, or RGBA
// where None is among them. Written: bilevel, grey, palette and RGB pictures, each
// colour a code of as few characters as the colour count allows; a fully transparent
// palette entry becomes None. Graded alpha (grey-alpha, RGBA, partly transparent palette
// entries) is not written, as XPM has only the one transparent colour.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "convert/cancel.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/formats/x11_colours.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
// XPM has one transparent colour and no graded alpha.
constexpr LayoutSet xpm_layouts = layouts({bilevel, grey, palette, rgb});
}  // namespace writable

namespace {

constexpr std::string_view magic = "/* XPM */";

// The double-quoted strings of the file in order, skipping comments and the C around them.
class Strings {
  public:
    explicit Strings(std::string_view text) : text_(text) {}

    std::string_view next() {
        for (;;) {
            if (at_ >= text_.size()) fail("xpm: file cut short");
            const char c = text_[at_];
            if (c == '"') break;
            if (text_.substr(at_, 2) == "/*") {
                const std::size_t end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos) fail("xpm: unterminated comment");
                at_ = end + 2;
            } else {
                ++at_;
            }
        }
        const std::size_t end = text_.find('"', at_ + 1);
        if (end == std::string_view::npos) fail("xpm: unterminated string");
        const std::string_view string = text_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        return string;
    }
    std::size_t left() const { return text_.size() - at_; }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_blank(text[at]))
            ++at;
        const std::size_t start = at;
        while (at < text.size() && !is_blank(text[at]))
            ++at;
        if (at > start) words.push_back(text.substr(start, at - start));
    }
    return words;
}

std::uint32_t parse_count(std::string_view word, std::uint32_t max) {
    if (word.empty()) fail("xpm: bad header");
    std::uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') fail("xpm: bad header");
        value = value * 10 + unsigned(c - '0');
        if (value > max) fail("xpm: header value out of range");
    }
    return static_cast<std::uint32_t>(value);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    fail("xpm: bad hex colour");
}

// #RGB, #RRGGBB, #RRRGGGBBB or #RRRRGGGGBBBB; each channel's leading 8 bits, or its one
// digit repeated.
PaletteEntry parse_colour(std::string_view value) {
    std::string name;
    for (char c : value)
        if (!is_blank(c)) name += char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "none") return {0, 0, 0, 0};
    if (name.starts_with('#')) {
        const std::size_t digits = (name.size() - 1) / 3;
        if (digits < 1 || digits > 4 || name.size() != 1 + 3 * digits) fail("xpm: bad hex colour");
        std::uint8_t channel[3];
        for (int i = 0; i < 3; ++i) {
            const char* at = name.data() + 1 + i * digits;
            channel[i] = digits == 1 ? std::uint8_t(hex_digit(at[0]) * 17)
                                     : std::uint8_t(hex_digit(at[0]) << 4 | hex_digit(at[1]));
        }
        return {channel[0], channel[1], channel[2], 255};
    }
    const X11Colour* colour = find_x11_colour(name);
    if (!colour) fail("xpm: unknown colour name");
    return {colour->r, colour->g, colour->b, 255};
}

// The colour of one colour-table line after its code: the "c" value if there is one,
// else the grey, four-level grey or mono value. A value may be several words ("light
// blue"), up to the next key.
PaletteEntry colour_of(std::string_view line) {
    constexpr std::string_view keys[] = {"c", "g", "g4", "m", "s"};
    const std::vector<std::string_view> words = words_of(line);
    std::map<std::string_view, std::string> values;
    std::string_view key;
    for (std::string_view word : words) {
        if (std::ranges::find(keys, word) != std::end(keys) &&
            (key.empty() || !values[key].empty())) {
            key = word;
            values[key];
            continue;
        }
        if (key.empty()) fail("xpm: colour without a key");
        std::string& value = values[key];
        if (!value.empty()) value += ' ';
        value += word;
    }
    for (std::string_view wanted : {"c", "g", "g4", "m"}) {
        auto found = values.find(wanted);
        if (found != values.end() && !found->second.empty()) return parse_colour(found->second);
    }
    fail("xpm: colour without a value");
}

// The characters a code is made of: printable, without the quote and the backslash.
constexpr std::string_view code_chars =
    " .XoO+@#$%&*=-;:>,<1234567890qwertyuipasdfghjklzxcvbnmMNBVCZASDFGHJKLPIUYTREWQ!~^/()_`'][{}|";

}  // namespace

bool xpm_recognises(ByteView head) {
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    return text.starts_with(magic);
}

Image xpm_decode(ByteView file, const SizeCheck& check_size) {
    Strings strings({reinterpret_cast<const char*>(file.data()), file.size()});
    const std::vector<std::string_view> header = words_of(strings.next());
    if (header.size() < 4) fail("xpm: bad header");
    const std::uint32_t width = parse_count(header[0], 0x7FFFFFFF);
    const std::uint32_t height = parse_count(header[1], 0x7FFFFFFF);
    const std::uint32_t colours = parse_count(header[2], 0x7FFFFFFF);
    const std::uint32_t code_size = parse_count(header[3], 16);
    if (width == 0 || height == 0 || colours == 0 || code_size == 0) fail("xpm: bad header");
    // Each colour line holds its code and a key; each row its codes and two quotes.
    check_expansion(colours, strings.left(), 1, code_size + 4);
    check_expansion(saturating_product(std::uint64_t{width} * code_size + 2, height),
                    strings.left(), expansion::uncompressed);

    std::vector<PaletteEntry> table(colours);
    std::unordered_map<std::string_view, std::uint32_t> codes;
    for (std::uint32_t i = 0; i < colours; ++i) {
        const std::string_view line = strings.next();
        if (line.size() < code_size) fail("xpm: colour line too short");
        table[i] = colour_of(line.substr(code_size));
        codes.emplace(line.substr(0, code_size), i);  // the first of a repeated code wins
    }
    const bool transparent = std::ranges::any_of(table, [](auto& e) { return e.a == 0; });
    // A table of opaque greys is a grey picture, of black and white only a bilevel one:
    // XPM stores every picture as colours.
    const bool greys = !transparent && std::ranges::all_of(table, [](const PaletteEntry& e) {
        return e.r == e.g && e.g == e.b;
    });
    const bool black_white = greys && std::ranges::all_of(table, [](const PaletteEntry& e) {
                                 return e.r == 0 || e.r == 255;
                             });
    const PixelLayout layout = colours > 256 ? (transparent ? PixelLayout::rgba : PixelLayout::rgb)
                               : black_white ? PixelLayout::bilevel
                               : greys       ? PixelLayout::grey
                                             : PixelLayout::palette;
    check_size(width, height, SampleType::u8);

    Image image(layout, width, height);
    if (layout == PixelLayout::palette) image.palette = table;
    const int channels = image.channels();
    for (std::uint32_t y = 0; y < height; ++y) {
        throw_if_cancelled();
        const std::string_view line = strings.next();
        if (line.size() < std::size_t{width} * code_size) fail("xpm: row too short");
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto found = codes.find(line.substr(std::size_t{x} * code_size, code_size));
            if (found == codes.end()) fail("xpm: pixel of no colour");
            const PaletteEntry& e = table[found->second];
            if (layout == PixelLayout::palette) {
                row[x] = static_cast<std::uint8_t>(found->second);
                continue;
            }
            if (channels == 1) {
                row[x] = e.r;
                continue;
            }
            std::uint8_t* out = row + std::size_t{x} * channels;
            out[0] = e.r;
            out[1] = e.g;
            out[2] = e.b;
            if (channels == 4) out[3] = e.a;
        }
    }
    return image;
}

Bytes xpm_encode(const Image& image) {
    require_layout(writable::xpm_layouts, image);
    // Every colour the picture shows, as 0xRRGGBB, or -1 for None; each becomes a code.
    auto colour_at = [&](std::size_t i) -> std::int64_t {
        const std::uint8_t* p = image.pixels.data() + i * image.pixel_bytes();
        switch (image.layout) {
            case PixelLayout::palette: {
                if (p[0] >= image.palette.size()) fail("xpm: pixel outside the palette");
                const PaletteEntry& e = image.palette[p[0]];
                if (e.a == 0) return -1;
                if (e.a != 255) fail("xpm: XPM cannot store partial transparency");
                return std::int64_t{e.r} << 16 | e.g << 8 | e.b;
            }
            case PixelLayout::rgb:
                return std::int64_t{p[0]} << 16 | p[1] << 8 | p[2];
            default:
                return std::int64_t{p[0]} * 0x010101;
        }
    };
    const std::size_t pixels = std::size_t{image.width} * image.height;
    std::vector<std::int64_t> used;
    if (image.layout == PixelLayout::rgb) {
        for (std::size_t i = 0; i < pixels; ++i)
            used.push_back(colour_at(i));
    } else {
        std::vector<bool> seen(256);
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t value = image.pixels[i];
            if (!seen[value]) used.push_back(colour_at(i));
            seen[value] = true;
        }
    }
    std::ranges::sort(used);
    used.erase(std::unique(used.begin(), used.end()), used.end());
    std::size_t code_size = 1;
    for (std::size_t reach = code_chars.size(); reach < used.size(); reach *= code_chars.size())
        ++code_size;
    auto code_of = [&](std::size_t index) {
        std::string code(code_size, ' ');
        for (std::size_t i = code_size; i-- > 0; index /= code_chars.size())
            code[i] = code_chars[index % code_chars.size()];
        return code;
    };
    auto index_of = [&](std::int64_t colour) {
        return std::size_t(std::ranges::lower_bound(used, colour) - used.begin());
    };

    std::string out = std::string(magic) + "\nstatic char *image[] = {\n\"" +
                      std::to_string(image.width) + " " + std::to_string(image.height) + " " +
                      std::to_string(used.size()) + " " + std::to_string(code_size) + "\",\n";
    for (std::size_t i = 0; i < used.size(); ++i) {
        char colour[16] = "None";
        if (used[i] >= 0) std::snprintf(colour, sizeof colour, "#%06X", unsigned(used[i]));
        out += '"';
        out += code_of(i);
        out += " c ";
        out += colour;
        out += "\",\n";
    }
    // Codes of a palette or grey picture looked up once per value, not per pixel.
    std::vector<std::string> value_codes;
    if (image.layout != PixelLayout::rgb) {
        value_codes.resize(256);
        for (std::size_t i = 0; i < pixels; ++i) {
            std::string& code = value_codes[image.pixels[i]];
            if (code.empty()) code = code_of(index_of(colour_at(i)));
        }
    }
    for (std::uint32_t y = 0; y < image.height; ++y) {
        out += '"';
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::size_t i = std::size_t{y} * image.width + x;
            out += image.layout == PixelLayout::rgb ? code_of(index_of(colour_at(i)))
                                                    : value_codes[image.pixels[i]];
        }
        out += y + 1 < image.height ? "\",\n" : "\"\n};\n";
    }
    return Bytes(out.begin(), out.end());
}

constexpr std::string_view xpm_extensions[] = {"xpm"};
extern const ImageFormat xpm_format = {
    .name = "xpm",
    .extensions = xpm_extensions,
    .recognises = xpm_recognises,
    .decode = xpm_decode,
    .writable_layouts = writable::xpm_layouts,
    .encode = xpm_encode,
};

}  // namespace batch_resize
