// Samples stored under bit masks in a packed pixel, as X11 visuals and DirectDraw
// surfaces declare them. (BMP's bit fields keep their own, truncating, scale.)
#pragma once

#include <bit>
#include <cstdint>

#include "convert/codec/sample_depth.h"

namespace batch_resize {

// Bits a mask spans from its lowest set bit to its highest.
constexpr int mask_bits(std::uint32_t mask) {
    return mask == 0 ? 0 : 32 - std::countl_zero(mask) - std::countr_zero(mask);
}

// The sample of `pixel` under `mask`, rescaled to `to_bits` bits; 0 for an empty mask.
constexpr std::uint16_t masked_sample(std::uint32_t pixel, std::uint32_t mask, int to_bits) {
    if (mask == 0) return 0;
    return rescale_sample((pixel & mask) >> std::countr_zero(mask), mask_bits(mask), to_bits);
}

static_assert(masked_sample(0x00F800, 0x00F800, 8) == 255);
static_assert(masked_sample(0x3FF00000, 0x3FF00000, 16) == 65535);
static_assert(masked_sample(0x00000200, 0x000003FF, 16) == 32800);

}  // namespace batch_resize
