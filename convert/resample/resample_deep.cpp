// Lanczos resampling of images with 16-bit or float samples: as the 8-bit resampler,
// Lanczos (a = 3), straight colours weighted by alpha, but in double precision. Associated
// colours are already weighted, so every channel is filtered alike: the filter is linear,
// and a colour under alpha 0 keeps its light. 16-bit results are clamped to 0..65535;
// float colours are left unclamped, float alpha is kept within 0..1.
#include <algorithm>
#include <cmath>
#include <new>
#include <span>
#include <vector>

#include "convert/cancel.h"
#include "convert/failure.h"
#include "convert/image.h"
#include "convert/resample/resample_rows.h"
#include "convert/resample/resample_weights.h"

namespace batch_resize {
namespace {

// Normalised weights of every output index along one axis.
struct Axis {
    std::vector<std::uint32_t> first;
    std::vector<std::size_t> offset;  // into weights; the count is the next offset's distance
    std::vector<double> weights;
};

Axis make_axis(std::uint32_t source_size, std::uint32_t target_size) {
    checked_pixel_bytes(target_size, 1, sizeof(std::size_t) + sizeof(std::uint32_t));
    Axis axis;
    axis.first.resize(target_size);
    axis.offset.resize(std::size_t{target_size} + 1);
    for_each_lanczos_window(
        source_size, target_size,
        [&](std::uint32_t i, std::uint32_t first, std::span<const double> weights) {
            axis.first[i] = first;
            axis.offset[i] = axis.weights.size();
            axis.weights.insert(axis.weights.end(), weights.begin(), weights.end());
        });
    axis.offset[target_size] = axis.weights.size();
    return axis;
}

// Whether colours are multiplied by alpha for filtering and divided again after.
bool weighted_by_alpha(const Image& image) {
    return has_alpha(image.layout) && image.metadata.alpha == AlphaKind::straight;
}

// One source row as doubles, straight colours multiplied by alpha (alpha scaled to 0..1).
void load_row(const Image& image, const std::uint8_t* in, double* out) {
    const bool u16 = image.sample == SampleType::u16;
    const int channels = image.channels();
    const int bytes = sample_bytes(image.sample);
    const std::size_t samples = std::size_t{image.width} * channels;
    for (std::size_t k = 0; k < samples; ++k, in += bytes)
        out[k] = u16 ? double(load_native_u16(in)) : double(load_native_f32(in));
    if (!weighted_by_alpha(image)) return;
    const int colours = channels - 1;
    for (std::size_t k = 0; k < samples; k += channels) {
        const double alpha = u16 ? out[k + colours] / 65535.0 : out[k + colours];
        for (int c = 0; c < colours; ++c)
            out[k + c] *= alpha;
        out[k + colours] = alpha;
    }
}

void store_row(const double* sums, Image& image, std::uint32_t y) {
    const bool u16 = image.sample == SampleType::u16;
    const int channels = image.channels();
    const int bytes = sample_bytes(image.sample);
    const int colours = has_alpha(image.layout) ? channels - 1 : channels;
    const bool weighted = weighted_by_alpha(image);
    std::uint8_t* out = image.row(y);
    auto put = [&](std::uint8_t* at, double value) {
        if (u16)
            store_native_u16(at, std::uint16_t(std::clamp(value, 0.0, 65535.0) + 0.5));
        else
            store_native_f32(at, float(value));
    };
    for (std::uint32_t x = 0; x < image.width; ++x) {
        const double* pixel = sums + std::size_t{x} * channels;
        std::uint8_t* target = out + std::size_t{x} * channels * bytes;
        if (colours == channels) {
            for (int c = 0; c < channels; ++c)
                put(target + c * bytes, pixel[c]);
            continue;
        }
        if (!weighted) {
            for (int c = 0; c < colours; ++c)
                put(target + c * bytes, pixel[c]);
            put(target + colours * bytes,
                u16 ? pixel[colours] : std::clamp(pixel[colours], 0.0, 1.0));
            continue;
        }
        const double alpha = std::clamp(pixel[colours], 0.0, 1.0);
        const double stored_alpha = u16 ? std::floor(alpha * 65535.0 + 0.5) : alpha;
        put(target + colours * bytes, stored_alpha);
        for (int c = 0; c < colours; ++c)
            put(target + c * bytes, stored_alpha == 0.0 ? 0.0 : pixel[c] / alpha);
    }
}

// The horizontal pass's rows are kept as floats: 24 bits hold a 16-bit level to within
// 1/256.
class DeepEngine final : public RowResampler::Engine {
  public:
    DeepEngine(const Image& header, std::uint32_t width, std::uint32_t height, Axis across,
               Axis down)
        : Engine(Image(header.layout, width, height, header.sample), header.height,
                 header.row_bytes()),
          shape_(shape_of(header)),
          channels_(header.channels()),
          across_(std::move(across)),
          down_(std::move(down)),
          window_(window_of(down_, std::size_t{width} * channels_)),
          row_(std::size_t{header.width} * channels_),
          sums_(window_.row_floats()) {
        target.metadata = header.metadata;
    }

    void take_row(const std::uint8_t* source_row, std::uint32_t y) override {
        if (float* out = window_.slot(y)) {
            load_row(shape_, source_row, row_.data());
            for (std::uint32_t x = 0; x < target.width; ++x) {
                const double* w = across_.weights.data() + across_.offset[x];
                const std::size_t count = across_.offset[x + 1] - across_.offset[x];
                const double* pixel = row_.data() + std::size_t{across_.first[x]} * channels_;
                for (int c = 0; c < channels_; ++c) {
                    double sum = 0.0;
                    for (std::size_t k = 0; k < count; ++k)
                        sum += w[k] * pixel[k * channels_ + c];
                    out[std::size_t{x} * channels_ + c] = float(sum);
                }
            }
        }
        const std::size_t stride = window_.row_floats();
        window_.make_ready(y, [&](std::uint32_t out, const float* rows) {
            std::fill(sums_.begin(), sums_.end(), 0.0);
            const double* w = down_.weights.data() + down_.offset[out];
            const std::size_t count = down_.offset[out + 1] - down_.offset[out];
            for (std::size_t k = 0; k < count; ++k) {
                const float* in = rows + k * stride;
                for (std::size_t i = 0; i < stride; ++i)
                    sums_[i] += w[k] * double(in[i]);
            }
            store_row(sums_.data(), target, out);
        });
    }

    void set_spare_rows(std::uint32_t rows) override { window_.set_spare_rows(rows); }

  private:
    static VerticalWindow window_of(const Axis& down, std::size_t row_floats) {
        std::vector<std::uint32_t> last(down.first.size());
        for (std::size_t y = 0; y < last.size(); ++y)
            last[y] = down.first[y] + std::uint32_t(down.offset[y + 1] - down.offset[y]) - 1;
        return VerticalWindow(down.first, std::move(last), row_floats);
    }

    static Image shape_of(const Image& header) {
        Image shape;
        shape.layout = header.layout;
        shape.sample = header.sample;
        shape.width = header.width;
        shape.height = header.height;
        shape.metadata.alpha = header.metadata.alpha;
        return shape;
    }

    Image shape_;  // the source rows' layout, sample type, width and alpha kind; no pixels
    int channels_;
    Axis across_, down_;
    VerticalWindow window_;
    std::vector<double> row_, sums_;
};

}  // namespace

std::unique_ptr<RowResampler::Engine> deep_engine(const Image& header, std::uint32_t width,
                                                  std::uint32_t height) {
    if (header.sample == SampleType::u8) fail("not a deep image");
    return std::make_unique<DeepEngine>(header, width, height, make_axis(header.width, width),
                                        make_axis(header.height, height));
}

std::uint64_t deep_working_bytes(std::uint32_t width, std::uint32_t height, int channels,
                                 std::uint32_t target_width, std::uint32_t target_height) {
    // Twice the window's float rows; a double source row and a double sum row; the
    // axes' double weights with their starts and offsets.
    const std::uint64_t target_floats = std::uint64_t(target_width) * channels;
    const std::uint64_t across = max_taps(width, target_width);
    const std::uint64_t down = max_taps(height, target_height);
    const std::uint64_t per_index = sizeof(std::size_t) + sizeof(std::uint32_t);
    return 2 * down * target_floats * sizeof(float) +
           (std::uint64_t(width) * channels + target_floats) * sizeof(double) +
           std::uint64_t(target_width) * (across * sizeof(double) + per_index) +
           std::uint64_t(target_height) * (down * sizeof(double) + per_index);
}

}  // namespace batch_resize
