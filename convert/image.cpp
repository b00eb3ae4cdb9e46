#include "convert/image.h"

#include <limits>

#include "convert/failure.h"
#include "platform/platform.h"

namespace batch_resize {

int channel_count(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::bilevel:
        case PixelLayout::grey:
        case PixelLayout::palette:
            return 1;
        case PixelLayout::grey_alpha:
            return 2;
        case PixelLayout::rgb:
            return 3;
        case PixelLayout::rgba:
        case PixelLayout::cmyk:
            return 4;
    }
    return 4;
}

int sample_bytes(SampleType sample) {
    switch (sample) {
        case SampleType::u8:
            return 1;
        case SampleType::u16:
            return 2;
        case SampleType::f32:
            return 4;
    }
    return 4;
}

bool has_alpha(PixelLayout layout) {
    return layout == PixelLayout::grey_alpha || layout == PixelLayout::rgba;
}

std::uint64_t pixel_memory_ceiling() {
    static const std::uint64_t bytes = [] {
        std::uint64_t known = platform::physical_memory_bytes();
        return known != 0 ? known : std::uint64_t{1} << 32;  // unknown: assume a modest 4 GiB
    }();
    return bytes;
}

std::size_t checked_pixel_bytes(std::uint64_t width, std::uint64_t height, int element_bytes) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (width == 0 || height == 0 || element_bytes <= 0) fail("empty image");
    if (width > max / height) fail("pixel count overflows");
    std::uint64_t pixels = width * height;
    if (pixels > max / std::uint64_t(element_bytes)) fail("buffer size overflows");
    std::uint64_t bytes = pixels * std::uint64_t(element_bytes);
    if (bytes > pixel_memory_ceiling() || bytes > std::numeric_limits<std::size_t>::max())
        fail(FailureReason::larger_than_memory, "image larger than memory");
    return static_cast<std::size_t>(bytes);
}

Image::Image(PixelLayout layout, std::uint32_t width, std::uint32_t height, SampleType sample)
    : layout(layout), sample(sample), width(width), height(height) {
    if (sample != SampleType::u8 &&
        (layout == PixelLayout::bilevel || layout == PixelLayout::palette))
        fail("bilevel and palette images have 8-bit samples");
    pixels.resize(checked_pixel_bytes(width, height, channel_count(layout) * sample_bytes(sample)));
}

}  // namespace batch_resize
