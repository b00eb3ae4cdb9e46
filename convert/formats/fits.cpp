// FITS through CFITSIO, opened and written in memory. CFITSIO reports by status codes
// and keeps its messages on a stack of its own, which is cleared after every call here;
// the few paths that print go to a muted error stream. Its state is process-wide (this
// build is not its thread-safe one), so one conversion at a time uses it.
//
// The primary image only: two axes for grey, a third of three planes for RGB. The
// samples are the physical values (BZERO and BSCALE applied). Integers keep their type's
// range: 8-bit ones as 8 bits, 16-bit and 32-bit ones as 16 bits, signed ones shifted so
// that their lowest value is black. Floats are kept as they are, however large, 32-bit
// ones bit for bit (NaN marks a blank); a blank integer sample reads as zero. FITS counts
// rows from the bottom, as ImageMagick shows them, so the first stored row is the
// picture's last.
//
// Written as what users of FITS read without a second thought: 8-bit bytes, 16-bit
// unsigned integers the way the standard offers them (signed with BZERO 32768, which
// every reader applies), and 32-bit floats.
#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/muted_errors.h"
#include "convert/failure.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr SampleType u16 = SampleType::u16;
constexpr SampleType f32 = SampleType::f32;
// FITS stores no alpha: grey (two-level pictures as grey), or three planes of colour.
constexpr LayoutSet fits_layouts =
    layouts({bilevel, grey, rgb}) | layouts({grey, rgb}, u16) | layouts({grey, rgb}, f32);
}  // namespace writable

namespace {

std::mutex& cfitsio_lock() {
    static std::mutex lock;
    return lock;
}

// Holds CFITSIO for one decode or encode: the lock, the muted stream, and an empty
// message stack afterwards.
class CfitsioSession {
  public:
    CfitsioSession() : hold_(cfitsio_lock()) {}
    ~CfitsioSession() { fits_clear_errmsg(); }

  private:
    std::lock_guard<std::mutex> hold_;
    MutedErrorStream muted_;
};

struct FitsCloser {
    void operator()(fitsfile* file) const {
        int status = 0;
        fits_close_file(file, &status);
    }
};
using FitsHandle = std::unique_ptr<fitsfile, FitsCloser>;

// The memory CFITSIO writes a file into, freed with the C runtime's free.
struct MallocBlock {
    void* memory = nullptr;
    std::size_t size = 0;
    MallocBlock() = default;
    MallocBlock(const MallocBlock&) = delete;
    MallocBlock& operator=(const MallocBlock&) = delete;
    ~MallocBlock() { std::free(memory); }
};

// How the equivalent type's physical values become the Image's samples.
struct SampleMapping {
    SampleType sample;
    double offset;  // added first
    double scale;   // then multiplied
};

SampleMapping mapping_for(int equivalent_type) {
    switch (equivalent_type) {
        case BYTE_IMG:
            return {SampleType::u8, 0, 1};
        case SBYTE_IMG:
            return {SampleType::u8, 128, 1};
        case USHORT_IMG:
            return {SampleType::u16, 0, 1};
        case SHORT_IMG:
            return {SampleType::u16, 32768, 1};
        case ULONG_IMG:
            return {SampleType::u16, 0, 1.0 / 65537};  // 4294967295 / 65537 = 65535
        case LONG_IMG:
            return {SampleType::u16, 2147483648.0, 1.0 / 65537};
        case FLOAT_IMG:
        case DOUBLE_IMG:
            return {SampleType::f32, 0, 1};
        default:
            fail("fits: unsupported sample type");
    }
}

}  // namespace

bool fits_recognises(ByteView head) {
    // The first card: "SIMPLE  =" and, right-aligned in column 30, T for a standard file.
    return head.size() >= 30 && std::memcmp(head.data(), "SIMPLE  =", 9) == 0 && head[29] == 'T';
}

Image fits_decode(ByteView file, const SizeCheck& check_size) {
    CfitsioSession session;
    int status = 0;
    fitsfile* raw = nullptr;
    // CFITSIO reads whole records of 2880 bytes, past the end of a file that stops inside
    // one; such a file is read from a copy padded with zeros (the size checks below still
    // go by the file's own length). Opened read-only: CFITSIO never writes through it.
    constexpr std::size_t record = 2880;
    Bytes padded;
    void* memory = const_cast<std::uint8_t*>(file.data());
    if (file.size() % record != 0) {
        padded.assign(file.begin(), file.end());
        padded.resize((file.size() / record + 1) * record, 0);
        memory = padded.data();
    }
    std::size_t size = padded.empty() ? file.size() : padded.size();
    fits_open_memfile(&raw, "memory", READONLY, &memory, &size, 0, nullptr, &status);
    if (status != 0 || raw == nullptr) fail("fits: unreadable header");
    FitsHandle fits(raw);

    int bitpix = 0, axes = 0, equivalent = 0;
    LONGLONG lengths[3] = {0, 0, 0};
    fits_get_img_paramll(fits.get(), 3, &bitpix, &axes, lengths, &status);
    fits_get_img_equivtype(fits.get(), &equivalent, &status);
    if (status != 0) fail("fits: damaged header");
    if (axes < 2 || axes > 3) fail("fits: the primary header holds no picture");
    const LONGLONG planes = axes == 3 ? lengths[2] : 1;
    if (planes != 1 && planes != 3) fail("fits: neither grey nor three planes of colour");
    if (lengths[0] <= 0 || lengths[1] <= 0 || lengths[0] > 0xFFFFFFFF || lengths[1] > 0xFFFFFFFF)
        fail("fits: empty picture");
    const auto width = std::uint32_t(lengths[0]), height = std::uint32_t(lengths[1]);
    const SampleMapping mapping = mapping_for(equivalent);
    check_size(width, height, mapping.sample);
    // CFITSIO reads what is missing at the end of a file in memory as zeros: the samples
    // must all be there.
    LONGLONG header_start = 0, data_start = 0, data_end = 0;
    fits_get_hduaddrll(fits.get(), &header_start, &data_start, &data_end, &status);
    if (status != 0 || data_start < 0 || std::uint64_t(data_start) > file.size())
        fail("fits: cut short in the header");
    check_expansion(packed_bytes(width, height, std::uint64_t(std::abs(bitpix)) * planes),
                    file.size() - std::uint64_t(data_start), expansion::uncompressed);

    Image image(planes == 3 ? PixelLayout::rgb : PixelLayout::grey, width, height, mapping.sample);
    const int channels = image.channels();
    std::vector<double> row(width);
    double blank = 0;
    // 32-bit floats are read as they are stored, NaNs (FITS's blanks) bit for bit; other
    // samples through doubles, an integer blank as zero.
    const bool stored_floats = equivalent == FLOAT_IMG && bitpix == FLOAT_IMG;
    for (int plane = 0; plane < planes; ++plane) {
        for (std::uint32_t stored_row = 0; stored_row < height; ++stored_row) {
            throw_if_cancelled();
            LONGLONG first[3] = {1, LONGLONG{stored_row} + 1, plane + 1};
            int any_blank = 0;
            std::uint8_t* out = image.row(height - 1 - stored_row);
            if (stored_floats) {
                std::vector<float> floats(width);
                fits_read_pixll(fits.get(), TFLOAT, first, width, nullptr, floats.data(),
                                &any_blank, &status);
                if (status != 0) fail("fits: damaged or cut-short data");
                for (std::uint32_t x = 0; x < width; ++x)
                    std::memcpy(out + 4 * (std::size_t{x} * channels + plane), &floats[x], 4);
                continue;
            }
            fits_read_pixll(fits.get(), TDOUBLE, first, width, &blank, row.data(), &any_blank,
                            &status);
            if (status != 0) fail("fits: damaged or cut-short data");
            for (std::uint32_t x = 0; x < width; ++x) {
                const double value = (row[x] + mapping.offset) * mapping.scale;
                const std::size_t at = std::size_t{x} * channels + plane;
                switch (mapping.sample) {
                    case SampleType::u8:
                        out[at] = std::uint8_t(std::clamp(std::nearbyint(value), 0.0, 255.0));
                        break;
                    case SampleType::u16:
                        store_native_u16(out + 2 * at, std::uint16_t(std::clamp(
                                                           std::nearbyint(value), 0.0, 65535.0)));
                        break;
                    case SampleType::f32:
                        store_native_f32(out + 4 * at, float(value));
                        break;
                }
            }
        }
    }
    return image;
}

Bytes fits_encode(const Image& image) {
    require_layout(writable::fits_layouts, image);
    const int planes = image.layout == PixelLayout::rgb ? 3 : 1;
    int bitpix = BYTE_IMG, type = TBYTE;
    if (image.sample == SampleType::u16) bitpix = USHORT_IMG, type = TUSHORT;
    if (image.sample == SampleType::f32) bitpix = FLOAT_IMG, type = TFLOAT;
    const int bytes = sample_bytes(image.sample);

    CfitsioSession session;
    int status = 0;
    // CFITSIO grows the block with realloc as it writes.
    MallocBlock block;
    fitsfile* raw = nullptr;
    fits_create_memfile(&raw, &block.memory, &block.size, 0, std::realloc, &status);
    if (status != 0 || raw == nullptr) fail("fits: out of memory");
    {
        FitsHandle fits(raw);
        LONGLONG lengths[3] = {image.width, image.height, planes};
        fits_create_imgll(fits.get(), bitpix, planes == 3 ? 3 : 2, lengths, &status);
        std::vector<std::uint8_t> row(std::size_t{image.width} * bytes);
        for (int plane = 0; plane < planes && status == 0; ++plane) {
            for (std::uint32_t stored_row = 0; stored_row < image.height && status == 0;
                 ++stored_row) {
                throw_if_cancelled();
                const std::uint8_t* in = image.row(image.height - 1 - stored_row);
                for (std::uint32_t x = 0; x < image.width; ++x)
                    std::memcpy(&row[std::size_t{x} * bytes],
                                in + (std::size_t{x} * planes + plane) * bytes, bytes);
                LONGLONG first[3] = {1, LONGLONG{stored_row} + 1, plane + 1};
                fits_write_pixll(fits.get(), type, first, image.width, row.data(), &status);
            }
        }
        FitsCloser{}(fits.release());  // writes the last block
    }
    if (status != 0) fail("fits: encoding failed");
    const auto* start = static_cast<const std::uint8_t*>(block.memory);
    return Bytes(start, start + block.size);
}

constexpr std::string_view fits_extensions[] = {"fits", "fit", "fts"};
extern const ImageFormat fits_format = {
    .name = "fits",
    .extensions = fits_extensions,
    .recognises = fits_recognises,
    .decode = fits_decode,
    .writable_layouts = writable::fits_layouts,
    .encode = fits_encode,
    .palette_as_colours = true,
};

}  // namespace batch_resize
