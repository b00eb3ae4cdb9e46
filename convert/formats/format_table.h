// The formats the program knows: the list tried in order when recognising a file, the look-ups
// by content and by extension, and every format's entry, each defined in its adapter.
#pragma once

#include <span>
#include <string_view>

#include "convert/codec/format.h"

namespace batch_resize {

// All formats, in the order they are tried when recognising a file.
std::span<const ImageFormat* const> image_formats();
const ImageFormat* format_for_content(ByteView head);
// Extension without the dot, any letter case; nullptr when no format writes it.
const ImageFormat* format_for_extension(std::string_view extension);

// Every format's entry, each defined at the end of its adapter.
extern const ImageFormat jpeg_format;
extern const ImageFormat png_format;
extern const ImageFormat gif_format;
extern const ImageFormat bmp_format;
extern const ImageFormat tiff_format;
extern const ImageFormat webp_format;
extern const ImageFormat ico_format;
extern const ImageFormat cur_format;
extern const ImageFormat pcx_format;
extern const ImageFormat dcx_format;
extern const ImageFormat sun_format;
extern const ImageFormat tga_format;
extern const ImageFormat pbm_format;
extern const ImageFormat pgm_format;
extern const ImageFormat ppm_format;
extern const ImageFormat pnm_format;
extern const ImageFormat pam_format;
extern const ImageFormat pfm_format;
extern const ImageFormat psd_format;
extern const ImageFormat psb_format;
extern const ImageFormat sgi_format;
extern const ImageFormat qoi_format;
extern const ImageFormat heif_format;
extern const ImageFormat avif_format;
extern const ImageFormat jxl_format;
extern const ImageFormat jp2_format;
extern const ImageFormat j2k_format;
extern const ImageFormat exr_format;
extern const ImageFormat jxr_format;
extern const ImageFormat fits_format;
extern const ImageFormat farbfeld_format;
extern const ImageFormat wbmp_format;
extern const ImageFormat hdr_format;
extern const ImageFormat xwd_format;
extern const ImageFormat dpx_format;
extern const ImageFormat cineon_format;
extern const ImageFormat dds_format;
extern const ImageFormat icns_format;
extern const ImageFormat xbm_format;
extern const ImageFormat xpm_format;
extern const ImageFormat iff_format;
extern const ImageFormat jng_format;
extern const ImageFormat mng_format;

}  // namespace batch_resize
