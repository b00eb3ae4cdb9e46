// The Lanczos-3 weights of one axis, built in one place for both resamplers: the 8-bit
// one keeps them as floats, the deep one as doubles, of the same normalised values.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

namespace batch_resize {

// Half the kernel's width in source pixels when enlarging; reducing widens it by the
// reduction factor, so every source pixel contributes.
constexpr double lanczos_radius = 3.0;

// Upper bound on the taps one output index can have along an axis.
inline std::uint64_t max_taps(std::uint32_t source_size, std::uint32_t target_size) {
    double scale = double(source_size) / double(target_size);
    double support = lanczos_radius * std::max(scale, 1.0);
    double bound = std::ceil(2.0 * support) + 2.0;
    return bound >= double(source_size) ? source_size : std::uint64_t(bound);
}

inline double lanczos(double x) {
    if (std::abs(x) >= lanczos_radius) return 0.0;
    auto sinc = [](double t) {
        if (t == 0.0) return 1.0;
        double pi_t = std::numbers::pi * t;
        return std::sin(pi_t) / pi_t;
    };
    return sinc(x) * sinc(x / lanczos_radius);
}

// lanczos(x) remembered by x's exact bits, so a value is the very one the kernel gives.
// An axis's windows repeat their offsets whenever the scale is a short binary fraction
// (any size over a power of two, such as 1024), so most come back; a look-up costs a
// fraction of the two sines, above all where the C library's sine goes through the x87
// unit (mingw's).
class LanczosValues {
  public:
    double operator()(double x) {
        const auto bits = std::bit_cast<std::uint64_t>(x);
        Entry& entry = entries_[(bits * 0x9E3779B97F4A7C15u) >> (64 - table_bits)];
        if (entry.bits != bits) entry = {bits, lanczos(x)};
        return entry.value;
    }

  private:
    static constexpr int table_bits = 12;
    struct Entry {
        // Unused slots hold a true value too: the kernel is 0 at infinity.
        std::uint64_t bits = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity());
        double value = 0.0;
    };
    std::vector<Entry> entries_ = std::vector<Entry>(std::size_t{1} << table_bits);
};

// Calls `window(i, first, weights)` for every output index i along one axis, in order:
// `weights`, normalised to sum to 1, apply to the source pixels from `first` on, and are
// only valid during the call. Equal sizes give the exact identity (the kernel's zeros at
// whole offsets are only zero up to rounding).
template <class Window>
void for_each_lanczos_window(std::uint32_t source_size, std::uint32_t target_size,
                             Window&& window) {
    const double identity = 1.0;
    if (source_size == target_size) {
        for (std::uint32_t i = 0; i < target_size; ++i)
            window(i, i, std::span<const double>(&identity, 1));
        return;
    }
    const double scale = double(source_size) / double(target_size);
    const double stretch = std::max(scale, 1.0);
    const double support = lanczos_radius * stretch;
    const double last_index = double(source_size) - 1.0;
    std::vector<double> weights;
    LanczosValues kernel;
    for (std::uint32_t i = 0; i < target_size; ++i) {
        const double centre = (double(i) + 0.5) * scale;
        // Source pixel j (centre j + 0.5) lies within the support when |j + 0.5 - centre| <
        // support.
        const auto first =
            std::uint32_t(std::clamp(std::floor(centre - support - 0.5) + 1.0, 0.0, last_index));
        const auto last =
            std::uint32_t(std::clamp(std::ceil(centre + support - 0.5) - 1.0, 0.0, last_index));
        weights.clear();
        double sum = 0.0;
        for (std::uint32_t j = first; j <= last; ++j) {
            const double weight = kernel((double(j) + 0.5 - centre) / stretch);
            weights.push_back(weight);
            sum += weight;
        }
        if (sum <= 1e-12) {
            // Cannot happen with an in-range centre; fall back to the nearest pixel anyway.
            window(i, std::uint32_t(std::clamp(std::floor(centre), 0.0, last_index)),
                   std::span<const double>(&identity, 1));
            continue;
        }
        for (double& weight : weights)
            weight /= sum;
        window(i, first, std::span<const double>(weights));
    }
}

}  // namespace batch_resize
