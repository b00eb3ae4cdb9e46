// Rescaling of decoded pixels: pure computation, no I/O.
#pragma once

#include <cstdint>

#include "convert/image.h"

namespace batch_resize {

// A copy of `source` at width x height in the same layout, with the same palette and
// metadata. Palette and bilevel images are resampled by nearest neighbour; all others
// with Lanczos (a = 3), colours weighted by alpha. Polls the cancel flag between rows.
Image resample(const Image& source, std::uint32_t width, std::uint32_t height);

}  // namespace batch_resize
