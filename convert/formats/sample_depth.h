// Images hold 8-bit samples, so a codec's samples of any other depth are brought to the
// nearest 8-bit level (as libpng's scaling does for 16-bit PNG). Adapters call this at
// the one place where they copy samples out, so a deeper image type changes only that.
#pragma once

#include <cstdint>

namespace batch_resize {

// `value` is a sample of `bits` bits (1..32); values above that range saturate.
constexpr std::uint8_t to_8_bits(std::uint32_t value, int bits) {
    const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
    if (value >= max) return 255;
    return std::uint8_t((std::uint64_t{value} * 255 + max / 2) / max);
}

}  // namespace batch_resize
