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
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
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

// The rows handed over at once while the resampler splits its work among threads: its
// shared pushes whole, if more than batch_rows().
std::uint32_t sharing_batch_rows(std::uint64_t row_bytes, std::uint32_t height) {
    return std::min(std::max(batch_rows(row_bytes, height), RowResampler::sharing_rows(row_bytes)),
                    height);
}

// Decodes row by row and resamples each batch of rows as it comes. Once there are threads
// to spare (the last files of a batch), the resampler works on one batch while the decoder
// reads the next, into the second of two buffers; with more, the resampler splits each
// batch among them, and the batches grow so that each thread has whole ones (both buffers
// of that size counted in conversion_bytes).
Image stream(const ImageFormat& reader, ByteSource& file, const SizeCheck& plan) {
    std::unique_ptr<RowDecoder> decoder = reader.open_rows(file, plan);
    const TargetSize target = plan.target();
    const Image& header = decoder->header();
    RowResampler resampler = header.width == target.width && header.height == target.height
                                 ? RowResampler::copying(header)
                                 : RowResampler(header, target.width, target.height);
    const unsigned sharing = resampler.sharing_threads();
    const bool splits = sharing > 1;
    std::uint32_t batch = batch_rows(header.row_bytes(), header.height);
    const std::uint32_t shared_batch = sharing_batch_rows(header.row_bytes(), header.height);
    UninitializedVector<std::uint8_t> rows(
        checked_pixel_bytes(header.width, batch, header.pixel_bytes()));
    // Made before the threads, so that they are gone before the rows they may be reading.
    UninitializedVector<std::uint8_t> other;
    HelperThreads helpers;
    std::optional<ResamplingThread> resampling;
    // The decoder, and the resampling thread with the helpers it splits its pushes among.
    const unsigned wanted = 1 + sharing;
    // Asked as the picture starts and now and then: workers fall idle as a batch ends.
    constexpr std::uint32_t batches_between_asks = 16;
    std::uint32_t decoded = 0;
    for (std::uint32_t batches = 0; decoded < header.height; ++batches) {
        if (batches % batches_between_asks == 0 && header.height - decoded > batch) {
            const unsigned threads = codec_threads(wanted);
            if (threads > 1) {
                try {
                    if (!resampling) {
                        if (splits && batch < shared_batch) {
                            batch = shared_batch;
                            UninitializedVector<std::uint8_t>().swap(rows);
                            rows.resize(
                                checked_pixel_bytes(header.width, batch, header.pixel_bytes()));
                        }
                        other.resize(rows.size());
                        // Handed over before the resampling thread pushes anything.
                        resampler.share_with(&helpers);
                        resampling.emplace(resampler);
                    }
                    helpers.use(threads - 2);
                } catch (const std::system_error&) {
                    // No thread to be had (an address-space limit, say): fewer threads.
                }
            } else if (resampling) {
                // The threads are given back: all on this one again.
                resampling->finish();
                resampling.reset();
                helpers.use(0);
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
    resampling.reset();
    codec_threads(1);  // the threads are given back for the encoder
    // A palette may grow and metadata arrive with the last rows.
    Image result = resampler.finish();
    result.palette = header.palette;
    result.metadata = header.metadata;
    return result;
}

// Decodes the whole picture, then resamples it.
Image whole(const ImageFormat& reader, SourceFile& source, const SizeCheck& plan) {
    Image decoded = reader.decode(source.read_all(), plan);
    codec_threads(1);  // what the decoder took is given back
    const TargetSize target = plan.target();
    if (decoded.width == target.width && decoded.height == target.height) return decoded;
    throw_if_cancelled();
    RowResampler resampler(decoded, target.width, target.height);
    HelperThreads helpers;
    if (resampler.sharing_threads() > 1) {
        const unsigned threads = codec_threads(resampler.sharing_threads());
        try {
            helpers.use(threads - 1);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those started.
        }
        resampler.share_with(&helpers);
    }
    resampler.push_rows(decoded.pixels.data(), decoded.height);
    codec_threads(1);
    return resampler.finish();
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
    // What sharing the resampler's work holds.
    bytes =
        saturating_sum(bytes, RowResampler::sharing_bytes(width, channels, sample, target_width));
    if (whole_picture)
        return saturating_sum(bytes, checked_pixel_bytes(width, heigth, pixel_bytes));
    const std::uint64_t row_bytes = std::uint64_t(width) * pixel_bytes;
    // Two batches of rows, the one being resampled and the one being decoded, as large as
    // they grow while the resampler's work is shared.
    const std::uint64_t batch_bytes = std::max(row_bytes * batch_rows(row_bytes, heigth),
                                               RowResampler::sharing_rows_bytes(row_bytes, heigth));
    return saturating_sum(bytes, 2 * batch_bytes);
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
