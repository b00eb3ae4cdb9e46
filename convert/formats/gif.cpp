// GIF through giflib's low-level record API: only the first frame is decoded, so an
// animation costs no more than a still picture. giflib reports every problem through
// return codes and never prints, and none of our callbacks can throw. A frame whose LZW
// minimum code size is 9 to 12 (beyond the standard's 8, which giflib holds to, though
// some writers go further and other readers take them) is decoded here instead.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "convert/cancel.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/failure.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr LayoutSet gif_layouts = layouts({bilevel, grey, palette});
}  // namespace writable

namespace {

constexpr int max_gif_side = 65535;

}  // namespace

bool gif_recognises(ByteView head) {
    if (head.size() < 6) return false;
    return std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0;
}

namespace {

int read_from_memory(GifFileType* gif, GifByteType* destination, int wanted) noexcept {
    if (wanted <= 0) return 0;
    auto* source = static_cast<ByteCursor*>(gif->UserData);
    return static_cast<int>(source->read(destination, static_cast<std::size_t>(wanted)));
}

struct DecoderCloser {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using Decoder = std::unique_ptr<GifFileType, DecoderCloser>;

// Reads records up to the first image descriptor and returns the transparent index of
// the graphic control block that precedes it (NO_TRANSPARENT_COLOR when none does).
int skip_to_first_image(GifFileType* gif) {
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) fail("damaged GIF record");
        if (record == IMAGE_DESC_RECORD_TYPE) return transparent;
        if (record != EXTENSION_RECORD_TYPE) fail("GIF holds no image");
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) fail("damaged GIF extension");
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
            GraphicsControlBlock control{};
            // A malformed control block is ignored, as viewers do.
            if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                transparent = control.TransparentColor;
        }
        while (block != nullptr) {
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail("damaged GIF extension");
        }
        throw_if_cancelled();
    }
}

// The LZW data of a frame whose minimum code size giflib refuses, read as giflib reads
// the others: codes packed from the low bit up in sub-blocks, growing to 12 bits as the
// table fills, the table kept once full until a clear code. Data that ends, or an end
// code that comes, before the last pixel fails the frame, as do codes the table does not
// hold yet and indices no colour map can have. Each code costs at most the pixels it
// gives, so the work is bounded by the data and the frame's size.
class WideCodeLzw {
  public:
    static constexpr int smallest_code_size = 9, largest_code_size = 12;

    // `at` is the first sub-block, just past the code size.
    WideCodeLzw(ByteView file, std::size_t at, int code_size)
        : file_(file), at_(at), code_size_(code_size), clear_(1 << code_size) {
        restart();
    }

    void read(GifPixelType* out, std::size_t count) {
        while (count > 0) {
            if (pending_ == 0) decode_code();
            const std::size_t taken = std::min(count, pending_);
            // The string is held last pixel first.
            for (std::size_t i = 0; i < taken; ++i)
                *out++ = string_[--pending_];
            count -= taken;
        }
    }

    // After the last pixel: the rest of the data up to its terminator, which giflib too
    // reads before it takes a frame as whole.
    void finish() {
        while (!ended_) {
            at_ += block_left_;
            block_left_ = 0;
            next_block();
        }
    }

  private:
    static constexpr int table_size = 4096;
    static constexpr int no_code = -1;

    void restart() {
        next_ = clear_ + 2;
        width_ = code_size_ + 1;
        previous_ = no_code;
    }

    void next_block() {
        if (at_ >= file_.size()) fail("cut-short GIF image data");
        block_left_ = file_[at_++];
        if (block_left_ == 0) ended_ = true;
    }

    int next_code() {
        while (bit_count_ < width_) {
            while (block_left_ == 0) {
                if (ended_) fail("GIF image data ends before the picture");
                next_block();
            }
            if (at_ >= file_.size()) fail("cut-short GIF image data");
            bits_ |= std::uint32_t{file_[at_++]} << bit_count_;
            bit_count_ += 8;
            --block_left_;
        }
        const int code = int(bits_ & ((1u << width_) - 1));
        bits_ >>= width_;
        bit_count_ -= width_;
        return code;
    }

    // Decodes codes up to the next one that gives pixels, into string_.
    void decode_code() {
        for (;;) {
            const int code = next_code();
            if (code == clear_) {
                restart();
                continue;
            }
            if (code == clear_ + 1) fail("GIF image data ends before the picture");
            int walked = code;
            std::size_t length = 0;
            if (code == next_ && next_ < table_size && previous_ != no_code) {
                // The string just being defined: the previous one and its own first pixel.
                string_[length++] = previous_first_;
                walked = previous_;
            } else if (code > clear_ + 1 && code >= next_) {
                fail("damaged GIF image data");
            }
            while (walked > clear_) {
                string_[length++] = suffix_[walked];
                walked = prefix_[walked];
            }
            if (walked > 255) fail("GIF index beyond any colour map");
            string_[length++] = GifPixelType(walked);
            // The previous string and this one's first pixel; prefixes always name earlier
            // codes, so every walk ends.
            if (previous_ != no_code && next_ < table_size) {
                prefix_[next_] = std::uint16_t(previous_);
                suffix_[next_] = GifPixelType(walked);
                ++next_;
                if (next_ == 1 << width_ && width_ < largest_code_size) ++width_;
            }
            previous_ = code;
            previous_first_ = GifPixelType(walked);
            pending_ = length;
            return;
        }
    }

    ByteView file_;
    std::size_t at_;
    std::size_t block_left_ = 0;
    bool ended_ = false;
    std::uint32_t bits_ = 0;
    int bit_count_ = 0;
    const int code_size_, clear_;
    int next_ = 0, width_ = 0, previous_ = no_code;
    GifPixelType previous_first_ = 0;
    std::array<std::uint16_t, table_size> prefix_{};
    std::array<GifPixelType, table_size> suffix_{};
    std::array<GifPixelType, table_size> string_{};  // the current string, last pixel first
    std::size_t pending_ = 0;
};

}  // namespace

Image gif_decode(ByteView file, const SizeCheck& check_size) {
    ByteCursor source{file};
    int error = 0;
    Decoder gif(DGifOpen(&source, read_from_memory, &error));
    if (!gif) fail("not a readable GIF");
    const int transparent = skip_to_first_image(gif.get());
    // The descriptor, a local colour map if its flags name one, then the code size.
    const std::size_t descriptor_at = source.position;
    std::optional<WideCodeLzw> wide_codes;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
        // giflib has read the frame's descriptor and colour map, and refused only the code
        // size, if it stopped just past it.
        const std::size_t flags_at = descriptor_at + 8;
        if (flags_at >= file.size()) fail("cut-short GIF image descriptor");
        const std::size_t code_size_at =
            flags_at + 1 +
            (file[flags_at] & 0x80 ? std::size_t{3} << ((file[flags_at] & 7) + 1) : 0);
        const int code_size = source.position == code_size_at + 1 ? file[code_size_at] : 0;
        if (gif->Error != D_GIF_ERR_READ_FAILED || code_size < WideCodeLzw::smallest_code_size ||
            code_size > WideCodeLzw::largest_code_size)
            fail("damaged GIF image descriptor");
        wide_codes.emplace(file, source.position, code_size);
    }
    const GifImageDesc& frame = gif->Image;
    // A first frame that reaches beyond the logical screen enlarges it to take in the
    // frame at its offset, on each axis, as viewers show it: a frame wholly outside the
    // screen, and a screen of no size at all, included.
    const auto screen_width = static_cast<std::uint32_t>(
        std::max<std::int64_t>(gif->SWidth, std::int64_t{frame.Left} + frame.Width));
    const auto screen_height = static_cast<std::uint32_t>(
        std::max<std::int64_t>(gif->SHeight, std::int64_t{frame.Top} + frame.Height));
    if (screen_width == 0 || screen_height == 0) fail("GIF screen is empty");
    check_size(screen_width, screen_height, SampleType::u8);
    // What lies outside the first frame is fill, so a screen far larger than the LZW data
    // could cover is no picture anyone made.
    check_expansion(std::uint64_t{screen_width} * screen_height, file.size() - source.position,
                    expansion::lzw);
    const ColorMapObject* colour_map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    // Without any colour map, viewers show the indices as grey levels.
    const bool no_map = colour_map == nullptr;
    if (!no_map && colour_map->ColorCount <= 0) fail("GIF has an empty colour map");

    Image image(PixelLayout::palette, screen_width, screen_height);
    // The part of the screen the frame covers: decoded first, so cut-short data fails
    // before the rest of the screen is filled.
    const std::int64_t left = std::min<std::int64_t>(frame.Left, screen_width);
    const std::int64_t top = std::min<std::int64_t>(frame.Top, screen_height);
    const std::int64_t visible_columns =
        std::clamp<std::int64_t>(std::int64_t{screen_width} - left, 0, frame.Width);
    const std::int64_t visible_rows =
        std::clamp<std::int64_t>(std::int64_t{screen_height} - top, 0, frame.Height);

    if (frame.Width > 0 && frame.Height > 0) {
        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
        auto decode_line = [&](int frame_row) {
            throw_if_cancelled();
            if (wide_codes)
                wide_codes->read(line.data(), line.size());
            else if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR)
                fail("damaged or cut-short GIF image data");
            const std::int64_t y = std::int64_t{frame.Top} + frame_row;
            if (y >= screen_height || visible_columns == 0) return;
            std::copy_n(line.begin(), visible_columns,
                        image.row(static_cast<std::uint32_t>(y)) + left);
        };
        if (frame.Interlace) {
            constexpr int pass_start[] = {0, 4, 2, 1};
            constexpr int pass_step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (int row = pass_start[pass]; row < frame.Height; row += pass_step[pass])
                    decode_line(row);
            }
        } else {
            for (int row = 0; row < frame.Height; ++row)
                decode_line(row);
        }
        if (wide_codes) wide_codes->finish();
    }
    const auto fill_index = static_cast<std::uint8_t>(
        transparent != NO_TRANSPARENT_COLOR ? transparent : gif->SBackGroundColor);
    for (std::uint32_t y = 0; y < screen_height; ++y) {
        std::uint8_t* row = image.row(y);
        if (y < top || y >= top + visible_rows) {
            std::fill_n(row, screen_width, fill_index);
        } else {
            std::fill_n(row, left, fill_index);
            std::fill(row + left + visible_columns, row + screen_width, fill_index);
        }
    }

    if (no_map) {
        image.layout = PixelLayout::grey;
        if (transparent == NO_TRANSPARENT_COLOR) return image;
        // The transparent index still names the level that is not shown.
        Image with_alpha(PixelLayout::grey_alpha, screen_width, screen_height);
        std::uint8_t* out = with_alpha.pixels.data();
        for (std::uint8_t level : image.pixels) {
            *out++ = level;
            *out++ = level == transparent ? 0 : 255;
        }
        return with_alpha;
    }
    const std::uint8_t max_index = *std::max_element(image.pixels.begin(), image.pixels.end());
    const std::size_t palette_size =
        std::max<std::size_t>(static_cast<std::size_t>(colour_map->ColorCount), max_index + 1u);
    image.palette.resize(std::min<std::size_t>(palette_size, 256), PaletteEntry{0, 0, 0, 255});
    for (int i = 0; i < colour_map->ColorCount && i < 256; ++i) {
        const GifColorType& colour = colour_map->Colors[i];
        image.palette[i] = {colour.Red, colour.Green, colour.Blue, 255};
    }
    if (transparent >= 0 && static_cast<std::size_t>(transparent) < image.palette.size())
        image.palette[transparent].a = 0;
    return image;
}

namespace {

struct MemorySink {
    Bytes bytes;
    bool failed = false;
};

int write_to_memory(GifFileType* gif, const GifByteType* data, int count) noexcept {
    auto* sink = static_cast<MemorySink*>(gif->UserData);
    if (count <= 0) return 0;
    try {
        sink->bytes.insert(sink->bytes.end(), data, data + count);
    } catch (const std::bad_alloc&) {
        sink->failed = true;
        return 0;
    }
    return count;
}

struct EncoderCloser {
    void operator()(GifFileType* gif) const { EGifCloseFile(gif, nullptr); }
};
using Encoder = std::unique_ptr<GifFileType, EncoderCloser>;

struct MapFreer {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColourMap = std::unique_ptr<ColorMapObject, MapFreer>;

// The colours an image's samples stand for, and the sample -> colour index mapping.
struct IndexedSource {
    std::vector<PaletteEntry> colours;
    std::array<std::uint8_t, 256> index_of_sample{};
};

IndexedSource indexed_source(const Image& image) {
    IndexedSource source;
    switch (image.layout) {
        case PixelLayout::bilevel:
            source.colours = {{0, 0, 0, 255}, {255, 255, 255, 255}};
            for (int sample = 0; sample < 256; ++sample)
                source.index_of_sample[sample] = sample >= 128 ? 1 : 0;
            break;
        case PixelLayout::grey:
            for (int sample = 0; sample < 256; ++sample) {
                const auto level = static_cast<std::uint8_t>(sample);
                source.colours.push_back({level, level, level, 255});
                source.index_of_sample[sample] = level;
            }
            break;
        case PixelLayout::palette:
            if (image.palette.empty() || image.palette.size() > 256) fail("bad palette size");
            source.colours = image.palette;
            for (int sample = 0; sample < 256; ++sample)
                source.index_of_sample[sample] = static_cast<std::uint8_t>(sample);
            break;
        default:
            fail("GIF stores only palette, bilevel and grey images");
    }
    return source;
}

}  // namespace

Bytes gif_encode(const Image& image) {
    require_layout(writable::gif_layouts, image);
    IndexedSource source = indexed_source(image);
    if (image.width == 0 || image.height == 0 || image.width > max_gif_side ||
        image.height > max_gif_side)
        fail("image size does not fit in a GIF");
    if (image.pixels.size() != image.row_bytes() * image.height) fail("pixel buffer size mismatch");

    std::array<bool, 256> used{};
    for (std::uint8_t sample : image.pixels)
        used[source.index_of_sample[sample]] = true;
    for (std::size_t i = source.colours.size(); i < used.size(); ++i) {
        if (used[i]) fail("pixel index beyond the palette");
    }

    // Unused entries are dropped; the survivors keep their order.
    std::array<std::uint8_t, 256> renumbered{};
    std::vector<PaletteEntry> kept;
    for (std::size_t i = 0; i < source.colours.size(); ++i) {
        if (!used[i]) continue;
        renumbered[i] = static_cast<std::uint8_t>(kept.size());
        kept.push_back(source.colours[i]);
    }
    int transparent = NO_TRANSPARENT_COLOR;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].a == 255) continue;
        if (kept[i].a != 0) fail("GIF cannot store partial transparency");
        if (transparent != NO_TRANSPARENT_COLOR) fail("GIF can store only one transparent colour");
        transparent = static_cast<int>(i);
    }

    int map_size = 2;  // the smallest colour map GIF allows
    while (static_cast<std::size_t>(map_size) < kept.size())
        map_size *= 2;
    std::array<GifColorType, 256> colours{};
    for (std::size_t i = 0; i < kept.size(); ++i)
        colours[i] = {kept[i].r, kept[i].g, kept[i].b};
    ColourMap colour_map(GifMakeMapObject(map_size, colours.data()));
    if (!colour_map) fail("out of memory for the GIF colour map");

    MemorySink sink;
    int error = 0;
    Encoder gif(EGifOpen(&sink, write_to_memory, &error));
    if (!gif) fail("cannot start the GIF encoder");
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    // The version is written with the screen descriptor, so it must be chosen first.
    EGifSetGifVersion(gif.get(), transparent != NO_TRANSPARENT_COLOR);
    if (EGifPutScreenDesc(gif.get(), width, height, colour_map->BitsPerPixel, 0,
                          colour_map.get()) == GIF_ERROR)
        fail("GIF screen descriptor not written");
    if (transparent != NO_TRANSPARENT_COLOR) {
        GraphicsControlBlock control{};
        control.DisposalMode = DISPOSAL_UNSPECIFIED;
        control.TransparentColor = transparent;
        GifByteType extension[4];
        const std::size_t length = EGifGCBToExtension(&control, extension);
        if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length),
                             extension) == GIF_ERROR)
            fail("GIF control block not written");
    }
    if (EGifPutImageDesc(gif.get(), 0, 0, width, height, false, nullptr) == GIF_ERROR)
        fail("GIF image descriptor not written");

    std::vector<GifPixelType> line(image.width);  // giflib masks the line in place
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < image.width; ++x)
            line[x] = renumbered[source.index_of_sample[row[x]]];
        if (EGifPutLine(gif.get(), line.data(), width) == GIF_ERROR)
            fail("GIF image data not written");
    }
    if (EGifCloseFile(gif.release(), &error) == GIF_ERROR || sink.failed) fail("GIF not finished");
    return std::move(sink.bytes);
}

constexpr std::string_view gif_extensions[] = {"gif"};
extern const ImageFormat gif_format = {
    .name = "gif",
    .extensions = gif_extensions,
    .recognises = gif_recognises,
    .decode = gif_decode,
    .writable_layouts = writable::gif_layouts,
    .encode = gif_encode,
};

}  // namespace batch_resize
