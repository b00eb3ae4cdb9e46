// For writers whose formats hold grey and RGB(A) samples but no palette: the colours a
// palette image shows, as RGB, or RGBA when any entry is transparent.
#pragma once

#include <vector>

#include "convert/image.h"

namespace batch_resize {

// The layout expand_palette gives an image with this palette.
PixelLayout palette_colours_layout(const std::vector<PaletteEntry>& palette);

Image expand_palette(const Image& image);

}  // namespace batch_resize
