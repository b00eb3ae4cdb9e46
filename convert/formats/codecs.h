// The codec functions of every format: the core formats and the library formats through
// their libraries, the small formats by our own code. Their ImageFormat entries
// (extensions, writable layouts, order of recognition) are all in format_table.cpp.
#pragma once

#include "convert/formats/format.h"

namespace batch_resize {

bool jpeg_recognises(ByteView head);
Image jpeg_decode(ByteView file, const SizeCheck& check_size);
Bytes jpeg_encode(const Image& image);

// The eight bytes every PNG file starts with (also inside icons and icon families).
inline constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
bool png_recognises(ByteView head);
Image png_decode(ByteView file, const SizeCheck& check_size);
// PNG's encoder is encode_png in png_writer.h.

bool gif_recognises(ByteView head);
Image gif_decode(ByteView file, const SizeCheck& check_size);
Bytes gif_encode(const Image& image);

bool bmp_recognises(ByteView head);
Image bmp_decode(ByteView file, const SizeCheck& check_size);
Bytes bmp_encode(const Image& image);

bool tiff_recognises(ByteView head);
Image tiff_decode(ByteView file, const SizeCheck& check_size);
Bytes tiff_encode(const Image& image);

bool webp_recognises(ByteView head);
Image webp_decode(ByteView file, const SizeCheck& check_size);
Bytes webp_encode(const Image& image);

// Built only where their libraries are (BATCH_RESIZE_HEIF, _JXL, _JPEG2000).
bool heif_recognises(ByteView head);
bool avif_recognises(ByteView head);
Image heif_decode(ByteView file, const SizeCheck& check_size);  // HEIC and AVIF alike
Bytes heif_encode_heic(const Image& image);
Bytes heif_encode_avif(const Image& image);

bool jxl_recognises(ByteView head);
Image jxl_decode(ByteView file, const SizeCheck& check_size);
Bytes jxl_encode(const Image& image);

bool jp2_recognises(ByteView head);
bool j2k_recognises(ByteView head);
Image jp2_decode(ByteView file, const SizeCheck& check_size);
Image j2k_decode(ByteView file, const SizeCheck& check_size);
Bytes jp2_encode(const Image& image);
Bytes j2k_encode(const Image& image);

bool ico_recognises(ByteView head);  // icons and cursors both
bool ico_icon_recognises(ByteView head);
bool ico_cursor_recognises(ByteView head);
Image ico_decode(ByteView file, const SizeCheck& check_size);
Bytes ico_encode_icon(const Image& image);
Bytes ico_encode_cursor(const Image& image);

bool pcx_recognises(ByteView head);
Image pcx_decode(ByteView file, const SizeCheck& check_size);
Bytes pcx_encode(const Image& image);
bool dcx_recognises(ByteView head);  // multi-page PCX, read only
Image dcx_decode(ByteView file, const SizeCheck& check_size);

bool tga_recognises(ByteView head);
Image tga_decode(ByteView file, const SizeCheck& check_size);
Bytes tga_encode(const Image& image);

// PBM, PGM, PPM, PNM (any of the three), PAM and PFM share one reader; each extension
// has its own writer, which takes only what its variant can hold.
bool pnm_recognises(ByteView head);
bool pbm_recognises(ByteView head);
bool pgm_recognises(ByteView head);
bool ppm_recognises(ByteView head);
bool pam_recognises(ByteView head);
bool pfm_recognises(ByteView head);
Image pnm_decode(ByteView file, const SizeCheck& check_size);
Bytes pbm_encode(const Image& image);
Bytes pgm_encode(const Image& image);
Bytes ppm_encode(const Image& image);
Bytes pnm_encode(const Image& image);
Bytes pam_encode(const Image& image);
Bytes pfm_encode(const Image& image);

bool psd_recognises(ByteView head);  // PSD and PSB
Image psd_decode(ByteView file, const SizeCheck& check_size);
Bytes psd_encode(const Image& image);
Bytes psb_encode(const Image& image);

bool sgi_recognises(ByteView head);
Image sgi_decode(ByteView file, const SizeCheck& check_size);
Bytes sgi_encode(const Image& image);

bool sun_recognises(ByteView head);  // Sun raster, read only
Image sun_decode(ByteView file, const SizeCheck& check_size);

bool qoi_recognises(ByteView head);
Image qoi_decode(ByteView file, const SizeCheck& check_size);
Bytes qoi_encode(const Image& image);

}  // namespace batch_resize
