// Codecs store samples of any depth from 1 to 16 bits (and more); images hold 8 or 16.
// A sample moves between depths by its share of the full range, rounded to nearest, as
// libpng scales and the PNM reader does for its maxval.
#pragma once

#include <cstdint>

namespace batch_resize {

// `value` is a sample of `from_bits` bits (1..32), returned at `to_bits` bits (1..16);
// values above the source range saturate.
constexpr std::uint16_t rescale_sample(std::uint32_t value, int from_bits, int to_bits) {
    const std::uint64_t from_max = (std::uint64_t{1} << from_bits) - 1;
    const std::uint64_t to_max = (std::uint64_t{1} << to_bits) - 1;
    if (value >= from_max) return std::uint16_t(to_max);
    return std::uint16_t((std::uint64_t{value} * to_max + from_max / 2) / from_max);
}

static_assert(rescale_sample(1023, 10, 16) == 65535);
static_assert(rescale_sample(512, 10, 16) == 32800);  // 512 * 65535 / 1023 = 32799.5...
static_assert(rescale_sample(65535, 16, 12) == 4095);

}  // namespace batch_resize
