// PNG read through libpng (written by png_writer.cpp). Errors end the file; warnings are dropped,
// because many real files carry harmless ones (a known-wrong sRGB profile, a stray ancillary
// chunk), all but that of a chunk longer than the file.
#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string_view>

#include <png.h>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/exif.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
#include "convert/failure.h"
#include "convert/formats/png.h"
#include "convert/formats/png_writer.h"

namespace batch_resize {
namespace {

// The PNG format's own ceiling; the caller's size check is the real limit, so libpng's
// smaller built-in default must not refuse a picture first.
constexpr png_uint_32 largest_dimension = 0x7FFFFFFF;

[[noreturn]] void on_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

// Where libpng's reads come from: a ByteSource read forwards.
struct Reader {
    ByteSource* file = nullptr;
    std::uint64_t position = 0;
    bool chunk_beyond_data = false;  // a chunk declared longer than the rest of the file
};

// libpng only warns of a chunk longer than its ceiling on chunk memory, and then
// allocates the whole declared length: one that the rest of the file cannot hold ends
// the file here instead. Other warnings are dropped.
void on_warning(png_structp png, png_const_charp message) {
    if (!std::string_view(message).ends_with("chunk data is too large")) return;
    auto* source = static_cast<Reader*>(png_get_io_ptr(png));
    // The warning comes as soon as the chunk's length and name are read.
    std::uint8_t length[4] = {};
    if (source->position >= 8) source->file->read_at(source->position - 8, length, 4);
    if (load_u32be(length) > source->file->size() - source->position) {
        source->chunk_beyond_data = true;
        png_error(png, "chunk longer than the file");
    }
}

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
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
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
    auto* source = static_cast<Reader*>(png_get_io_ptr(png));
    // A source may hand over less than asked; only nothing at all means the end.
    for (std::size_t got = 0; count > 0; count -= got, out += got) {
        got = source->file->read_at(source->position, out, count);
        source->position += got;
        if (got == 0) png_error(png, "file ends early");
    }
}

}  // namespace

bool png_recognises(ByteView head) {
    return head.size() >= sizeof png_signature &&
           std::memcmp(head.data(), png_signature, sizeof png_signature) == 0;
}

namespace {

std::optional<StatedSize> png_stated_size(ByteView head) {
    // IHDR comes first, its width and height first in it.
    constexpr std::size_t ihdr = sizeof png_signature;
    if (!png_recognises(head) || head.size() < ihdr + 16 ||
        std::memcmp(head.data() + ihdr + 4, "IHDR", 4) != 0)
        return std::nullopt;
    const StatedSize size{load_u32be(head.data() + ihdr + 8), load_u32be(head.data() + ihdr + 12)};
    if (size.width == 0 || size.height == 0) return std::nullopt;
    return size;
}

}  // namespace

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

// One PNG being decoded. Rows of a plain picture are handed out as libpng reads them;
// an interlaced one comes in passes over the whole picture, which is decoded whole
// first and then handed out.
class PngRows final : public RowDecoder {
  public:
    PngRows(ByteSource& file, const SizeCheck& check_size) {
        png_structp png = handle_.png;
        png_infop info = handle_.info;
        source_.file = &file;
        if (!run_guarded(png, [&] {
                png_set_read_fn(png, &source_, read_bytes);
                png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
                png_set_user_limits(png, largest_dimension, largest_dimension);
                // Chunks arrive before the header has passed the plan, each up to
                // libpng's chunk ceiling and a thousand of them: the ones libpng would
                // keep and we never read are not kept.
                static constexpr png_byte unread_chunks[] = "tEXt\0zTXt\0iTXt\0sPLT";
                png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, unread_chunks, 4);
                png_read_info(png, info);
            }))
            failed("png: bad header");
        const std::uint32_t width = png_get_image_width(png, info);
        const std::uint32_t height = png_get_image_height(png, info);
        const SampleType stored_sample =
            png_get_bit_depth(png, info) == 16 ? SampleType::u16 : SampleType::u8;
        if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
            // The whole picture, at the most channels it can be decoded to.
            constexpr int channels = 4;
            check_size.decoder_holds(
                saturating_product(std::uint64_t{width} * height,
                                   std::uint64_t(channels) * sample_bytes(stored_sample)));
        }
        check_size(width, height, stored_sample);
        // The pixel data still to come is deflated: however interlaced or filtered, it holds
        // at least every pixel's bits.
        const std::uint64_t stored_pixels = std::uint64_t{width} * height;
        const unsigned bits_per_pixel = png_get_bit_depth(png, info) * png_get_channels(png, info);
        const std::uint64_t bytes_left =
            file.size() > source_.position ? file.size() - source_.position : 0;
        check_expansion(packed_bytes(stored_pixels, 1, bits_per_pixel), bytes_left,
                        expansion::deflate);

        SampleType sample = SampleType::u8;
        int passes = 0;
        if (!run_guarded(png, [&] {
                header_.layout = request_layout(png, info, sample);
                passes = png_set_interlace_handling(png);
                png_read_update_info(png, info);
            }))
            fail("png: unsupported format");
        header_.sample = sample;
        header_.width = png_get_image_width(png, info);
        header_.height = png_get_image_height(png, info);
        if (png_get_rowbytes(png, info) != header_.row_bytes()) fail("png: unexpected row size");
        if (header_.layout == PixelLayout::palette) header_.palette = read_palette(png, info);
        if (passes > 1) {
            whole_ = Image(header_.layout, header_.width, header_.height, header_.sample);
            for (int pass = 0; pass < passes; ++pass)
                for (std::uint32_t y = 0; y < header_.height; ++y)
                    read_row(whole_.row(y));
            finish(whole_.pixels.data(), whole_.pixels.size());
        }
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        if (count > header_.height - next_row_) fail("png: rows past the end");
        const std::size_t bytes = count * header_.row_bytes();
        if (!whole_.pixels.empty()) {
            throw_if_cancelled();
            std::memcpy(into, whole_.row(next_row_), bytes);
        } else {
            for (std::uint32_t i = 0; i < count; ++i)
                read_row(into + i * header_.row_bytes());
            note_indices(into, bytes);
            if (next_row_ + count == header_.height) finish(nullptr, 0);
        }
        next_row_ += count;
    }

    // The decoded picture, when it was decoded whole; empty otherwise.
    Image take_whole() { return std::move(whole_); }

  private:
    // After libpng gave up: on a chunk the file cannot hold, or as `why` says.
    [[noreturn]] void failed(const char* why) const {
        if (source_.chunk_beyond_data)
            fail(FailureReason::beyond_data, "declared size larger than the data can hold");
        fail(why);
    }

    void read_row(std::uint8_t* row) {
        throw_if_cancelled();
        if (!run_guarded(handle_.png, [&] { png_read_row(handle_.png, row, nullptr); }))
            failed("png: damaged image data");
    }

    void note_indices(const std::uint8_t* samples, std::size_t count) {
        if (header_.layout != PixelLayout::palette || count == 0) return;
        largest_index_ = std::max(largest_index_, *std::max_element(samples, samples + count));
    }

    // After the last row: the chunks after the image data, which may be damaged or cut
    // short too, and what they add to the header.
    void finish(const std::uint8_t* samples, std::size_t count) {
        note_indices(samples, count);
        if (!run_guarded(handle_.png, [&] { png_read_end(handle_.png, handle_.info); }))
            failed("png: damaged end of file");
        header_.metadata = read_metadata(handle_.png, handle_.info);
        // libpng lets indices past the palette through; give them an entry so no
        // encoder ever meets an index it cannot resolve.
        if (header_.layout == PixelLayout::palette && largest_index_ >= header_.palette.size())
            header_.palette.resize(largest_index_ + 1u, {0, 0, 0, 255});
        whole_.palette = header_.palette;
        whole_.metadata = header_.metadata;
    }

    ReadHandle handle_;
    Reader source_;
    Image whole_;
    std::uint32_t next_row_ = 0;
    std::uint8_t largest_index_ = 0;
};

}  // namespace

std::unique_ptr<RowDecoder> png_open_rows(ByteSource& file, const SizeCheck& check_size) {
    return std::make_unique<PngRows>(file, check_size);
}

Image png_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    PngRows rows(source, check_size);
    Image image = rows.take_whole();
    if (!image.pixels.empty()) return image;
    image = Image(rows.header().layout, rows.header().width, rows.header().height,
                  rows.header().sample);
    rows.read_rows(image.pixels.data(), image.height);
    image.palette = rows.header().palette;
    image.metadata = rows.header().metadata;
    return image;
}

constexpr std::string_view png_extensions[] = {"png"};
extern const ImageFormat png_format = {
    .name = "png",
    .extensions = png_extensions,
    .recognises = png_recognises,
    .decode = png_decode,
    .writable_layouts = writable::png_layouts,
    .encode = png_encode,
    .open_rows = png_open_rows,
    .stated_size = png_stated_size,
};

}  // namespace batch_resize
