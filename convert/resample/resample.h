// Rescaling of decoded pixels: pure computation, no I/O.
#pragma once

#include <cstdint>
#include <memory>

#include "convert/image.h"

namespace batch_resize {

enum class SimdTarget : std::uint8_t;
class HelperThreads;

// A copy of `source` at width x height in the same layout, with the same palette and
// metadata. Palette and bilevel images are resampled by nearest neighbour; all others
// with Lanczos (a = 3), straight colours weighted by alpha, associated ones (see
// AlphaKind) filtered as they are. Polls the cancel flag between rows.
Image resample(const Image& source, std::uint32_t width, std::uint32_t height);

// resample() for a picture whose rows arrive top to bottom, a few at a time: each
// source row goes through the horizontal pass as it comes, and each output row is
// made as soon as the rows its vertical window reads are in. Only those rows are
// held, besides the result, so a picture of any height costs the same memory. The
// result is byte for byte what resample() makes of the whole picture.
class RowResampler {
  public:
    // `header` gives the source's layout, sample type, size, palette and metadata; its
    // pixels are not read. Fails (ConversionFailure) on an empty or unmanageable target.
    RowResampler(const Image& header, std::uint32_t width, std::uint32_t height);
    RowResampler(const Image& header, std::uint32_t width, std::uint32_t height, SimdTarget simd);
    // The source's rows unchanged: what a conversion at the stored size writes.
    static RowResampler copying(const Image& header);
    ~RowResampler();
    RowResampler(RowResampler&&) noexcept;
    RowResampler& operator=(RowResampler&&) noexcept;

    // The next `count` source rows, header.row_bytes() each, back to back. Polls the
    // cancel flag between rows, or between batches of rows; fails past the last row.
    void push_rows(const std::uint8_t* rows, std::uint32_t count);
    // The rows a reduction filters at once on this processor: pushes of whole batches
    // are read where they lie, the others are first gathered.
    static std::uint32_t batch_rows();
    std::uint32_t rows_taken() const;
    // The result, once every source row is in; fails before.
    Image finish();

    // Bytes held besides the result while a width x height picture of `channels` and
    // `sample` is scaled to target_width x target_height: the rows of the window, the
    // filter tables and the row buffers. An upper bound, to plan with before decoding.
    static std::uint64_t working_bytes(std::uint32_t width, std::uint32_t height, int channels,
                                       SampleType sample, std::uint32_t target_width,
                                       std::uint32_t target_height);

    // Lets the horizontal pass of each push run on `helpers` besides the calling thread,
    // the push's whole batches split among them; the bytes are those of one thread. Only
    // a reduction of 8-bit pictures by Lanczos splits (see splits()); the others stay on
    // the calling thread. The helpers must outlive every push; nullptr takes them back.
    void share_with(HelperThreads* helpers);
    // The threads, the calling one included, a shared push splits its rows among at most:
    // one when the picture does not split, fewer than most_sharing_threads for wide rows,
    // whose helpers' buffers would take too much memory.
    unsigned sharing_threads() const;
    static constexpr unsigned most_sharing_threads = 8;
    // The rows of `row_bytes` a shared push takes at once (pushes of that many are split
    // whole): a few batches for each thread, within a bound of bytes; and those bytes at
    // most, for rows of at most `row_bytes`, to plan with.
    static std::uint32_t sharing_rows(std::uint64_t row_bytes);
    static std::uint64_t sharing_rows_bytes(std::uint64_t row_bytes, std::uint32_t height);
    // What sharing holds besides working_bytes, at most: the filtered rows of a shared
    // push and the helpers' scratch.
    static std::uint64_t sharing_bytes(std::uint32_t width, int channels, SampleType sample,
                                       std::uint32_t target_width);

    class Engine;

    // For tests: keep `extra_rows` more rows than the vertical window needs before
    // shifting the window's rows back to the start of their buffer.
    void set_spare_window_rows(std::uint32_t extra_rows);
    // For tests: a reduction's vertical pass as an enlargement's, through the window of
    // filtered rows instead of running sums, to hold the two against each other. Only
    // before the first row.
    void use_window_for_reduction();

  private:
    explicit RowResampler(std::unique_ptr<Engine> engine);
    std::unique_ptr<Engine> engine_;
};

}  // namespace batch_resize
