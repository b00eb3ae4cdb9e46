// OpenEXR through the OpenEXR library, entirely in memory. The header is read with the
// library's C core, which reports by return codes and, with its message callback set,
// prints nothing. So are the pixels, wherever the core can undo the compression: it finds
// every chunk through the offset table, holds it to the file's end and fails a chunk that
// decompresses to more or fewer bytes than its rows take. The C++ library, which copies
// out whatever its buffers held past a short chunk, reads only DWA (the core of this
// version cannot undo it; its decoder writes every row of a chunk or throws), converting
// to float on the way. Its exceptions are caught here and leave as one ConversionFailure.
// Writing goes through the C++ library too, ZIP-compressed.
//
// The picture is the data window, the pixels the file holds; a display window that
// differs only says where a viewer would place them.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfTileDescription.h>
#include <OpenEXRConfig.h>
#include <half.h>
#include <openexr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string_view>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/unpremultiply.h"
#include "convert/failure.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr SampleType f32 = SampleType::f32;
constexpr LayoutSet exr_layouts = layouts({grey, grey_alpha, rgb, rgba}, f32);
}  // namespace writable

namespace {

constexpr std::uint8_t exr_magic[4] = {0x76, 0x2F, 0x31, 0x01};

// Rows read at a time; cancellation is polled in between.
constexpr int band_rows = 64;

}  // namespace

bool exr_recognises(ByteView head) {
    return head.size() >= 8 && std::memcmp(head.data(), exr_magic, 4) == 0;
}

namespace {

// ---------------------------------------------------------------- the header

int64_t core_read(exr_const_context_t, void* user_data, void* buffer, uint64_t size,
                  uint64_t offset, exr_stream_error_func_ptr_t) {
    auto* cursor = static_cast<ByteCursor*>(user_data);
    if (offset > cursor->bytes.size()) return -1;
    cursor->position = std::size_t(offset);
    return int64_t(cursor->read(buffer, std::size_t(std::min<uint64_t>(size, SIZE_MAX))));
}

int64_t core_size(exr_const_context_t, void* user_data) {
    return int64_t(static_cast<ByteCursor*>(user_data)->bytes.size());
}

void core_quiet(exr_const_context_t, exr_result_t, const char*) {}

struct CoreContext {
    exr_context_t context = nullptr;
    ~CoreContext() { exr_finish(&context); }
};

// The largest data window and tile the context accepts; 0 leaves the library's own.
struct CoreCeilings {
    int width = 0, height = 0;
    int tile_width = 0, tile_height = 0;
};

// Reads the header of the file under `cursor` into `core`, printing nothing.
bool start_core(CoreContext& core, ByteCursor& cursor, CoreCeilings ceilings = {}) {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &cursor;
    init.read_fn = core_read;
    init.size_fn = core_size;
    init.error_handler_fn = core_quiet;
    init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE;
    init.max_image_width = ceilings.width;
    init.max_image_height = ceilings.height;
    init.max_tile_width = ceilings.tile_width;
    init.max_tile_height = ceilings.tile_height;
    return exr_start_read(&core.context, "memory", &init) == EXR_ERR_SUCCESS;
}

// The channels a picture is made of, by their names in the file; nullptr where absent.
struct Channels {
    const exr_attr_chlist_entry_t* colour[3] = {nullptr, nullptr, nullptr};  // R, G, B or Y
    const exr_attr_chlist_entry_t* alpha = nullptr;
    int colours = 0;
};

struct StoredExr {
    std::uint32_t width = 0, height = 0;
    std::int32_t left = 0, top = 0;  // the data window's origin
    PixelLayout layout = PixelLayout::rgb;
    std::array<std::string, 4> names;  // in the layout's channel order
    bool half = true;                  // every channel taken is half
    std::uint64_t tile_pixels = 0;     // 0 for scanlines
    std::uint64_t chunk_bytes = 0;     // the largest chunk decoded, every channel
    // The tile's size; 0 for scanlines.
    std::uint32_t tile_width = 0, tile_height = 0;
};

const exr_attr_chlist_entry_t* find_channel(const exr_attr_chlist_t* list, std::string_view name) {
    for (int i = 0; i < list->num_channels; ++i) {
        const exr_attr_chlist_entry_t& entry = list->entries[i];
        if (std::string_view(entry.name.str, std::size_t(entry.name.length)) == name) return &entry;
    }
    return nullptr;
}

// Bytes of decoded data per stored byte, at most, for each compression the format has:
// the ceiling of the decoder the library runs for it. PIZ and DWA have no useful ceiling
// (Huffman runs, then a wavelet or cosine transform); they are held to the chunk table.
std::uint64_t expansion_of(exr_compression_t compression) {
    switch (compression) {
        case EXR_COMPRESSION_NONE:
            return expansion::uncompressed;
        case EXR_COMPRESSION_RLE:
            return expansion::packbits;
        case EXR_COMPRESSION_ZIPS:
        case EXR_COMPRESSION_ZIP:
            return expansion::deflate;
        case EXR_COMPRESSION_PXR24:  // deflate over 24 bits kept of each 32-bit float
            return expansion::deflate * 4 / 3 + 1;
        case EXR_COMPRESSION_B44:
        case EXR_COMPRESSION_B44A:  // a flat 4x4 block of halves in 3 bytes
            return 32 / 3 + 1;
        default:
            return 0;
    }
}

// The file as a stream for the C++ library, read in place. Running past the end throws,
// as the library's own streams do.
class MemoryIn : public Imf::IStream {
  public:
    explicit MemoryIn(ByteView bytes) : Imf::IStream("memory"), bytes_(bytes) {}
    bool isMemoryMapped() const override { return true; }
    char* readMemoryMapped(int n) override {
        const std::uint8_t* at = take(n);
        return reinterpret_cast<char*>(const_cast<std::uint8_t*>(at));
    }
    bool read(char c[], int n) override {
        std::memcpy(c, take(n), std::size_t(n));
        return position_ < bytes_.size();
    }
    uint64_t tellg() override { return position_; }
    void seekg(uint64_t position) override { position_ = position; }

  private:
    const std::uint8_t* take(int n) {
        if (n < 0 || position_ > bytes_.size() || std::uint64_t(n) > bytes_.size() - position_)
            throw std::runtime_error("exr: cut short");
        const std::uint8_t* at = bytes_.data() + position_;
        position_ += std::uint64_t(n);
        return at;
    }
    ByteView bytes_;
    std::uint64_t position_ = 0;
};

// Colour, luminance, or a lone channel of any name shown as grey; alpha with either: the
// layout and the channels' names in its order.
void take_channels(const exr_attr_chlist_t* list, StoredExr& stored) {
    Channels taken;
    const exr_attr_chlist_entry_t* red = find_channel(list, "R");
    const exr_attr_chlist_entry_t* green = find_channel(list, "G");
    const exr_attr_chlist_entry_t* blue = find_channel(list, "B");
    const exr_attr_chlist_entry_t* luminance = find_channel(list, "Y");
    taken.alpha = find_channel(list, "A");
    if (red && green && blue) {
        taken.colour[0] = red, taken.colour[1] = green, taken.colour[2] = blue;
        taken.colours = 3;
    } else if (luminance) {
        taken.colour[0] = luminance;
        taken.colours = 1;
    } else if (list->num_channels == 1) {
        taken.colour[0] = &list->entries[0];
        taken.colours = 1;
        taken.alpha = nullptr;
    } else {
        fail("exr: no colour channels");
    }
    if (find_channel(list, "RY") || find_channel(list, "BY")) fail("exr: luminance and chroma");
    const bool alpha = taken.alpha != nullptr;
    stored.layout = taken.colours == 3 ? (alpha ? PixelLayout::rgba : PixelLayout::rgb)
                                       : (alpha ? PixelLayout::grey_alpha : PixelLayout::grey);
    int index = 0;
    auto take = [&](const exr_attr_chlist_entry_t* channel) {
        if (channel->x_sampling != 1 || channel->y_sampling != 1) fail("exr: subsampled channel");
        stored.half = stored.half && channel->pixel_type == EXR_PIXEL_HALF;
        stored.names[index++] = std::string(channel->name.str, std::size_t(channel->name.length));
    };
    for (int c = 0; c < taken.colours; ++c)
        take(taken.colour[c]);
    if (alpha) take(taken.alpha);
}

// Whether the C++ library's reading of the header describes the picture the core's did.
bool cpp_header_agrees(ByteView file, const exr_attr_box2i_t& window, exr_compression_t compression,
                       const exr_attr_chlist_t* list, exr_storage_t storage,
                       std::uint32_t tile_width, std::uint32_t tile_height,
                       exr_tile_level_mode_t levels, exr_tile_round_mode_t rounding) {
    Imf::Header header;
    try {
        MemoryIn stream(file);
        stream.seekg(8);
        int version = int(load_u32le(file.data() + 4));
        header.readFrom(stream, version);
    } catch (const std::exception&) {
        fail("exr: unreadable header");
    }
    const Imath::Box2i box = header.dataWindow();
    bool same = box.min.x == window.min.x && box.min.y == window.min.y &&
                box.max.x == window.max.x && box.max.y == window.max.y &&
                int(header.compression()) == int(compression);
    int channel_count = 0;
    for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel)
        ++channel_count;
    same = same && channel_count == list->num_channels;
    for (int i = 0; same && i < list->num_channels; ++i) {
        const exr_attr_chlist_entry_t& entry = list->entries[i];
        const Imf::Channel* channel = header.channels().findChannel(
            std::string(entry.name.str, std::size_t(entry.name.length)));
        same = channel && int(channel->type) == int(entry.pixel_type) &&
               channel->xSampling == entry.x_sampling && channel->ySampling == entry.y_sampling;
    }
    if (storage == EXR_STORAGE_TILED) {
        same = same && header.hasTileDescription() &&
               header.tileDescription().xSize == tile_width &&
               header.tileDescription().ySize == tile_height &&
               int(header.tileDescription().mode) == int(levels) &&
               int(header.tileDescription().roundingMode) == int(rounding);
    }
    return same;
}

// Bytes of a value of each attribute type that has one size. OpenEXR's C++ library reads
// that many whatever size the header declares, and a channel list up to its closing
// empty name.
struct ValueSize {
    std::string_view type;
    std::uint32_t bytes;
};
constexpr ValueSize fixed_value_sizes[] = {
    {"box2f", 16},
    {"box2i", 16},
    {"chromaticities", 32},
    {"compression", 1},
    {"deepImageState", 1},
    {"double", 8},
    {"envmap", 1},
    {"float", 4},
    {"int", 4},
    {"keycode", 28},
    {"lineOrder", 1},
    {"m33d", 72},
    {"m33f", 36},
    {"m44d", 128},
    {"m44f", 64},
    {"rational", 8},
    {"tiledesc", 9},
    {"timecode", 8},
    {"v2d", 16},
    {"v2f", 8},
    {"v2i", 8},
    {"v3d", 24},
    {"v3f", 12},
    {"v3i", 12},
};

std::string_view next_text(ByteReader& in) {
    const std::size_t start = in.position();
    while (in.u8() != 0) {
    }
    return {reinterpret_cast<const char*>(in.all().data()) + start, in.position() - 1 - start};
}

// For OpenEXR's C++ library, which allocates the size a string or an unknown attribute
// declares before it reads the value: every value must lie within the file, and take the
// size it declares, so that the library reads each attribute where this walk found it.
void check_attributes(ByteView file) {
    constexpr std::uint32_t multipart = 0x1000;
    ByteReader in(file, 4);
    const bool parts = (in.u32le() & multipart) != 0;
    // Each header ends with an empty name; in a multipart file, an empty header ends them.
    for (bool empty = false; !empty;) {
        empty = true;
        for (std::string_view name = next_text(in); !name.empty(); name = next_text(in)) {
            empty = false;
            const std::string_view type = next_text(in);
            const std::uint32_t size = in.u32le();
            check_expansion(size, in.left(), expansion::uncompressed);
            ByteReader value(in.take(size));
            bool fits = true;
            if (type == "chlist") {
                while (!next_text(value).empty())
                    value.skip(16);  // sample type, linearity, 3 reserved bytes, sampling
                fits = value.left() == 0;
            } else if (type == "floatvector") {
                fits = size % 4 == 0;
            }
            for (const ValueSize& fixed : fixed_value_sizes)
                if (type == fixed.type) fits = size == fixed.bytes;
#if OPENEXR_VERSION_MAJOR * 100 + OPENEXR_VERSION_MINOR < 302
            // Before 3.2, the library reads an identifier manifest 4 bytes past its size.
            if (type == "idmanifest") fits = false;
#endif
            if (!fits) fail("exr: attribute of the wrong size");
        }
        if (!parts) break;
    }
}

StoredExr read_header(ByteView file) {
    ByteCursor cursor{file};
    CoreContext core;
    if (!start_core(core, cursor)) fail("exr: unreadable header");
    exr_storage_t storage{};
    exr_attr_box2i_t window{};
    const exr_attr_chlist_t* list = nullptr;
    exr_compression_t compression{};
    std::int32_t chunks = 0;
    if (exr_get_storage(core.context, 0, &storage) != EXR_ERR_SUCCESS ||
        exr_get_data_window(core.context, 0, &window) != EXR_ERR_SUCCESS ||
        exr_get_channels(core.context, 0, &list) != EXR_ERR_SUCCESS || list == nullptr ||
        exr_get_compression(core.context, 0, &compression) != EXR_ERR_SUCCESS ||
        exr_get_chunk_count(core.context, 0, &chunks) != EXR_ERR_SUCCESS)
        fail("exr: incomplete header");
    if (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED)
        fail("exr: deep data is no picture");

    StoredExr stored;
    const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
    if (width <= 0 || height <= 0 || width > 0xFFFFFFFF || height > 0xFFFFFFFF)
        fail("exr: empty data window");
    stored.width = std::uint32_t(width);
    stored.height = std::uint32_t(height);
    stored.left = window.min.x;
    stored.top = window.min.y;

    take_channels(list, stored);

    std::uint32_t tile_width = 0, tile_height = 0;
    exr_tile_level_mode_t levels{};
    exr_tile_round_mode_t rounding{};
    if (storage == EXR_STORAGE_TILED) {
        if (exr_get_tile_descriptor(core.context, 0, &tile_width, &tile_height, &levels,
                                    &rounding) != EXR_ERR_SUCCESS)
            fail("exr: no tile description");
        stored.tile_width = tile_width;
        stored.tile_height = tile_height;
        stored.tile_pixels = std::uint64_t{tile_width} * tile_height;
        // The library holds a whole tile of every channel, whatever the picture's size.
        if (stored.tile_pixels >
            std::max<std::uint64_t>(std::uint64_t{stored.width} * stored.height, 256 * 256))
            fail("exr: tiles larger than the picture");
    }

    // Every chunk has its place in the offset table; then the stored data must be able to
    // decode to the whole picture.
    check_expansion(std::uint64_t(chunks), file.size(), 1, 8);
    std::uint64_t stored_bytes_per_pixel = 0;
    for (int i = 0; i < list->num_channels; ++i)
        stored_bytes_per_pixel += list->entries[i].pixel_type == EXR_PIXEL_HALF ? 2 : 4;
    if (const std::uint64_t ratio = expansion_of(compression))
        check_expansion(
            saturating_product(std::uint64_t{stored.width} * stored.height, stored_bytes_per_pixel),
            file.size(), ratio);
    if (exr_get_chunk_unpacked_size(core.context, 0, &stored.chunk_bytes) != EXR_ERR_SUCCESS)
        fail("exr: no chunk size");

    // The C++ library reads the header again on its own, and must find the picture these
    // checks were made on: the core passes over an attribute it cannot parse and reads on.
    check_attributes(file);
    if (!cpp_header_agrees(file, window, compression, list, storage, tile_width, tile_height,
                           levels, rounding))
        fail("exr: headers disagree");
    return stored;
}

// ---------------------------------------------------------------- the pixels

// DWA, through the C++ library.
Image read_pixels_with_library(ByteView file, const StoredExr& stored) {
    Image image(stored.layout, stored.width, stored.height, SampleType::f32);
    MemoryIn stream(file);
    Imf::InputFile input(stream, 0);
    const Imath::Box2i window = input.header().dataWindow();
    const int channels = image.channels();
    const std::size_t pixel_bytes = std::size_t(channels) * 4;
    // Missing samples (a cut-short tile) would stay unset: fill with zero first, but only
    // band by band, as the library writes them.
    for (std::uint32_t first = 0; first < stored.height; first += band_rows) {
        throw_if_cancelled();
        const std::uint32_t rows = std::min<std::uint32_t>(band_rows, stored.height - first);
        std::memset(image.row(first), 0, image.row_bytes() * rows);
        Imf::FrameBuffer frame;
        // The library addresses pixel (x, y) of the data window as base + x * xStride +
        // y * yStride; Slice::Make sets the base so that this band's first row lands here.
        const Imath::Box2i band(Imath::V2i(window.min.x, window.min.y + int(first)),
                                Imath::V2i(window.max.x, window.min.y + int(first + rows - 1)));
        for (int c = 0; c < channels; ++c)
            frame.insert(stored.names[c], Imf::Slice::Make(Imf::FLOAT, image.row(first) + 4 * c,
                                                           band, pixel_bytes, image.row_bytes()));
        input.setFrameBuffer(frame);
        input.readPixels(band.min.y, band.max.y);
    }
    return image;
}

struct CoreDecode {
    exr_const_context_t context;
    exr_decode_pipeline_t pipeline = EXR_DECODE_PIPELINE_INITIALIZER;
    bool started = false;
    ~CoreDecode() {
        if (started) exr_decoding_destroy(context, &pipeline);
    }
};

// One chunk into the picture at (x, y) of the data window: each channel taken is unpacked
// as stored into the first bytes of its float sample, then widened there to float as the
// C++ library does (Imath's half, an integer's nearest float).
void decode_chunk(CoreDecode& decode, const exr_chunk_info_t& chunk, const StoredExr& stored,
                  std::uint32_t x, std::uint32_t y, Image& image) {
    exr_decode_pipeline_t& pipeline = decode.pipeline;
    const exr_result_t prepared =
        decode.started ? exr_decoding_update(decode.context, 0, &chunk, &pipeline)
                       : exr_decoding_initialize(decode.context, 0, &chunk, &pipeline);
    decode.started = true;
    if (prepared != EXR_ERR_SUCCESS) fail("exr: unreadable chunk");
    const int channels = image.channels();
    const std::size_t pixel_bytes = std::size_t(channels) * 4;
    if (chunk.width < 0 || chunk.height < 0 || x + std::uint32_t(chunk.width) > image.width ||
        y + std::uint32_t(chunk.height) > image.height)
        fail("exr: chunk outside the picture");
    std::array<std::uint16_t, 4> types{};
    int filled = 0;
    for (int i = 0; i < pipeline.channel_count; ++i) {
        exr_coding_channel_info_t& channel = pipeline.channels[i];
        channel.decode_to_ptr = nullptr;
        for (int c = 0; c < channels; ++c) {
            if (stored.names[c] != channel.channel_name) continue;
            if (channel.width != chunk.width || channel.height != chunk.height)
                fail("exr: channel of another size");
            channel.decode_to_ptr = image.row(y) + x * pixel_bytes + 4 * std::size_t(c);
            channel.user_pixel_stride = std::int32_t(pixel_bytes);
            channel.user_line_stride = std::int32_t(image.row_bytes());
            types[std::size_t(c)] = channel.data_type;
            ++filled;
        }
    }
    if (filled != channels) fail("exr: channel missing from a chunk");
    if (exr_decoding_choose_default_routines(decode.context, 0, &pipeline) != EXR_ERR_SUCCESS ||
        exr_decoding_run(decode.context, 0, &pipeline) != EXR_ERR_SUCCESS)
        fail("exr: damaged or cut-short data");
    for (std::uint32_t row = y; row < y + std::uint32_t(chunk.height); ++row) {
        std::uint8_t* sample = image.row(row) + x * pixel_bytes;
        for (std::int32_t column = 0; column < chunk.width; ++column) {
            for (int c = 0; c < channels; ++c, sample += 4) {
                if (types[std::size_t(c)] == EXR_PIXEL_HALF) {
                    Imath::half value;
                    value.setBits(load_native_u16(sample));
                    store_native_f32(sample, float(value));
                } else if (types[std::size_t(c)] == EXR_PIXEL_UINT) {
                    std::uint32_t value;
                    std::memcpy(&value, sample, 4);
                    store_native_f32(sample, float(value));
                }
            }
        }
    }
}

Image read_pixels(ByteView file, const StoredExr& stored) {
    ByteCursor cursor{file};
    CoreContext core;
    // What the size plan was asked about, and the tile the header check let through.
    const CoreCeilings ceilings{int(stored.width), int(stored.height), int(stored.tile_width),
                                int(stored.tile_height)};
    exr_compression_t compression{};
    if (!start_core(core, cursor, ceilings) ||
        exr_get_compression(core.context, 0, &compression) != EXR_ERR_SUCCESS)
        fail("exr: unreadable header");
    if (compression == EXR_COMPRESSION_DWAA || compression == EXR_COMPRESSION_DWAB)
        return read_pixels_with_library(file, stored);

    Image image(stored.layout, stored.width, stored.height, SampleType::f32);
    if (image.row_bytes() > std::size_t(INT32_MAX)) fail("exr: rows too long for the library");
    CoreDecode decode{core.context};
    exr_chunk_info_t chunk{};
    if (stored.tile_pixels != 0) {
        const std::uint32_t tile_width = stored.tile_width, tile_height = stored.tile_height;
        if (tile_width == 0 || tile_height == 0) fail("exr: tiles of no size");
        const std::uint32_t across = (stored.width - 1) / tile_width + 1;
        const std::uint32_t down = (stored.height - 1) / tile_height + 1;
        for (std::uint32_t ty = 0; ty < down; ++ty) {
            throw_if_cancelled();
            for (std::uint32_t tx = 0; tx < across; ++tx) {
                if (exr_read_tile_chunk_info(core.context, 0, int(tx), int(ty), 0, 0, &chunk) !=
                    EXR_ERR_SUCCESS)
                    fail("exr: tile missing or out of place");
                decode_chunk(decode, chunk, stored, tx * tile_width, ty * tile_height, image);
            }
        }
    } else {
        std::int32_t lines = 0;
        if (exr_get_scanlines_per_chunk(core.context, 0, &lines) != EXR_ERR_SUCCESS || lines < 1)
            fail("exr: no chunk height");
        std::uint32_t next = 0;  // the first row no chunk has written yet
        while (next < stored.height) {
            throw_if_cancelled();
            if (exr_read_scanline_chunk_info(core.context, 0, stored.top + std::int32_t(next),
                                             &chunk) != EXR_ERR_SUCCESS)
                fail("exr: chunk missing or out of place");
            const std::int64_t first = std::int64_t{chunk.start_y} - stored.top;
            if (first != next || chunk.height < 1) fail("exr: chunk out of place");
            decode_chunk(decode, chunk, stored, 0, next, image);
            next += std::uint32_t(chunk.height);
        }
    }
    return image;
}

}  // namespace

Image exr_decode(ByteView file, const SizeCheck& check_size) {
    const StoredExr stored = read_header(file);
    // A chunk is decoded whole, channels the picture leaves out too: the stored bytes,
    // the decoded ones and a decompressor's scratch of as many.
    check_size.decoder_holds(saturating_product(stored.chunk_bytes, 3));
    check_size(stored.width, stored.height, SampleType::f32);
    Image image;
    try {
        image = read_pixels(file, stored);
    } catch (const ConversionFailure&) {
        throw;
    } catch (const std::exception&) {
        fail("exr: damaged or cut-short data");
    }
    // OpenEXR's colours are premultiplied by alpha, and stay so: a colour under no alpha
    // at all is light the pixel gives off, which no division could keep.
    if (has_alpha(image.layout)) image.metadata.alpha = AlphaKind::associated;
    image.metadata.half_floats = stored.half;
    return image;
}

// ---------------------------------------------------------------- writing

namespace {

class MemoryOut : public Imf::OStream {
  public:
    explicit MemoryOut(Bytes& bytes) : Imf::OStream("memory"), bytes_(bytes) {}
    void write(const char c[], int n) override {
        if (position_ + std::uint64_t(n) > bytes_.size()) bytes_.resize(position_ + n);
        std::memcpy(bytes_.data() + position_, c, std::size_t(n));
        position_ += std::uint64_t(n);
    }
    uint64_t tellp() override { return position_; }
    void seekp(uint64_t position) override { position_ = position; }

  private:
    Bytes& bytes_;
    std::uint64_t position_ = 0;
};

}  // namespace

Bytes exr_encode(const Image& image) {
    require_layout(writable::exr_layouts, image);
    if (image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF) fail("exr: picture too large");
    const int channels = image.channels();
    const bool alpha = has_alpha(image.layout);
    static constexpr const char* colour_names[] = {"R", "G", "B"};
    const int colours = alpha ? channels - 1 : channels;

    // OpenEXR's colours are premultiplied by alpha: they are stored as they come, which
    // prepared_for_writer has made so. A picture that came as half goes back as half: half
    // the size, nothing lost. The library converts only when reading, so the samples are
    // made half here.
    const bool half = image.metadata.half_floats;
    const std::size_t count = std::size_t{image.width} * image.height * channels;
    UninitializedVector<float> floats(half ? 0 : count);
    UninitializedVector<Imath::half> halves(half ? count : 0);
    for (std::size_t i = 0; i < count; i += std::size_t(channels)) {
        const std::uint8_t* pixel = image.pixels.data() + i * 4;
        for (int c = 0; c < channels; ++c) {
            const float value = load_native_f32(pixel + std::size_t(c) * 4);
            if (half)
                halves[i + c] = Imath::half(value);
            else
                floats[i + c] = value;
        }
    }

    const Imf::PixelType type = half ? Imf::HALF : Imf::FLOAT;
    Imf::Header header(int(image.width), int(image.height));
    header.compression() = Imf::ZIP_COMPRESSION;
    Imf::FrameBuffer frame;
    const std::size_t pixel_bytes = std::size_t(channels) * (half ? 2 : 4);
    const std::size_t row_bytes = pixel_bytes * image.width;
    char* base =
        half ? reinterpret_cast<char*>(halves.data()) : reinterpret_cast<char*>(floats.data());
    for (int c = 0; c < channels; ++c) {
        const char* name = c == colours ? "A" : colours == 1 ? "Y" : colour_names[c];
        header.channels().insert(name, Imf::Channel(type));
        frame.insert(
            name, Imf::Slice(type, base + std::size_t(c) * (half ? 2 : 4), pixel_bytes, row_bytes));
    }
    Bytes out;
    try {
        MemoryOut stream(out);
        Imf::OutputFile output(stream, header, 0);
        output.setFrameBuffer(frame);
        for (std::uint32_t first = 0; first < image.height; first += band_rows) {
            throw_if_cancelled();
            output.writePixels(int(std::min<std::uint32_t>(band_rows, image.height - first)));
        }
    } catch (const ConversionFailure&) {
        throw;
    } catch (const std::exception&) {
        fail("exr: encoding failed");
    }
    return out;
}

constexpr std::string_view exr_extensions[] = {"exr"};
extern const ImageFormat exr_format = {
    .name = "exr",
    .extensions = exr_extensions,
    .recognises = exr_recognises,
    .decode = exr_decode,
    .writable_layouts = writable::exr_layouts,
    .encode = exr_encode,
    .stored_alpha = AlphaKind::associated,
};

}  // namespace batch_resize
