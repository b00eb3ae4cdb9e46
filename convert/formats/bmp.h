// The device-independent bitmap (DIB) inside a BMP file: an info header, a colour table
// and rows. A BMP file is a 14-byte file header and a DIB; icons and cursors hold DIBs
// alone, whose rows follow the colour table directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/codec/format.h"

namespace batch_resize {

// Values of the header's compression field.
inline constexpr std::uint32_t bi_rgb = 0;  // plain rows
inline constexpr std::uint32_t bi_rle8 = 1;
inline constexpr std::uint32_t bi_rle4 = 2;
inline constexpr std::uint32_t bi_bitfields = 3;  // 16 or 32 bits, channels given by masks
inline constexpr std::uint32_t bi_alphabitfields = 6;

// Bytes of a stored row of `width` pixels of `bits` bits, padded to whole 32-bit words
// (as are the rows of an icon's AND mask, at 1 bit).
constexpr std::uint64_t dib_row_bytes(std::uint64_t width, int bits) {
    return (width * static_cast<std::uint64_t>(bits) + 31) / 32 * 4;
}

struct DibOptions {
    // The flavour icons store: the height field counts the colour rows and the AND mask
    // below them, and a 32-bit picture without bit fields keeps alpha in its fourth byte.
    bool icon = false;
};

// A picture read from a DIB, with what a container needs to find data stored after it.
struct DibPicture {
    Image image;
    int bits = 0;                   // bits per stored pixel
    std::uint32_t compression = 0;  // as the header states it, one of bi_rgb, ...
    std::size_t rows_end = 0;       // offset just past the rows; 0 when run-length coded
};

// Reads a DIB whose rows follow its header, bit masks and colour table.
DibPicture read_dib(ByteView dib, const SizeCheck& check_size, DibOptions options = {});

// What write_dib wrote, for a container that describes the picture elsewhere.
struct DibWritten {
    std::size_t rows_offset = 0;  // where the rows start, from the start of the DIB
    int bits = 0;                 // bits per stored pixel
};

// Appends a DIB of `image` (bilevel, grey, palette, RGB or RGBA) to `out`: 1-, 4- or
// 8-bit indices for palettes, grey as an 8-bit ramp, rows bottom first. Fails for what
// the format cannot store, such as transparent palette entries.
DibWritten write_dib(Bytes& out, const Image& image, DibOptions options = {});

}  // namespace batch_resize
