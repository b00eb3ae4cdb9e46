// The one EXIF field the program carries from source to output: the orientation tag.
// Everything else in an EXIF block (GPS, camera data, thumbnails) is left behind.
#pragma once

#include <cstdint>

#include "convert/codec/format.h"

namespace batch_resize {

// Orientation (1..8) from an EXIF block, which may start with "Exif\0\0" or directly
// with the TIFF header; 0 when absent or unreadable. Never throws.
std::uint16_t exif_orientation(ByteView exif) noexcept;

// A minimal EXIF block (TIFF header, one IFD, the orientation tag only), without the
// "Exif\0\0" prefix that JPEG's APP1 segment puts in front of it.
Bytes exif_with_orientation(std::uint16_t orientation);

}  // namespace batch_resize
