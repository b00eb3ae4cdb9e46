#include "run/expected_work.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "convert/formats/format_table.h"

namespace batch_resize {

namespace {

struct FormatCost {
    std::string_view format;  // the ImageFormat its output's extension names
    double bytes_per_pixel;   // of a typical file, to guess its pixels from its size
    double read_ns;           // a source pixel: decoding and resampling
    double write_ns;          // an output pixel: encoding
};

// Measured once on a 15-CPU AMD EPYC: reading from the bench's JPEG photos and PNG
// wallpapers converted to 1024 wide, writing from bench/writers.cpp (a 4352x2448 photo to
// 1024 wide). Formats not listed take `other`.
constexpr FormatCost costs[] = {
    {"jpeg", 0.19, 6, 20},    {"png", 0.5, 10, 680}, {"heif", 0.15, 40, 1310},
    {"avif", 0.15, 40, 1050}, {"jxl", 0.3, 30, 950}, {"tiff", 1.5, 10, 830},
    {"webp", 0.1, 15, 160},   {"jp2", 0.5, 60, 150}, {"j2k", 0.5, 60, 150},
    {"xpm", 2, 20, 100},
};
constexpr FormatCost other{"", 2, 5, 15};

const FormatCost& cost_of(const std::filesystem::path& name) {
    // The extension as UTF-8 text: a name in any script is looked up without a conversion
    // that could fail.
    const std::u8string extension = name.extension().u8string();
    if (extension.empty()) return other;
    const ImageFormat* format = format_for_extension(std::string_view(
        reinterpret_cast<const char*>(extension.data()) + 1, extension.size() - 1));
    if (format == nullptr) return other;
    for (const FormatCost& cost : costs)
        if (cost.format == format->name) return cost;
    return other;
}

}  // namespace

std::uint64_t expected_work(const std::filesystem::path& name, std::uint64_t file_bytes,
                            std::int64_t target_width) {
    const FormatCost& cost = cost_of(name);
    const double source_pixels = double(file_bytes) / cost.bytes_per_pixel;
    // The output's height is not known yet: taken at three quarters of its width.
    const double width = double(std::clamp<std::int64_t>(target_width, 1, 1 << 20));
    const double output_pixels = width * width * 0.75;
    return std::uint64_t(source_pixels * cost.read_ns + output_pixels * cost.write_ns);
}

}  // namespace batch_resize
