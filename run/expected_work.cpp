#include "run/expected_work.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace batch_resize {

namespace {

struct FormatCost {
    std::array<std::string_view, 4> extensions;
    double bytes_per_pixel;  // of a typical file, to guess its pixels from its size
    double read_ns;          // a source pixel: decoding and resampling
    double write_ns;         // an output pixel: encoding
};

// Measured once on a 15-CPU AMD EPYC: reading from the bench's JPEG photos and PNG
// wallpapers converted to 1024 wide, writing from bench/writers.cpp (a 4352x2448 photo to
// 1024 wide). Formats not listed take the last row.
constexpr std::array<FormatCost, 11> costs{{
    {{"jpg", "jpeg", "jpe", "jfif"}, 0.19, 6, 20},
    {{"png"}, 0.5, 10, 680},
    {{"heic", "heif"}, 0.15, 40, 1310},
    {{"avif"}, 0.15, 40, 1050},
    {{"jxl"}, 0.3, 30, 950},
    {{"tif", "tiff"}, 1.5, 10, 830},
    {{"webp"}, 0.1, 15, 160},
    {{"jp2", "jpf", "jpx", "j2k"}, 0.5, 60, 150},
    {{"j2c"}, 0.5, 60, 150},
    {{"xpm"}, 2, 20, 100},
    {{""}, 2, 5, 15},
}};

const FormatCost& cost_of(const std::filesystem::path& name) {
    std::string extension = name.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (const FormatCost& cost : costs)
        if (std::find(cost.extensions.begin(), cost.extensions.end(), extension) !=
            cost.extensions.end())
            return cost;
    return costs.back();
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
