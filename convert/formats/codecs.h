// The codecs of the small formats we read and write ourselves. Their ImageFormat
// entries (extensions, writable layouts, order of recognition) are in format_table.cpp.
#pragma once

#include "convert/formats/format.h"

namespace batch_resize {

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
