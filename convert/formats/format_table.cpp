#include <algorithm>
#include <array>

#include "convert/formats/format.h"

namespace batch_resize {

std::span<const ImageFormat* const> image_formats() {
    static const std::array formats = {
        &jpeg_format, &png_format,  &gif_format, &bmp_format, &tiff_format, &webp_format,
        &heif_format, &avif_format, &jxl_format, &jp2_format, &j2k_format,
    };
    return formats;
}

const ImageFormat* format_for_content(ByteView head) {
    for (const ImageFormat* format : image_formats())
        if (format->recognises(head)) return format;
    return nullptr;
}

const ImageFormat* format_for_extension(std::string_view extension) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const ImageFormat* format : image_formats()) {
        for (std::string_view known : format->extensions) {
            if (std::ranges::equal(known, extension, {}, {}, lower)) return format;
        }
    }
    return nullptr;
}

}  // namespace batch_resize
