// Radiance HDR (RGBE): a text header, a resolution line, then scanlines of four-byte
// pixels (three mantissas and a shared exponent), flat, in the old run-length code or
// in the newer one that codes each component of a scanline apart. Read to float RGB,
// written in the newer run-length code. Read and written by hand.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr SampleType f32 = SampleType::f32;
// RGBE holds colour only: no grey form and no alpha.
constexpr LayoutSet hdr_layouts = layouts({rgb}, f32);
}  // namespace writable

namespace {

constexpr std::string_view radiance_magic = "#?RADIANCE";
constexpr std::string_view rgbe_magic = "#?RGBE";
// The newer run-length code exists for scanlines of 8 to 32767 pixels.
constexpr std::uint32_t shortest_coded_run = 8, longest_coded_run = 0x7FFF;

// How the scanlines lie in the picture: the resolution line names the axis along which
// scanlines follow each other first, then the axis along a scanline, each with a sign
// (-Y: top first, +X: left first).
struct Layout {
    bool rows = true;  // scanlines are rows (Y first) or columns (X first)
    bool first_reversed = false;
    bool second_reversed = false;
    std::uint32_t scanlines = 0, length = 0;
    std::uint32_t width() const { return rows ? length : scanlines; }
    std::uint32_t height() const { return rows ? scanlines : length; }
};

std::string_view next_line(ByteReader& in) {
    const ByteView rest = in.all().subspan(in.position());
    const auto end = std::find(rest.begin(), rest.end(), std::uint8_t('\n'));
    if (end == rest.end()) fail("hdr: header cut short");
    const std::size_t length = static_cast<std::size_t>(end - rest.begin());
    const std::string_view line(reinterpret_cast<const char*>(rest.data()), length);
    in.skip(length + 1);
    return line;
}

bool parse_axis(std::string_view& text, char& axis, bool& negative, std::uint32_t& size) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    if (text.size() < 2 || (text[0] != '-' && text[0] != '+') || (text[1] != 'X' && text[1] != 'Y'))
        return false;
    negative = text[0] == '-';
    axis = text[1];
    text.remove_prefix(2);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + unsigned(text[digits] - '0');
        if (value > 0xFFFFFFFF) return false;
        ++digits;
    }
    if (digits == 0 || value == 0) return false;
    text.remove_prefix(digits);
    size = static_cast<std::uint32_t>(value);
    return true;
}

Layout parse_header(ByteReader& in) {
    const std::string_view magic = next_line(in);
    if (!magic.starts_with(radiance_magic) && !magic.starts_with(rgbe_magic))
        fail("hdr: bad magic");
    for (;;) {
        const std::string_view line = next_line(in);
        if (line.empty()) break;
        if (line.starts_with("FORMAT=") && line != "FORMAT=32-bit_rle_rgbe")
            fail("hdr: unsupported pixel format");  // XYZE among them
    }
    std::string_view resolution = next_line(in);
    char first_axis, second_axis;
    bool first_negative, second_negative;
    Layout layout;
    if (!parse_axis(resolution, first_axis, first_negative, layout.scanlines) ||
        !parse_axis(resolution, second_axis, second_negative, layout.length) ||
        first_axis == second_axis || !resolution.empty())
        fail("hdr: bad resolution line");
    layout.rows = first_axis == 'Y';
    // Rows are stored top first under -Y; columns left first under +X.
    layout.first_reversed = layout.rows ? !first_negative : first_negative;
    layout.second_reversed = layout.rows ? second_negative : !second_negative;
    return layout;
}

// Reads one scanline of `length` pixels into `out` (four bytes a pixel), or only walks
// over it when `out` is null. Fails on data that runs out or runs past the scanline.
void read_scanline(ByteReader& in, std::uint32_t length, std::uint8_t* out) {
    if (length >= shortest_coded_run && length <= longest_coded_run && in.left() >= 4) {
        const std::uint8_t* start = in.all().data() + in.position();
        if (start[0] == 2 && start[1] == 2 && (start[2] & 0x80) == 0) {
            if (std::uint32_t(start[2] << 8 | start[3]) != length)
                fail("hdr: scanline of the wrong length");
            in.skip(4);
            for (int component = 0; component < 4; ++component) {
                for (std::uint32_t x = 0; x < length;) {
                    std::uint32_t count = in.u8();
                    const bool run = count > 128;
                    if (run) count -= 128;
                    if (count == 0 || count > length - x) fail("hdr: run past the scanline");
                    if (run) {
                        const std::uint8_t value = in.u8();
                        if (out)
                            for (std::uint32_t i = 0; i < count; ++i)
                                out[4 * (x + i) + component] = value;
                    } else {
                        const ByteView values = in.take(count);
                        if (out)
                            for (std::uint32_t i = 0; i < count; ++i)
                                out[4 * (x + i) + component] = values[i];
                    }
                    x += count;
                }
            }
            return;
        }
    }
    // Flat pixels, where 1,1,1,n repeats the pixel before n times, each further such
    // pixel in a row shifting its count eight bits higher.
    std::uint8_t previous[4] = {};
    int shift = 0;
    for (std::uint32_t x = 0; x < length;) {
        const ByteView pixel = in.take(4);
        if (pixel[0] == 1 && pixel[1] == 1 && pixel[2] == 1) {
            if (x == 0 || shift > 24) fail("hdr: bad repeat");
            const std::uint64_t count = std::uint64_t{pixel[3]} << shift;
            if (count > length - x) fail("hdr: run past the scanline");
            if (out)
                for (std::uint64_t i = 0; i < count; ++i)
                    std::memcpy(out + 4 * (x + i), previous, 4);
            x += static_cast<std::uint32_t>(count);
            shift += 8;
        } else {
            std::memcpy(previous, pixel.data(), 4);
            if (out) std::memcpy(out + 4 * std::size_t{x}, previous, 4);
            ++x;
            shift = 0;
        }
    }
}

float component_value(std::uint8_t mantissa, std::uint8_t exponent) {
    return exponent == 0 ? 0.0f : std::ldexp(float(mantissa), int(exponent) - (128 + 8));
}

// Largest value an RGBE pixel holds: mantissa 255 at the top exponent.
const float largest_value = std::ldexp(255.0f, 255 - (128 + 8));

void to_rgbe(const float* rgb, std::uint8_t* out) {
    float value[3];
    for (int c = 0; c < 3; ++c) {
        // Negative and not-a-number components have no RGBE form: they become zero.
        value[c] = rgb[c] > 0 ? std::min(rgb[c], largest_value) : 0.0f;
    }
    const float largest = std::max({value[0], value[1], value[2]});
    if (largest < 1e-32f) {
        std::memset(out, 0, 4);
        return;
    }
    int exponent;
    const float scale = std::frexp(largest, &exponent) * 256.0f / largest;
    for (int c = 0; c < 3; ++c)
        out[c] = static_cast<std::uint8_t>(std::min(value[c] * scale, 255.0f));
    out[3] = static_cast<std::uint8_t>(exponent + 128);
}

// One component of a scanline in the newer code: runs of 3 or more equal bytes as runs,
// the rest as literal stretches of at most 128.
void put_component(Bytes& out, const std::vector<std::uint8_t>& scanline, int component,
                   std::uint32_t length) {
    auto at = [&](std::uint32_t x) { return scanline[4 * std::size_t{x} + component]; };
    for (std::uint32_t x = 0; x < length;) {
        std::uint32_t run = 1;
        while (x + run < length && run < 127 && at(x + run) == at(x))
            ++run;
        if (run >= 3) {
            out.push_back(std::uint8_t(128 + run));
            out.push_back(at(x));
            x += run;
            continue;
        }
        std::uint32_t count = 1;
        while (x + count < length && count < 128 &&
               !(x + count + 2 < length && at(x + count) == at(x + count + 1) &&
                 at(x + count) == at(x + count + 2)))
            ++count;
        out.push_back(std::uint8_t(count));
        for (std::uint32_t i = 0; i < count; ++i)
            out.push_back(at(x + i));
        x += count;
    }
}

}  // namespace

bool hdr_recognises(ByteView head) {
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    return text.starts_with(radiance_magic) || text.starts_with(rgbe_magic);
}

Image hdr_decode(ByteView file, const SizeCheck& check_size) {
    ByteReader in(file);
    const Layout layout = parse_header(in);
    check_size(layout.width(), layout.height(), SampleType::f32);
    // Every scanline costs at least one four-byte pixel or run-length header.
    check_expansion(layout.scanlines, in.left(), 1, 4);
    // A few bytes of old run-length code can repeat a pixel across a whole scanline, so
    // the data is walked once to show that every scanline exists before the picture is
    // allocated.
    const std::size_t data_start = in.position();
    for (std::uint32_t s = 0; s < layout.scanlines; ++s) {
        if (s % 1024 == 0) throw_if_cancelled();
        read_scanline(in, layout.length, nullptr);
    }
    in.seek(data_start);

    Image image(PixelLayout::rgb, layout.width(), layout.height(), SampleType::f32);
    std::vector<std::uint8_t> scanline(4 * std::size_t{layout.length});
    for (std::uint32_t s = 0; s < layout.scanlines; ++s) {
        throw_if_cancelled();
        read_scanline(in, layout.length, scanline.data());
        const std::uint32_t across = layout.first_reversed ? layout.scanlines - 1 - s : s;
        for (std::uint32_t i = 0; i < layout.length; ++i) {
            const std::uint32_t along = layout.second_reversed ? layout.length - 1 - i : i;
            const std::uint32_t x = layout.rows ? along : across;
            const std::uint32_t y = layout.rows ? across : along;
            const std::uint8_t* pixel = &scanline[4 * std::size_t{i}];
            std::uint8_t* to = image.row(y) + std::size_t{x} * 12;
            for (int c = 0; c < 3; ++c)
                store_native_f32(to + 4 * c, component_value(pixel[c], pixel[3]));
        }
    }
    return image;
}

Bytes hdr_encode(const Image& image) {
    require_layout(writable::hdr_layouts, image);
    const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " +
                               std::to_string(image.height) + " +X " + std::to_string(image.width) +
                               "\n";
    Bytes out(header.begin(), header.end());
    const std::uint32_t length = image.width;
    const bool coded = length >= shortest_coded_run && length <= longest_coded_run;
    std::vector<std::uint8_t> scanline(4 * std::size_t{length});
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < length; ++x) {
            float rgb[3];
            for (int c = 0; c < 3; ++c)
                rgb[c] = load_native_f32(row + std::size_t{x} * 12 + 4 * c);
            to_rgbe(rgb, &scanline[4 * std::size_t{x}]);
        }
        if (!coded) {  // too short or too long for the run-length code: flat
            out.insert(out.end(), scanline.begin(), scanline.end());
            continue;
        }
        out.insert(out.end(), {2, 2, std::uint8_t(length >> 8), std::uint8_t(length)});
        for (int component = 0; component < 4; ++component)
            put_component(out, scanline, component, length);
    }
    return out;
}

constexpr std::string_view hdr_extensions[] = {"hdr", "pic"};
extern const ImageFormat hdr_format = {
    .name = "hdr",
    .extensions = hdr_extensions,
    .recognises = hdr_recognises,
    .decode = hdr_decode,
    .writable_layouts = writable::hdr_layouts,
    .encode = hdr_encode,
};

}  // namespace batch_resize
