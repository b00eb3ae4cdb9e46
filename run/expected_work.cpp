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
    double read_ns_per_byte;  // decoding what the file holds: entropy codes, inflate
    double read_ns;           // a source pixel: the rest of decoding, and resampling
    double write_ns;          // an output pixel: encoding
};

// Measured on a 15-CPU AMD EPYC: reading from the bench's JPEG photos and PNG wallpapers
// converted to 1024 wide (a least-squares fit over the files of a batch), writing from
// bench/writers.cpp (a 4352x2448 photo to 1024 wide). Formats not listed take `other`.
constexpr FormatCost costs[] = {
    {"jpeg", 0.19, 15, 4, 55},   {"png", 0.5, 110, 2, 500}, {"heif", 0.15, 0, 40, 1310},
    {"avif", 0.15, 0, 40, 1050}, {"jxl", 0.3, 0, 30, 950},  {"tiff", 1.5, 0, 10, 830},
    {"webp", 0.1, 0, 15, 160},   {"jp2", 0.5, 0, 60, 150},  {"j2k", 0.5, 0, 60, 150},
    {"xpm", 2, 0, 20, 100},
};
constexpr FormatCost other{"", 2, 0, 5, 15};

const FormatCost& cost_of_format(std::string_view format) {
    for (const FormatCost& cost : costs)
        if (cost.format == format) return cost;
    return other;
}

const FormatCost& cost_of(const std::filesystem::path& name) {
    // The extension as UTF-8 text: a name in any script is looked up without a conversion
    // that could fail.
    const std::u8string extension = name.extension().u8string();
    if (extension.empty()) return other;
    const ImageFormat* format = format_for_extension(std::string_view(
        reinterpret_cast<const char*>(extension.data()) + 1, extension.size() - 1));
    return format != nullptr ? cost_of_format(format->name) : other;
}

}  // namespace

std::uint64_t expected_work(const std::filesystem::path& name, std::uint64_t file_bytes,
                            std::int64_t target_width, const ImageFormat* reader,
                            std::optional<StatedSize> size) {
    const FormatCost& read = reader != nullptr ? cost_of_format(reader->name) : cost_of(name);
    const FormatCost& write = cost_of(name);
    const double width = double(std::clamp<std::int64_t>(target_width, 1, 1 << 20));
    double source_pixels = double(file_bytes) / read.bytes_per_pixel;
    // Without the size, the output is taken at three quarters of its width high.
    double output_pixels = width * width * 0.75;
    if (size) {
        source_pixels = double(size->width) * double(size->height);
        output_pixels = width * width * double(size->height) / double(size->width);
    }
    return std::uint64_t(double(file_bytes) * read.read_ns_per_byte + source_pixels * read.read_ns +
                         output_pixels * write.write_ns);
}

}  // namespace batch_resize
