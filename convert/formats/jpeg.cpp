// JPEG through libjpeg(-turbo). Errors end the file, and so do the warnings that mean
// the data was damaged or cut short and libjpeg patched over it.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include <jpeglib.h>
// jpeglib.h must come first.
#include <jerror.h>

#include "convert/cancel.h"
#include "convert/exif.h"
#include "convert/failure.h"
#include "convert/formats/codecs.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"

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

namespace {

// libjpeg's input from a ByteSource, a buffer at a time. libjpeg casts cinfo->src back to
// this, so the library's struct must come first. Like libjpeg's own memory source, a file
// that ends early is reported (a warning that ends the decode) and ended with a fake EOI.
struct SourceManager {
    jpeg_source_mgr manager{};
    ByteSource* file = nullptr;
    std::uint64_t position = 0;  // of the byte after the buffer's last
    std::unique_ptr<JOCTET[]> buffer;

    static constexpr std::size_t buffer_bytes = 64 * 1024;
    static constexpr JOCTET fake_end[2] = {0xFF, JPEG_EOI};

    static SourceManager& of(j_decompress_ptr codec) {
        return *reinterpret_cast<SourceManager*>(codec->src);
    }
    static void start(j_decompress_ptr) {}
    static boolean fill(j_decompress_ptr codec) {
        SourceManager& self = of(codec);
        std::size_t got = self.file->read_at(self.position, self.buffer.get(), buffer_bytes);
        if (got == 0) {
            WARNMS(codec, JWRN_JPEG_EOF);
            self.manager.next_input_byte = fake_end;
            self.manager.bytes_in_buffer = sizeof fake_end;
            return TRUE;
        }
        self.position += got;
        self.manager.next_input_byte = self.buffer.get();
        self.manager.bytes_in_buffer = got;
        return TRUE;
    }
    static void skip(j_decompress_ptr codec, long count) {
        SourceManager& self = of(codec);
        if (count <= 0) return;
        if (std::size_t(count) <= self.manager.bytes_in_buffer) {
            self.manager.next_input_byte += count;
            self.manager.bytes_in_buffer -= std::size_t(count);
            return;
        }
        self.position += std::uint64_t(count) - self.manager.bytes_in_buffer;
        self.manager.bytes_in_buffer = 0;
        fill(codec);
    }
    static void term(j_decompress_ptr) {}

    void attach(jpeg_decompress_struct& codec, ByteSource& source) {
        file = &source;
        buffer = std::make_unique_for_overwrite<JOCTET[]>(buffer_bytes);
        manager.init_source = start;
        manager.fill_input_buffer = fill;
        manager.skip_input_data = skip;
        manager.resync_to_restart = jpeg_resync_to_restart;
        manager.term_source = term;
        codec.src = &manager;
    }
    // Bytes of the file libjpeg has not consumed yet.
    std::uint64_t bytes_left() const {
        std::uint64_t consumed = position - manager.bytes_in_buffer;
        return file->size() > consumed ? file->size() - consumed : 0;
    }
};

// Bytes of libjpeg's whole-picture coefficient buffer, which it keeps when the picture
// comes in several scans (progressive, or one component a scan): 64 two-byte values per
// block of every component, in rows and columns of whole MCUs.
std::uint64_t coefficient_bytes(const jpeg_decompress_struct& codec) {
    if (!codec.progressive_mode && codec.comps_in_scan >= codec.num_components) return 0;
    int max_h = 1, max_v = 1;
    for (int i = 0; i < codec.num_components; ++i) {
        max_h = std::max(max_h, codec.comp_info[i].h_samp_factor);
        max_v = std::max(max_v, codec.comp_info[i].v_samp_factor);
    }
    auto blocks = [](std::uint64_t pixels, int factor, int largest) {
        std::uint64_t samples = (pixels * std::uint64_t(factor) + largest - 1) / largest;
        std::uint64_t count = (samples + DCTSIZE - 1) / DCTSIZE;
        return (count + factor - 1) / factor * factor;  // whole MCUs
    };
    std::uint64_t bytes = 0;
    for (int i = 0; i < codec.num_components; ++i) {
        const jpeg_component_info& component = codec.comp_info[i];
        bytes += blocks(codec.image_width, component.h_samp_factor, max_h) *
                 blocks(codec.image_height, component.v_samp_factor, max_v) * DCTSIZE2 *
                 sizeof(JCOEF);
    }
    return bytes;
}

// One JPEG being decoded, scanlines handed out as they come. A progressive picture is
// gathered whole by libjpeg (as coefficients) before its first row.
class JpegRows final : public RowDecoder {
  public:
    JpegRows(ByteSource& file, const SizeCheck& check_size) {
        jpeg_decompress_struct& codec = jpeg_.codec;
        if (!run_guarded(jpeg_.errors, [&] {
                source_.attach(codec, file);
                jpeg_save_markers(&codec, exif_marker, 0xFFFF);
                jpeg_save_markers(&codec, icc_marker, 0xFFFF);
                jpeg_read_header(&codec, TRUE);
            }))
            fail("jpeg: bad header");
        check_size.decoder_holds(coefficient_bytes(codec));
        check_size(codec.image_width, codec.image_height, SampleType::u8);
        // libjpeg's own ceiling: the coefficients the plan counted, and room for its rows
        // and tables (a few hundred bytes a column) before it sets them up.
        codec.mem->max_memory_to_use = long(std::min<std::uint64_t>(
            coefficient_bytes(codec) +
                std::uint64_t{codec.image_width} * std::uint64_t(codec.num_components) * 256 +
                (std::uint64_t{4} << 20),
            std::uint64_t(LONG_MAX)));
        // Arithmetic coding can spend far less than a bit on a block: no useful ceiling.
        if (!codec.arith_code)
            check_expansion(std::uint64_t{codec.image_width} * codec.image_height,
                            source_.bytes_left(), expansion::jpeg_huffman);

        switch (codec.jpeg_color_space) {
            case JCS_GRAYSCALE:
                header_.layout = PixelLayout::grey;
                codec.out_color_space = JCS_GRAYSCALE;
                break;
            case JCS_YCbCr:
            case JCS_RGB:
                header_.layout = PixelLayout::rgb;
                codec.out_color_space = JCS_RGB;
                break;
            case JCS_CMYK:
            case JCS_YCCK:
                header_.layout = PixelLayout::cmyk;
                codec.out_color_space = JCS_CMYK;
                break;
            default:
                fail("jpeg: unsupported colour space");
        }
        codec.dct_method = JDCT_ISLOW;

        read_metadata(jpeg_, header_.metadata);
        if (!run_guarded(jpeg_.errors, [&] { jpeg_start_decompress(&codec); }))
            fail("jpeg: cannot start decoding");
        header_.width = codec.output_width;
        header_.height = codec.output_height;
        if (codec.output_components != header_.channels()) fail("jpeg: unexpected component count");
        // Adobe's writers store CMYK inverted (0 = full ink).
        invert_ = header_.layout == PixelLayout::cmyk && codec.saw_Adobe_marker;
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        jpeg_decompress_struct& codec = jpeg_.codec;
        if (count > codec.output_height - codec.output_scanline) fail("jpeg: rows past the end");
        const std::size_t row_bytes = header_.row_bytes();
        JSAMPROW rows[rows_per_batch];
        for (std::uint32_t done = 0; done < count;) {
            throw_if_cancelled();
            JDIMENSION batch = std::min<JDIMENSION>(rows_per_batch, count - done);
            for (JDIMENSION i = 0; i < batch; ++i)
                rows[i] = into + (done + i) * row_bytes;
            JDIMENSION read = 0;
            if (!run_guarded(jpeg_.errors,
                             [&] { read = jpeg_read_scanlines(&codec, rows, batch); }))
                fail("jpeg: damaged image data");
            if (read == 0) fail("jpeg: image data ended early");
            done += read;
        }
        if (codec.output_scanline == codec.output_height &&
            !run_guarded(jpeg_.errors, [&] { jpeg_finish_decompress(&codec); }))
            fail("jpeg: damaged end of file");
        if (invert_) {
            for (std::uint8_t *sample = into, *end = into + count * row_bytes; sample != end;
                 ++sample)
                *sample = std::uint8_t(255 - *sample);
        }
    }

  private:
    Decompressor jpeg_;
    SourceManager source_;
    bool invert_ = false;
};

}  // namespace

std::unique_ptr<RowDecoder> jpeg_open_rows(ByteSource& file, const SizeCheck& check_size) {
    return std::make_unique<JpegRows>(file, check_size);
}

Image jpeg_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    JpegRows rows(source, check_size);
    Image image(rows.header().layout, rows.header().width, rows.header().height);
    rows.read_rows(image.pixels.data(), image.height);
    image.metadata = rows.header().metadata;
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
