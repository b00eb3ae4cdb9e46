// The interface every format adapter fills in. An adapter is a thin layer over one
// codec library: it recognises its files by their leading bytes, decodes the first
// frame into an Image without changing its layout, and encodes the layouts it can
// store. Codec errors stay inside the adapter (setjmp or return codes) and leave it as
// one ConversionFailure thrown from the adapter's own frame, never through C frames.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert/failure.h"
#include "convert/image.h"

namespace batch_resize {

class ByteSource;
class RowDecoder;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The size a picture is to be scaled to.
struct TargetSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A picture's size as its file's header states it, before the file is decoded.
struct StatedSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size plan of one decode. The decoder calls it with the stored pixel size, and the
// sample type it will decode to, as soon as the header is read and before any pixel
// buffer is allocated. Its rule throws ConversionFailure to stop the decode, or hands
// back the size the picture will be scaled to, which the caller reads with target()
// once the decoder is done. A check that only looks (tests, fuzzing) may return nothing
// and may leave out the sample type; the target is then the stored size.
class SizeCheck {
  public:
    using Rule = std::function<TargetSize(std::uint32_t width, std::uint32_t height, SampleType)>;

    template <typename F>
    requires std::is_invocable_r_v<TargetSize, F&, std::uint32_t, std::uint32_t, SampleType>
    SizeCheck(F rule) : rule_(std::move(rule)) {}
    template <typename F>
    requires std::is_void_v<std::invoke_result_t<F&, std::uint32_t, std::uint32_t, SampleType>>
    SizeCheck(F check)
        : rule_([check = std::move(check)](std::uint32_t width, std::uint32_t height,
                                           SampleType sample) mutable {
              check(width, height, sample);
              return TargetSize{width, height};
          }) {}
    template <typename F>
    requires std::is_void_v<std::invoke_result_t<F&, std::uint32_t, std::uint32_t>> SizeCheck(
        F check)
        : rule_([check = std::move(check)](std::uint32_t width, std::uint32_t height,
                                           SampleType) mutable {
              check(width, height);
              return TargetSize{width, height};
          }) {}
    // The plan belongs to one decode: a copy would keep the target from the caller.
    SizeCheck(const SizeCheck&) = delete;
    SizeCheck& operator=(const SizeCheck&) = delete;

    // The sample type is required: a deep decoder that left it out would have its
    // memory under-counted.
    void operator()(std::uint32_t width, std::uint32_t height, SampleType sample) const {
        target_ = rule_(width, height, sample);
    }

    // A decoder that streams rows but must itself keep more than a few of them (a
    // progressive JPEG's coefficients, a band of TIFF tiles) says how many bytes, before
    // it asks with the size.
    void decoder_holds(std::uint64_t bytes) const { decoder_held_bytes_ = bytes; }
    std::uint64_t decoder_held_bytes() const { return decoder_held_bytes_; }

    // The size the rule handed back; fails when the decoder never asked, as it would
    // have decoded a picture of any size.
    TargetSize target() const {
        if (!target_) fail("decoder skipped the size check");
        return *target_;
    }

  private:
    Rule rule_;
    // Decoders see the plan as const: they may only ask it. What it answered is the
    // caller's to read afterwards.
    mutable std::optional<TargetSize> target_;
    mutable std::uint64_t decoder_held_bytes_ = 0;
};

// Copies up to `wanted` bytes from `offset` on; fewer (or none) at the end. Never throws,
// so it is safe inside C library frames.
inline std::size_t copy_at(ByteView bytes, std::uint64_t offset, void* into,
                           std::size_t wanted) noexcept {
    if (offset >= bytes.size()) return 0;
    std::size_t left = bytes.size() - std::size_t(offset);
    std::size_t count = wanted < left ? wanted : left;
    if (count > 0) std::memcpy(into, bytes.data() + offset, count);
    return count;
}

// A read position in a file held in memory, for codecs that pull their input through
// a callback.
struct ByteCursor {
    ByteView bytes;
    std::size_t position = 0;

    // Copies up to `wanted` bytes and moves on.
    std::size_t read(void* out, std::size_t wanted) noexcept {
        std::size_t count = copy_at(bytes, position, out, wanted);
        position += count;
        return count;
    }
};

// Bit set of (layout, sample type) pairs, for declaring what a writer can store: one
// byte of layout bits per sample type.
using LayoutSet = std::uint32_t;
static_assert(layout_count <= 8 && 8 * sample_type_count <= 32,
              "LayoutSet holds eight layouts per sample type");
constexpr LayoutSet layout_bit(PixelLayout layout, SampleType sample = SampleType::u8) {
    return LayoutSet{1} << (8 * unsigned(sample) + unsigned(layout));
}
constexpr LayoutSet layouts(std::initializer_list<PixelLayout> list,
                            SampleType sample = SampleType::u8) {
    LayoutSet set = 0;
    for (PixelLayout layout : list)
        set |= layout_bit(layout, sample);
    return set;
}

// Every layout but CMYK at 8 bits, and the continuous-tone ones (grey, grey+alpha, RGB, RGBA)
// at 16 too: what PNG stores.
constexpr LayoutSet layouts_but_cmyk_to_16_bits =
    layouts({PixelLayout::bilevel, PixelLayout::grey, PixelLayout::grey_alpha, PixelLayout::palette,
             PixelLayout::rgb, PixelLayout::rgba}) |
    layouts({PixelLayout::grey, PixelLayout::grey_alpha, PixelLayout::rgb, PixelLayout::rgba},
            SampleType::u16);
// The same without a palette: what the newer formats store, which take a palette image as
// its colours.
constexpr LayoutSet layouts_but_cmyk_and_palette_to_16_bits =
    layouts_but_cmyk_to_16_bits & ~layout_bit(PixelLayout::palette);

// For an encoder called on its own (tests, fuzzing): fails unless `writable` holds the
// image's (layout, sample type). Pass the writer's own set (writable::<name>_layouts).
inline void require_layout(LayoutSet writable, const Image& image) {
    if ((writable & layout_bit(image.layout, image.sample)) == 0)
        fail("writer cannot store this layout");
}

// Leading bytes handed to `recognises`; shorter for shorter files.
constexpr std::size_t signature_bytes = 32;

// The leading bytes of `file` that `recognises` is handed.
inline ByteView signature_head(ByteView file) {
    return file.first(file.size() < signature_bytes ? file.size() : signature_bytes);
}

// One format as the program sees it. Each adapter defines its own entries beside its code
// (convert/formats/<name>.cpp, with designated initialisers); format_table.cpp orders them.
struct ImageFormat {
    std::string_view name;
    // File name extensions (lower case, no dot) that choose this format for writing; a
    // format read only leaves them out, with writable_layouts and encode.
    std::span<const std::string_view> extensions = {};
    bool (*recognises)(ByteView head);
    // Decodes the first frame of a whole file held in memory. Fails on damaged,
    // cut-short or unsupported data and when the caller's SizeCheck refuses.
    Image (*decode)(ByteView file, const SizeCheck& check_size);
    // What `encode` takes; see writer_takes for what the writer takes.
    LayoutSet writable_layouts = 0;
    // Encodes the image with the program's fixed settings (best quality, optimised).
    // Fails for images the format cannot store even within a writable layout.
    Bytes (*encode)(const Image& image) = nullptr;
    // The format stores no palette: a palette image is written as the colours it shows.
    bool palette_as_colours = false;
    // Decodes the first frame row by row (see row_decoder.h); nullptr where only the
    // whole-picture decode exists.
    std::unique_ptr<RowDecoder> (*open_rows)(ByteSource& file,
                                             const SizeCheck& check_size) = nullptr;
    // How the format stores colours beside alpha: straight, or premultiplied by it
    // (OpenEXR); prepared_for_writer makes the picture so.
    AlphaKind stored_alpha = AlphaKind::straight;
    // The size the file's leading bytes state, for a guess at its work before it is
    // opened; nullopt when it lies beyond them. Only a guess: decoding checks it anew.
    std::optional<StatedSize> (*stated_size)(ByteView head) = nullptr;
};

// Whether `writer` can store `image` once prepared_for_writer has made it ready; the
// answer for the resampled picture too, which keeps its layout and sample type.
bool writer_takes(const ImageFormat& writer, const Image& image);

// The image as the writer's encoder takes it, by what its entry declares: a palette as its
// colours where the format stores none; colours with the kind of alpha the format stores
// (divided by alpha, or multiplied by it); and for every writer, without a colour profile
// made for another layout's colour space (an RGB profile on a grey picture, say).
Image prepared_for_writer(const ImageFormat& writer, Image image);

// Whether an ICC profile declares the colour space (GRAY, RGB or CMYK) of `layout`.
bool profile_fits_layout(const std::vector<std::uint8_t>& profile, PixelLayout layout);

// Prepares the image for `writer` and encodes it; fails when the writer cannot store it.
Bytes encode_for_writer(const ImageFormat& writer, Image image);

}  // namespace batch_resize
