// Every format the program knows, in one place: what it reads (recognised by content, in
// the order of image_formats()) and what it writes (chosen by extension), with the
// (layout, sample type) pairs each writer can store. The codecs are in their own files,
// declared in codecs.h.
//
// Adding a format:
//  1. The adapter, convert/formats/<name>.cpp: recognises, decode (which asks its
//     SizeCheck with the stored size and sample type before any pixel buffer exists) and
//     encode (which starts with require_layout on its writable set, for direct callers).
//     A library format also adds its pkg-config module to CODECS in CMakeLists.txt, to
//     scripts/install-deps and to the codec cache of scripts/build-windows. Where rows
//     come cheaply in order, open_rows too (row_decoder.h), and decode becomes
//     read_all_rows over it; its cases then join tests/row_decoders_test.cpp.
//  2. codecs.h: its functions, and writable::<name>_layouts, the pairs encode takes.
//  3. Here: its extensions and its ImageFormat row (palette_as_colours where it stores
//     no palette but RGB(A)); the row's extern in format.h; its place in image_formats().
//  4. README.md: its lines in the tables of formats read and written.
//  5. Tests: its line in the small formats' round-trip table (small_formats in
//     tests/small_formats_test.cpp), or an adapter test of its own for a library
//     format; its bombs, headers that declare the largest sizes, in the bomb table
//     (bombs in tests/bomb_test.cpp).
//  6. Fuzz seeds: a fixture in tests/fixtures, with its extension in the seed list of
//     fuzz/smoke.
#include <algorithm>
#include <array>

#include "convert/formats/codecs.h"
#include "convert/codec/format.h"
#include "convert/formats/png_writer.h"
#include "convert/codec/row_decoder.h"

namespace batch_resize {
namespace {

constexpr std::string_view jpeg_extensions[] = {"jpg", "jpeg", "jpe", "jfif"};
constexpr std::string_view png_extensions[] = {"png"};
constexpr std::string_view gif_extensions[] = {"gif"};
constexpr std::string_view bmp_extensions[] = {"bmp", "dib"};
constexpr std::string_view tiff_extensions[] = {"tif", "tiff"};
constexpr std::string_view webp_extensions[] = {"webp"};
constexpr std::string_view heif_extensions[] = {"heic", "heif"};
constexpr std::string_view avif_extensions[] = {"avif"};
constexpr std::string_view jxl_extensions[] = {"jxl"};
constexpr std::string_view jp2_extensions[] = {"jp2", "jpf", "jpx"};
constexpr std::string_view j2k_extensions[] = {"j2k", "j2c"};
constexpr std::string_view ico_extensions[] = {"ico"};
constexpr std::string_view cur_extensions[] = {"cur"};
constexpr std::string_view pcx_extensions[] = {"pcx"};
constexpr std::string_view tga_extensions[] = {"tga", "icb", "vda", "vst"};
constexpr std::string_view pbm_extensions[] = {"pbm"};
constexpr std::string_view pgm_extensions[] = {"pgm"};
constexpr std::string_view ppm_extensions[] = {"ppm"};
constexpr std::string_view pnm_extensions[] = {"pnm"};
constexpr std::string_view pam_extensions[] = {"pam"};
constexpr std::string_view pfm_extensions[] = {"pfm"};
constexpr std::string_view psd_extensions[] = {"psd"};
constexpr std::string_view psb_extensions[] = {"psb"};
constexpr std::string_view sgi_extensions[] = {"sgi", "rgb", "rgba", "bw"};
constexpr std::string_view qoi_extensions[] = {"qoi"};
constexpr std::string_view exr_extensions[] = {"exr"};
constexpr std::string_view jxr_extensions[] = {"jxr", "wdp", "hdp"};
constexpr std::string_view fits_extensions[] = {"fits", "fit", "fts"};
constexpr std::string_view farbfeld_extensions[] = {"ff"};
constexpr std::string_view wbmp_extensions[] = {"wbmp"};
constexpr std::string_view hdr_extensions[] = {"hdr", "pic"};
constexpr std::string_view xwd_extensions[] = {"xwd"};
constexpr std::string_view dpx_extensions[] = {"dpx"};
constexpr std::string_view cineon_extensions[] = {"cin"};
constexpr std::string_view dds_extensions[] = {"dds"};
constexpr std::string_view icns_extensions[] = {"icns"};
constexpr std::string_view xbm_extensions[] = {"xbm"};
constexpr std::string_view xpm_extensions[] = {"xpm"};

// For the rows of formats that store no palette.
constexpr bool palette_as_colours = true;

}  // namespace

// name, extensions written, recognises, decode, writable (layout, sample) pairs, encode,
// palette written as its colours, row decoder
const ImageFormat jpeg_format = {"jpeg",      jpeg_extensions,        jpeg_recognises,
                                 jpeg_decode, writable::jpeg_layouts, jpeg_encode,
                                 false,       jpeg_open_rows};
const ImageFormat png_format = {"png",      png_extensions,        png_recognises,
                                png_decode, writable::png_layouts, encode_png,
                                false,      png_open_rows};
const ImageFormat gif_format = {"gif",      gif_extensions,        gif_recognises,
                                gif_decode, writable::gif_layouts, gif_encode};
const ImageFormat bmp_format = {"bmp",      bmp_extensions,        bmp_recognises,
                                bmp_decode, writable::bmp_layouts, bmp_encode,
                                false,      bmp_open_rows};
const ImageFormat tiff_format = {"tiff",      tiff_extensions,        tiff_recognises,
                                 tiff_decode, writable::tiff_layouts, tiff_encode,
                                 false,       tiff_open_rows};
const ImageFormat webp_format = {
    "webp",      webp_extensions,    webp_recognises, webp_decode, writable::webp_layouts,
    webp_encode, palette_as_colours, webp_open_rows};
const ImageFormat heif_format = {
    "heif",           heif_extensions,   heif_recognises, heif_decode, writable::heif_layouts,
    heif_encode_heic, palette_as_colours};
const ImageFormat avif_format = {
    "avif",           avif_extensions,   avif_recognises, heif_decode, writable::heif_layouts,
    heif_encode_avif, palette_as_colours};
const ImageFormat jxl_format = {
    "jxl",      jxl_extensions,     jxl_recognises, jxl_decode, writable::jxl_layouts,
    jxl_encode, palette_as_colours, jxl_open_rows};
const ImageFormat jp2_format = {
    "jp2",      jp2_extensions,    jp2_recognises, jp2_decode, writable::jpeg2000_layouts,
    jp2_encode, palette_as_colours};
const ImageFormat j2k_format = {
    "j2k",      j2k_extensions,    j2k_recognises, j2k_decode, writable::jpeg2000_layouts,
    j2k_encode, palette_as_colours};

const ImageFormat ico_format = {"ico",      ico_extensions,        ico_icon_recognises,
                                ico_decode, writable::ico_layouts, ico_encode_icon};
const ImageFormat cur_format = {"cur",      cur_extensions,        ico_cursor_recognises,
                                ico_decode, writable::ico_layouts, ico_encode_cursor};
const ImageFormat pcx_format = {"pcx",      pcx_extensions,        pcx_recognises,
                                pcx_decode, writable::pcx_layouts, pcx_encode};
const ImageFormat dcx_format = {"dcx", {}, dcx_recognises, dcx_decode, 0, nullptr};
const ImageFormat sun_format = {"sun", {}, sun_recognises, sun_decode, 0, nullptr};
const ImageFormat tga_format = {"tga",      tga_extensions,        tga_recognises,
                                tga_decode, writable::tga_layouts, tga_encode,
                                false,      tga_open_rows};
const ImageFormat pbm_format = {"pbm",      pbm_extensions,        pbm_recognises,
                                pnm_decode, writable::pbm_layouts, pbm_encode,
                                false,      pnm_open_rows};
const ImageFormat pgm_format = {"pgm",      pgm_extensions,        pgm_recognises,
                                pnm_decode, writable::pgm_layouts, pgm_encode,
                                false,      pnm_open_rows};
const ImageFormat ppm_format = {"ppm",      ppm_extensions,        ppm_recognises,
                                pnm_decode, writable::ppm_layouts, ppm_encode,
                                false,      pnm_open_rows};
const ImageFormat pnm_format = {"pnm",      pnm_extensions,        pnm_recognises,
                                pnm_decode, writable::pnm_layouts, pnm_encode,
                                false,      pnm_open_rows};
const ImageFormat pam_format = {"pam",      pam_extensions,        pam_recognises,
                                pnm_decode, writable::pam_layouts, pam_encode,
                                false,      pnm_open_rows};
const ImageFormat pfm_format = {"pfm",      pfm_extensions,        pfm_recognises,
                                pnm_decode, writable::pfm_layouts, pfm_encode,
                                false,      pnm_open_rows};
const ImageFormat psd_format = {"psd",      psd_extensions,        psd_recognises,
                                psd_decode, writable::psd_layouts, psd_encode,
                                false,      psd_open_rows};
// Writes the large-document variant; reading goes through psd_format, which takes both.
const ImageFormat psb_format = {"psb",      psb_extensions,        psd_recognises,
                                psd_decode, writable::psd_layouts, psb_encode,
                                false,      psd_open_rows};
const ImageFormat sgi_format = {"sgi",      sgi_extensions,        sgi_recognises,
                                sgi_decode, writable::sgi_layouts, sgi_encode,
                                false,      sgi_open_rows};
const ImageFormat qoi_format = {"qoi",      qoi_extensions,        qoi_recognises,
                                qoi_decode, writable::qoi_layouts, qoi_encode,
                                false,      qoi_open_rows};
const ImageFormat exr_format = {"exr",      exr_extensions,        exr_recognises,
                                exr_decode, writable::exr_layouts, exr_encode};
const ImageFormat jxr_format = {
    "jxr",      jxr_extensions,     jxr_recognises, jxr_decode, writable::jxr_layouts,
    jxr_encode, palette_as_colours};
const ImageFormat fits_format = {
    "fits",      fits_extensions,   fits_recognises, fits_decode, writable::fits_layouts,
    fits_encode, palette_as_colours};
const ImageFormat farbfeld_format = {
    "farbfeld",      farbfeld_extensions,        farbfeld_recognises,
    farbfeld_decode, writable::farbfeld_layouts, farbfeld_encode};
const ImageFormat wbmp_format = {"wbmp",      wbmp_extensions,        wbmp_recognises,
                                 wbmp_decode, writable::wbmp_layouts, wbmp_encode};
const ImageFormat hdr_format = {"hdr",      hdr_extensions,        hdr_recognises,
                                hdr_decode, writable::hdr_layouts, hdr_encode};
const ImageFormat xwd_format = {
    "xwd",      xwd_extensions,    xwd_recognises, xwd_decode, writable::xwd_layouts,
    xwd_encode, palette_as_colours};
const ImageFormat dpx_format = {
    "dpx",      dpx_extensions,    dpx_recognises, dpx_decode, writable::dpx_layouts,
    dpx_encode, palette_as_colours};
const ImageFormat cineon_format = {"cineon",          cineon_extensions,        cineon_recognises,
                                   cineon_decode,     writable::cineon_layouts, cineon_encode,
                                   palette_as_colours};
const ImageFormat dds_format = {
    "dds",      dds_extensions,    dds_recognises, dds_decode, writable::dds_layouts,
    dds_encode, palette_as_colours};

const ImageFormat icns_format = {"icns",      icns_extensions,        icns_recognises,
                                 icns_decode, writable::icns_layouts, icns_encode};
const ImageFormat xbm_format = {"xbm",      xbm_extensions,        xbm_recognises,
                                xbm_decode, writable::xbm_layouts, xbm_encode};
const ImageFormat xpm_format = {"xpm",      xpm_extensions,        xpm_recognises,
                                xpm_decode, writable::xpm_layouts, xpm_encode};
// IFF (.iff, .ilbm, .lbm), JNG and MNG are read only.
const ImageFormat iff_format = {"iff", {}, iff_recognises, iff_decode, 0, nullptr};
const ImageFormat jng_format = {"jng", {}, jng_recognises, jng_decode, 0, nullptr};
const ImageFormat mng_format = {"mng", {}, mng_recognises, mng_decode, 0, nullptr};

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
