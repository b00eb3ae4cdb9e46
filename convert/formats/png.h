// What PNG's reader, its writer and the containers holding PNG data share.
#pragma once

#include <cstdint>

#include "convert/codec/format.h"

namespace batch_resize {

// The eight bytes every PNG file starts with (also inside icons and icon families).
inline constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// What the writer stores, read by the format's entry and by encode's require_layout.
namespace writable {
inline constexpr LayoutSet png_layouts = layouts_but_cmyk_to_16_bits;
}  // namespace writable

}  // namespace batch_resize
