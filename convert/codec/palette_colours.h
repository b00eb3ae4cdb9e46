// For writers whose formats hold grey and RGB(A) samples but no palette: the colours a
// palette image shows, as RGB, or RGBA when any entry is transparent.
#pragma once

#include <vector>

#include "convert/image.h"

namespace batch_resize {

// The layout palette_as_colours gives an image with this palette.
PixelLayout palette_colours_layout(const std::vector<PaletteEntry>& palette);

Image palette_as_colours(const Image& image);

}  // namespace batch_resize
