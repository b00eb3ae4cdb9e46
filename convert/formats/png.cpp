// PNG read through libpng (written by png_writer.cpp). Errors end the file; warnings are dropped,
// because many real files carry harmless ones (a known-wrong sRGB profile, a stray ancillary
// chunk).
#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "convert/cancel.h"
#include "convert/exif.h"
#include "convert/failure.h"
#include "convert/formats/codecs.h"
#include "convert/formats/expansion.h"
#include "convert/formats/format.h"
#include "convert/formats/png_writer.h"

namespace batch_resize {
namespace {

// The PNG format's own ceiling; the caller's size check is the real limit, so libpng's
// smaller built-in default must not refuse a picture first.
constexpr png_uint_32 largest_dimension = 0x7FFFFFFF;

[[noreturn]] void on_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void drop_warning(png_structp, png_const_charp) {}

// Runs a few libpng calls with the jump target set; false when libpng gave up. The
// callers' C++ objects live outside this frame, so a longjmp skips no destructor.
template <class Calls>
bool run_guarded(png_structp png, Calls&& calls) {
    if (setjmp(png_jmpbuf(png))) return false;
    calls();
    return true;
}

struct ReadHandle {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ReadHandle() {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, drop_warning);
        if (png) info = png_create_info_struct(png);
        if (!info) {
            png_destroy_read_struct(&png, nullptr, nullptr);
            fail("png: out of memory");
        }
    }
    ~ReadHandle() { png_destroy_read_struct(&png, &info, nullptr); }
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;
};

void read_bytes(png_structp png, png_bytep out, std::size_t count) {
    auto* source = static_cast<ByteCursor*>(png_get_io_ptr(png));
    if (source->read(out, count) != count) png_error(png, "file ends early");
}

}  // namespace

bool png_recognises(ByteView head) {
    return head.size() >= sizeof png_signature &&
           std::memcmp(head.data(), png_signature, sizeof png_signature) == 0;
}

namespace {

// Chooses the output layout and asks libpng for samples in exactly that layout, 16-bit
// ones in native byte order.
PixelLayout request_layout(png_structp png, png_infop info, SampleType& sample) {
    const int colour_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    // A colour key marks transparent pixels; only an alpha channel can keep that.
    const bool colour_key =
        colour_type != PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour_key) png_set_tRNS_to_alpha(png);
    sample = bit_depth == 16 ? SampleType::u16 : SampleType::u8;
    if (bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY:
            if (bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
            if (colour_key) return PixelLayout::grey_alpha;
            return bit_depth == 1 ? PixelLayout::bilevel : PixelLayout::grey;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return PixelLayout::grey_alpha;
        case PNG_COLOR_TYPE_PALETTE:
            if (bit_depth < 8) png_set_packing(png);
            return PixelLayout::palette;
        case PNG_COLOR_TYPE_RGB:
            return colour_key ? PixelLayout::rgba : PixelLayout::rgb;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return PixelLayout::rgba;
        default:
            fail("png: unknown colour type");
    }
}

std::vector<PaletteEntry> read_palette(png_structp png, png_infop info) {
    png_colorp colours = nullptr;
    int colour_count = 0;
    if (!png_get_PLTE(png, info, &colours, &colour_count) || colour_count <= 0)
        fail("png: palette missing");
    png_bytep alphas = nullptr;
    int alpha_count = 0;
    if (!png_get_tRNS(png, info, &alphas, &alpha_count, nullptr)) alpha_count = 0;
    std::vector<PaletteEntry> palette(std::size_t(std::min(colour_count, 256)));
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = {colours[i].red, colours[i].green, colours[i].blue, 255};
        if (alphas && int(i) < alpha_count) palette[i].a = alphas[i];
    }
    return palette;
}

ImageMetadata read_metadata(png_structp png, png_infop info) {
    ImageMetadata metadata;
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_size = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) && profile)
        metadata.icc_profile.assign(profile, profile + profile_size);
    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &exif_size, &exif) && exif)
        metadata.orientation = exif_orientation(ByteView(exif, exif_size));
    return metadata;
}

}  // namespace

Image png_decode(ByteView file, const SizeCheck& check_size) {
    ReadHandle handle;
    png_structp png = handle.png;
    png_infop info = handle.info;
    ByteCursor source{file};
    if (!run_guarded(png, [&] {
            png_set_read_fn(png, &source, read_bytes);
            png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
            png_set_user_limits(png, largest_dimension, largest_dimension);
            png_read_info(png, info);
        }))
        fail("png: bad header");
    check_size(png_get_image_width(png, info), png_get_image_height(png, info),
               png_get_bit_depth(png, info) == 16 ? SampleType::u16 : SampleType::u8);
    // The pixel data still to come is deflated: however interlaced or filtered, it holds
    // at least every pixel's bits.
    const std::uint64_t stored_pixels =
        std::uint64_t{png_get_image_width(png, info)} * png_get_image_height(png, info);
    const unsigned bits_per_pixel = png_get_bit_depth(png, info) * png_get_channels(png, info);
    check_expansion(packed_bytes(stored_pixels, 1, bits_per_pixel), file.size() - source.position,
                    expansion::deflate);

    PixelLayout layout{};
    SampleType sample = SampleType::u8;
    int passes = 0;
    if (!run_guarded(png, [&] {
            layout = request_layout(png, info, sample);
            passes = png_set_interlace_handling(png);
            png_read_update_info(png, info);
        }))
        fail("png: unsupported format");
    Image image(layout, png_get_image_width(png, info), png_get_image_height(png, info), sample);
    if (png_get_rowbytes(png, info) != image.row_bytes()) fail("png: unexpected row size");
    if (layout == PixelLayout::palette) image.palette = read_palette(png, info);

    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < image.height; ++y) {
            throw_if_cancelled();
            if (!run_guarded(png, [&] { png_read_row(png, image.row(y), nullptr); }))
                fail("png: damaged image data");
        }
    }
    // Chunks after the image data may be damaged or cut short too.
    if (!run_guarded(png, [&] { png_read_end(png, info); })) fail("png: damaged end of file");
    image.metadata = read_metadata(png, info);

    if (layout == PixelLayout::palette) {
        // libpng lets indices past the palette through; give them an entry so no
        // encoder ever meets an index it cannot resolve.
        std::uint8_t largest = *std::max_element(image.pixels.begin(), image.pixels.end());
        if (largest >= image.palette.size()) image.palette.resize(largest + 1u, {0, 0, 0, 255});
    }
    return image;
}

}  // namespace batch_resize
