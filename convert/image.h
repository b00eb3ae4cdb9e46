// One decoded picture: its pixel layout, size, samples and the little metadata that
// must survive a rescale (orientation and colour profile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "convert/uninitialized.h"

namespace batch_resize {

// Channels are interleaved; each sample is one SampleType in native byte order.
enum class PixelLayout : std::uint8_t {
    bilevel,     // 1 channel, each sample 0 (black) or 255 (white)
    grey,        // 1 channel
    grey_alpha,  // 2 channels: grey, alpha (straight or associated: ImageMetadata::alpha)
    palette,     // 1 channel: index into Image::palette
    rgb,         // 3 channels
    rgba,        // 4 channels: red, green, blue, alpha (as grey_alpha)
    cmyk,        // 4 channels: 0 means no ink, 255 full ink
};
constexpr unsigned layout_count = unsigned(PixelLayout::cmyk) + 1;

// How one sample is stored. Bilevel and palette images are always u8. Integer samples
// span their whole range (0..255, 0..65535); float samples are nominally 0..1 and may
// lie outside it.
enum class SampleType : std::uint8_t { u8, u16, f32 };
constexpr unsigned sample_type_count = unsigned(SampleType::f32) + 1;

int channel_count(PixelLayout layout);
int sample_bytes(SampleType sample);
bool has_alpha(PixelLayout layout);

// Samples of deep images, kept in native byte order inside Image::pixels.
inline std::uint16_t load_native_u16(const std::uint8_t* at) {
    std::uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}
inline void store_native_u16(std::uint8_t* at, std::uint16_t value) {
    std::memcpy(at, &value, 2);
}
inline float load_native_f32(const std::uint8_t* at) {
    float value;
    std::memcpy(&value, at, 4);
    return value;
}
inline void store_native_f32(std::uint8_t* at, float value) {
    std::memcpy(at, &value, 4);
}

struct PaletteEntry {
    std::uint8_t r = 0, g = 0, b = 0;
    std::uint8_t a = 255;  // below 255 for a transparent entry
    friend bool operator==(const PaletteEntry&, const PaletteEntry&) = default;
};

// A colour space named by ITU-T H.273 code points instead of an embedded profile, as
// HEIF's nclx box does. Only what describes the colours; the matrix and range that
// describe one file's coding stay with that file.
struct ColourCodes {
    bool present = false;
    std::uint16_t primaries = 2;  // 2: unspecified
    std::uint16_t transfer = 2;
    friend bool operator==(const ColourCodes&, const ColourCodes&) = default;
};

// How the colours of a layout with alpha relate to it. Straight colours are what an
// opaque pixel would show; associated ones are already multiplied by alpha, as OpenEXR
// stores them, and a colour above 0 under alpha 0 is light the pixel gives off.
enum class AlphaKind : std::uint8_t { straight, associated };

struct ImageMetadata {
    std::uint16_t orientation = 0;          // EXIF orientation 1..8; 0 when the source has none
    std::vector<std::uint8_t> icc_profile;  // empty when the source has none
    ColourCodes colour_codes;               // used only when there is no profile
    // The float samples came from 16-bit floats (OpenEXR's half, DDS's BC6H blocks): a
    // writer that stores both sizes keeps them at the smaller, which holds them exactly.
    bool half_floats = false;
    // The resampler filters associated colours as they are and straight ones weighted by
    // alpha; a writer receives the kind its format stores (prepared_for_writer).
    AlphaKind alpha = AlphaKind::straight;
};

struct Image {
    PixelLayout layout = PixelLayout::rgb;
    SampleType sample = SampleType::u8;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    UninitializedVector<std::uint8_t> pixels;  // rows top to bottom, no padding between rows
    std::vector<PaletteEntry> palette;         // palette layout only, at most 256 entries
    ImageMetadata metadata;

    Image() = default;
    // Allocates width * height pixels of the layout; fails (ConversionFailure) when the
    // buffer size overflows or could not fit in the machine's memory.
    Image(PixelLayout layout, std::uint32_t width, std::uint32_t height,
          SampleType sample = SampleType::u8);

    int channels() const { return channel_count(layout); }
    int pixel_bytes() const { return channels() * sample_bytes(sample); }
    std::size_t row_bytes() const { return std::size_t{width} * pixel_bytes(); }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * row_bytes(); }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * row_bytes(); }
};

// Bytes for width * height elements (pixels, or taps) of `element_bytes` bytes each, or
// ConversionFailure when that overflows or exceeds pixel_memory_ceiling().
std::size_t checked_pixel_bytes(std::uint64_t width, std::uint64_t height, int element_bytes);

// The ceiling for any one buffer of a file: the memory the process can have, or 4 GiB when
// the system does not tell (where platform::physical_memory_bytes() answers 0).
std::uint64_t pixel_memory_ceiling();

}  // namespace batch_resize
