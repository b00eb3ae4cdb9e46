// The order in which formats are tried when recognising a file, and the look-ups by content
// and by extension. Each format's entry (extensions, codec functions, writable layouts) is
// defined at the end of its adapter.
//
// Adding a format:
//  1. The adapter, convert/formats/<name>.cpp: recognises, decode (which asks its SizeCheck
//     with the stored size and sample type before any pixel buffer exists), encode (which
//     starts with require_layout on writable::<name>_layouts, the pairs it stores), and at
//     its end its ImageFormat entry. Where rows come cheaply in order, open_rows too
//     (row_decoder.h), and decode becomes read_all_rows over it. A library format also adds
//     its pkg-config module to CODECS in CMakeLists.txt, to scripts/install-deps and to the
//     codec cache of scripts/build-windows.
//  2. Its extern in format_table.h and its place in image_formats() below.
//  3. README.md: its lines in the tables of formats read and written, which
//     tests/readme_formats_test.cpp checks against the entries.
//  4. Tests: tests/formats/<name>_test.cpp, or its line in the round-trip table of
//     tests/formats/small_formats_test.cpp; its bombs in tests/bomb_test.cpp; a fixture in
//     tests/fixtures with its extension in the seed list of fuzz/smoke.
#include <algorithm>
#include <array>

#include "convert/formats/format_table.h"

namespace batch_resize {

std::span<const ImageFormat* const> image_formats() {
    // Formats with a signature first; the PNM variants before "pnm", which takes any of
    // them; the text formats, recognised by their first words; WBMP, whose signature is
    // two zero bytes and two sizes, before TGA, which has none, last.
    // clang-format off
    static const auto formats = std::to_array<const ImageFormat*>({
        &jpeg_format, &png_format, &gif_format, &bmp_format, &tiff_format, &webp_format,
        &heif_format, &avif_format, &jxl_format, &jp2_format, &j2k_format,
        &ico_format, &cur_format, &psd_format, &sgi_format, &qoi_format, &pcx_format,
        &dcx_format, &sun_format, &pbm_format, &pgm_format, &ppm_format, &pam_format,
        &pfm_format, &pnm_format, &psb_format, &exr_format, &jxr_format, &fits_format,
        &hdr_format, &xwd_format, &dpx_format, &cineon_format, &dds_format, &farbfeld_format,
        &icns_format, &iff_format, &jng_format, &mng_format, &xbm_format, &xpm_format,
        &wbmp_format, &tga_format,
    });
    // clang-format on
    return formats;
}

const ImageFormat* format_for_content(ByteView head) {
    for (const ImageFormat* format : image_formats())
        if (format->recognises(head)) return format;
    return nullptr;
}

const ImageFormat* format_for_extension(std::string_view extension) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const ImageFormat* format : image_formats()) {
        for (std::string_view known : format->extensions) {
            if (std::ranges::equal(known, extension, {}, {}, lower)) return format;
        }
    }
    return nullptr;
}

}  // namespace batch_resize
