#include "convert/formats/png_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <libdeflate.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define PNG_FILTER_SSE2 1
#endif

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/exif.h"
#include "convert/failure.h"
#include "convert/formats/png.h"
#include "convert/uninitialized.h"

namespace batch_resize {
namespace {

// libdeflate's first near-optimal level. On wallpapers scaled to 1024 wide it packs
// the image data about 5.6% tighter than zlib's level 9 in half zlib's time; levels
// 11 and 12 gain only another 1.4% and take as long as zlib.
constexpr int compression_level = 10;
// The format's ceiling for one chunk's data.
constexpr std::size_t largest_chunk = 0x7FFFFFFF;

enum ColourType : std::uint8_t {
    grey_type = 0,
    rgb_type = 2,
    palette_type = 3,
    grey_alpha_type = 4,
    rgb_alpha_type = 6
};

// ---- Row filters ----

inline std::uint8_t paeth_predictor(int a, int b, int c) {
    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return std::uint8_t(a);
    return std::uint8_t(pb <= pc ? b : c);
}

// The filtered byte for raw byte x with left a, up b and up-left c.
inline std::uint8_t filtered(PngFilter filter, int x, int a, int b, int c) {
    switch (filter) {
        case PngFilter::none:
            return std::uint8_t(x);
        case PngFilter::sub:
            return std::uint8_t(x - a);
        case PngFilter::up:
            return std::uint8_t(x - b);
        case PngFilter::average:
            return std::uint8_t(x - (a + b) / 2);
        case PngFilter::paeth:
            return std::uint8_t(x - paeth_predictor(a, b, c));
    }
    return std::uint8_t(x);
}

inline unsigned cost(std::uint8_t v) {
    return v < 128 ? v : 256u - v;
}

constexpr int filter_count = 5;

// Bytes [begin, end) of a row, scalar.
void score_scalar(const std::uint8_t* row, const std::uint8_t* prior, std::size_t begin,
                  std::size_t end, int bpp, std::uint64_t* sums) {
    for (std::size_t i = begin; i < end; ++i) {
        int a = i >= std::size_t(bpp) ? row[i - bpp] : 0;
        int c = i >= std::size_t(bpp) ? prior[i - bpp] : 0;
        for (int f = 0; f < filter_count; ++f)
            sums[f] += cost(filtered(PngFilter(f), row[i], a, prior[i], c));
    }
}

void apply_scalar(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prior,
                  std::size_t begin, std::size_t end, int bpp, std::uint8_t* out) {
    for (std::size_t i = begin; i < end; ++i) {
        int a = i >= std::size_t(bpp) ? row[i - bpp] : 0;
        int c = i >= std::size_t(bpp) ? prior[i - bpp] : 0;
        out[i] = filtered(filter, row[i], a, prior[i], c);
    }
}

#if defined(PNG_FILTER_SSE2)

// SSE2 is part of every x86-64 processor, so these need no run-time dispatch.
struct Neighbours {
    __m128i x, a, b, c;
};

inline Neighbours load_neighbours(const std::uint8_t* row, const std::uint8_t* prior, std::size_t i,
                                  int bpp) {
    auto load = [](const std::uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    return {load(row + i), load(row + i - bpp), load(prior + i), load(prior + i - bpp)};
}

inline __m128i abs16(__m128i v) {
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth predictor on eight 16-bit lanes.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
    __m128i pa = abs16(_mm_sub_epi16(b, c));
    __m128i pb = abs16(_mm_sub_epi16(a, c));
    __m128i pc = abs16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
    __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    __m128i take_c = _mm_cmpgt_epi16(pb, pc);
    __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
    return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}

inline __m128i paeth8(__m128i a, __m128i b, __m128i c) {
    __m128i zero = _mm_setzero_si128();
    __m128i low =
        paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    __m128i high =
        paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_packus_epi16(low, high);
}

inline __m128i filtered16(PngFilter filter, const Neighbours& n) {
    switch (filter) {
        case PngFilter::none:
            return n.x;
        case PngFilter::sub:
            return _mm_sub_epi8(n.x, n.a);
        case PngFilter::up:
            return _mm_sub_epi8(n.x, n.b);
        case PngFilter::average: {
            // pavgb rounds up; the format's average rounds down.
            __m128i odd = _mm_and_si128(_mm_xor_si128(n.a, n.b), _mm_set1_epi8(1));
            return _mm_sub_epi8(n.x, _mm_sub_epi8(_mm_avg_epu8(n.a, n.b), odd));
        }
        case PngFilter::paeth:
            return _mm_sub_epi8(n.x, paeth8(n.a, n.b, n.c));
    }
    return n.x;
}

// Sum of min(v, 256 - v) over the sixteen bytes, in the two 64-bit halves.
inline __m128i cost16(__m128i v) {
    __m128i magnitude = _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
    return _mm_sad_epu8(magnitude, _mm_setzero_si128());
}

// Scores bytes from `begin` in blocks of sixteen; returns where the blocks stopped.
std::size_t score_blocks(const std::uint8_t* row, const std::uint8_t* prior, std::size_t begin,
                         std::size_t end, int bpp, std::uint64_t* sums) {
    __m128i totals[filter_count] = {};
    std::size_t i = begin;
    for (; i + 16 <= end; i += 16) {
        Neighbours n = load_neighbours(row, prior, i, bpp);
        for (int f = 0; f < filter_count; ++f)
            totals[f] = _mm_add_epi64(totals[f], cost16(filtered16(PngFilter(f), n)));
    }
    for (int f = 0; f < filter_count; ++f) {
        alignas(16) std::uint64_t halves[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(halves), totals[f]);
        sums[f] += halves[0] + halves[1];
    }
    return i;
}

std::size_t apply_blocks(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prior,
                         std::size_t begin, std::size_t end, int bpp, std::uint8_t* out) {
    std::size_t i = begin;
    for (; i + 16 <= end; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         filtered16(filter, load_neighbours(row, prior, i, bpp)));
    return i;
}

#else

std::size_t score_blocks(const std::uint8_t*, const std::uint8_t*, std::size_t begin, std::size_t,
                         int, std::uint64_t*) {
    return begin;
}

std::size_t apply_blocks(PngFilter, const std::uint8_t*, const std::uint8_t*, std::size_t begin,
                         std::size_t, int, std::uint8_t*) {
    return begin;
}

#endif

// ---- Container ----

// Appends one chunk: length, type, data, CRC of type and data.
void put_chunk(Bytes& out, std::string_view type, const std::uint8_t* data, std::size_t size) {
    std::size_t at = out.size();
    out.resize(at + 12 + size);
    store_u32be(&out[at], std::uint32_t(size));
    std::memcpy(&out[at + 4], type.data(), 4);
    if (size > 0) std::memcpy(&out[at + 8], data, size);
    store_u32be(&out[at + 8 + size], libdeflate_crc32(0, &out[at + 4], 4 + size));
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};

// One compressor for the whole run: its tables take megabytes that every file would
// otherwise allocate and fault in afresh.
libdeflate_compressor& compressor() {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> kept(
        libdeflate_alloc_compressor(compression_level));
    if (!kept) fail("png: out of memory");
    return *kept;
}

// Compressed with the zlib wrapper the format asks for; fails when a result could not
// be held.
void put_compressed_chunk(Bytes& out, std::string_view type, const std::uint8_t* prefix,
                          std::size_t prefix_size, const std::uint8_t* data, std::size_t size) {
    libdeflate_compressor& deflate = compressor();
    std::size_t bound = libdeflate_zlib_compress_bound(&deflate, size);
    std::size_t at = out.size();
    out.resize(at + 8 + prefix_size + bound + 4);
    std::size_t packed =
        libdeflate_zlib_compress(&deflate, data, size, &out[at + 8 + prefix_size], bound);
    if (packed == 0) fail("png: compression failed");
    if (prefix_size > 0) std::memcpy(&out[at + 8], prefix, prefix_size);
    std::size_t total = prefix_size + packed;
    if (total <= largest_chunk) {
        store_u32be(&out[at], std::uint32_t(total));
        std::memcpy(&out[at + 4], type.data(), 4);
        store_u32be(&out[at + 8 + total], libdeflate_crc32(0, &out[at + 4], 4 + total));
        out.resize(at + 12 + total);
        return;
    }
    // Only image data grows this large: split it over several chunks of the same type.
    Bytes whole(out.begin() + std::ptrdiff_t(at + 8), out.begin() + std::ptrdiff_t(at + 8 + total));
    out.resize(at);
    for (std::size_t done = 0; done < total; done += largest_chunk)
        put_chunk(out, type, whole.data() + done, std::min(largest_chunk, total - done));
}

// A colour profile libpng would accept for this image; anything else is left out, as a
// reader would ignore or reject it.
bool profile_fits(const std::vector<std::uint8_t>& profile, PixelLayout layout) {
    std::size_t size = profile.size();
    if (size < 132 || size > largest_chunk / 2 || load_u32be(&profile[0]) != size) return false;
    if (std::memcmp(&profile[36], "acsp", 4) != 0) return false;
    if (!profile_fits_layout(profile, layout)) return false;
    if (std::memcmp(&profile[20], "XYZ ", 4) != 0 && std::memcmp(&profile[20], "Lab ", 4) != 0)
        return false;
    std::uint32_t tags = load_u32be(&profile[128]);
    if (tags > (size - 132) / 12) return false;
    for (std::uint32_t t = 0; t < tags; ++t) {
        const std::uint8_t* entry = &profile[132 + 12 * std::size_t(t)];
        std::uint64_t start = load_u32be(entry + 4), length = load_u32be(entry + 8);
        if (start + length > size) return false;
    }
    return true;
}

int palette_bit_depth(std::size_t entries) {
    if (entries <= 2) return 1;
    if (entries <= 4) return 2;
    if (entries <= 16) return 4;
    return 8;
}

// Packs 8-bit samples (indices, or bilevel 0/255 as 0/1) into `bits`-wide fields,
// leftmost pixel in the high bits.
void pack_row(const std::uint8_t* samples, std::uint32_t width, int bits, bool bilevel,
              std::uint8_t* out) {
    int per_byte = 8 / bits;
    std::size_t bytes = (std::size_t(width) + per_byte - 1) / per_byte;
    std::memset(out, 0, bytes);
    for (std::uint32_t x = 0; x < width; ++x) {
        unsigned value = bilevel ? (samples[x] != 0 ? 1u : 0u) : samples[x];
        int shift = 8 - bits * (int(x % per_byte) + 1);
        out[x / per_byte] |= std::uint8_t(value << shift);
    }
}

}  // namespace

PngFilter filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t size,
                     int pixel_bytes, std::uint8_t* out) {
    std::uint64_t sums[filter_count] = {};
    std::size_t head = std::min(size, std::size_t(pixel_bytes));
    score_scalar(row, prior, 0, head, pixel_bytes, sums);
    std::size_t rest = score_blocks(row, prior, head, size, pixel_bytes, sums);
    score_scalar(row, prior, rest, size, pixel_bytes, sums);

    auto best = PngFilter(std::min_element(sums, sums + filter_count) - sums);
    apply_scalar(best, row, prior, 0, head, pixel_bytes, out);
    rest = apply_blocks(best, row, prior, head, size, pixel_bytes, out);
    apply_scalar(best, row, prior, rest, size, pixel_bytes, out);
    return best;
}

namespace {

// ---- Encoding steps ----

// What IHDR declares: the colour type, and the bits of one sample (palette images at the
// smallest depth their palette allows).
struct PngHeader {
    std::uint8_t colour_type = grey_type;
    int bit_depth = 8;
};

PngHeader header_for(const Image& image) {
    PngHeader header;
    header.bit_depth = image.sample == SampleType::u16 ? 16 : 8;
    switch (image.layout) {
        case PixelLayout::bilevel:
            header.colour_type = grey_type;
            header.bit_depth = 1;
            break;
        case PixelLayout::grey:
            header.colour_type = grey_type;
            break;
        case PixelLayout::grey_alpha:
            header.colour_type = grey_alpha_type;
            break;
        case PixelLayout::palette:
            header.colour_type = palette_type;
            header.bit_depth = palette_bit_depth(image.palette.size());
            break;
        case PixelLayout::rgb:
            header.colour_type = rgb_type;
            break;
        case PixelLayout::rgba:
            header.colour_type = rgb_alpha_type;
            break;
        case PixelLayout::cmyk:
            fail("png: layout not writable");
    }
    return header;
}

// Fails for what a reader would refuse: sizes beyond the format's, a buffer that does not
// match the size, palettes out of range and indices past their end.
void check_storable(const Image& image) {
    if (image.width == 0 || image.height == 0 || image.width > 0x7FFFFFFF ||
        image.height > 0x7FFFFFFF)
        fail("png: bad size");
    if (image.pixels.size() != image.row_bytes() * image.height) fail("png: pixel buffer size");
    if (image.layout == PixelLayout::palette) {
        if (image.palette.empty() || image.palette.size() > 256) fail("png: bad palette size");
        std::uint8_t largest = *std::max_element(image.pixels.begin(), image.pixels.end());
        if (largest >= image.palette.size()) fail("png: index outside the palette");
    }
}

void put_header(Bytes& out, const Image& image, const PngHeader& png) {
    std::uint8_t header[13] = {};
    store_u32be(header, image.width);
    store_u32be(header + 4, image.height);
    header[8] = std::uint8_t(png.bit_depth);
    header[9] = png.colour_type;  // compression, filter method and interlace stay 0
    put_chunk(out, "IHDR", header, sizeof header);
}

// iCCP, which must come before PLTE.
void put_profile(Bytes& out, const Image& image) {
    const std::vector<std::uint8_t>& profile = image.metadata.icc_profile;
    if (profile.empty() || !profile_fits(profile, image.layout)) return;
    static constexpr char name[] = "ICC Profile";  // its NUL ends the name
    std::uint8_t prefix[sizeof name + 1] = {};     // then compression method 0
    std::memcpy(prefix, name, sizeof name);
    put_compressed_chunk(out, "iCCP", prefix, sizeof prefix, profile.data(), profile.size());
}

// PLTE, and tRNS for the entries up to the last transparent one.
void put_palette(Bytes& out, const Image& image) {
    if (image.layout != PixelLayout::palette) return;
    Bytes colours, alphas;
    for (const PaletteEntry& entry : image.palette) {
        colours.insert(colours.end(), {entry.r, entry.g, entry.b});
        alphas.push_back(entry.a);
    }
    // Trailing opaque entries need no transparency byte.
    while (!alphas.empty() && alphas.back() == 255)
        alphas.pop_back();
    put_chunk(out, "PLTE", colours.data(), colours.size());
    if (!alphas.empty()) put_chunk(out, "tRNS", alphas.data(), alphas.size());
}

void put_orientation(Bytes& out, const Image& image) {
    if (image.metadata.orientation == 0) return;
    Bytes exif = exif_with_orientation(image.metadata.orientation);
    put_chunk(out, "eXIf", exif.data(), exif.size());
}

// Every row with its filter byte in front, compressed as one stream into IDAT.
void put_image_data(Bytes& out, const Image& image, int bit_depth) {
    std::size_t stored_row = (std::size_t(image.width) * image.channels() * bit_depth + 7) / 8;
    std::size_t line = stored_row + 1;
    UninitializedVector<std::uint8_t> lines(checked_pixel_bytes(line, image.height, 1));
    if (bit_depth < 8) {
        // Unfiltered rows compress best for indices and 1-bit data.
        for (std::uint32_t y = 0; y < image.height; ++y) {
            throw_if_cancelled();
            std::uint8_t* at = &lines[y * line];
            at[0] = std::uint8_t(PngFilter::none);
            pack_row(image.row(y), image.width, bit_depth, image.layout == PixelLayout::bilevel,
                     at + 1);
        }
    } else if (image.layout == PixelLayout::palette) {
        for (std::uint32_t y = 0; y < image.height; ++y) {
            std::uint8_t* at = &lines[y * line];
            at[0] = std::uint8_t(PngFilter::none);
            std::memcpy(at + 1, image.row(y), stored_row);
        }
    } else {
        std::vector<std::uint8_t> zeros(stored_row, 0);
        // PNG stores 16-bit samples big-endian: the current row and the one above it,
        // swapped, in two reused rows.
        std::vector<std::uint8_t> swapped(bit_depth == 16 ? 2 * stored_row : 0);
        const std::uint8_t* prior = zeros.data();
        for (std::uint32_t y = 0; y < image.height; ++y) {
            throw_if_cancelled();
            const std::uint8_t* row = image.row(y);
            if (bit_depth == 16) {
                std::uint8_t* big_endian = swapped.data() + (y % 2) * stored_row;
                for (std::size_t i = 0; i < stored_row; i += 2)
                    store_u16be(big_endian + i, load_native_u16(row + i));
                row = big_endian;
            }
            std::uint8_t* at = &lines[y * line];
            at[0] = std::uint8_t(filter_row(row, prior, stored_row, image.pixel_bytes(), at + 1));
            prior = row;
        }
    }
    throw_if_cancelled();
    put_compressed_chunk(out, "IDAT", nullptr, 0, lines.data(), lines.size());
}

}  // namespace

Bytes png_encode(const Image& image) {
    require_layout(writable::png_layouts, image);
    const PngHeader header = header_for(image);
    check_storable(image);
    Bytes out(std::begin(png_signature), std::end(png_signature));
    put_header(out, image, header);
    put_profile(out, image);
    put_palette(out, image);
    put_orientation(out, image);
    put_image_data(out, image, header.bit_depth);
    put_chunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace batch_resize
