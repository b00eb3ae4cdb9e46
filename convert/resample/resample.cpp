#include "convert/resample/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "convert/cancel.h"
#include "convert/codec_threads.h"
#include "convert/failure.h"
#include "convert/resample/resample_kernels.h"
#include "convert/resample/resample_rows.h"
#include "convert/resample/resample_weights.h"

namespace batch_resize {
namespace {

// The source pixels one output pixel reads along one axis, and where their weights
// start in AxisFilter::weights.
struct Taps {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::size_t weights_offset = 0;
};

// Lanczos weights for every output index along one axis, computed once and shared by
// all rows (or columns) of a pass.
struct AxisFilter {
    std::vector<Taps> taps;
    std::vector<float> weights;
};

void check_filter_fits(std::uint32_t source_size, std::uint32_t target_size) {
    checked_pixel_bytes(target_size, max_taps(source_size, target_size), sizeof(float));
    checked_pixel_bytes(target_size, 1, sizeof(Taps));
}

AxisFilter make_axis_filter(std::uint32_t source_size, std::uint32_t target_size) {
    AxisFilter filter;
    filter.taps.resize(target_size);
    filter.weights.reserve(std::size_t(target_size) *
                           std::size_t(max_taps(source_size, target_size)));
    for_each_lanczos_window(
        source_size, target_size,
        [&](std::uint32_t i, std::uint32_t first, std::span<const double> normalised) {
            // Zero weights at the window's ends only cost time.
            std::size_t begin = 0, end = normalised.size();
            while (end > begin + 1 && normalised[end - 1] == 0.0)
                --end;
            while (begin + 1 < end && normalised[begin] == 0.0)
                ++begin;
            filter.taps[i] = {first + std::uint32_t(begin), std::uint32_t(end - begin),
                              filter.weights.size()};
            for (std::size_t k = begin; k < end; ++k)
                filter.weights.push_back(float(normalised[k]));
        });
    return filter;
}

// The horizontal filter in the form the kernels read: each weight repeated for every
// channel of a pixel, every window padded with zeros to whole blocks.
struct HorizontalFilter {
    std::vector<HorizontalWindow> windows;
    UninitializedVector<float> weights;
    std::size_t widest_window = 0;  // lanes
};

HorizontalFilter expand_for_channels(const AxisFilter& filter, int channels) {
    const std::size_t block = weight_block_lanes(channels);
    HorizontalFilter expanded;
    expanded.windows.resize(filter.taps.size());
    std::size_t total = 0;
    for (const Taps& taps : filter.taps) {
        std::size_t used = std::size_t(taps.count) * channels;
        total += (used + block - 1) / block * block;
    }
    expanded.weights.resize(total);
    float* out = expanded.weights.data();
    for (std::size_t i = 0; i < filter.taps.size(); ++i) {
        const Taps& taps = filter.taps[i];
        std::size_t used = std::size_t(taps.count) * channels;
        std::size_t padded = (used + block - 1) / block * block;
        expanded.windows[i] = {std::size_t(taps.first) * std::size_t(channels), padded,
                               std::size_t(out - expanded.weights.data())};
        expanded.widest_window = std::max(expanded.widest_window, padded);
        for (std::uint32_t k = 0; k < taps.count; ++k)
            for (int c = 0; c < channels; ++c)
                *out++ = filter.weights[taps.weights_offset + k];
        out = std::fill_n(out, padded - used, 0.0f);
    }
    return expanded;
}

// Float buffer of width x height pixels plus `extra` floats, sized through the same
// overflow and memory checks as an Image.
UninitializedVector<float> float_pixels(std::uint32_t width, std::uint32_t height, int channels,
                                        std::size_t extra = 0) {
    std::size_t bytes = checked_pixel_bytes(width, height, channels * int(sizeof(float)));
    return UninitializedVector<float>(bytes / sizeof(float) + extra);
}

// The rows of a vertical window as the window keeps them.
VerticalWindow lanczos_window(const AxisFilter& vertical, std::size_t row_floats) {
    std::vector<std::uint32_t> first(vertical.taps.size()), last(vertical.taps.size());
    for (std::size_t y = 0; y < vertical.taps.size(); ++y) {
        first[y] = vertical.taps[y].first;
        last[y] = vertical.taps[y].first + vertical.taps[y].count - 1;
    }
    return VerticalWindow(std::move(first), std::move(last), row_floats);
}

Image result_like(const Image& header, std::uint32_t width, std::uint32_t height) {
    Image target(header.layout, width, height, header.sample);
    target.palette = header.palette;
    target.metadata = header.metadata;
    return target;
}

// The vertical pass of a reduction, made as the rows go by: each output row's sums are
// kept from its first source row to its last, and every batch of filtered rows is added
// to the sums of the outputs that read it. Only the outputs under way are held, a few
// rows however many taps each has, and a filtered row is read once, while it is fresh.
// The taps of an output still come in order, so its sums are those of the whole window;
// the last floats of a row, short of a whole block, take all their taps in one call
// (see ResampleKernels::vertical), from copies kept with the output's sums.
class RunningSums {
  public:
    // Batches are `batch` rows from source row 0 on, the last one perhaps shorter.
    RunningSums(const AxisFilter& filter, std::uint32_t batch, std::size_t row_floats)
        : filter_(filter),
          by_first_(filter.taps.size()),
          row_floats_(row_floats),
          block_floats_(row_floats / vertical_block_floats * vertical_block_floats),
          tail_floats_(row_floats - block_floats_) {
        for (std::uint32_t y = 0; y < by_first_.size(); ++y)
            by_first_[y] = y;
        std::stable_sort(by_first_.begin(), by_first_.end(), [&](std::uint32_t a, std::uint32_t b) {
            return filter.taps[a].first < filter.taps[b].first;
        });
        std::uint32_t most_taps = 0;
        for (const Taps& taps : filter.taps)
            most_taps = std::max(most_taps, taps.count);
        const std::size_t slot_floats = row_floats + std::size_t(most_taps) * tail_floats_;
        const std::uint32_t slots = outputs_under_way(filter, batch);
        slots_.resize(std::size_t(slots) * slot_floats);
        for (std::uint32_t slot = slots; slot-- > 0;)
            free_.push_back(slots_.data() + std::size_t(slot) * slot_floats);
        open_.reserve(slots);
    }

    // The most outputs whose windows meet one batch.
    static std::uint32_t outputs_under_way(const AxisFilter& filter, std::uint32_t batch) {
        std::uint32_t batches = 0;
        for (const Taps& taps : filter.taps)
            batches = std::max(batches, (taps.first + taps.count - 1) / batch + 1);
        std::vector<std::int64_t> change(std::size_t(batches) + 1);
        for (const Taps& taps : filter.taps) {
            ++change[taps.first / batch];
            --change[(taps.first + taps.count - 1) / batch + 1];
        }
        std::int64_t under_way = 0, most = 0;
        for (std::int64_t step : change)
            most = std::max(most, under_way += step);
        return std::uint32_t(most);
    }

    // Adds filtered source rows first.. first + count - 1, row_stride floats apart, and
    // calls done(y, sums) for every output whose last row was among them.
    template <class Done>
    void add(const ResampleKernels& kernels, const float* rows, std::size_t row_stride,
             std::uint32_t first, std::uint32_t count, Done&& done) {
        const std::uint32_t last = first + count - 1;
        for (; next_ < by_first_.size() && filter_.taps[by_first_[next_]].first <= last; ++next_) {
            float* sums = free_.back();
            free_.pop_back();
            std::fill_n(sums, row_floats_, 0.0f);
            open_.push_back({by_first_[next_], sums});
        }
        for (std::size_t k = 0; k < open_.size();) {
            const auto [y, sums] = open_[k];
            const Taps& taps = filter_.taps[y];
            const float* weights = filter_.weights.data() + taps.weights_offset;
            float* tails = sums + row_floats_;  // the tail floats of each row read so far
            const std::uint32_t from = std::max(taps.first, first);
            const std::uint32_t to = std::min(taps.first + taps.count - 1, last);
            for (std::uint32_t row = from; row <= to && tail_floats_ > 0; ++row)
                std::copy_n(rows + std::size_t(row - first) * row_stride + block_floats_,
                            tail_floats_, tails + std::size_t(row - taps.first) * tail_floats_);
            if (from <= to && block_floats_ > 0)
                kernels.vertical(rows + std::size_t(from - first) * row_stride, row_stride,
                                 weights + (from - taps.first), to - from + 1, block_floats_, sums);
            if (taps.first + taps.count - 1 > last) {
                ++k;
                continue;
            }
            if (tail_floats_ > 0)
                kernels.vertical(tails, tail_floats_, weights, taps.count, tail_floats_,
                                 sums + block_floats_);
            done(y, static_cast<const float*>(sums));
            free_.push_back(sums);
            open_[k] = open_.back();
            open_.pop_back();
        }
    }

  private:
    struct Open {
        std::uint32_t y;
        float* sums;  // row_floats, then the tails
    };
    const AxisFilter& filter_;
    std::vector<std::uint32_t> by_first_;  // outputs in the order their windows start
    std::size_t row_floats_, block_floats_, tail_floats_;
    std::size_t next_ = 0;  // in by_first_
    UninitializedVector<float> slots_;
    std::vector<float*> free_;
    std::vector<Open> open_;
};

// A shared push takes two batches for each thread it may split among, in at most
// shared_rows_bytes of source rows; the helpers' scratch takes at most
// helper_scratch_bytes in all. The bounds keep a wide picture's plan small.
constexpr std::uint32_t sharing_batches = 2 * RowResampler::most_sharing_threads;
constexpr std::uint64_t shared_rows_bytes = 2 << 20;
constexpr std::uint64_t helper_scratch_bytes = 4 << 20;

// Horizontal pass first, then vertical. With proportions kept both orders cost the
// same; this one reads the 8-bit source exactly once, in row order. Straight colours are
// multiplied by alpha so transparent pixels carry no colour into their neighbours;
// associated ones already are, and are filtered as they come.
// A reduction filters its rows in batches and keeps running sums; an enlargement,
// whose outputs each read only a few rows, keeps a window of filtered rows instead.
class EightBitEngine final : public RowResampler::Engine {
  public:
    EightBitEngine(const Image& header, std::uint32_t width, std::uint32_t height,
                   const ResampleKernels& kernels)
        : Engine(result_like(header, width, height), header.height, header.row_bytes()),
          kernels_(kernels),
          channels_(header.channels()),
          alpha_(has_alpha(header.layout) && header.metadata.alpha == AlphaKind::straight),
          source_width_(header.width),
          target_floats_(std::size_t(width) * channels_),
          horizontal_(expand_for_channels(make_axis_filter(header.width, width), channels_)),
          vertical_(make_axis_filter(header.height, height)) {
        const std::size_t scratch = kernels.scratch_floats(std::size_t(header.width) * channels_,
                                                           horizontal_.widest_window);
        scratch_ = UninitializedVector<float>(checked_pixel_bytes(scratch, 1, sizeof(float)) /
                                              sizeof(float));
        choose_vertical_pass(height < header.height);
    }

    std::uint32_t rows_at_once() const override {
        return helpers_ != nullptr ? RowResampler::sharing_rows(source_row_bytes) : batch_;
    }

    unsigned sharing_threads() const override {
        if (!running_) return 1;
        const std::uint64_t batches = RowResampler::sharing_rows(source_row_bytes) / batch_;
        const std::uint64_t helpers = helper_scratch_bytes / (scratch_.size() * sizeof(float));
        return unsigned(
            std::min<std::uint64_t>({RowResampler::most_sharing_threads, batches, 1 + helpers}));
    }
    void share(HelperThreads* helpers) override { helpers_ = running_ ? helpers : nullptr; }

    void use_window() override {
        if (rows_taken == 0) choose_vertical_pass(false);
    }

    void take_rows(const std::uint8_t* rows, std::uint32_t y, std::uint32_t count) override {
        if (!running_) return Engine::take_rows(rows, y, count);
        if (helpers_ != nullptr && y % batch_ == 0 && count >= 2 * batch_) {
            const std::uint32_t whole = count / batch_ * batch_;
            filter_shared(rows, y, whole);
            rows += whole * source_row_bytes;
            y += whole;
            count -= whole;
        }
        while (count > 0) {
            // Whole batches go straight from the caller's rows; the others are gathered.
            const std::uint32_t held = y % batch_;
            const std::uint32_t wanted = std::min(source_height - y, batch_ - held);
            const std::uint32_t taken = std::min(count, wanted);
            if (held == 0 && taken == wanted) {
                filter_batch(rows, y, taken);
            } else {
                if (gathered_.empty()) gathered_.resize(std::size_t(batch_) * source_row_bytes);
                std::memcpy(gathered_.data() + held * source_row_bytes, rows,
                            taken * source_row_bytes);
                if (taken == wanted) filter_batch(gathered_.data(), y - held, held + taken);
            }
            rows += taken * source_row_bytes;
            y += taken;
            count -= taken;
        }
    }

    void take_row(const std::uint8_t* row, std::uint32_t y) override {
        if (float* between = window_->slot(y))
            kernels_.horizontal(input(row, 1), scratch_.data(), between, target_floats_);
        window_->make_ready(y, [&](std::uint32_t out, const float* rows) {
            // The filtered row is in the window; its buffer holds the sums now.
            const Taps& taps = vertical_.taps[out];
            float* sums = filtered_.data();
            std::fill_n(sums, target_floats_, 0.0f);
            kernels_.vertical(rows, target_floats_, vertical_.weights.data() + taps.weights_offset,
                              taps.count, target_floats_, sums);
            kernels_.store_row(sums, target.width, channels_, alpha_, target.row(out));
        });
    }

    void set_spare_rows(std::uint32_t rows) override {
        if (window_) window_->set_spare_rows(rows);
    }

  private:
    void choose_vertical_pass(bool running_sums) {
        batch_ = running_sums ? kernels_.batch_rows : 1;
        // Rows a multiple of 4 KiB apart would all fall into the same few sets of the L1
        // cache, more of them than it has ways.
        filtered_stride_ = target_floats_ + (target_floats_ % 1024 == 0 ? 16 : 0);
        filtered_ = float_pixels(target.width, batch_, channels_,
                                 batch_ * (filtered_stride_ - target_floats_));
        running_.reset();
        window_.reset();
        if (running_sums)
            running_.emplace(vertical_, batch_, target_floats_);
        else
            window_.emplace(lanczos_window(vertical_, target_floats_));
    }

    HorizontalInput input(const std::uint8_t* rows, std::uint32_t count) const {
        return {rows,
                source_row_bytes,
                count,
                source_width_,
                channels_,
                alpha_,
                horizontal_.windows,
                horizontal_.weights.data(),
                horizontal_.widest_window};
    }

    // Whole batches of rows, their horizontal pass split among the helpers in use by
    // batches (a row's sums are the same in any batch), then the running sums in order.
    void filter_shared(const std::uint8_t* rows, std::uint32_t first, std::uint32_t count) {
        const std::uint32_t batches = count / batch_;
        const unsigned threads = std::min({1 + helpers_->used(), sharing_threads(), batches});
        if (shared_filtered_.empty())
            shared_filtered_ =
                float_pixels(target.width, sharing_batches * batch_, channels_,
                             sharing_batches * batch_ * (filtered_stride_ - target_floats_));
        while (helper_scratch_.size() + 1 < threads)
            helper_scratch_.emplace_back(scratch_.size());
        helpers_->run(threads, [&](unsigned part) {
            const std::uint32_t from = batches * part / threads * batch_;
            const std::uint32_t to = batches * (part + 1) / threads * batch_;
            if (from == to) return;
            float* scratch = part == 0 ? scratch_.data() : helper_scratch_[part - 1].data();
            kernels_.horizontal(input(rows + from * source_row_bytes, to - from), scratch,
                                shared_filtered_.data() + from * filtered_stride_,
                                filtered_stride_);
        });
        for (std::uint32_t done = 0; done < count; done += batch_)
            running_->add(
                kernels_, shared_filtered_.data() + done * filtered_stride_, filtered_stride_,
                first + done, batch_, [&](std::uint32_t out, const float* sums) {
                    kernels_.store_row(sums, target.width, channels_, alpha_, target.row(out));
                });
    }

    void filter_batch(const std::uint8_t* rows, std::uint32_t first, std::uint32_t count) {
        kernels_.horizontal(input(rows, count), scratch_.data(), filtered_.data(),
                            filtered_stride_);
        running_->add(kernels_, filtered_.data(), filtered_stride_, first, count,
                      [&](std::uint32_t out, const float* sums) {
                          kernels_.store_row(sums, target.width, channels_, alpha_,
                                             target.row(out));
                      });
    }

    const ResampleKernels& kernels_;
    int channels_;
    bool alpha_;
    std::uint32_t source_width_;
    std::size_t target_floats_;    // in a filtered row
    std::size_t filtered_stride_;  // from one filtered row to the next
    HorizontalFilter horizontal_;
    AxisFilter vertical_;
    std::uint32_t batch_ = 1;  // source rows filtered at once
    UninitializedVector<float> scratch_;
    // A batch of filtered rows for a reduction, one row for an enlargement.
    UninitializedVector<float> filtered_;
    // The rows of a batch that came in pieces.
    UninitializedVector<std::uint8_t> gathered_;
    std::optional<RunningSums> running_;
    std::optional<VerticalWindow> window_;
    // While shared: the threads, a shared push's filtered rows and the helpers' scratch.
    HelperThreads* helpers_ = nullptr;
    UninitializedVector<float> shared_filtered_;
    std::vector<UninitializedVector<float>> helper_scratch_;
};

// Output index i takes source index floor((i + 0.5) * scale).
std::vector<std::uint32_t> nearest_indices(std::uint32_t source_size, std::uint32_t target_size) {
    checked_pixel_bytes(target_size, 1, sizeof(std::uint32_t));
    std::vector<std::uint32_t> indices(target_size);
    double scale = double(source_size) / double(target_size);
    double last_index = double(source_size) - 1.0;
    for (std::uint32_t i = 0; i < target_size; ++i)
        indices[i] =
            std::uint32_t(std::clamp(std::floor((double(i) + 0.5) * scale), 0.0, last_index));
    return indices;
}

// Each output row picks its source row, which the indices give in order.
class NearestEngine final : public RowResampler::Engine {
  public:
    NearestEngine(const Image& header, std::uint32_t width, std::uint32_t height)
        : Engine(result_like(header, width, height), header.height, header.row_bytes()),
          channels_(header.channels()),
          columns_(nearest_indices(header.width, width)),
          rows_(nearest_indices(header.height, height)) {}

    void take_row(const std::uint8_t* row, std::uint32_t y) override {
        for (; next_ < rows_.size() && rows_[next_] == y; ++next_) {
            std::uint8_t* to = target.row(next_);
            for (std::uint32_t x = 0; x < target.width; ++x) {
                const std::uint8_t* pixel = row + std::size_t(columns_[x]) * channels_;
                for (int c = 0; c < channels_; ++c)
                    *to++ = pixel[c];
            }
        }
    }

  private:
    int channels_;
    std::vector<std::uint32_t> columns_, rows_;
    std::uint32_t next_ = 0;
};

class CopyEngine final : public RowResampler::Engine {
  public:
    explicit CopyEngine(const Image& header)
        : Engine(result_like(header, header.width, header.height), header.height,
                 header.row_bytes()) {}

    void take_row(const std::uint8_t* row, std::uint32_t y) override {
        std::memcpy(target.row(y), row, source_row_bytes);
    }
};

}  // namespace

SimdTarget best_simd_target() {
    static const SimdTarget best = [] {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
            return SimdTarget::avx512;
        if (avx2) return SimdTarget::avx2;
        if (__builtin_cpu_supports("sse4.1")) return SimdTarget::sse41;
#endif
        return SimdTarget::portable;
    }();
    return best;
}

const ResampleKernels* kernels_for(SimdTarget target) {
    if (target > best_simd_target()) return nullptr;
    switch (target) {
        case SimdTarget::avx512:
            return avx512_kernels();
        case SimdTarget::avx2:
            return avx2_kernels();
        case SimdTarget::sse41:
            return sse41_kernels();
        default:
            return portable_kernels();
    }
}

Image resample(const Image& source, std::uint32_t width, std::uint32_t height) {
    return resample(source, width, height, best_simd_target());
}

Image resample(const Image& source, std::uint32_t width, std::uint32_t height, SimdTarget simd) {
    throw_if_cancelled();
    if (source.pixels.size() !=
        checked_pixel_bytes(source.width, source.height, source.pixel_bytes()))
        fail("source pixels do not match its size");
    RowResampler rows(source, width, height, simd);
    rows.push_rows(source.pixels.data(), source.height);
    return rows.finish();
}

RowResampler::RowResampler(const Image& header, std::uint32_t width, std::uint32_t height)
    : RowResampler(header, width, height, best_simd_target()) {}

RowResampler::RowResampler(const Image& header, std::uint32_t width, std::uint32_t height,
                           SimdTarget simd) {
    const ResampleKernels* kernels = kernels_for(simd);
    if (kernels == nullptr) fail("instruction set not available");
    if (width == 0 || height == 0) fail("empty target size");
    try {
        if (header.sample != SampleType::u8) {
            engine_ = deep_engine(header, width, height);
        } else if (width == header.width && height == header.height) {
            engine_ = std::make_unique<CopyEngine>(header);
        } else if (header.layout == PixelLayout::palette || header.layout == PixelLayout::bilevel) {
            engine_ = std::make_unique<NearestEngine>(header, width, height);
        } else {
            check_filter_fits(header.width, width);
            check_filter_fits(header.height, height);
            checked_pixel_bytes(width, max_taps(header.width, width),
                                header.channels() * int(sizeof(float)));
            engine_ = std::make_unique<EightBitEngine>(header, width, height, *kernels);
        }
    } catch (const std::bad_alloc&) {
        // The size checks bound each buffer alone; together they may still not fit.
        fail("out of memory while resampling");
    }
}

RowResampler::RowResampler(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

RowResampler RowResampler::copying(const Image& header) {
    try {
        return RowResampler(std::make_unique<CopyEngine>(header));
    } catch (const std::bad_alloc&) {
        fail("out of memory while resampling");
    }
}

RowResampler::~RowResampler() = default;
RowResampler::RowResampler(RowResampler&&) noexcept = default;
RowResampler& RowResampler::operator=(RowResampler&&) noexcept = default;

void RowResampler::push_rows(const std::uint8_t* rows, std::uint32_t count) {
    Engine& engine = *engine_;
    if (count > engine.source_height - engine.rows_taken) fail("more rows than the picture has");
    try {
        for (std::uint32_t done = 0; done < count;) {
            throw_if_cancelled();
            const std::uint32_t rows_now = std::min(count - done, engine.rows_at_once());
            engine.take_rows(rows + std::size_t(done) * engine.source_row_bytes, engine.rows_taken,
                             rows_now);
            engine.rows_taken += rows_now;
            done += rows_now;
        }
    } catch (const std::bad_alloc&) {
        fail("out of memory while resampling");
    }
}

std::uint32_t RowResampler::batch_rows() {
    return kernels_for(best_simd_target())->batch_rows;
}

std::uint32_t RowResampler::rows_taken() const {
    return engine_->rows_taken;
}

Image RowResampler::finish() {
    if (engine_->rows_taken != engine_->source_height) fail("picture rows missing");
    return std::move(engine_->target);
}

void RowResampler::share_with(HelperThreads* helpers) {
    engine_->share(helpers);
}

unsigned RowResampler::sharing_threads() const {
    return engine_->sharing_threads();
}

std::uint32_t RowResampler::sharing_rows(std::uint64_t row_bytes) {
    const std::uint64_t batch = batch_rows();
    const std::uint64_t fit = shared_rows_bytes / std::max<std::uint64_t>(row_bytes, 1);
    return std::uint32_t(
        std::clamp<std::uint64_t>(fit / batch * batch, batch, sharing_batches * batch));
}

std::uint64_t RowResampler::sharing_rows_bytes(std::uint64_t row_bytes, std::uint32_t height) {
    // Narrower rows fit more of them, never more bytes.
    const std::uint64_t rows = std::min<std::uint64_t>(sharing_rows(row_bytes), height);
    return std::max(
        rows * row_bytes,
        std::min<std::uint64_t>(
            shared_rows_bytes,
            std::min<std::uint64_t>(sharing_batches * batch_rows(), height) * row_bytes));
}

std::uint64_t RowResampler::sharing_bytes(std::uint32_t width, int channels, SampleType sample,
                                          std::uint32_t target_width) {
    if (sample != SampleType::u8) return 0;
    const ResampleKernels& kernels = *kernels_for(best_simd_target());
    const std::uint64_t source_lanes = std::uint64_t(width) * channels;
    const std::uint64_t window_lanes = max_taps(width, target_width) * channels + 24;
    const std::uint64_t filtered = std::uint64_t(sharing_batches) * batch_rows() *
                                   (std::uint64_t(target_width) * channels + 16) * sizeof(float);
    const std::uint64_t scratch = (most_sharing_threads - 1) *
                                  kernels.scratch_floats(source_lanes, window_lanes) *
                                  sizeof(float);
    return filtered + std::min(scratch, helper_scratch_bytes);
}

void RowResampler::set_spare_window_rows(std::uint32_t extra_rows) {
    engine_->set_spare_rows(extra_rows);
}

void RowResampler::use_window_for_reduction() {
    engine_->use_window();
}

std::uint64_t RowResampler::working_bytes(std::uint32_t width, std::uint32_t height, int channels,
                                          SampleType sample, std::uint32_t target_width,
                                          std::uint32_t target_height) {
    if (sample != SampleType::u8)
        return deep_working_bytes(width, height, channels, target_width, target_height);
    // Twice the window's rows (see VerticalWindow) and a row of sums; or the running
    // sums of the outputs that meet a batch (at most batch + 6 when reducing), each with
    // the tails of its rows, a batch of filtered rows (padded) and one of gathered source
    // rows. Then the kernels' scratch, the expanded horizontal weights (padded per
    // window to a block), the vertical weights and taps.
    const ResampleKernels& kernels = *kernels_for(best_simd_target());
    const std::uint64_t batch = kernels.batch_rows;
    const std::uint64_t row = std::uint64_t(target_width) * channels * sizeof(float);
    const std::uint64_t across = max_taps(width, target_width);
    const std::uint64_t down = max_taps(height, target_height);
    const std::uint64_t source_lanes = std::uint64_t(width) * channels;
    const std::uint64_t window_lanes = across * channels + 24;
    const std::uint64_t window = (2 * down + 1) * row;
    const std::uint64_t tails = down * (vertical_block_floats - 1) * sizeof(float);
    const std::uint64_t running =
        (batch + 6) * (row + tails) + batch * (row + 16 * sizeof(float)) + batch * source_lanes;
    return std::max(window, running) +
           kernels.scratch_floats(source_lanes, window_lanes) * sizeof(float) +
           std::uint64_t(target_width) * window_lanes * sizeof(float) +
           std::uint64_t(target_width) * sizeof(HorizontalWindow) +
           std::uint64_t(target_height) * (down * sizeof(float) + sizeof(Taps));
}

}  // namespace batch_resize
