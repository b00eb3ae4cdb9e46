// PNG files written without libpng: the container is small and fully specified, and
// writing it ourselves lets the image data be compressed by libdeflate, which packs
// photo rows noticeably tighter than zlib's strongest level, and in less time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/codec/format.h"

namespace batch_resize {

// Encodes the layouts of writable::png_layouts (palette images at the smallest bit depth
// their palette allows), with the colour profile and orientation from the metadata. Fails
// for other layouts and inconsistent images.
Bytes png_encode(const Image& image);

// Row filter types, as stored in front of every row.
enum class PngFilter : std::uint8_t { none, sub, up, average, paeth };

// Chooses the filter for one row of `size` bytes by the smallest sum of absolute
// differences (each filtered byte read as signed) and writes the filtered row to `out`.
// `prior` is the unfiltered row above, all zeros for the first row; `pixel_bytes` is the
// distance to the left neighbour.
PngFilter filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t size,
                     int pixel_bytes, std::uint8_t* out);

}  // namespace batch_resize
