// The row machinery shared by the resamplers: how each kind of resampling takes source
// rows one at a time, and the window of horizontally filtered rows that the vertical
// pass reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "convert/image.h"
#include "convert/resample/resample.h"
#include "convert/uninitialized.h"

namespace batch_resize {

class RowResampler::Engine {
  public:
    explicit Engine(Image result, std::uint32_t source_height, std::size_t source_row_bytes)
        : target(std::move(result)),
          source_height(source_height),
          source_row_bytes(source_row_bytes) {}
    virtual ~Engine() = default;
    // Source row `y`; rows arrive in order, each exactly once.
    virtual void take_row(const std::uint8_t* row, std::uint32_t y) = 0;
    // Source rows y.. y + count - 1, source_row_bytes apart, at most rows_at_once().
    virtual void take_rows(const std::uint8_t* rows, std::uint32_t y, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i)
            take_row(rows + i * source_row_bytes, y + i);
    }
    // The rows handed over at once between two polls of the cancel flag.
    virtual std::uint32_t rows_at_once() const { return 1; }
    // The most threads the engine splits a push among, and the helpers to split them
    // among from now on (nullptr: none).
    virtual unsigned sharing_threads() const { return 1; }
    virtual void share(HelperThreads*) {}
    virtual void set_spare_rows(std::uint32_t) {}
    virtual void use_window() {}

    Image target;
    std::uint32_t source_height;
    std::size_t source_row_bytes;
    std::uint32_t rows_taken = 0;
};

// The horizontal pass's rows for outputs made in order, output y reading source rows
// first[y]..last[y]. A source row is kept from its arrival until the last output that
// reads it is made; rows are stored back to back so that every output's rows lie at a
// fixed stride, and the kept ones are moved back to the start when the buffer is full.
class VerticalWindow {
  public:
    VerticalWindow(std::vector<std::uint32_t> first, std::vector<std::uint32_t> last,
                   std::size_t row_floats)
        : first_(std::move(first)),
          last_(std::move(last)),
          keep_from_(first_),
          row_floats_(row_floats) {
        for (std::size_t y = keep_from_.size(); y-- > 1;)
            keep_from_[y - 1] = std::min(keep_from_[y - 1], keep_from_[y]);
        for (std::size_t y = 0; y < first_.size(); ++y)
            needed_rows_ = std::max(needed_rows_, last_[y] + 1 - keep_from_[y]);
        spare_rows_ = needed_rows_;
    }

    void set_spare_rows(std::uint32_t rows) { spare_rows_ = rows; }

    // Where source row `y` goes, or nullptr when no output still to be made reads it.
    float* slot(std::uint32_t y) {
        if (next_ == first_.size() || y < keep_from_[next_]) return nullptr;
        if (rows_.empty()) {
            capacity_ = needed_rows_ + spare_rows_;
            rows_.resize(capacity_ * row_floats_);
            base_ = y;
        }
        if (y - base_ == capacity_) {
            // Slots before keep_from hold rows no output reads any more.
            std::uint32_t keep = keep_from_[next_];
            std::memmove(rows_.data(), row(keep),
                         std::size_t(y - keep) * row_floats_ * sizeof(float));
            base_ = keep;
        }
        return row(y);
    }

    // Calls make(y, rows) for every output whose last row is now in, in order: `rows`
    // points at source row first[y] and the next ones follow at stride row_floats().
    template <class Make>
    void make_ready(std::uint32_t source_row, Make&& make) {
        while (next_ < first_.size() && last_[next_] <= source_row) {
            make(next_, static_cast<const float*>(row(first_[next_])));
            ++next_;
        }
    }

    std::size_t row_floats() const { return row_floats_; }

  private:
    float* row(std::uint32_t y) { return rows_.data() + std::size_t(y - base_) * row_floats_; }

    std::vector<std::uint32_t> first_, last_, keep_from_;
    std::size_t row_floats_;
    std::uint32_t needed_rows_ = 1, spare_rows_ = 0, capacity_ = 0, base_ = 0, next_ = 0;
    UninitializedVector<float> rows_;
};

// The deep (16-bit and float) resampler's engine.
std::unique_ptr<RowResampler::Engine> deep_engine(const Image& header, std::uint32_t width,
                                                  std::uint32_t height);
// What deep_engine holds besides the result, at most.
std::uint64_t deep_working_bytes(std::uint32_t width, std::uint32_t height, int channels,
                                 std::uint32_t target_width, std::uint32_t target_height);

}  // namespace batch_resize
