// JPEG through libjpeg(-turbo). Errors end the file, and so do the warnings that mean
// the data was damaged or cut short and libjpeg patched over it.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include <jpeglib.h>
// jpeglib.h must come first.
#include <jerror.h>

#include "convert/cancel.h"
#include "convert/exif.h"
#include "convert/failure.h"
#include "convert/formats/codecs.h"
#include "convert/formats/expansion.h"
#include "convert/formats/format.h"

namespace batch_resize {
namespace {

constexpr int exif_marker = JPEG_APP0 + 1;
constexpr int icc_marker = JPEG_APP0 + 2;
constexpr std::uint8_t exif_prefix[] = {'E', 'x', 'i', 'f', 0, 0};
// jpeg_write_icc_profile numbers its segments with one byte.
constexpr std::size_t max_icc_bytes = 255 * (65533 - 16);
constexpr int rows_per_batch = 16;

// libjpeg casts cinfo->err back to this, so the library's struct must come first.
struct ErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool ignore_warnings = false;
};

[[noreturn]] void on_error(j_common_ptr codec) {
    std::longjmp(reinterpret_cast<ErrorManager*>(codec->err)->jump, 1);
}

// Warnings about the picture data itself. The others (an unknown JFIF version, an odd
// Adobe transform, stray bytes between header segments or after the last scan) leave
// every pixel intact, and many cameras' and editors' files carry them.
bool means_damage(const jpeg_error_mgr& manager) {
    switch (manager.msg_code) {
        case JWRN_EXTRANEOUS_DATA:
            // Stray bytes before a header marker or the end leave the pixels intact;
            // before a restart marker they sit inside the compressed picture.
            return manager.msg_parm.i[1] >= JPEG_RST0 && manager.msg_parm.i[1] <= JPEG_RST0 + 7;
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_JPEG_EOF:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
            return true;
        default:
            return false;
    }
}

void on_message(j_common_ptr codec, int level) {
    auto* errors = reinterpret_cast<ErrorManager*>(codec->err);
    if (level < 0 && !errors->ignore_warnings && means_damage(errors->manager))
        std::longjmp(errors->jump, 1);
}

void print_nothing(j_common_ptr) {}

void install(ErrorManager& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_error;
    errors.manager.emit_message = on_message;
    errors.manager.output_message = print_nothing;
}

// Runs a few libjpeg calls with the jump target set; false when libjpeg gave up. The
// callers' C++ objects live outside this frame, so a longjmp skips no destructor.
template <class Calls>
bool run_guarded(ErrorManager& errors, Calls&& calls) {
    if (setjmp(errors.jump)) return false;
    calls();
    return true;
}

struct Decompressor {
    ErrorManager errors;
    jpeg_decompress_struct codec{};
    Decompressor() {
        install(errors);
        codec.err = &errors.manager;
        jpeg_create_decompress(&codec);
    }
    ~Decompressor() { jpeg_destroy_decompress(&codec); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

struct Compressor {
    ErrorManager errors;
    jpeg_compress_struct codec{};
    unsigned char* output = nullptr;  // malloc'd by jpeg_mem_dest, ours to free
    unsigned long output_size = 0;
    Compressor() {
        install(errors);
        codec.err = &errors.manager;
        jpeg_create_compress(&codec);
    }
    ~Compressor() {
        jpeg_destroy_compress(&codec);
        std::free(output);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

}  // namespace

bool jpeg_recognises(ByteView head) {
    return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

namespace {

void read_metadata(Decompressor& jpeg, ImageMetadata& metadata) {
    for (jpeg_saved_marker_ptr marker = jpeg.codec.marker_list; marker; marker = marker->next) {
        if (marker->marker != exif_marker || marker->data_length < sizeof exif_prefix) continue;
        if (std::memcmp(marker->data, exif_prefix, sizeof exif_prefix) != 0) continue;
        metadata.orientation = exif_orientation(ByteView(marker->data, marker->data_length));
        break;
    }
    JOCTET* profile = nullptr;
    unsigned int profile_size = 0;
    // A malformed profile is only a warning here: drop the profile, keep the picture.
    jpeg.errors.ignore_warnings = true;
    bool read = run_guarded(jpeg.errors, [&] {
        if (!jpeg_read_icc_profile(&jpeg.codec, &profile, &profile_size)) profile_size = 0;
    });
    jpeg.errors.ignore_warnings = false;
    if (read && profile && profile_size > 0)
        metadata.icc_profile.assign(profile, profile + profile_size);
    std::free(profile);
    if (!read) fail("jpeg: unreadable colour profile");
}

}  // namespace

Image jpeg_decode(ByteView file, const SizeCheck& check_size) {
    Decompressor jpeg;
    jpeg_decompress_struct& codec = jpeg.codec;
    if (file.size() > std::numeric_limits<unsigned long>::max()) fail("jpeg: file too large");
    if (!run_guarded(jpeg.errors, [&] {
            jpeg_mem_src(&codec, file.data(), static_cast<unsigned long>(file.size()));
            jpeg_save_markers(&codec, exif_marker, 0xFFFF);
            jpeg_save_markers(&codec, icc_marker, 0xFFFF);
            jpeg_read_header(&codec, TRUE);
        }))
        fail("jpeg: bad header");
    check_size(codec.image_width, codec.image_height, SampleType::u8);
    // Arithmetic coding can spend far less than a bit on a block: no useful ceiling.
    if (!codec.arith_code)
        check_expansion(std::uint64_t{codec.image_width} * codec.image_height,
                        codec.src->bytes_in_buffer, expansion::jpeg_huffman);

    PixelLayout layout;
    switch (codec.jpeg_color_space) {
        case JCS_GRAYSCALE:
            layout = PixelLayout::grey;
            codec.out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            layout = PixelLayout::rgb;
            codec.out_color_space = JCS_RGB;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            layout = PixelLayout::cmyk;
            codec.out_color_space = JCS_CMYK;
            break;
        default:
            fail("jpeg: unsupported colour space");
    }
    codec.dct_method = JDCT_ISLOW;

    ImageMetadata metadata;
    read_metadata(jpeg, metadata);
    if (!run_guarded(jpeg.errors, [&] { jpeg_start_decompress(&codec); }))
        fail("jpeg: cannot start decoding");
    Image image(layout, codec.output_width, codec.output_height);
    image.metadata = std::move(metadata);
    if (codec.output_components != image.channels()) fail("jpeg: unexpected component count");

    JSAMPROW rows[rows_per_batch];
    while (codec.output_scanline < codec.output_height) {
        throw_if_cancelled();
        JDIMENSION first = codec.output_scanline;
        JDIMENSION count = std::min<JDIMENSION>(rows_per_batch, codec.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = image.row(first + i);
        JDIMENSION read = 0;
        if (!run_guarded(jpeg.errors, [&] { read = jpeg_read_scanlines(&codec, rows, count); }))
            fail("jpeg: damaged image data");
        if (read == 0) fail("jpeg: image data ended early");
    }
    if (!run_guarded(jpeg.errors, [&] { jpeg_finish_decompress(&codec); }))
        fail("jpeg: damaged end of file");

    // Adobe's writers store CMYK inverted (0 = full ink).
    if (layout == PixelLayout::cmyk && codec.saw_Adobe_marker) {
        for (std::uint8_t& sample : image.pixels)
            sample = std::uint8_t(255 - sample);
    }
    return image;
}

Bytes jpeg_encode(const Image& image) {
    require_layout(writable::jpeg_layouts, image);
    J_COLOR_SPACE colour_space;
    switch (image.layout) {
        case PixelLayout::bilevel:
        case PixelLayout::grey:
            colour_space = JCS_GRAYSCALE;
            break;
        case PixelLayout::rgb:
            colour_space = JCS_RGB;
            break;
        case PixelLayout::cmyk:
            colour_space = JCS_CMYK;
            break;
        default:
            fail("jpeg: layout not writable");
    }
    if (image.pixels.size() != image.row_bytes() * image.height) fail("jpeg: pixel buffer size");
    const bool invert = image.layout == PixelLayout::cmyk;
    std::vector<std::uint8_t> inverted_rows;
    if (invert)
        inverted_rows.resize(checked_pixel_bytes(image.width, rows_per_batch, image.channels()));

    Compressor jpeg;
    jpeg_compress_struct& codec = jpeg.codec;
    if (!run_guarded(jpeg.errors, [&] {
            jpeg_mem_dest(&codec, &jpeg.output, &jpeg.output_size);
            codec.image_width = image.width;
            codec.image_height = image.height;
            codec.input_components = image.channels();
            codec.in_color_space = colour_space;
            // Picks JFIF + YCbCr for grey/rgb and plain CMYK with an Adobe marker for cmyk.
            jpeg_set_defaults(&codec);
            jpeg_set_quality(&codec, 100, TRUE);
            codec.optimize_coding = TRUE;
            codec.dct_method = JDCT_ISLOW;
            for (int i = 0; i < codec.num_components; ++i) {
                codec.comp_info[i].h_samp_factor = 1;
                codec.comp_info[i].v_samp_factor = 1;
            }
            jpeg_start_compress(&codec, TRUE);
        }))
        fail("jpeg: cannot start encoding");

    const ImageMetadata& metadata = image.metadata;
    Bytes exif;
    if (metadata.orientation != 0) {
        exif.assign(std::begin(exif_prefix), std::end(exif_prefix));
        Bytes block = exif_with_orientation(metadata.orientation);
        exif.insert(exif.end(), block.begin(), block.end());
    }
    const bool write_icc =
        !metadata.icc_profile.empty() && metadata.icc_profile.size() <= max_icc_bytes;
    if (!run_guarded(jpeg.errors, [&] {
            if (!exif.empty())
                jpeg_write_marker(&codec, exif_marker, exif.data(), unsigned(exif.size()));
            if (write_icc)
                jpeg_write_icc_profile(&codec, metadata.icc_profile.data(),
                                       unsigned(metadata.icc_profile.size()));
        }))
        fail("jpeg: cannot write metadata");

    JSAMPROW rows[rows_per_batch];
    while (codec.next_scanline < codec.image_height) {
        throw_if_cancelled();
        JDIMENSION first = codec.next_scanline;
        JDIMENSION count = std::min<JDIMENSION>(rows_per_batch, codec.image_height - first);
        for (JDIMENSION i = 0; i < count; ++i) {
            // libjpeg never writes through these rows; the cast only satisfies its signature.
            rows[i] = const_cast<std::uint8_t*>(image.row(first + i));
            if (invert) {
                std::uint8_t* copy = inverted_rows.data() + i * image.row_bytes();
                for (std::size_t s = 0; s < image.row_bytes(); ++s)
                    copy[s] = std::uint8_t(255 - rows[i][s]);
                rows[i] = copy;
            }
        }
        JDIMENSION written = 0;
        if (!run_guarded(jpeg.errors, [&] { written = jpeg_write_scanlines(&codec, rows, count); }))
            fail("jpeg: encoding failed");
        if (written == 0) fail("jpeg: encoder stalled");
    }
    if (!run_guarded(jpeg.errors, [&] { jpeg_finish_compress(&codec); }))
        fail("jpeg: cannot finish encoding");
    return Bytes(jpeg.output, jpeg.output + jpeg.output_size);
}

}  // namespace batch_resize
