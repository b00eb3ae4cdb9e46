#include "convert/convert_image.h"

#include <cmath>
#include <string>

#include "convert/cancel.h"
#include "convert/failure.h"
#include "convert/file_io.h"
#include "convert/formats/format.h"
#include "convert/resample.h"
#include "convert/uninitialized.h"

namespace batch_resize {

std::int64_t target_height(std::int64_t width, std::int64_t heigth,
                           std::int64_t Modify_dimensions_width) {
    double quotient = double(Modify_dimensions_width) / double(width);
    double product = double(heigth) * quotient;
    if (!std::isfinite(quotient) || !std::isfinite(product)) fail("height not finite");
    double rounded = std::nearbyint(product);  // the default rounding mode: half to even
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0)
        fail("height out of range");
    return static_cast<std::int64_t>(rounded);
}

namespace {

const ImageFormat& writer_for(const std::filesystem::path& output_path) {
    std::filesystem::path extension = output_path.extension();
    if (extension.empty()) fail("output name has no extension");
    std::string text = extension.string().substr(1);  // without the dot
    const ImageFormat* format = format_for_extension(text);
    if (format == nullptr || format->writable_layouts == 0) fail("no writer for extension");
    return *format;
}

bool fits_in_32_bits(std::int64_t value) {
    return value >= 1 && value <= 0xFFFFFFFF;
}

}  // namespace

void convert_image(const std::filesystem::path& work_path_name,
                   std::int64_t Modify_dimensions_width, const std::filesystem::path& output_path) {
    convert_to_temporary(work_path_name, Modify_dimensions_width, output_path, {}).commit();
}

PendingReplacement convert_to_temporary(const std::filesystem::path& work_path_name,
                                        std::int64_t Modify_dimensions_width,
                                        const std::filesystem::path& output_path,
                                        const ConvertOptions& options) {
    keep_freed_memory_for_reuse();
    SourceFile source(work_path_name);
    const ImageFormat* reader = format_for_content(source.head());
    if (reader == nullptr) fail("not an image");
    const ImageFormat& writer = writer_for(output_path);

    const SizeCheck plan = [&](std::uint32_t width, std::uint32_t heigth, SampleType sample) {
        std::int64_t e = target_height(width, heigth, Modify_dimensions_width);
        if (!fits_in_32_bits(Modify_dimensions_width) || !fits_in_32_bits(e))
            fail("target size out of range");
        // Refuse before decoding what could never be held at once: the source, the
        // scaled copy and the resampler's float rows between its two passes, reckoned
        // at four channels since the layout is not known yet.
        constexpr int channels = 4;
        const int pixel_bytes = channels * sample_bytes(sample);
        std::uint64_t source_bytes = checked_pixel_bytes(width, heigth, pixel_bytes);
        std::uint64_t target_bytes = checked_pixel_bytes(std::uint64_t(Modify_dimensions_width),
                                                         std::uint64_t(e), pixel_bytes);
        std::uint64_t between_bytes = checked_pixel_bytes(std::uint64_t(Modify_dimensions_width),
                                                          heigth, channels * int(sizeof(float)));
        if (source_bytes + target_bytes + between_bytes > physical_memory_bytes())
            fail(FailureReason::larger_than_memory, "image larger than memory");
        if (options.reserve_memory)
            options.reserve_memory(source_bytes + target_bytes + between_bytes);
        return TargetSize{std::uint32_t(Modify_dimensions_width), std::uint32_t(e)};
    };
    Image img = reader->decode(source.read_all(), plan);
    // The output may replace this very file, and Windows cannot replace an open file.
    source.close();
    const TargetSize target = plan.target();
    throw_if_cancelled();
    // Resampling keeps the layout, so a writer that cannot store it refuses it now.
    if (!writer_takes(writer, img)) fail("writer cannot store this layout");

    Image work_img;
    if (img.width == target.width && img.height == target.height)
        work_img = std::move(img);
    else
        work_img = resample(img, target.width, target.height);
    img = Image{};

    Bytes encoded = encode_for_writer(writer, std::move(work_img));
    throw_if_cancelled();
    return write_replacement(output_path, encoded);
}

}  // namespace batch_resize
