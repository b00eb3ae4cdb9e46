// How much a codec's stored bytes can grow when decoded, so that a header claiming more
// than its file could ever hold is refused before anything of the claimed size is
// allocated or touched.
//
// Usage, in a decoder, once the header is read and before any pixel buffer exists:
//
//     check_expansion(packed_bytes(width, height, bits_per_pixel), bytes_left,
//                     expansion::deflate);
//
// `bytes_left` is what the file still holds after the header (or the whole file when
// the data may lie anywhere in it); the ratio is the codec's largest possible output per
// stored byte, counted in the unit named beside it. Choose the codec's theoretical
// ceiling, never a typical figure: a real file must never be refused. Codecs without a
// meaningful ceiling (arithmetic coders, zero-bit Huffman codes) get no check here; their
// decoders must instead stop at the first missing data.
#pragma once

#include <cstdint>
#include <limits>

#include "convert/failure.h"

namespace batch_resize {

namespace expansion {

// Decoded bytes per stored byte: a 258-byte match coded in two one-bit codes.
constexpr std::uint64_t deflate = 1032;
// Decoded units (pixels for GIF, bytes for TIFF) per stored byte: one 12-bit code stands
// for at most 4096 units, and shorter codes for fewer.
constexpr std::uint64_t lzw = 4096 * 8 / 12 + 1;
// Decoded bytes per stored byte: a run of 128 bytes in two (PackBits).
constexpr std::uint64_t packbits = 64;
// Pixels per stored byte: a run of up to 255 pixels in two bytes (BMP RLE4 and RLE8).
constexpr std::uint64_t bmp_run_length = 128;
// Pixels per stored byte for Huffman-coded JPEG: every 8x8 block of the picture costs at
// least one bit (its DC symbol).
constexpr std::uint64_t jpeg_huffman = 64 * 8;
// Rows per stored byte for fax coding (CCITT G3 and G4): each row costs at least a bit.
constexpr std::uint64_t fax_rows = 8;
// Decoded bytes per stored byte for data stored as it is.
constexpr std::uint64_t uncompressed = 1;

}  // namespace expansion

// a * b, or the largest value instead of wrapping around.
constexpr std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a != 0 && b > max / a ? max : a * b;
}

// a + b, or the largest value instead of wrapping around.
constexpr std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Bytes of `height` rows of `width` pixels of `bits_per_pixel` bits each, every row
// padded to a whole byte; saturates instead of overflowing.
constexpr std::uint64_t packed_bytes(std::uint64_t width, std::uint64_t height,
                                     std::uint64_t bits_per_pixel) {
    std::uint64_t row_bits = saturating_product(width, bits_per_pixel);
    return saturating_product(row_bits / 8 + (row_bits % 8 != 0), height);
}

// Fails (ConversionFailure) when `decoded` units cannot come out of `bytes_left` stored
// bytes, the densest code making at most `max_ratio` units from every `code_bytes` bytes
// (raw data: 1 and the unit's size; a run of up to 128 units in 2 bytes: 128 and 2).
inline void check_expansion(std::uint64_t decoded, std::uint64_t bytes_left,
                            std::uint64_t max_ratio, std::uint64_t code_bytes = 1) {
    const std::uint64_t codes = decoded / max_ratio + (decoded % max_ratio != 0);
    if (codes > bytes_left / code_bytes)
        fail(FailureReason::beyond_data, "declared size larger than the data can hold");
}

}  // namespace batch_resize
