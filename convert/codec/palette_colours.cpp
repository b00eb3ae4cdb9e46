/*
 * Turns each palette index into the three or four colour bytes of its entry, with the channel
 * count decided by the palette alone, so a caller can know the layout before any pixel is
 * converted.
 */
#include "convert/codec/palette_colours.h"

#include <algorithm>

#include "convert/failure.h"

namespace batch_resize {

// An entry that no pixel uses still counts, and an empty palette gives RGB.
PixelLayout palette_colours_layout(const std::vector<PaletteEntry>& palette) {
    bool alpha = std::any_of(palette.begin(), palette.end(),
                             [](const PaletteEntry& entry) { return entry.a < 255; });
    return alpha ? PixelLayout::rgba : PixelLayout::rgb;
}

Image expand_palette(const Image& image) {
    if (image.layout != PixelLayout::palette) fail("not a palette image");
    Image colours(palette_colours_layout(image.palette), image.width, image.height);
    const bool alpha = colours.layout == PixelLayout::rgba;
    colours.metadata = image.metadata;
    const int channels = colours.channels();
    const std::size_t pixels = std::size_t{image.width} * image.height;
    // The loop reads one index byte per pixel without checking bounds, so the sizes must agree
    // first.
    if (image.pixels.size() != pixels) fail("palette image buffer size");
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t index = image.pixels[i];
        if (index >= image.palette.size()) fail("pixel outside the palette");
        const PaletteEntry& entry = image.palette[index];
        std::uint8_t* to = &colours.pixels[i * channels];
        to[0] = entry.r;
        to[1] = entry.g;
        to[2] = entry.b;
        if (alpha) to[3] = entry.a;
    }
    return colours;
}

}  // namespace batch_resize
