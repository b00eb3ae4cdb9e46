// Lanczos resampling of images with 16-bit or float samples.
#pragma once

#include <cstdint>

#include "convert/image.h"

namespace batch_resize {

// As resample() for u16 and f32 images (which are never palette or bilevel): Lanczos
// (a = 3), colours weighted by alpha, in double precision. 16-bit results are clamped to
// 0..65535; float colours are left unclamped, float alpha is kept within 0..1.
Image resample_deep(const Image& source, std::uint32_t width, std::uint32_t height);

}  // namespace batch_resize
