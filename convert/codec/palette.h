// Palette facts that readers and writers of several formats share.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "convert/failure.h"
#include "convert/image.h"

namespace batch_resize {

// A palette of exactly black and white, which a format without a bilevel type of its
// own uses to carry one.
inline bool black_and_white(const std::vector<PaletteEntry>& palette) {
    const PaletteEntry black{0, 0, 0, 255}, white{255, 255, 255, 255};
    return palette.size() == 2 && palette[0] == black && palette[1] == white;
}

// Whether any entry is less than opaque, which formats without palette alpha cannot keep.
inline bool any_transparent(const std::vector<PaletteEntry>& palette) {
    for (const PaletteEntry& entry : palette)
        if (entry.a != 255) return true;
    return false;
}

// Turns a decoded palette image whose palette is black, white into bilevel samples.
inline void palette_to_bilevel_if_black_white(Image& image) {
    if (image.layout != PixelLayout::palette || !black_and_white(image.palette)) return;
    for (std::uint8_t& sample : image.pixels)
        sample = sample ? 255 : 0;
    image.layout = PixelLayout::bilevel;
    image.palette.clear();
}

// Gives palette indices past the end of a palette an opaque black entry, so no encoder
// meets an index it cannot resolve.
inline void cover_palette_indices(Image& image) {
    if (image.layout != PixelLayout::palette) return;
    std::uint8_t largest = 0;
    for (std::uint8_t index : image.pixels)
        largest = index > largest ? index : largest;
    if (largest >= image.palette.size()) image.palette.resize(largest + 1u, {0, 0, 0, 255});
}

// The first of `depths` (bits per index, ascending) whose indices reach every one of
// `entries` palette entries; the last depth when none is enough.
inline int palette_index_bits(std::size_t entries, std::initializer_list<int> depths) {
    for (int bits : depths)
        if (entries <= (std::size_t{1} << bits)) return bits;
    return *(depths.end() - 1);
}

// For a writer: fails unless the palette has 1 to 256 entries.
inline void check_palette_size(const Image& image) {
    if (image.palette.empty() || image.palette.size() > 256) fail("bad palette size");
}

// For a writer: fails unless the palette has 1 to 256 entries and every pixel's index
// is one of them.
inline void check_palette_indices(const Image& image) {
    check_palette_size(image);
    for (std::uint8_t index : image.pixels)
        if (index >= image.palette.size()) fail("pixel outside the palette");
}

}  // namespace batch_resize
