// JPEG XR (HD Photo, .jxr .wdp .hdp) through jxrlib, the reference codec.
//
// jxrlib trusts its files: its container reader prints unknown tags and allocates what
// metadata entries declare, and its decoder asserts on combinations its writers never
// make. So the container and the codestream header are read here first: the picture's
// size, pixel format, tiling and planes are checked, the size plan is asked, and jxrlib
// then sees the file through a stream of our own, whose directory holds only the entries
// it needs (the pixel format and where the planes lie). Its decoder runs one macroblock
// row at a time into a band of 16 rows, converted here into the picture's samples: its
// own format conversions damage rows and flush denormal halves.
//
// Writing is at quantisation 1 (jxrlib's "quality 1.0") in the pixel format that holds
// the picture as it is: 8 and 16-bit integers and halves (where the source was half)
// losslessly; other floats as 32-bit floats, of which JPEG XR keeps a 13-bit mantissa at
// jxrlib's setting (a longer one makes its encoder assert on large values). Alpha goes
// in a plane of its own, as jxrlib writes it by default.
#include <half.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/unpremultiply.h"
#include "convert/failure.h"

// Last: jxrlib's headers define macros (min, max, Call, ...) that the others must not see.
// Their WIN32 paths are for its MSVC build; for Windows it is built as on Linux.
#undef WIN32
#include <JXRGlue.h>
#undef min
#undef max

#if defined(BATCH_RESIZE_SHARED_JXRLIB)
// jxrlib's decoder reads this table of its own one entry past its end when a damaged
// block's run of zeros starts at its first coefficient; Debian's library finds a string's
// bytes there and jumps far outside its next tables. The shared library reaches the table
// through its global offset table, so this definition, with the entry it lacks, is the one
// it reads. The cross-built static library gets the same entry from a patch
// (scripts/patches/jxrlib).
extern "C" const Int gSignificantRunBin[16] = {-1, -1, -1, -1, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0};
#endif

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr SampleType u16 = SampleType::u16;
constexpr SampleType f32 = SampleType::f32;
// JPEG XR has no grey with alpha; two-level pictures are written as grey.
constexpr LayoutSet jxr_layouts = layouts({bilevel, grey, rgb, rgba}) |
                                  layouts({grey, rgb, rgba}, u16) | layouts({grey, rgb, rgba}, f32);
}  // namespace writable

namespace {

// How the decoder's output stores one sample.
enum class Stored : std::uint8_t {
    u8,
    u16,
    half,
    f32,
    fixed16,  // signed, 13 fraction bits
    fixed32,  // signed, 24 fraction bits
};

constexpr int stored_bytes(Stored stored) {
    switch (stored) {
        case Stored::u8:
            return 1;
        case Stored::u16:
        case Stored::half:
        case Stored::fixed16:
            return 2;
        case Stored::f32:
        case Stored::fixed32:
            return 4;
    }
    return 4;
}

// A pixel format this adapter reads: the picture it becomes, how the decoder stores a
// pixel (channels including an unused fourth one; blue first or red first), and
// whether its colours are premultiplied by alpha.
struct PixelFormat {
    const GUID* guid;
    PixelLayout layout;
    SampleType sample;
    Stored stored;
    int stored_channels;
    bool bgr = false;
    bool premultiplied = false;
};

using enum PixelLayout;
constexpr SampleType u8 = SampleType::u8;
constexpr SampleType u16 = SampleType::u16;
constexpr SampleType f32 = SampleType::f32;

const PixelFormat pixel_formats[] = {
    {&GUID_PKPixelFormat8bppGray, grey, u8, Stored::u8, 1},
    {&GUID_PKPixelFormat16bppGray, grey, u16, Stored::u16, 1},
    {&GUID_PKPixelFormat16bppGrayHalf, grey, f32, Stored::half, 1},
    {&GUID_PKPixelFormat32bppGrayFloat, grey, f32, Stored::f32, 1},
    {&GUID_PKPixelFormat16bppGrayFixedPoint, grey, f32, Stored::fixed16, 1},
    {&GUID_PKPixelFormat32bppGrayFixedPoint, grey, f32, Stored::fixed32, 1},
    {&GUID_PKPixelFormat24bppRGB, rgb, u8, Stored::u8, 3},
    {&GUID_PKPixelFormat24bppBGR, rgb, u8, Stored::u8, 3, true},
    {&GUID_PKPixelFormat32bppRGB, rgb, u8, Stored::u8, 4},
    {&GUID_PKPixelFormat32bppBGR, rgb, u8, Stored::u8, 4, true},
    {&GUID_PKPixelFormat32bppRGBA, rgba, u8, Stored::u8, 4},
    {&GUID_PKPixelFormat32bppBGRA, rgba, u8, Stored::u8, 4, true},
    {&GUID_PKPixelFormat32bppPRGBA, rgba, u8, Stored::u8, 4, false, true},
    {&GUID_PKPixelFormat32bppPBGRA, rgba, u8, Stored::u8, 4, true, true},
    {&GUID_PKPixelFormat48bppRGB, rgb, u16, Stored::u16, 3},
    {&GUID_PKPixelFormat64bppRGBA, rgba, u16, Stored::u16, 4},
    {&GUID_PKPixelFormat64bppPRGBA, rgba, u16, Stored::u16, 4, false, true},
    {&GUID_PKPixelFormat48bppRGBHalf, rgb, f32, Stored::half, 3},
    {&GUID_PKPixelFormat64bppRGBHalf, rgb, f32, Stored::half, 4},
    {&GUID_PKPixelFormat64bppRGBAHalf, rgba, f32, Stored::half, 4},
    {&GUID_PKPixelFormat96bppRGBFloat, rgb, f32, Stored::f32, 3},
    {&GUID_PKPixelFormat128bppRGBFloat, rgb, f32, Stored::f32, 4},
    {&GUID_PKPixelFormat128bppRGBAFloat, rgba, f32, Stored::f32, 4},
    {&GUID_PKPixelFormat128bppPRGBAFloat, rgba, f32, Stored::f32, 4, false, true},
    {&GUID_PKPixelFormat48bppRGBFixedPoint, rgb, f32, Stored::fixed16, 3},
    {&GUID_PKPixelFormat64bppRGBFixedPoint, rgb, f32, Stored::fixed16, 4},
    {&GUID_PKPixelFormat64bppRGBAFixedPoint, rgba, f32, Stored::fixed16, 4},
    {&GUID_PKPixelFormat96bppRGBFixedPoint, rgb, f32, Stored::fixed32, 3},
    {&GUID_PKPixelFormat128bppRGBFixedPoint, rgb, f32, Stored::fixed32, 4},
    {&GUID_PKPixelFormat128bppRGBAFixedPoint, rgba, f32, Stored::fixed32, 4},
};

// The container's tags this adapter reads.
constexpr std::uint16_t tag_pixel_format = 0xBC01;
constexpr std::uint16_t tag_transformation = 0xBC02;
constexpr std::uint16_t tag_width = 0xBC80;
constexpr std::uint16_t tag_height = 0xBC81;
constexpr std::uint16_t tag_image_offset = 0xBCC0;
constexpr std::uint16_t tag_image_bytes = 0xBCC1;
constexpr std::uint16_t tag_alpha_offset = 0xBCC2;
constexpr std::uint16_t tag_alpha_bytes = 0xBCC3;
constexpr std::uint16_t tag_icc_profile = 0x8773;

constexpr std::uint8_t codestream_signature[8] = {'W', 'M', 'P', 'H', 'O', 'T', 'O', 0};

// The codestream's colour formats (internal, or the source's as its header names it).
enum ColourFormat : unsigned { y_only = 0, yuv_420 = 1, yuv_422 = 2, yuv_444 = 3, cf_rgb = 7 };

constexpr std::uint32_t macroblock = 16;

}  // namespace

bool jxr_recognises(ByteView head) {
    return head.size() >= 8 && head[0] == 'I' && head[1] == 'I' && head[2] == 0xBC && head[3] <= 1;
}

namespace {

// ---------------------------------------------------------------- the container

struct Plane {
    std::uint32_t offset = 0;
    std::uint32_t bytes = 0;
};

struct Container {
    const PixelFormat* format = nullptr;
    GUID guid{};
    Plane image, alpha;  // alpha.bytes 0 without a plane of its own
    std::uint16_t orientation = 1;
    ByteView icc_profile;
};

// The EXIF orientation of each of the container's transformations: flips first, then
// the turn clockwise (the order jxrlib applies them in).
constexpr std::uint16_t exif_orientation_of[8] = {1, 4, 2, 3, 6, 7, 5, 8};

Container read_container(ByteView file) {
    ByteReader in(file, 4);
    in.seek(in.u32le());
    const std::uint16_t entries = in.u16le();
    if (entries == 0 || entries == 0xFFFF) fail("jxr: empty directory");
    Container c;
    bool have_image_offset = false, have_image_bytes = false;
    std::uint32_t alpha_offset = 0, alpha_bytes = 0;
    for (std::uint16_t i = 0; i < entries; ++i) {
        const std::uint16_t tag = in.u16le();
        in.u16le();  // type
        const std::uint32_t count = in.u32le();
        const std::uint32_t value = in.u32le();
        switch (tag) {
            case tag_pixel_format: {
                ByteReader at(file, value);
                const ByteView bytes = at.take(16);
                c.guid.Data1 = load_u32le(bytes.data());
                c.guid.Data2 = load_u16le(bytes.data() + 4);
                c.guid.Data3 = load_u16le(bytes.data() + 6);
                std::memcpy(c.guid.Data4, bytes.data() + 8, 8);
                for (const PixelFormat& format : pixel_formats)
                    if (IsEqualGUID(*format.guid, c.guid)) c.format = &format;
                if (!c.format) fail("jxr: pixel format not read");
                break;
            }
            case tag_transformation:
                if (count != 1 || value > 7) fail("jxr: bad transformation");
                c.orientation = exif_orientation_of[value];
                break;
            case tag_image_offset:
                c.image.offset = value, have_image_offset = count == 1;
                break;
            case tag_image_bytes:
                c.image.bytes = value, have_image_bytes = count == 1;
                break;
            case tag_alpha_offset:
                if (count != 1) fail("jxr: bad alpha offset");
                alpha_offset = value;
                break;
            case tag_alpha_bytes:
                if (count != 1) fail("jxr: bad alpha size");
                alpha_bytes = value;
                break;
            case tag_icc_profile:
                if (count > 0) c.icc_profile = ByteReader(file, value).take(count);
                break;
            default:
                break;  // left out of what jxrlib sees
        }
    }
    if (!c.format) fail("jxr: no pixel format");
    if (!have_image_offset || !have_image_bytes) fail("jxr: no image plane");
    if (c.image.offset > file.size() || c.image.bytes > file.size() - c.image.offset)
        fail("jxr: image plane cut short");
    if (c.image.bytes < 16) fail("jxr: image plane too short");
    // jxrlib writes the alpha plane's end where its length belongs; a plane that ends with
    // its file reads either way, and one cut short fails either way.
    if (has_alpha(c.format->layout) && alpha_offset != 0 && alpha_bytes != 0) {
        if (alpha_offset > file.size()) fail("jxr: alpha plane cut short");
        const std::uint64_t left = file.size() - alpha_offset;
        if (alpha_bytes > left) {
            if (alpha_bytes != file.size()) fail("jxr: alpha plane cut short");
            alpha_bytes = std::uint32_t(left);
        }
        if (alpha_bytes < 16) fail("jxr: alpha plane too short");
        c.alpha = {alpha_offset, alpha_bytes};
    }
    return c;
}

// ---------------------------------------------------------------- the codestream header

// The codestream header's fields; a header cut short fails the file.
class Bits {
  public:
    explicit Bits(ByteView bytes) : bits_(bytes) {}
    std::uint32_t take(int count) {
        const std::uint32_t value = bits_.take(count);
        if (bits_.over) fail("jxr: header cut short");
        return value;
    }
    void to_byte() { bits_.to_byte(); }
    std::size_t bytes_read() const { return bits_.bytes_read(); }

  private:
    MsbFirstBits bits_;
};

struct Codestream {
    std::uint32_t width = 0, height = 0;
    std::uint32_t tile_columns = 1, tile_rows = 1;
    bool frequency_order = false;
    bool interleaved_alpha = false;
    unsigned source_colour = 0, source_depth = 0, internal_colour = 0;
};

Codestream read_codestream(ByteView plane) {
    if (plane.size() < 8 || std::memcmp(plane.data(), codestream_signature, 8) != 0)
        fail("jxr: no codestream");
    Bits bits(plane.subspan(8));
    Codestream s;
    bits.take(8);  // version and subversion, which jxrlib checks
    const bool tiling = bits.take(1) != 0;
    s.frequency_order = bits.take(1) != 0;
    bits.take(3);  // the codestream's own orientation, which the container's overrides
    const bool index_table = bits.take(1) != 0;
    if (bits.take(2) == 3) fail("jxr: bad overlap");
    const bool short_header = bits.take(1) != 0;
    bits.take(1);  // long words
    const bool windowing = bits.take(1) != 0;
    bits.take(1);  // trimmed flexbits
    const bool tile_stretch = bits.take(1) != 0;
    bits.take(2);  // red and blue swapped, reserved
    s.interleaved_alpha = bits.take(1) != 0;
    s.source_colour = bits.take(4);
    s.source_depth = bits.take(4);
    const int size_bits = short_header ? 16 : 32;
    std::uint64_t width = std::uint64_t{bits.take(size_bits)} + 1;
    std::uint64_t height = std::uint64_t{bits.take(size_bits)} + 1;
    std::uint32_t columns_minus_1 = 0, rows_minus_1 = 0;
    if (tiling) {
        columns_minus_1 = bits.take(12);
        rows_minus_1 = bits.take(12);
    }
    if (!index_table && (s.frequency_order || columns_minus_1 + rows_minus_1 > 0))
        fail("jxr: tiles without an index");
    // Every tile at least one macroblock wide and high, inside the picture (counted
    // below once the size is known).
    const int tile_bits = short_header ? 8 : 16;
    std::uint64_t tile_x = 0, tile_y = 0;
    bool empty_tile = false;
    for (std::uint32_t i = 0; i < columns_minus_1; ++i) {
        const std::uint32_t step = bits.take(tile_bits);
        empty_tile = empty_tile || step == 0;
        tile_x += step;
    }
    for (std::uint32_t i = 0; i < rows_minus_1; ++i) {
        const std::uint32_t step = bits.take(tile_bits);
        empty_tile = empty_tile || step == 0;
        tile_y += step;
    }
    if (tile_stretch) {
        for (std::uint64_t i = 0; i < std::uint64_t{columns_minus_1 + 1} * (rows_minus_1 + 1); ++i)
            bits.take(8);
    }
    std::uint32_t top = 0, left = 0, bottom = 0, right = 0;
    if (windowing) {
        top = bits.take(6), left = bits.take(6), bottom = bits.take(6), right = bits.take(6);
        // A window cut from the top or the left makes jxrlib's decoder hand out rows and
        // columns shifted by what it crops; only compressed-domain crops write one.
        if (top || left) fail("jxr: window with a top or left margin");
    } else {
        if (width % macroblock) right = macroblock - width % macroblock;
        if (height % macroblock) bottom = macroblock - height % macroblock;
    }
    // The coded area, in whole macroblocks.
    std::uint64_t coded_width = width + left + right, coded_height = height + top + bottom;
    if (coded_width % macroblock || coded_height % macroblock) {
        // The window's right and bottom margins are then inside the given size.
        if (width % macroblock || height % macroblock || left || top || width <= right ||
            height <= bottom)
            fail("jxr: bad window");
        coded_width = width, coded_height = height;
        width -= right, height -= bottom;
    }
    if (width > std::numeric_limits<std::uint32_t>::max() ||
        height > std::numeric_limits<std::uint32_t>::max())
        fail("jxr: picture too large");
    s.width = std::uint32_t(width);
    s.height = std::uint32_t(height);
    if (empty_tile || tile_x >= coded_width / macroblock || tile_y >= coded_height / macroblock)
        fail("jxr: tiles outside the picture");
    s.tile_columns = columns_minus_1 + 1;
    s.tile_rows = rows_minus_1 + 1;
    bits.to_byte();

    // The plane's header, as far as it tells where the index of its tiles' data starts.
    s.internal_colour = bits.take(3);
    bits.take(1);  // scaled arithmetic
    const unsigned subbands = bits.take(4);
    int channels = 1;
    if (s.internal_colour == yuv_420 || s.internal_colour == yuv_422 ||
        s.internal_colour == yuv_444) {
        bits.take(8);  // chroma centring
        channels = 3;
    } else if (s.internal_colour != y_only) {
        return s;  // refused with the pixel format
    }
    constexpr unsigned depth_16 = 2, depth_16s = 3, depth_32 = 5, depth_32s = 6, depth_32f = 7;
    if (s.source_depth == depth_16 || s.source_depth == depth_16s || s.source_depth == depth_32 ||
        s.source_depth == depth_32s)
        bits.take(8);  // shift
    else if (s.source_depth == depth_32f)
        bits.take(16);  // mantissa and exponent bias
    auto quantiser = [&] {
        const unsigned mode = channels > 1 ? bits.take(2) : 0;
        bits.take(8);
        if (mode == 1)
            bits.take(8);
        else if (mode > 1)
            for (int c = 1; c < channels; ++c)
                bits.take(8);
    };
    constexpr unsigned no_highpass = 2, dc_only = 3;
    if (bits.take(1)) quantiser();                   // DC
    if (subbands != dc_only && bits.take(1) == 0) {  // LP, unless as DC
        if (bits.take(1)) quantiser();
    }
    if (subbands != dc_only && subbands != no_highpass && bits.take(1) == 0) {  // HP
        if (bits.take(1)) quantiser();
    }
    bits.to_byte();
    // jxrlib's decoder goes on when the index does not start with its marker, and then
    // seeks to the tiles' data by a table it never filled: what the heap held.
    if (index_table) {
        const std::size_t at = 8 + bits.bytes_read();
        if (at + 2 > plane.size() || plane[at] != 0 || plane[at + 1] != 1)
            fail("jxr: no index of tiles");
    }
    return s;
}

// ---------------------------------------------------------------- jxrlib's view of the file

// The file as jxrlib reads it: the original bytes, but with the directory at its end
// replaced by one of our own. Reads past the end give zeros (jxrlib's bit reader reads
// ahead of what it decodes and ignores what a read reports).
struct VirtualFile {
    WMPStream stream{};  // first: jxrlib's callbacks get a pointer to it
    ByteView file;
    Bytes tail;  // the directory, at the file's end
    std::uint8_t head[8]{};
    std::size_t position = 0;

    std::size_t size() const { return file.size() + tail.size(); }
    void read(std::uint8_t* out, std::size_t count) const noexcept {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = position + i;
            out[i] = at < 8             ? head[at]
                     : at < file.size() ? file[at]
                     : at < size()      ? tail[at - file.size()]
                                        : 0;
        }
    }
};

VirtualFile* virtual_file(WMPStream* stream) {
    return reinterpret_cast<VirtualFile*>(stream);
}

extern "C" {
static ERR virtual_close(WMPStream**) {
    return WMP_errSuccess;
}
static Bool virtual_end(WMPStream* stream) {
    const VirtualFile* file = virtual_file(stream);
    return file->position >= file->size();
}
static ERR virtual_read(WMPStream* stream, void* into, size_t count) {
    VirtualFile* file = virtual_file(stream);
    file->read(static_cast<std::uint8_t*>(into), count);
    file->position = count > SIZE_MAX - file->position ? SIZE_MAX : file->position + count;
    return WMP_errSuccess;
}
static ERR virtual_write(WMPStream*, const void*, size_t) {
    return WMP_errFileIO;
}
static ERR virtual_set_position(WMPStream* stream, size_t position) {
    virtual_file(stream)->position = position;
    return WMP_errSuccess;
}
static ERR virtual_get_position(WMPStream* stream, size_t* position) {
    *position = virtual_file(stream)->position;
    return WMP_errSuccess;
}
}

void put_entry(Bytes& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
               std::uint32_t value) {
    put_u16le(out, tag);
    put_u16le(out, type);
    put_u32le(out, count);
    put_u32le(out, value);
}

// Only what the decoder needs, in the order of their tags; the pixel format's 16 bytes
// after the directory.
void make_virtual_file(VirtualFile& v, ByteView file, const Container& c) {
    v.file = file;
    std::memcpy(v.head, file.data(), 4);
    const std::uint32_t directory = std::uint32_t(file.size());
    store_u32le(v.head + 4, directory);
    const bool alpha = c.alpha.bytes != 0;
    const std::uint16_t entries = alpha ? 5 : 3;
    const std::uint32_t guid_at = directory + 2 + 12 * entries + 4;
    put_u16le(v.tail, entries);
    constexpr std::uint16_t type_byte = 1, type_long = 4;
    put_entry(v.tail, tag_pixel_format, type_byte, 16, guid_at);
    put_entry(v.tail, tag_image_offset, type_long, 1, c.image.offset);
    put_entry(v.tail, tag_image_bytes, type_long, 1, c.image.bytes);
    if (alpha) {
        put_entry(v.tail, tag_alpha_offset, type_long, 1, c.alpha.offset);
        put_entry(v.tail, tag_alpha_bytes, type_long, 1, c.alpha.bytes);
    }
    put_u32le(v.tail, 0);
    put_u32le(v.tail, c.guid.Data1);
    put_u16le(v.tail, c.guid.Data2);
    put_u16le(v.tail, c.guid.Data3);
    v.tail.insert(v.tail.end(), c.guid.Data4, c.guid.Data4 + 8);
    v.stream.fMem = TRUE;
    v.stream.Close = virtual_close;
    v.stream.EOS = virtual_end;
    v.stream.Read = virtual_read;
    v.stream.Write = virtual_write;
    v.stream.SetPos = virtual_set_position;
    v.stream.GetPos = virtual_get_position;
}

struct Decoder {
    PKImageDecode* decoder = nullptr;
    ~Decoder() {
        if (decoder) decoder->Release(&decoder);
    }
};

// One plane (the picture, or its alpha plane) decoded a macroblock row at a time, as
// jxrlib's own band decode does it, but ended here whatever happens: jxrlib's decoder
// object never frees a plane's decoder that stopped early.
class PlaneDecoder {
  public:
    PlaneDecoder(WMPStream& stream, std::uint32_t offset, CWMImageInfo info,
                 CWMIStrCodecParam parameters) {
        if (Failed(stream.SetPos(&stream, offset)) ||
            ImageStrDecInit(&info, &parameters, &context_) != ICERR_OK || !context_)
            fail("jxr: damaged header");
    }
    ~PlaneDecoder() {
        if (context_) ImageStrDecTerm(context_);
    }
    PlaneDecoder(const PlaneDecoder&) = delete;
    PlaneDecoder& operator=(const PlaneDecoder&) = delete;

    // Macroblock row `row` into a band of rows whose first is the picture's row `top`;
    // the rows it completes are those of the macroblock row before (jxrlib's decoder is
    // a row behind), `expected` of them.
    void decode(std::uint32_t row, std::uint8_t* band, std::uint32_t top, std::size_t stride,
                std::size_t expected) {
        CWMImageBufferInfo buffer{};
        // jxrlib writes each row at its place in the whole picture.
        buffer.pv = band - std::ptrdiff_t(top * stride);
        buffer.cLine = expected;
        buffer.cbStride = stride;
        buffer.uiFirstMBRow = buffer.uiLastMBRow = row;
        std::size_t lines = 0;
        if (ImageStrDecDecode(context_, &buffer, &lines) != ICERR_OK || lines != expected)
            fail("jxr: damaged data");
    }
    void finish() {
        const Int result = ImageStrDecTerm(context_);
        context_ = nullptr;
        if (result != ICERR_OK) fail("jxr: damaged data");
    }

  private:
    CTXSTRCODEC context_ = nullptr;
};

// What jxrlib's decoder holds beside the band: two macroblock rows of 32-bit samples for
// each channel, its per-column tables, the bit readers of each tile column (four bands
// each in frequency order) with their index, and as much again for a plane of alpha.
std::uint64_t decoder_bytes(const Codestream& s, bool alpha_plane) {
    const std::uint64_t columns = (std::uint64_t{s.width} + 15) / 16;
    const std::uint64_t readers = std::uint64_t{s.tile_columns} * (s.frequency_order ? 4 : 1);
    std::uint64_t plane = columns * 2 * 16 * 16 * 4 * 4 + columns * 4 * 64;
    plane += readers * (4 * 4096 + 256) + readers * s.tile_rows * 8;
    plane += std::uint64_t{s.tile_columns} * 64 * 1024;
    plane += (std::uint64_t{s.width} + s.height) * 16 + 256 * 1024;
    return plane * (alpha_plane ? 2 : 1);
}

float fixed_value(std::int64_t value, int fraction_bits) {
    return float(double(value) / double(std::int64_t{1} << fraction_bits));
}

// One row of the decoder's band into the picture's samples.
void convert_row(const PixelFormat& format, const std::uint8_t* from, std::uint8_t* to,
                 std::uint32_t width) {
    const int channels = channel_count(format.layout);
    const int bytes = stored_bytes(format.stored);
    const std::size_t pixel_bytes = std::size_t(format.stored_channels) * bytes;
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* pixel = from + x * pixel_bytes;
        for (int c = 0; c < channels; ++c) {
            const int source = format.bgr && c < 3 ? 2 - c : c;
            const std::uint8_t* at = pixel + source * bytes;
            switch (format.stored) {
                case Stored::u8:
                    *to++ = *at;
                    break;
                case Stored::u16:
                    store_native_u16(to, load_native_u16(at));  // little-endian hosts only
                    to += 2;
                    break;
                case Stored::half:
                    store_native_f32(to, imath_half_to_float(load_u16le(at)));
                    to += 4;
                    break;
                case Stored::f32:
                    std::memcpy(to, at, 4);
                    to += 4;
                    break;
                case Stored::fixed16:
                    store_native_f32(to, fixed_value(std::int16_t(load_u16le(at)), 13));
                    to += 4;
                    break;
                case Stored::fixed32:
                    store_native_f32(to, fixed_value(std::int32_t(load_u32le(at)), 24));
                    to += 4;
                    break;
            }
        }
    }
}

bool internal_colour_fits(const PixelFormat& format, unsigned internal) {
    if (format.layout == grey) return internal == y_only;
    return internal == y_only || internal == yuv_420 || internal == yuv_422 || internal == yuv_444;
}

}  // namespace

Image jxr_decode(ByteView file, const SizeCheck& check_size) {
    if (!jxr_recognises(signature_head(file))) fail("jxr: not a JPEG XR file");
    const Container container = read_container(file);
    const PixelFormat& format = *container.format;
    const Codestream stream =
        read_codestream(file.subspan(container.image.offset, container.image.bytes));

    // The codestream must hold what its container's pixel format names: jxrlib's decoder
    // takes that format's word for it and asserts where the two disagree.
    PKPixelInfo info{};
    info.pGUIDPixFmt = &container.guid;
    if (Failed(PixelFormatLookup(&info, LOOKUP_FORWARD))) fail("jxr: unknown pixel format");
    if (stream.source_colour != unsigned(info.cfColorFormat) ||
        stream.source_depth != unsigned(info.bdBitDepth) ||
        !internal_colour_fits(format, stream.internal_colour))
        fail("jxr: codestream and pixel format disagree");
    // jxrlib's decoder never frees the second plane decoder it makes for alpha inside the
    // codestream, nor the first of the lookup tables the two share: some 40 KB and more
    // with every such file. Its encoder, like Windows', keeps alpha in a plane of its own.
    if (stream.interleaved_alpha) fail("jxr: alpha interleaved with the colours");
    if (has_alpha(format.layout) && container.alpha.bytes == 0) fail("jxr: no alpha");
    if (container.alpha.bytes != 0) {
        const Codestream alpha =
            read_codestream(file.subspan(container.alpha.offset, container.alpha.bytes));
        if (alpha.width != stream.width || alpha.height != stream.height ||
            alpha.internal_colour != y_only || alpha.interleaved_alpha)
            fail("jxr: alpha plane does not fit");
    }

    // Every macroblock costs its plane at least a bit: the flag (grey) or the code
    // (colour) of its DC coefficients.
    const std::uint64_t blocks =
        ((std::uint64_t{stream.width} + 15) / 16) * ((std::uint64_t{stream.height} + 15) / 16);
    check_expansion(blocks, container.image.bytes, 8);
    const std::size_t band_row_bytes =
        std::size_t{stream.width} * format.stored_channels * stored_bytes(format.stored);
    check_size.decoder_holds(saturating_product(band_row_bytes, macroblock) +
                             decoder_bytes(stream, container.alpha.bytes != 0));
    check_size(stream.width, stream.height, format.sample);

    VirtualFile virtual_view;
    make_virtual_file(virtual_view, file, container);
    Decoder d;
    if (Failed(PKImageDecode_Create_WMP(&d.decoder)) ||
        Failed(d.decoder->Initialize(d.decoder, &virtual_view.stream)))
        fail("jxr: unreadable header");
    PKImageDecode* decoder = d.decoder;
    if (decoder->uWidth != stream.width || decoder->uHeight != stream.height)
        fail("jxr: header read two ways");
    // As jxrlib's own decoding tool sets it up: the whole picture, as stored, in the
    // file's own pixel format.
    decoder->WMP.wmiSCP.uAlphaMode = has_alpha(format.layout) ? 2 : 0;
    decoder->WMP.wmiI.cfColorFormat = info.cfColorFormat;
    decoder->WMP.wmiI.bdBitDepth = info.bdBitDepth;
    decoder->WMP.wmiI.cBitsPerUnit = info.cbitUnit;
    decoder->WMP.wmiI.cThumbnailWidth = decoder->WMP.wmiI.cWidth;
    decoder->WMP.wmiI.cThumbnailHeight = decoder->WMP.wmiI.cHeight;
    decoder->WMP.wmiI.bSkipFlexbits = FALSE;
    decoder->WMP.wmiI.cROILeftX = 0;
    decoder->WMP.wmiI.cROITopY = 0;
    decoder->WMP.wmiI.cROIWidth = stream.width;
    decoder->WMP.wmiI.cROIHeight = stream.height;
    decoder->WMP.wmiI.oOrientation = O_NONE;
    decoder->WMP.wmiI.cPostProcStrength = 0;
    decoder->WMP.wmiSCP.bVerbose = FALSE;

    Image image(format.layout, stream.width, stream.height, format.sample);
    UninitializedVector<std::uint8_t> band(band_row_bytes * macroblock);
    // The picture's plane, with its interleaved alpha if it has one; a plane of alpha on
    // its own, as a grey picture written after each pixel's colours.
    const bool alpha_plane = container.alpha.bytes != 0;
    CWMIStrCodecParam parameters = decoder->WMP.wmiSCP;
    if (alpha_plane) parameters.uAlphaMode = 0;
    PlaneDecoder colours(virtual_view.stream, container.image.offset, decoder->WMP.wmiI,
                         parameters);
    std::unique_ptr<PlaneDecoder> alpha;
    if (alpha_plane) {
        CWMImageInfo alpha_info = decoder->WMP.wmiI;
        alpha_info.cfColorFormat = Y_ONLY;
        alpha_info.cLeadingPadding += std::size_t(format.stored_channels) - 1;
        alpha = std::make_unique<PlaneDecoder>(virtual_view.stream, container.alpha.offset,
                                               alpha_info, decoder->WMP.wmiSCP);
    }
    const std::uint32_t rows_of_blocks = (stream.height + macroblock - 1) / macroblock;
    for (std::uint32_t row = 0; row <= rows_of_blocks; ++row) {
        throw_if_cancelled();
        // Row 0 completes no rows; row n completes macroblock row n - 1.
        const std::uint32_t top = row == 0 ? 0 : (row - 1) * macroblock;
        const std::uint32_t rows = row == 0 ? 0 : std::min(macroblock, stream.height - top);
        // What the decoder leaves unwritten (an unused fourth channel) must not show the
        // heap's old bytes.
        if (rows) std::memset(band.data(), 0, band.size());
        colours.decode(row, band.data(), top, band_row_bytes, rows);
        if (alpha) alpha->decode(row, band.data(), top, band_row_bytes, rows);
        for (std::uint32_t y = 0; y < rows; ++y)
            convert_row(format, band.data() + y * band_row_bytes, image.row(top + y), stream.width);
    }
    colours.finish();
    if (alpha) alpha->finish();
    if (format.premultiplied) unpremultiply(image, ZeroAlphaColours::as_decoded);
    image.metadata.orientation = container.orientation;
    image.metadata.half_floats = format.stored == Stored::half;
    image.metadata.icc_profile.assign(container.icc_profile.begin(), container.icc_profile.end());
    return image;
}

// ---------------------------------------------------------------- writing

namespace {

// A growing file in memory for jxrlib's encoder, which goes back to fill in its
// directory.
struct MemoryFile {
    WMPStream stream{};  // first: jxrlib's callbacks get a pointer to it
    Bytes bytes;
    std::size_t position = 0;
    bool failed = false;
};

MemoryFile* memory_file(WMPStream* stream) {
    return reinterpret_cast<MemoryFile*>(stream);
}

extern "C" {
static ERR memory_close(WMPStream**) {
    return WMP_errSuccess;
}
static Bool memory_end(WMPStream* stream) {
    const MemoryFile* file = memory_file(stream);
    return file->position >= file->bytes.size();
}
static ERR memory_read(WMPStream* stream, void* into, size_t count) {
    MemoryFile* file = memory_file(stream);
    if (file->position > file->bytes.size() || count > file->bytes.size() - file->position)
        return WMP_errFileIO;
    std::memcpy(into, file->bytes.data() + file->position, count);
    file->position += count;
    return WMP_errSuccess;
}
static ERR memory_write(WMPStream* stream, const void* from, size_t count) {
    MemoryFile* file = memory_file(stream);
    try {
        if (file->position + count > file->bytes.size()) file->bytes.resize(file->position + count);
    } catch (...) {
        file->failed = true;
        return WMP_errOutOfMemory;
    }
    if (count > 0) std::memcpy(file->bytes.data() + file->position, from, count);
    file->position += count;
    return WMP_errSuccess;
}
static ERR memory_set_position(WMPStream* stream, size_t position) {
    memory_file(stream)->position = position;
    return WMP_errSuccess;
}
static ERR memory_get_position(WMPStream* stream, size_t* position) {
    *position = memory_file(stream)->position;
    return WMP_errSuccess;
}
}

struct Encoder {
    PKImageEncode* encoder = nullptr;
    ~Encoder() {
        if (encoder) encoder->Release(&encoder);
    }
};

// The pixel format each writable picture is stored in.
const PixelFormat& written_format(const Image& image) {
    const bool half = image.sample == SampleType::f32 && image.metadata.half_floats;
    const GUID* guid = nullptr;
    const PixelLayout layout = image.layout == bilevel ? grey : image.layout;
    switch (image.sample) {
        case SampleType::u8:
            guid = layout == grey  ? &GUID_PKPixelFormat8bppGray
                   : layout == rgb ? &GUID_PKPixelFormat24bppRGB
                                   : &GUID_PKPixelFormat32bppRGBA;
            break;
        case SampleType::u16:
            guid = layout == grey  ? &GUID_PKPixelFormat16bppGray
                   : layout == rgb ? &GUID_PKPixelFormat48bppRGB
                                   : &GUID_PKPixelFormat64bppRGBA;
            break;
        case SampleType::f32:
            if (half)
                guid = layout == grey  ? &GUID_PKPixelFormat16bppGrayHalf
                       : layout == rgb ? &GUID_PKPixelFormat48bppRGBHalf
                                       : &GUID_PKPixelFormat64bppRGBAHalf;
            else
                guid = layout == grey  ? &GUID_PKPixelFormat32bppGrayFloat
                       : layout == rgb ? &GUID_PKPixelFormat128bppRGBFloat
                                       : &GUID_PKPixelFormat128bppRGBAFloat;
            break;
    }
    for (const PixelFormat& format : pixel_formats)
        if (format.guid == guid) return format;
    fail("jxr: no pixel format for this picture");
}

// One of the picture's rows in the stored format (an unused fourth channel as zero).
void store_row(const PixelFormat& format, const std::uint8_t* from, std::uint8_t* to,
               std::uint32_t width) {
    const int channels = channel_count(format.layout);
    const int bytes = stored_bytes(format.stored);
    for (std::uint32_t x = 0; x < width; ++x) {
        for (int c = 0; c < format.stored_channels; ++c) {
            if (c >= channels) {
                std::memset(to, 0, std::size_t(bytes));
            } else if (format.stored == Stored::u8) {
                *to = *from++;
            } else if (format.stored == Stored::u16) {
                std::memcpy(to, from, 2);
                from += 2;
            } else if (format.stored == Stored::half) {
                const imath_half_bits_t bits = imath_float_to_half(load_native_f32(from));
                to[0] = std::uint8_t(bits), to[1] = std::uint8_t(bits >> 8);
                from += 4;
            } else {
                std::memcpy(to, from, 4);
                from += 4;
            }
            to += bytes;
        }
    }
}

// The EXIF orientation as the container's transformation (see exif_orientation_of).
ORIENTATION transformation_of(std::uint16_t orientation) {
    for (int i = 0; i < 8; ++i)
        if (exif_orientation_of[i] == orientation) return ORIENTATION(i);
    return O_NONE;
}

}  // namespace

Bytes jxr_encode(const Image& image) {
    require_layout(writable::jxr_layouts, image);
    if (image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF) fail("jxr: picture too large");
    const PixelFormat& format = written_format(image);
    const std::size_t row_bytes =
        std::size_t{image.width} * format.stored_channels * stored_bytes(format.stored);
    if (row_bytes > 0xFFFFFFFF) fail("jxr: rows too long");
    UninitializedVector<std::uint8_t> stored(row_bytes * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (y % 256 == 0) throw_if_cancelled();
        store_row(format, image.row(y), stored.data() + y * row_bytes, image.width);
    }

    // jxrlib's lossless setting, as its encoding tool has it at quality 1.0.
    CWMIStrCodecParam parameters{};
    parameters.bVerbose = FALSE;
    parameters.cfColorFormat = format.layout == grey ? Y_ONLY : YUV_444;
    parameters.bdBitDepth = BD_LONG;
    parameters.bfBitstreamFormat = FREQUENCY;
    parameters.bProgressiveMode = TRUE;
    parameters.olOverlap = OL_ONE;
    parameters.cNumOfSliceMinus1H = parameters.cNumOfSliceMinus1V = 0;
    parameters.sbSubband = SB_ALL;
    parameters.uAlphaMode = has_alpha(format.layout) ? 2 : 0;  // alpha as a plane of its own
    parameters.uiDefaultQPIndex = 1;
    parameters.uiDefaultQPIndexAlpha = 1;

    MemoryFile out;
    out.stream.fMem = TRUE;
    out.stream.Close = memory_close;
    out.stream.EOS = memory_end;
    out.stream.Read = memory_read;
    out.stream.Write = memory_write;
    out.stream.SetPos = memory_set_position;
    out.stream.GetPos = memory_get_position;
    Encoder e;
    if (Failed(PKImageEncode_Create_WMP(&e.encoder))) fail("jxr: no encoder");
    PKImageEncode* encoder = e.encoder;
    if (Failed(encoder->Initialize(encoder, &out.stream, &parameters, sizeof(parameters))))
        fail("jxr: encoder refused its settings");
    if (has_alpha(format.layout)) encoder->WMP.wmiSCP_Alpha.uiDefaultQPIndex = 1;
    encoder->WMP.oOrientation = transformation_of(image.metadata.orientation);
    const std::vector<std::uint8_t>& profile = image.metadata.icc_profile;
    if (Failed(encoder->SetPixelFormat(encoder, *format.guid)) ||
        Failed(encoder->SetSize(encoder, I32(image.width), I32(image.height))) ||
        Failed(encoder->SetResolution(encoder, 96.0f, 96.0f)) ||
        (!profile.empty() &&
         Failed(encoder->SetColorContext(encoder, profile.data(), U32(profile.size())))))
        fail("jxr: encoder refused the picture");
    if (Failed(encoder->WritePixels(encoder, image.height, stored.data(), U32(row_bytes))) ||
        out.failed)
        fail("jxr: encoding failed");
    return std::move(out.bytes);
}

constexpr std::string_view jxr_extensions[] = {"jxr", "wdp", "hdp"};

// JPEG XR (HD Photo): no palette, so a palette picture is written as its colours.
extern const ImageFormat jxr_format = {
    .name = "jxr",
    .extensions = jxr_extensions,
    .recognises = jxr_recognises,
    .decode = jxr_decode,
    .writable_layouts = writable::jxr_layouts,
    .encode = jxr_encode,
    .palette_as_colours = true,
};

}  // namespace batch_resize
