#include "convert/convert_image.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "convert/cancel.h"
#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
#include "convert/codec/expansion.h"
#include "convert/codec_threads.h"
#include "convert/failure.h"
#include "convert/file_io.h"
#include "convert/formats/format_table.h"
#include "convert/resample/resample.h"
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

// Source rows handed from the decoder to the resampler at a time: enough to make the
// calls cheap, few enough to stay a small buffer however wide the picture, and whole
// batches of the resampler's, which it then reads where the decoder put them.
std::uint32_t batch_rows(std::uint64_t row_bytes, std::uint32_t height) {
    constexpr std::uint64_t batch_bytes = 256 * 1024;
    const std::uint64_t resampler_batch = RowResampler::batch_rows();
    std::uint64_t rows = row_bytes == 0 ? 1 : std::max<std::uint64_t>(1, batch_bytes / row_bytes);
    rows = (rows + resampler_batch - 1) / resampler_batch * resampler_batch;
    return std::uint32_t(std::min<std::uint64_t>(rows, height));
}

// Resamples the batches of rows it is handed on a thread of its own, one at a time, while
// the caller decodes the next: the same steps in the same order as on one thread.
class ResamplingThread {
  public:
    explicit ResamplingThread(RowResampler& resampler)
        : resampler_(resampler), job_(current_job_number()), thread_([this] { run(); }) {}
    ~ResamplingThread() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ResamplingThread(const ResamplingThread&) = delete;
    ResamplingThread& operator=(const ResamplingThread&) = delete;

    // Waits until the batch handed before is resampled, then hands this one.
    void push_rows(const std::uint8_t* rows, std::uint32_t count) {
        finish();
        std::lock_guard lock(mutex_);
        rows_ = rows;
        count_ = count;
        changed_.notify_all();
    }
    // Waits until every batch handed is resampled; throws what resampling threw.
    void finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return rows_ == nullptr; });
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

  private:
    void run() {
        const CurrentJob polls(job_);  // the resampler's polls answer for this file
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return rows_ != nullptr || ending_; });
            if (rows_ == nullptr) return;
            lock.unlock();
            try {
                if (!error_) resampler_.push_rows(rows_, count_);
            } catch (...) {
                error_ = std::current_exception();
            }
            lock.lock();
            rows_ = nullptr;
            changed_.notify_all();
        }
    }

    RowResampler& resampler_;
    const std::uint64_t job_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint8_t* rows_ = nullptr;
    std::uint32_t count_ = 0;
    std::exception_ptr error_;
    bool ending_ = false;
    std::thread thread_;
};

// Decodes row by row and resamples each batch of rows as it comes. Once there is a thread
// to spare (the last files of a batch), the resampler works on one batch while the decoder
// reads the next, into the second of two buffers (both counted in conversion_bytes).
Image stream(const ImageFormat& reader, ByteSource& file, const SizeCheck& plan) {
    std::unique_ptr<RowDecoder> decoder = reader.open_rows(file, plan);
    const TargetSize target = plan.target();
    const Image& header = decoder->header();
    RowResampler resampler = header.width == target.width && header.height == target.height
                                 ? RowResampler::copying(header)
                                 : RowResampler(header, target.width, target.height);
    const std::uint32_t batch = batch_rows(header.row_bytes(), header.height);
    const std::size_t buffer_bytes = checked_pixel_bytes(header.width, batch, header.pixel_bytes());
    UninitializedVector<std::uint8_t> rows(buffer_bytes);
    // Made before the thread, so that it is gone before the rows the thread may be reading.
    UninitializedVector<std::uint8_t> other;
    std::optional<ResamplingThread> resampling;
    // Asked as the picture starts and now and then: workers fall idle as a batch ends.
    constexpr std::uint32_t batches_between_asks = 16;
    std::uint32_t decoded = 0;
    for (std::uint32_t batches = 0; decoded < header.height; ++batches) {
        if (!resampling && batches % batches_between_asks == 0 && header.height - decoded > batch &&
            codec_threads() > 1) {
            try {
                other.resize(buffer_bytes);
                resampling.emplace(resampler);
            } catch (const std::system_error&) {
                // No thread to be had (an address-space limit, say): all on this one.
            }
        }
        std::uint32_t count = std::min(batch, header.height - decoded);
        decoder->read_rows(rows.data(), count);
        if (resampling) {
            resampling->push_rows(rows.data(), count);
            std::swap(rows, other);
        } else {
            resampler.push_rows(rows.data(), count);
        }
        decoded += count;
    }
    if (resampling) resampling->finish();
    // A palette may grow and metadata arrive with the last rows.
    Image result = resampler.finish();
    result.palette = header.palette;
    result.metadata = header.metadata;
    return result;
}

// Decodes the whole picture, then resamples it.
Image whole(const ImageFormat& reader, SourceFile& source, const SizeCheck& plan) {
    Image decoded = reader.decode(source.read_all(), plan);
    const TargetSize target = plan.target();
    if (decoded.width == target.width && decoded.height == target.height) return decoded;
    return resample(decoded, target.width, target.height);
}

}  // namespace

std::uint64_t conversion_bytes(std::uint32_t width, std::uint32_t heigth, SampleType sample,
                               std::uint32_t target_width, std::uint32_t target_height,
                               std::uint64_t decoder_holds, bool whole_picture) {
    // Reckoned at four channels, since the layout is not known when the size is.
    constexpr int channels = 4;
    const int pixel_bytes = channels * sample_bytes(sample);
    std::uint64_t bytes = checked_pixel_bytes(target_width, target_height, pixel_bytes);
    bytes +=
        RowResampler::working_bytes(width, heigth, channels, sample, target_width, target_height);
    // What a decoder reports held may have saturated: it must not wrap round to little.
    bytes = saturating_sum(bytes, decoder_holds);
    if (whole_picture)
        return saturating_sum(bytes, checked_pixel_bytes(width, heigth, pixel_bytes));
    const std::uint64_t row_bytes = std::uint64_t(width) * pixel_bytes;
    // Two batches of rows: the one being resampled and the one being decoded.
    return saturating_sum(bytes, 2 * row_bytes * batch_rows(row_bytes, heigth));
}

void convert_image(const std::filesystem::path& work_path_name,
                   std::int64_t Modify_dimensions_width, const std::filesystem::path& output_path) {
    convert_to_temporary(work_path_name, Modify_dimensions_width, output_path, {}).commit();
}

PendingReplacement convert_to_temporary(const std::filesystem::path& work_path_name,
                                        std::int64_t Modify_dimensions_width,
                                        const std::filesystem::path& output_path,
                                        const ConvertOptions& options) {
    keep_freed_memory_for_reuse();
    fill_freed_heap_for_tests();
    const CodecThreadsScope threads(options.codec_threads);
    SourceFile source(work_path_name);
    const ImageFormat* reader = format_for_content(source.head());
    if (reader == nullptr) fail("not an image");
    const ImageFormat& writer = writer_for(output_path);
    const bool streams = reader->open_rows != nullptr;

    const SizeCheck plan = [&](std::uint32_t width, std::uint32_t heigth, SampleType sample) {
        std::int64_t e = target_height(width, heigth, Modify_dimensions_width);
        if (!fits_in_32_bits(Modify_dimensions_width) || !fits_in_32_bits(e))
            fail("target size out of range");
        // Refuse before decoding what could never be held at once.
        const std::uint64_t needed =
            conversion_bytes(width, heigth, sample, std::uint32_t(Modify_dimensions_width),
                             std::uint32_t(e), plan.decoder_held_bytes(), !streams);
        if (needed > pixel_memory_ceiling())
            fail(FailureReason::larger_than_memory, "image larger than memory");
        if (options.reserve_memory) options.reserve_memory(needed);
        return TargetSize{std::uint32_t(Modify_dimensions_width), std::uint32_t(e)};
    };
    Image work_img = streams ? stream(*reader, source.bytes(), plan) : whole(*reader, source, plan);
    // The output may replace this very file, and Windows cannot replace an open file.
    source.close();
    throw_if_cancelled();
    // Resampling keeps the layout, so a writer that cannot store it refuses it now.
    if (!writer_takes(writer, work_img)) fail("writer cannot store this layout");

    Bytes encoded = encode_for_writer(writer, std::move(work_img));
    throw_if_cancelled();
    return PendingReplacement(output_path, std::move(encoded));
}

}  // namespace batch_resize
