// The codec functions of every format: the core formats and the library formats through
// their libraries, the small formats by our own code. Their ImageFormat entries
// (extensions, writable layouts, order of recognition) are all in format_table.cpp.
#pragma once

#include <memory>

#include "convert/codec/format.h"

namespace batch_resize {

// What each writer stores: its (layout, sample type) pairs, stated once. The format
// table and the encoder's own guard (require_layout) both read them, as
// writable::jpeg_layouts and so on.
namespace writable {
using enum PixelLayout;
constexpr SampleType u16 = SampleType::u16;
constexpr SampleType f32 = SampleType::f32;
inline constexpr LayoutSet jpeg_layouts = layouts({bilevel, grey, rgb, cmyk});
inline constexpr LayoutSet png_layouts = layouts_but_cmyk_and_deep_colour;
inline constexpr LayoutSet gif_layouts = layouts({bilevel, grey, palette});
inline constexpr LayoutSet bmp_layouts = layouts({bilevel, grey, palette, rgb, rgba});
inline constexpr LayoutSet tiff_layouts =
    layouts({bilevel, grey, grey_alpha, palette, rgb, rgba, cmyk}) |
    layouts({grey, grey_alpha, rgb, rgba, cmyk}, u16) | layouts({grey, grey_alpha, rgb, rgba}, f32);
// The formats below store no palette: their rows take a palette image as its colours.
inline constexpr LayoutSet webp_layouts = layouts({bilevel, grey, grey_alpha, rgb, rgba});
inline constexpr LayoutSet heif_layouts = layouts_but_cmyk_and_deep_colour & ~layout_bit(palette);
inline constexpr LayoutSet jxl_layouts = heif_layouts;
// OpenJPEG's jp2 writer has no colour space for ink, and a bare codestream none at all.
inline constexpr LayoutSet jpeg2000_layouts = heif_layouts;
inline constexpr LayoutSet ico_layouts = layouts({bilevel, grey, grey_alpha, palette, rgb, rgba});
inline constexpr LayoutSet pcx_layouts = layouts({bilevel, grey, palette, rgb});
inline constexpr LayoutSet tga_layouts = layouts({bilevel, grey, grey_alpha, palette, rgb, rgba});
inline constexpr LayoutSet pbm_layouts = layouts({bilevel});
inline constexpr LayoutSet pgm_layouts = layouts({grey}) | layouts({grey}, u16);
inline constexpr LayoutSet ppm_layouts = layouts({rgb}) | layouts({rgb}, u16);
inline constexpr LayoutSet pnm_layouts = layouts({bilevel, grey, rgb}) | layouts({grey, rgb}, u16);
inline constexpr LayoutSet pam_layouts = layouts({bilevel, grey, grey_alpha, rgb, rgba, cmyk}) |
                                         layouts({grey, grey_alpha, rgb, rgba, cmyk}, u16);
inline constexpr LayoutSet pfm_layouts = layouts({grey, rgb}, f32);
inline constexpr LayoutSet psd_layouts =
    layouts({bilevel, grey, grey_alpha, palette, rgb, rgba, cmyk}) |
    layouts({grey, grey_alpha, rgb, rgba, cmyk}, u16) | layouts({grey, grey_alpha, rgb, rgba}, f32);
inline constexpr LayoutSet sgi_layouts =
    layouts({grey, grey_alpha, rgb, rgba}) | layouts({grey, grey_alpha, rgb, rgba}, u16);
inline constexpr LayoutSet qoi_layouts = layouts({rgb, rgba});
inline constexpr LayoutSet exr_layouts = layouts({grey, grey_alpha, rgb, rgba}, f32);
// JPEG XR has no grey with alpha; two-level pictures are written as grey.
inline constexpr LayoutSet jxr_layouts = layouts({bilevel, grey, rgb, rgba}) |
                                         layouts({grey, rgb, rgba}, u16) |
                                         layouts({grey, rgb, rgba}, f32);
// FITS stores no alpha: grey (two-level pictures as grey), or three planes of colour.
inline constexpr LayoutSet fits_layouts =
    layouts({bilevel, grey, rgb}) | layouts({grey, rgb}, u16) | layouts({grey, rgb}, f32);
// farbfeld has one layout; anything else would come back as another picture.
inline constexpr LayoutSet farbfeld_layouts = layouts({rgba}, u16);
inline constexpr LayoutSet wbmp_layouts = layouts({bilevel});
// RGBE holds colour only: no grey form and no alpha.
inline constexpr LayoutSet hdr_layouts = layouts({rgb}, f32);
// True colour at 24 bits, or 32 where the byte above the colours is alpha.
inline constexpr LayoutSet xwd_layouts = layouts({rgb, rgba});
inline constexpr LayoutSet dpx_layouts =
    layouts({grey, rgb, rgba}) | layouts({grey, rgb, rgba}, u16);
// Cineon names no alpha channel.
inline constexpr LayoutSet cineon_layouts = layouts({grey, rgb}) | layouts({grey, rgb}, u16);
// Uncompressed: L8, A8L8, BGR8 and BGRA8.
inline constexpr LayoutSet dds_layouts = layouts({grey, grey_alpha, rgb, rgba});
inline constexpr LayoutSet xbm_layouts = layouts({bilevel});
// XPM has one transparent colour and no graded alpha.
inline constexpr LayoutSet xpm_layouts = layouts({bilevel, grey, palette, rgb});
// What PNG stores at 8 bits: the payload of every entry written.
inline constexpr LayoutSet icns_layouts =
    png_layouts & layouts({bilevel, grey, grey_alpha, palette, rgb, rgba});
}  // namespace writable

bool jpeg_recognises(ByteView head);
Image jpeg_decode(ByteView file, const SizeCheck& check_size);
std::unique_ptr<RowDecoder> jpeg_open_rows(ByteSource& file, const SizeCheck& check_size);
Bytes jpeg_encode(const Image& image);

// The eight bytes every PNG file starts with (also inside icons and icon families).
inline constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
bool png_recognises(ByteView head);
Image png_decode(ByteView file, const SizeCheck& check_size);
std::unique_ptr<RowDecoder> png_open_rows(ByteSource& file, const SizeCheck& check_size);
// PNG's encoder is encode_png in png_writer.h.

bool gif_recognises(ByteView head);
Image gif_decode(ByteView file, const SizeCheck& check_size);
Bytes gif_encode(const Image& image);

bool bmp_recognises(ByteView head);
Image bmp_decode(ByteView file, const SizeCheck& check_size);
std::unique_ptr<RowDecoder> bmp_open_rows(ByteSource& file, const SizeCheck& check_size);
Bytes bmp_encode(const Image& image);

bool tiff_recognises(ByteView head);
Image tiff_decode(ByteView file, const SizeCheck& check_size);
std::unique_ptr<RowDecoder> tiff_open_rows(ByteSource& file, const SizeCheck& check_size);
Bytes tiff_encode(const Image& image);

bool webp_recognises(ByteView head);
Image webp_decode(ByteView file, const SizeCheck& check_size);
std::unique_ptr<RowDecoder> webp_open_rows(ByteSource& file, const SizeCheck& check_size);
Bytes webp_encode(const Image& image);

bool heif_recognises(ByteView head);
bool avif_recognises(ByteView head);
Image heif_decode(ByteView file, const SizeCheck& check_size);  // HEIC and AVIF alike
Bytes heif_encode_heic(const Image& image);
Bytes heif_encode_avif(const Image& image);

bool jxl_recognises(ByteView head);
Image jxl_decode(ByteView file, const SizeCheck& check_size);
std::unique_ptr<RowDecoder> jxl_open_rows(ByteSource& file, const SizeCheck& check_size);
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
std::unique_ptr<RowDecoder> tga_open_rows(ByteSource& file, const SizeCheck& check_size);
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
std::unique_ptr<RowDecoder> pnm_open_rows(ByteSource& file, const SizeCheck& check_size);
Bytes pbm_encode(const Image& image);
Bytes pgm_encode(const Image& image);
Bytes ppm_encode(const Image& image);
Bytes pnm_encode(const Image& image);
Bytes pam_encode(const Image& image);
Bytes pfm_encode(const Image& image);

bool psd_recognises(ByteView head);  // PSD and PSB
Image psd_decode(ByteView file, const SizeCheck& check_size);
std::unique_ptr<RowDecoder> psd_open_rows(ByteSource& file, const SizeCheck& check_size);
Bytes psd_encode(const Image& image);
Bytes psb_encode(const Image& image);

bool sgi_recognises(ByteView head);
Image sgi_decode(ByteView file, const SizeCheck& check_size);
std::unique_ptr<RowDecoder> sgi_open_rows(ByteSource& file, const SizeCheck& check_size);
Bytes sgi_encode(const Image& image);

bool sun_recognises(ByteView head);  // Sun raster, read only
Image sun_decode(ByteView file, const SizeCheck& check_size);

bool qoi_recognises(ByteView head);
Image qoi_decode(ByteView file, const SizeCheck& check_size);
std::unique_ptr<RowDecoder> qoi_open_rows(ByteSource& file, const SizeCheck& check_size);
Bytes qoi_encode(const Image& image);

bool exr_recognises(ByteView head);
Image exr_decode(ByteView file, const SizeCheck& check_size);
Bytes exr_encode(const Image& image);

bool jxr_recognises(ByteView head);  // JPEG XR, HD Photo
Image jxr_decode(ByteView file, const SizeCheck& check_size);
Bytes jxr_encode(const Image& image);

bool fits_recognises(ByteView head);
Image fits_decode(ByteView file, const SizeCheck& check_size);
Bytes fits_encode(const Image& image);
bool farbfeld_recognises(ByteView head);
Image farbfeld_decode(ByteView file, const SizeCheck& check_size);
Bytes farbfeld_encode(const Image& image);

bool wbmp_recognises(ByteView head);
Image wbmp_decode(ByteView file, const SizeCheck& check_size);
Bytes wbmp_encode(const Image& image);

bool hdr_recognises(ByteView head);  // Radiance RGBE
Image hdr_decode(ByteView file, const SizeCheck& check_size);
Bytes hdr_encode(const Image& image);

bool xwd_recognises(ByteView head);
Image xwd_decode(ByteView file, const SizeCheck& check_size);
Bytes xwd_encode(const Image& image);

bool dpx_recognises(ByteView head);
Image dpx_decode(ByteView file, const SizeCheck& check_size);
Bytes dpx_encode(const Image& image);
bool cineon_recognises(ByteView head);
Image cineon_decode(ByteView file, const SizeCheck& check_size);
Bytes cineon_encode(const Image& image);

bool dds_recognises(ByteView head);
Image dds_decode(ByteView file, const SizeCheck& check_size);
Bytes dds_encode(const Image& image);
bool icns_recognises(ByteView head);
Image icns_decode(ByteView file, const SizeCheck& check_size);
Bytes icns_encode(const Image& image);

bool xbm_recognises(ByteView head);
Image xbm_decode(ByteView file, const SizeCheck& check_size);
Bytes xbm_encode(const Image& image);

bool xpm_recognises(ByteView head);
Image xpm_decode(ByteView file, const SizeCheck& check_size);
Bytes xpm_encode(const Image& image);

bool iff_recognises(ByteView head);  // ILBM and PBM, read only
Image iff_decode(ByteView file, const SizeCheck& check_size);

bool jng_recognises(ByteView head);  // read only
Image jng_decode(ByteView file, const SizeCheck& check_size);
bool mng_recognises(ByteView head);  // the first picture, read only
Image mng_decode(ByteView file, const SizeCheck& check_size);

}  // namespace batch_resize
