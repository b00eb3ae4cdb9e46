// The one step between a decoded (and resampled) picture and any encoder: it makes the
// picture what the writer's row in the format table says its encoder takes, so that no
// encoder repeats the conversions on its own.
#include <cstring>
#include <utility>

#include "convert/codec/format.h"
#include "convert/codec/palette_colours.h"
#include "convert/codec/unpremultiply.h"

namespace batch_resize {
namespace {

// The layout the encoder receives for this image.
PixelLayout layout_for_writer(const ImageFormat& writer, const Image& image) {
    if (image.layout == PixelLayout::palette && writer.palette_as_colours)
        return palette_colours_layout(image.palette);
    return image.layout;
}

// A profile that names the colour space of another layout would make readers misread the
// samples through it. One that names none of them is the writer's to judge (PNG's writer
// leaves out what libpng would refuse).
bool made_for_another_layout(const std::vector<std::uint8_t>& profile, PixelLayout layout) {
    if (profile_fits_layout(profile, layout)) return false;
    for (PixelLayout other : {PixelLayout::grey, PixelLayout::rgb, PixelLayout::cmyk})
        if (profile_fits_layout(profile, other)) return true;
    return false;
}

}  // namespace

bool writer_takes(const ImageFormat& writer, const Image& image) {
    return (writer.writable_layouts & layout_bit(layout_for_writer(writer, image), image.sample)) !=
           0;
}

bool profile_fits_layout(const std::vector<std::uint8_t>& profile, PixelLayout layout) {
    // The data colour space signature, header bytes 16 to 19.
    const char* space = "RGB ";
    switch (layout) {
        case PixelLayout::bilevel:
        case PixelLayout::grey:
        case PixelLayout::grey_alpha:
            space = "GRAY";
            break;
        case PixelLayout::palette:
        case PixelLayout::rgb:
        case PixelLayout::rgba:
            space = "RGB ";
            break;
        case PixelLayout::cmyk:
            space = "CMYK";
            break;
    }
    return profile.size() >= 20 && std::memcmp(&profile[16], space, 4) == 0;
}

Image prepared_for_writer(const ImageFormat& writer, Image image) {
    if (image.layout == PixelLayout::palette && writer.palette_as_colours)
        image = expand_palette(image);
    if (has_alpha(image.layout) && image.metadata.alpha != writer.stored_alpha) {
        // Associated colour under alpha 0 cannot be divided: it stays as the light it is.
        if (writer.stored_alpha == AlphaKind::straight)
            unpremultiply(image, ZeroAlphaColours::as_decoded);
        else
            premultiply(image);
    }
    image.metadata.alpha = writer.stored_alpha;
    std::vector<std::uint8_t>& profile = image.metadata.icc_profile;
    if (made_for_another_layout(profile, image.layout)) profile = {};
    return image;
}

Bytes encode_for_writer(const ImageFormat& writer, Image image) {
    if (writer.encode == nullptr || !writer_takes(writer, image))
        fail("writer cannot store this layout");
    return writer.encode(prepared_for_writer(writer, std::move(image)));
}

}  // namespace batch_resize
