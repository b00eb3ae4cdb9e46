// Turning one source file into one rescaled output file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "convert/codec_threads.h"
#include "convert/file_io.h"

#include "convert/image.h"

namespace batch_resize {

// The height that keeps the proportions of a `width` x `heigth` picture at the target
// width: heigth * (target / width) in double precision, rounded half to even. Fails
// (ConversionFailure) when the result is not finite or does not fit in 64 bits. The
// order of the operations is deliberate: dividing first, then rounding the double
// product, is what decides the halfway cases.
std::int64_t target_height(std::int64_t width, std::int64_t heigth,
                           std::int64_t Modify_dimensions_width);

// Bytes that converting one picture holds at its peak: the result, the resampler's
// window and tables, what the decoder and its codec keep (`decoder_holds`), and either
// the whole decoded picture (`whole_picture`) or the rows in hand. Samples are reckoned
// at four channels of `sample`. Fails (ConversionFailure) when a part alone could never
// fit in memory.
std::uint64_t conversion_bytes(std::uint32_t width, std::uint32_t heigth, SampleType sample,
                               std::uint32_t target_width, std::uint32_t target_height,
                               std::uint64_t decoder_holds, bool whole_picture);

// Recognises `work_path_name` by its content, rescales it to the target width with its
// proportions kept, and writes it to `output_path` in the format its extension names.
// Throws on any failure; the output is then left as it was.
void convert_image(const std::filesystem::path& work_path_name,
                   std::int64_t Modify_dimensions_width, const std::filesystem::path& output_path);

struct ConvertOptions {
    // Told, once the picture's size is known and accepted, how many bytes its conversion
    // will hold at most; may wait until that much memory is free.
    std::function<void(std::uint64_t bytes)> reserve_memory;
    // Asked by each codec as it starts, with the most it could use: how many threads it
    // may run (see codec_threads.h).
    CodecThreadsAnswer codec_threads;
};

// convert_image up to the finished output for `output_path`, which the caller commits in
// its turn or gives up by dropping it.
PendingReplacement convert_to_temporary(const std::filesystem::path& work_path_name,
                                        std::int64_t Modify_dimensions_width,
                                        const std::filesystem::path& output_path,
                                        const ConvertOptions& options);

}  // namespace batch_resize
