// For writers whose formats hold grey and RGB(A) samples but no palette: the colours a
// palette image shows, as RGB, or RGBA when any entry is transparent.
#pragma once

#include "convert/image.h"

namespace batch_resize {

Image palette_as_colours(const Image& image);

}  // namespace batch_resize
