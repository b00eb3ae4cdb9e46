// TIFF through libtiff, entirely in memory. libtiff reports problems through handler
// callbacks and return codes; the handlers only count errors, and the adapter fails the
// file from its own frame whenever a call returns an error or the count went up after
// the first directory was read.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "convert/cancel.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
#include "convert/codec/unpremultiply.h"
#include "convert/failure.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr SampleType u16 = SampleType::u16;
constexpr SampleType f32 = SampleType::f32;
constexpr LayoutSet tiff_layouts = layouts({bilevel, grey, grey_alpha, palette, rgb, rgba, cmyk}) |
                                   layouts({grey, grey_alpha, rgb, rgba, cmyk}, u16) |
                                   layouts({grey, grey_alpha, rgb, rgba}, f32);
}  // namespace writable

namespace {

// Per-handle message sink: errors are counted, warnings dropped, nothing is printed.
struct TiffMessages {
    int errors = 0;
};

int count_error(TIFF*, void* user_data, const char*, const char*, va_list) {
    ++static_cast<TiffMessages*>(user_data)->errors;
    return 1;
}

int drop_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// A few libtiff paths still report through the process-wide handlers.
void silence_global_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

TIFF* open_client(const char* mode, thandle_t file, TIFFReadWriteProc read, TIFFReadWriteProc write,
                  TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size, TIFFMapFileProc map,
                  TIFFUnmapFileProc unmap, TiffMessages& messages,
                  std::uint64_t largest_buffer = 0) {
    silence_global_handlers();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) fail("tiff: out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options, count_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, drop_warning, nullptr);
    if (largest_buffer > 0)
        TIFFOpenOptionsSetMaxSingleMemAlloc(
            options, tmsize_t(std::min<std::uint64_t>(
                         largest_buffer, std::uint64_t(std::numeric_limits<tmsize_t>::max()))));
    TIFF* tif = TIFFClientOpenExt("memory", mode, file, read, write, seek, close, size, map, unmap,
                                  options);
    TIFFOpenOptionsFree(options);
    return tif;
}

// ---------------------------------------------------------------- reading

// libtiff reads from a ByteSource through these; a file already in memory is mapped,
// which libtiff reads strips from without copying.
struct SourceCursor {
    ByteSource& source;
    std::uint64_t position = 0;
};

tmsize_t reader_read(thandle_t handle, void* buffer, tmsize_t size) {
    if (size <= 0) return 0;
    auto* reader = static_cast<SourceCursor*>(handle);
    const std::size_t count = reader->source.read_at(reader->position, buffer, std::size_t(size));
    reader->position += count;
    return tmsize_t(count);
}

tmsize_t reader_write(thandle_t, void*, tmsize_t) {
    return -1;
}

toff_t reader_seek(thandle_t handle, toff_t offset, int whence) {
    auto* reader = static_cast<SourceCursor*>(handle);
    std::uint64_t base = whence == SEEK_CUR   ? reader->position
                         : whence == SEEK_END ? reader->source.size()
                                              : 0;
    reader->position = base + offset;  // offsets from SEEK_CUR/END may wrap as negatives
    return reader->position;
}

int reader_close(thandle_t) {
    return 0;
}

toff_t reader_size(thandle_t handle) {
    return static_cast<SourceCursor*>(handle)->source.size();
}

int reader_map(thandle_t handle, void** base, toff_t* size) {
    auto* memory = dynamic_cast<MemoryByteSource*>(&static_cast<SourceCursor*>(handle)->source);
    if (!memory) return 0;
    *base = const_cast<std::uint8_t*>(memory->bytes().data());
    *size = memory->bytes().size();
    return 1;
}

void reader_unmap(thandle_t, void*, toff_t) {}

// Bytes of one value of a TIFF field type; 0 for a type this reader does not know, whose
// entries libtiff passes over.
std::uint64_t field_type_bytes(std::uint16_t type) {
    switch (type) {
        case TIFF_BYTE:
        case TIFF_ASCII:
        case TIFF_SBYTE:
        case TIFF_UNDEFINED:
            return 1;
        case TIFF_SHORT:
        case TIFF_SSHORT:
            return 2;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_FLOAT:
        case TIFF_IFD:
            return 4;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_DOUBLE:
        case TIFF_LONG8:
        case TIFF_SLONG8:
        case TIFF_IFD8:
            return 8;
        default:
            return 0;
    }
}

// The first directory, and every value it keeps outside its entries, lies within the
// file. libtiff reports a value it cannot read and opens the file without it; with
// such reports forgiven at open, a file cut short there is refused here.
void check_first_directory_within(ByteSource& file) {
    std::uint8_t header[16] = {};
    const std::size_t header_bytes = read_up_to(file, 0, header, sizeof header);
    const bool big_endian = header[0] == 'M';
    auto load = [&](const std::uint8_t* at, int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | at[big_endian ? i : bytes - 1 - i];
        return value;
    };
    const bool big_tiff = load(header + 2, 2) == 43;
    const int offset_bytes = big_tiff ? 8 : 4;
    if (header_bytes < std::size_t(big_tiff ? 16 : 8)) fail("tiff: cut-short header");
    const std::uint64_t directory = load(header + (big_tiff ? 8 : 4), offset_bytes);
    const int count_bytes = big_tiff ? 8 : 2;
    const std::uint64_t entry_bytes = big_tiff ? 20 : 12;
    const std::uint64_t size = file.size();
    auto within = [&](std::uint64_t offset, std::uint64_t bytes) {
        return offset <= size && bytes <= size - offset;
    };
    std::uint8_t count_field[8] = {};
    if (!within(directory, std::uint64_t(count_bytes)) ||
        read_up_to(file, directory, count_field, std::size_t(count_bytes)) !=
            std::size_t(count_bytes))
        fail("tiff: directory beyond the file");
    const std::uint64_t entries = load(count_field, count_bytes);
    const std::uint64_t first_entry = directory + std::uint64_t(count_bytes);
    // The entries and the next directory's offset.
    if (entries > size / entry_bytes ||
        !within(first_entry, entries * entry_bytes + std::uint64_t(offset_bytes)))
        fail("tiff: directory cut short");
    for (std::uint64_t i = 0; i < entries; ++i) {
        std::uint8_t entry[20] = {};
        if (read_up_to(file, first_entry + i * entry_bytes, entry, std::size_t(entry_bytes)) !=
            entry_bytes)
            fail("tiff: directory cut short");
        const std::uint64_t value_bytes = saturating_product(
            field_type_bytes(std::uint16_t(load(entry + 2, 2))), load(entry + 4, offset_bytes));
        if (value_bytes > std::uint64_t(offset_bytes) &&
            !within(load(entry + 4 + offset_bytes, offset_bytes), value_bytes))
            fail("tiff: directory value beyond the file");
    }
}

// How the samples of the first directory map onto an Image layout. Image channel c is
// always file sample c; samples past the Image's channels are skipped.
struct StoredLayout {
    PixelLayout layout = PixelLayout::rgb;
    std::uint16_t bits = 8;
    std::uint16_t samples_per_pixel = 1;
    bool separate_planes = false;
    bool min_is_white = false;
    bool premultiplied = false;
    SampleType sample = SampleType::u8;  // 16-bit and float samples are kept as they are
};

std::uint16_t field_u16(TIFF* tif, ttag_t tag) {
    std::uint16_t value = 0;
    TIFFGetFieldDefaulted(tif, tag, &value);
    return value;
}

// The layout kept as stored, or false for photometrics that need libtiff's RGBA path.
bool keepable_layout(TIFF* tif, StoredLayout& stored) {
    stored.bits = field_u16(tif, TIFFTAG_BITSPERSAMPLE);
    stored.samples_per_pixel = field_u16(tif, TIFFTAG_SAMPLESPERPIXEL);
    stored.separate_planes = field_u16(tif, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE;
    std::uint16_t sample_format = field_u16(tif, TIFFTAG_SAMPLEFORMAT);
    const bool float_samples = sample_format == SAMPLEFORMAT_IEEEFP && stored.bits == 32;
    std::uint16_t photometric = 0;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
        // Writers of float data often leave the photometric out; the one reading other
        // tools agree on is min-is-black. Integer files without it keep going through
        // libtiff's RGBA path, which assumes the same.
        if (!float_samples) return false;
        photometric = PHOTOMETRIC_MINISBLACK;
    }
    if (sample_format != SAMPLEFORMAT_UINT && sample_format != SAMPLEFORMAT_VOID && !float_samples)
        return false;
    stored.sample = float_samples       ? SampleType::f32
                    : stored.bits == 16 ? SampleType::u16
                                        : SampleType::u8;

    std::uint16_t extra_count = 0;
    std::uint16_t* extra_kinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_kinds);
    if (extra_count >= stored.samples_per_pixel) return false;
    int colour_samples = stored.samples_per_pixel - extra_count;
    // An extra sample of no stated kind after the colours is treated as straight alpha, as
    // most writers that omit the kind mean it that way.
    bool alpha = extra_count > 0;
    stored.premultiplied = alpha && extra_kinds && extra_kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    bool bits_8_16 = stored.bits == 8 || stored.bits == 16 || float_samples;

    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
            if (colour_samples != 1) return false;
            stored.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
            if (stored.bits == 1 && !alpha) {
                stored.layout = PixelLayout::bilevel;
            } else if (bits_8_16 || ((stored.bits == 2 || stored.bits == 4) && !alpha)) {
                stored.layout = alpha ? PixelLayout::grey_alpha : PixelLayout::grey;
            } else {
                return false;
            }
            return true;
        case PHOTOMETRIC_PALETTE:
            if (colour_samples != 1 || alpha || stored.bits > 8 || float_samples) return false;
            stored.layout = PixelLayout::palette;
            return true;
        case PHOTOMETRIC_RGB:
            if (colour_samples != 3 || !bits_8_16) return false;
            stored.layout = alpha ? PixelLayout::rgba : PixelLayout::rgb;
            return true;
        case PHOTOMETRIC_SEPARATED:
            if (field_u16(tif, TIFFTAG_INKSET) != INKSET_CMYK || colour_samples != 4 || alpha ||
                !bits_8_16 || float_samples)
                return false;
            stored.layout = PixelLayout::cmyk;
            return true;
        case PHOTOMETRIC_YCBCR:
            // libtiff's JPEG codec converts to RGB itself; other YCbCr needs the RGBA path.
            if (field_u16(tif, TIFFTAG_COMPRESSION) != COMPRESSION_JPEG || stored.bits != 8 ||
                float_samples || colour_samples != 3 || stored.separate_planes)
                return false;
            if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return false;
            stored.layout = alpha ? PixelLayout::rgba : PixelLayout::rgb;
            return true;
        default:
            return false;
    }
}

std::uint8_t scale_colormap(std::uint16_t value, bool eight_bit_map) {
    if (eight_bit_map) return std::uint8_t(value);
    return std::uint8_t((std::uint32_t{value} * 255 + 32767) / 65535);
}

void read_palette(TIFF* tif, const StoredLayout& stored, Image& image) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) fail("tiff: no colormap");
    std::size_t entries = std::size_t{1} << stored.bits;
    // Some old writers stored 8-bit values in the 16-bit colormap.
    bool eight_bit_map = true;
    for (std::size_t i = 0; i < entries; ++i)
        if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eight_bit_map = false;
    image.palette.resize(entries);
    for (std::size_t i = 0; i < entries; ++i)
        image.palette[i] = {scale_colormap(red[i], eight_bit_map),
                            scale_colormap(green[i], eight_bit_map),
                            scale_colormap(blue[i], eight_bit_map), 255};
}

// Samples of 8 bits and fewer; deeper ones take copy_deep_block.
unsigned packed_sample(const std::uint8_t* row, std::size_t index, unsigned bits) {
    if (bits == 8) return row[index];
    // Odd depths (3, 5, 6, 7 bits) may straddle two bytes; the second byte is read only
    // when the sample reaches into it, so the row's end is never passed.
    std::size_t bit = index * bits;
    unsigned offset = unsigned(bit % 8);
    unsigned window = unsigned(row[bit / 8]) << 8;
    if (offset + bits > 8) window |= row[bit / 8 + 1];
    return (window >> (16 - bits - offset)) & ((1u << bits) - 1);
}

std::uint8_t to_8_bits(unsigned value, unsigned bits, PixelLayout layout) {
    if (layout == PixelLayout::palette || bits == 8) return std::uint8_t(value);
    return std::uint8_t(value * 255 / ((1u << bits) - 1));
}

// One decoded strip or tile: its place in the image (or the band of rows being decoded)
// and the plane it belongs to.
struct Block {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    std::uint16_t plane = 0;
    std::size_t row_stride = 0;
};

// 16-bit and float samples, already in native order, copied at their depth.
void copy_deep_block(const StoredLayout& stored, const Block& block, const std::uint8_t* data,
                     Image& image) {
    const int channels = image.channels();
    const int bytes = sample_bytes(stored.sample);
    const unsigned samples_in_plane = stored.separate_planes ? 1 : stored.samples_per_pixel;
    for (std::uint32_t row = 0; row < block.height; ++row) {
        const std::uint8_t* source = data + row * block.row_stride;
        std::uint8_t* target = image.row(block.y + row) + std::size_t{block.x} * channels * bytes;
        for (int channel = 0; channel < channels; ++channel) {
            if (stored.separate_planes && channel != block.plane) continue;
            const unsigned offset = stored.separate_planes ? 0 : unsigned(channel);
            const bool invert = stored.min_is_white && channel == 0;
            for (std::uint32_t x = 0; x < block.width; ++x) {
                const std::uint8_t* from =
                    source + (std::size_t{x} * samples_in_plane + offset) * bytes;
                std::uint8_t* to = target + (std::size_t{x} * channels + channel) * bytes;
                if (bytes == 2) {
                    std::uint16_t value;
                    std::memcpy(&value, from, 2);
                    if (invert) value = std::uint16_t(65535 - value);
                    std::memcpy(to, &value, 2);
                } else {
                    float value;
                    std::memcpy(&value, from, 4);
                    if (invert) value = 1.0f - value;
                    std::memcpy(to, &value, 4);
                }
            }
        }
    }
}

void copy_block(const StoredLayout& stored, const Block& block, const std::uint8_t* data,
                Image& image) {
    if (stored.sample != SampleType::u8) return copy_deep_block(stored, block, data, image);
    int channels = image.channels();
    unsigned samples_in_plane = stored.separate_planes ? 1 : stored.samples_per_pixel;
    for (std::uint32_t row = 0; row < block.height; ++row) {
        const std::uint8_t* source = data + row * block.row_stride;
        std::uint8_t* target = image.row(block.y + row) + std::size_t{block.x} * channels;
        for (int channel = 0; channel < channels; ++channel) {
            if (stored.separate_planes && channel != block.plane) continue;
            unsigned offset = stored.separate_planes ? 0 : unsigned(channel);
            bool invert = stored.min_is_white && channel == 0;
            for (std::uint32_t x = 0; x < block.width; ++x) {
                unsigned value =
                    packed_sample(source, std::size_t{x} * samples_in_plane + offset, stored.bits);
                std::uint8_t level = to_8_bits(value, stored.bits, stored.layout);
                target[std::size_t{x} * channels + channel] = invert ? 255 - level : level;
            }
        }
    }
}

std::vector<std::uint8_t> block_buffer(tmsize_t size) {
    if (size <= 0) fail("tiff: bad strip or tile size");
    std::vector<std::uint8_t> buffer(checked_pixel_bytes(std::uint64_t(size), 1, 1));
    return buffer;
}

void check_messages(const TiffMessages& messages) {
    if (messages.errors) fail("tiff: libtiff reported an error");
}

struct RgbaImageEnd {
    void operator()(TIFFRGBAImage* rgba) const { TIFFRGBAImageEnd(rgba); }
};

// For photometrics without an Image layout of their own (CIE L*a*b*, LogLuv, subsampled
// YCbCr...): libtiff converts them to RGBA, and the rows are kept in stored order.
Image read_through_rgba(TIFF* tif, std::uint32_t width, std::uint32_t height,
                        const TiffMessages& messages) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message)) fail("tiff: unsupported photometric");
    TIFFRGBAImage rgba{};
    if (!TIFFRGBAImageBegin(&rgba, tif, 1, message)) fail("tiff: unsupported photometric");
    std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> rgba_end(&rgba);
    // Asking for the stored orientation means libtiff flips nothing.
    rgba.req_orientation = field_u16(tif, TIFFTAG_ORIENTATION);

    std::uint16_t extra_count = 0;
    std::uint16_t* extra_kinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_kinds);
    Image image(extra_count > 0 ? PixelLayout::rgba : PixelLayout::rgb, width, height);

    std::uint32_t unit = 0;  // rows decoded together: whole strips or tile rows
    if (TIFFIsTiled(tif))
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
    else
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
    unit = std::clamp<std::uint32_t>(unit, 1, height);
    std::uint32_t chunk_rows = unit * std::max<std::uint32_t>(1, 64 / unit);

    std::vector<std::uint32_t> raster(checked_pixel_bytes(width, std::min(chunk_rows, height), 4) /
                                      4);
    int channels = image.channels();
    for (std::uint32_t y = 0; y < height; y += chunk_rows) {
        throw_if_cancelled();
        std::uint32_t rows = std::min(chunk_rows, height - y);
        rgba.row_offset = int(y);
        rgba.col_offset = 0;
        int ok = TIFFRGBAImageGet(&rgba, raster.data(), width, rows);
        check_messages(messages);
        if (!ok) fail("tiff: rgba conversion failed");
        for (std::uint32_t row = 0; row < rows; ++row) {
            std::uint8_t* target = image.row(y + row);
            const std::uint32_t* source = raster.data() + std::size_t{row} * width;
            for (std::uint32_t x = 0; x < width; ++x, target += channels) {
                target[0] = std::uint8_t(TIFFGetR(source[x]));
                target[1] = std::uint8_t(TIFFGetG(source[x]));
                target[2] = std::uint8_t(TIFFGetB(source[x]));
                if (channels == 4) target[3] = std::uint8_t(TIFFGetA(source[x]));
            }
        }
    }
    // libtiff premultiplies every alpha it hands out.
    if (image.layout == PixelLayout::rgba) unpremultiply(image, ZeroAlphaColours::black);
    return image;
}

void read_metadata(TIFF* tif, ImageMetadata& metadata) {
    std::uint16_t orientation = 0;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 &&
        orientation <= 8)
        metadata.orientation = orientation;
    std::uint32_t icc_size = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size > 0) {
        auto* bytes = static_cast<const std::uint8_t*>(icc);
        metadata.icc_profile.assign(bytes, bytes + icc_size);
    }
}

// Strips and tiles may lie anywhere in the file, so the whole file is what the pixels
// can come from.
void check_tiff_expansion(TIFF* tif, std::uint32_t width, std::uint32_t height,
                          std::uint64_t file_size) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    const std::uint64_t bits_per_pixel = std::uint64_t{field_u16(tif, TIFFTAG_BITSPERSAMPLE)} *
                                         field_u16(tif, TIFFTAG_SAMPLESPERPIXEL);
    const std::uint64_t bytes = packed_bytes(pixels, 1, bits_per_pixel);
    switch (field_u16(tif, TIFFTAG_COMPRESSION)) {
        case COMPRESSION_NONE:
            return check_expansion(bytes, file_size, expansion::uncompressed);
        case COMPRESSION_PACKBITS:
            return check_expansion(bytes, file_size, expansion::packbits);
        case COMPRESSION_LZW:
            return check_expansion(bytes, file_size, expansion::lzw);
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return check_expansion(bytes, file_size, expansion::deflate);
        case COMPRESSION_JPEG:
            return check_expansion(pixels, file_size, expansion::jpeg_huffman);
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
            // A blank row costs one bit whatever its width, so only rows are bounded.
            return check_expansion(height, file_size, expansion::fax_rows);
        default:
            return;  // no useful ceiling known
    }
}

}  // namespace

bool tiff_recognises(ByteView head) {
    if (head.size() < 4) return false;
    auto is = [&](const char* magic) { return std::memcmp(head.data(), magic, 4) == 0; };
    return is("II*\0") || is("MM\0*") || is("II+\0") || is("MM\0+");
}

namespace {

// Rows top first. Contiguous strips come a scanline at a time, libtiff decoding each
// strip as it goes; tiles and separate planes a band at a time (a row of tiles, or a
// strip's rows of every plane), which the opener reports as held. Whatever needs
// libtiff's RGBA conversion is decoded whole at open.
class TiffRows final : public RowDecoder {
  public:
    TiffRows(ByteSource& file, const SizeCheck& check_size) : cursor_{file} {
        tif_.reset(open_client("r", &cursor_, reader_read, reader_write, reader_seek, reader_close,
                               reader_size, reader_map, reader_unmap, messages_));
        if (!tif_) fail("tiff: unreadable header");
        // What libtiff reported while it read the directory it could still open (entries
        // of no known tag or type, which it passes over) is no damage to the picture, once
        // the directory is known to be whole. From here on, every report fails the file.
        check_first_directory_within(file);
        messages_.errors = 0;
        TIFF* tif = tif_.get();
        std::uint32_t width = 0, height = 0;
        if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
            !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
            fail("tiff: no image size");
        header_.width = width;
        header_.height = height;
        keepable_ = keepable_layout(tif, stored_);
        tiled_ = TIFFIsTiled(tif);
        if (keepable_) {
            header_.layout = stored_.layout;
            header_.sample = stored_.sample;
            band_rows_ = 1;
            if (tiled_) {
                if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width_) ||
                    !TIFFGetField(tif, TIFFTAG_TILELENGTH, &band_rows_) || tile_width_ == 0 ||
                    band_rows_ == 0)
                    band_rows_ = 1;  // refused below, after the size check
            } else if (stored_.separate_planes) {
                TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band_rows_);
            }
            band_rows_ = std::clamp<std::uint32_t>(band_rows_, 1, height);
            if (band_rows_ > 1)
                check_size.decoder_holds(saturating_product(header_.row_bytes(), band_rows_) +
                                         (tiled_ ? TIFFTileSize64(tif) : TIFFStripSize64(tif)));
        } else {
            check_size.decoder_holds(saturating_product(std::uint64_t{width} * height, 4));
        }
        // Deep samples are kept, so the memory estimate counts them at their width.
        const std::uint16_t bits = field_u16(tif, TIFFTAG_BITSPERSAMPLE);
        check_size(width, height,
                   bits == 32 && field_u16(tif, TIFFTAG_SAMPLEFORMAT) == SAMPLEFORMAT_IEEEFP
                       ? SampleType::f32
                   : bits == 16 ? SampleType::u16
                                : SampleType::u8);
        check_tiff_expansion(tif, width, height, file.size());
        tif = reopen_within_plan(file.size());

        if (!keepable_) {
            held_ = read_through_rgba(tif, width, height, messages_);
            header_.layout = held_.layout;
            band_rows_ = height;
            band_first_ = 0;
        } else {
            check_messages(messages_);
            if (stored_.layout == PixelLayout::palette) read_palette(tif, stored_, header_);
            prepare_blocks();
            held_ = Image(header_.layout, width, band_rows_, header_.sample);
            held_.height = 0;  // no band decoded yet
        }
        read_metadata(tif, header_.metadata);
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        throw_if_cancelled();
        check_rows_left(next_row_, count, header_.height);
        const std::size_t row_bytes = header_.row_bytes();
        for (std::uint32_t row = 0; row < count; ++row, ++next_row_, into += row_bytes) {
            if (next_row_ >= band_first_ + held_.height || next_row_ < band_first_) {
                throw_if_cancelled();
                read_band(next_row_);
            }
            std::memcpy(into, held_.row(next_row_ - band_first_), row_bytes);
            if (next_row_ + 1 == header_.height) check_messages(messages_);
        }
    }

    // Whether the picture was decoded whole at open; release() then hands it over.
    bool whole() const { return !keepable_; }
    Image release() && {
        held_.metadata = header_.metadata;
        return std::move(held_);
    }

  private:
    // libtiff reads the directory before the plan has seen the picture's size; once it has,
    // the file is opened again with libtiff's own ceiling on any one buffer set from what
    // the plan counted: a strip or tile as decoded (its codecs' work buffers, PixarLog's
    // and LogLuv's above all, take up to eight times one), its tables of strips, and the
    // file's bytes read in one go.
    TIFF* reopen_within_plan(std::uint64_t file_size) {
        TIFF* tif = tif_.get();
        const std::uint64_t block = std::max<std::uint64_t>(
            {std::uint64_t(TIFFScanlineSize64(tif)),
             std::uint64_t(tiled_ ? TIFFTileSize64(tif) : TIFFStripSize64(tif)),
             saturating_product(header_.width, 16)});
        const std::uint64_t blocks = tiled_ ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        const std::uint64_t ceiling = saturating_product(block, 8) +
                                      saturating_product(blocks, 16) + file_size +
                                      (std::uint64_t{1} << 20);
        tif_.reset();
        cursor_.position = 0;
        tif_.reset(open_client("r", &cursor_, reader_read, reader_write, reader_seek, reader_close,
                               reader_size, reader_map, reader_unmap, messages_, ceiling));
        if (!tif_) fail("tiff: unreadable header");
        // The same directory as at the first opening, whose reports were forgiven there.
        messages_.errors = 0;
        // Settings made on the first opening, such as the JPEG codec's colour conversion.
        if (keepable_ && !keepable_layout(tif_.get(), stored_)) fail("tiff: directory changed");
        return tif_.get();
    }

    // The buffers and checks of the strip or tile reads, as the whole picture needs them.
    void prepare_blocks() {
        TIFF* tif = tif_.get();
        if (tiled_) {
            std::uint32_t tile_height = 0;
            if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width_) ||
                !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height) || tile_width_ == 0 ||
                tile_height == 0)
                fail("tiff: bad tile size");
            row_stride_ = TIFFTileRowSize(tif);
            buffer_ = block_buffer(TIFFTileSize(tif));
            if (row_stride_ <= 0 || std::uint64_t(row_stride_) * tile_height > buffer_.size())
                fail("tiff: inconsistent tile size");
            return;
        }
        std::uint32_t rows_per_strip = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, header_.height);
        row_stride_ = TIFFScanlineSize(tif);
        const tmsize_t strip_size = TIFFStripSize(tif);
        if (strip_size <= 0) fail("tiff: bad strip or tile size");
        if (row_stride_ <= 0 ||
            std::uint64_t(row_stride_) * rows_per_strip > std::uint64_t(strip_size))
            fail("tiff: inconsistent strip size");
        buffer_ = block_buffer(stored_.separate_planes ? strip_size : row_stride_);
    }

    // Decodes the band of rows that starts at `y` into held_.
    void read_band(std::uint32_t y) {
        TIFF* tif = tif_.get();
        band_first_ = y;
        const std::uint32_t rows = std::min(band_rows_, header_.height - y);
        held_.height = rows;  // the last band may be shorter; its buffer stays
        const std::uint16_t planes =
            stored_.separate_planes ? std::uint16_t(header_.channels()) : 1;
        if (tiled_) {
            for (std::uint16_t plane = 0; plane < planes; ++plane) {
                for (std::uint32_t x = 0; x < header_.width; x += tile_width_) {
                    throw_if_cancelled();
                    tmsize_t got = TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, plane),
                                                       buffer_.data(), tmsize_t(buffer_.size()));
                    check_messages(messages_);
                    if (got < 0 || std::uint64_t(got) < std::uint64_t(row_stride_) * band_rows_)
                        fail("tiff: tile unreadable");
                    Block block{x,    0,     std::min(tile_width_, header_.width - x),
                                rows, plane, std::size_t(row_stride_)};
                    copy_block(stored_, block, buffer_.data(), held_);
                }
            }
        } else if (stored_.separate_planes) {
            for (std::uint16_t plane = 0; plane < planes; ++plane) {
                tmsize_t got = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, plane),
                                                    buffer_.data(), tmsize_t(buffer_.size()));
                check_messages(messages_);
                if (got < 0 || std::uint64_t(got) < std::uint64_t(row_stride_) * rows)
                    fail("tiff: strip unreadable");
                Block block{0, 0, header_.width, rows, plane, std::size_t(row_stride_)};
                copy_block(stored_, block, buffer_.data(), held_);
            }
        } else {
            const int ok = TIFFReadScanline(tif, buffer_.data(), y, 0);
            check_messages(messages_);
            if (ok < 0) fail("tiff: strip unreadable");
            Block block{0, 0, header_.width, 1, 0, std::size_t(row_stride_)};
            copy_block(stored_, block, buffer_.data(), held_);
        }
        if (stored_.premultiplied) unpremultiply(held_, ZeroAlphaColours::black);
    }

    SourceCursor cursor_;
    TiffMessages messages_;
    TiffHandle tif_;
    StoredLayout stored_;
    bool keepable_ = false;
    bool tiled_ = false;
    std::uint32_t tile_width_ = 0;
    tmsize_t row_stride_ = 0;
    std::vector<std::uint8_t> buffer_;
    Image held_;                   // the band in hand, or the whole picture
    std::uint32_t band_rows_ = 1;  // rows decoded together
    std::uint32_t band_first_ = 0;
    std::uint32_t next_row_ = 0;
};

}  // namespace

std::unique_ptr<RowDecoder> tiff_open_rows(ByteSource& file, const SizeCheck& check_size) {
    auto rows = std::make_unique<TiffRows>(file, check_size);
    if (rows->whole()) return std::make_unique<HeldRowDecoder>(std::move(*rows).release());
    return rows;
}

Image tiff_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    return read_all_rows(tiff_open_rows(source, check_size));
}

namespace {

// ---------------------------------------------------------------- writing

struct MemoryWriter {
    std::vector<std::uint8_t> bytes;
    std::uint64_t position = 0;
    bool out_of_memory = false;

    // Never throws: it runs inside libtiff's frames.
    bool reserve_to(std::uint64_t end) noexcept {
        if (end <= bytes.size()) return true;
        try {
            bytes.resize(std::size_t(end));
            return true;
        } catch (...) {
            out_of_memory = true;
            return false;
        }
    }
};

tmsize_t writer_read(thandle_t handle, void* buffer, tmsize_t size) {
    auto* writer = static_cast<MemoryWriter*>(handle);
    if (size <= 0 || writer->position >= writer->bytes.size()) return 0;
    ByteCursor cursor{writer->bytes, std::size_t(writer->position)};
    std::size_t count = cursor.read(buffer, std::size_t(size));
    writer->position += count;
    return tmsize_t(count);
}

tmsize_t writer_write(thandle_t handle, void* buffer, tmsize_t size) {
    auto* writer = static_cast<MemoryWriter*>(handle);
    if (size < 0) return -1;
    if (!writer->reserve_to(writer->position + std::uint64_t(size))) return -1;
    std::memcpy(writer->bytes.data() + writer->position, buffer, std::size_t(size));
    writer->position += std::uint64_t(size);
    return size;
}

toff_t writer_seek(thandle_t handle, toff_t offset, int whence) {
    auto* writer = static_cast<MemoryWriter*>(handle);
    std::uint64_t base = whence == SEEK_CUR   ? writer->position
                         : whence == SEEK_END ? writer->bytes.size()
                                              : 0;
    std::uint64_t target = base + offset;
    if (!writer->reserve_to(target)) return toff_t(-1);
    writer->position = target;
    return target;
}

toff_t writer_size(thandle_t handle) {
    return static_cast<MemoryWriter*>(handle)->bytes.size();
}

int writer_map(thandle_t, void**, toff_t*) {
    return 0;
}

struct EncodingPlan {
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t bits = 8;
    std::uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    bool predictor = true;
    bool alpha = false;
};

EncodingPlan plan_for(const Image& image) {
    EncodingPlan plan;
    plan.alpha = has_alpha(image.layout);
    plan.bits = std::uint16_t(8 * sample_bytes(image.sample));
    if (image.sample == SampleType::f32) plan.sample_format = SAMPLEFORMAT_IEEEFP;
    switch (image.layout) {
        case PixelLayout::bilevel:
            plan.photometric = PHOTOMETRIC_MINISWHITE;  // the usual polarity for fax coding
            plan.bits = 1;
            plan.compression = COMPRESSION_CCITTFAX4;
            plan.predictor = false;
            break;
        case PixelLayout::grey:
        case PixelLayout::grey_alpha:
            plan.photometric = PHOTOMETRIC_MINISBLACK;
            break;
        case PixelLayout::palette: {
            plan.photometric = PHOTOMETRIC_PALETTE;
            plan.predictor = false;
            if (image.palette.empty() || image.palette.size() > 256) fail("tiff: bad palette");
            for (const PaletteEntry& entry : image.palette)
                if (entry.a != 255) fail("tiff: palettes cannot hold transparency");
            std::size_t entries = image.palette.size();
            for (std::uint8_t index : image.pixels)
                if (index >= entries) fail("tiff: pixel outside the palette");
            plan.bits = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
            break;
        }
        case PixelLayout::rgb:
        case PixelLayout::rgba:
            plan.photometric = PHOTOMETRIC_RGB;
            break;
        case PixelLayout::cmyk:
            plan.photometric = PHOTOMETRIC_SEPARATED;
            break;
    }
    return plan;
}

// One stored row: 8-bit samples copied, smaller samples packed from the top bit.
void pack_row(const Image& image, std::uint32_t y, unsigned bits, std::uint8_t* out,
              std::size_t out_bytes) {
    const std::uint8_t* row = image.row(y);
    if (bits >= 8) {
        std::memcpy(out, row, out_bytes);
        return;
    }
    std::memset(out, 0, out_bytes);
    for (std::uint32_t x = 0; x < image.width; ++x) {
        unsigned value = image.layout == PixelLayout::bilevel ? (row[x] == 0 ? 1 : 0) : row[x];
        std::size_t bit = std::size_t{x} * bits;
        out[bit / 8] |= std::uint8_t(value << (8 - bits - bit % 8));
    }
}

bool set_tags(TIFF* tif, const Image& image, const EncodingPlan& plan, std::uint32_t rows_per_strip,
              TiffMessages& messages) {
    std::uint16_t samples = std::uint16_t(image.channels());
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, plan.bits) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, plan.photometric) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, plan.compression) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, plan.sample_format);
    if (!ok) return false;
    if (plan.compression == COMPRESSION_ADOBE_DEFLATE) {
        // libdeflate's strongest level where libtiff was built with it, else zlib's; the
        // refusal of the first is expected there and no error of the file.
        int errors = messages.errors;
        bool libdeflate =
            TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_LIBDEFLATE) &&
            TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 12);
        messages.errors = errors;
        if (!libdeflate)
            ok = TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB) &&
                 TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9);
        const std::uint16_t predictor = !plan.predictor ? PREDICTOR_NONE
                                        : plan.sample_format == SAMPLEFORMAT_IEEEFP
                                            ? PREDICTOR_FLOATINGPOINT
                                            : PREDICTOR_HORIZONTAL;
        ok = ok && TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor);
        if (!ok) return false;
    }
    if (plan.alpha) {
        std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        if (!TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind)) return false;
    }
    if (image.layout == PixelLayout::cmyk && !TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK))
        return false;
    if (image.layout == PixelLayout::palette) {
        std::size_t entries = std::size_t{1} << plan.bits;
        std::vector<std::uint16_t> red(entries), green(entries), blue(entries);
        for (std::size_t i = 0; i < image.palette.size(); ++i) {
            red[i] = std::uint16_t(image.palette[i].r * 257);
            green[i] = std::uint16_t(image.palette[i].g * 257);
            blue[i] = std::uint16_t(image.palette[i].b * 257);
        }
        if (!TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data()))
            return false;
    }
    const ImageMetadata& metadata = image.metadata;
    if (metadata.orientation != 0 &&
        !TIFFSetField(tif, TIFFTAG_ORIENTATION, std::uint16_t(metadata.orientation)))
        return false;
    if (!metadata.icc_profile.empty() &&
        !TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(metadata.icc_profile.size()),
                      metadata.icc_profile.data()))
        return false;
    return true;
}

}  // namespace

Bytes tiff_encode(const Image& image) {
    require_layout(writable::tiff_layouts, image);
    if (image.width == 0 || image.height == 0) fail("tiff: empty image");
    if (image.pixels.size() != checked_pixel_bytes(image.width, image.height, image.pixel_bytes()))
        fail("tiff: pixel buffer does not match the size");
    EncodingPlan plan = plan_for(image);
    std::size_t row_bytes = (std::size_t{image.width} * image.channels() * plan.bits + 7) / 8;
    constexpr std::size_t strip_target = 64 * 1024;
    std::uint32_t rows_per_strip =
        std::uint32_t(std::clamp<std::size_t>(strip_target / row_bytes, 1, image.height));

    // Classic TIFF offsets stop at 4 GiB; very large pictures go to BigTIFF.
    bool big = std::uint64_t(row_bytes) * image.height > (std::uint64_t{3} << 30);
    TiffMessages messages;
    MemoryWriter writer;
    TiffHandle tif(open_client(big ? "w8" : "w", &writer, writer_read, writer_write, writer_seek,
                               reader_close, writer_size, writer_map, reader_unmap, messages));
    if (!tif) fail("tiff: cannot start the file");
    if (!set_tags(tif.get(), image, plan, rows_per_strip, messages)) fail("tiff: tag rejected");
    check_messages(messages);

    // libtiff's predictor rewrites the buffer it is given, so strips go through a copy.
    std::vector<std::uint8_t> strip(row_bytes * rows_per_strip);
    tstrip_t strip_index = 0;
    for (std::uint32_t y = 0; y < image.height; y += rows_per_strip, ++strip_index) {
        throw_if_cancelled();
        std::uint32_t rows = std::min(rows_per_strip, image.height - y);
        for (std::uint32_t row = 0; row < rows; ++row)
            pack_row(image, y + row, plan.bits, strip.data() + row * row_bytes, row_bytes);
        tmsize_t size = tmsize_t(row_bytes * rows);
        if (TIFFWriteEncodedStrip(tif.get(), strip_index, strip.data(), size) != size)
            fail("tiff: strip not written");
        check_messages(messages);
        if (writer.out_of_memory) fail("tiff: out of memory");
    }
    int flushed = TIFFFlush(tif.get());
    tif.reset();
    if (!flushed || messages.errors || writer.out_of_memory) fail("tiff: file not finished");
    return std::move(writer.bytes);
}

constexpr std::string_view tiff_extensions[] = {"tif", "tiff"};
extern const ImageFormat tiff_format = {
    .name = "tiff",
    .extensions = tiff_extensions,
    .recognises = tiff_recognises,
    .decode = tiff_decode,
    .writable_layouts = writable::tiff_layouts,
    .encode = tiff_encode,
    .open_rows = tiff_open_rows,
};

}  // namespace batch_resize
