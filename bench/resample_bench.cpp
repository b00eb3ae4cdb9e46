// Microbenchmarks of the resampler: a 5120x2880 picture to 1024 wide, for each layout
// that uses Lanczos and each instruction set this processor runs. bench/run sets these
// against Pillow's Image.resize on the same sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "convert/image.h"
#include "convert/resample/resample_kernels.h"
#include "convert/uninitialized.h"

namespace batch_resize {
namespace {

constexpr std::uint32_t source_width = 5120, source_height = 2880;
constexpr std::uint32_t target_width = 1024, target_height = 576;

// Photo-like detail: smooth gradients with a little deterministic noise.
Image busy_image(PixelLayout layout) {
    Image image(layout, source_width, source_height);
    int channels = image.channels();
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < source_height; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < source_width; ++x) {
            for (int c = 0; c < channels; ++c) {
                noise = noise * 1103515245u + 12345u;
                *row++ = std::uint8_t((x / 20 + y / 11 + 60 * c + (noise >> 28)) & 0xFF);
            }
        }
    }
    return image;
}

void resample_to_1024(benchmark::State& state, PixelLayout layout, SimdTarget simd) {
    if (kernels_for(simd) == nullptr) {
        state.SkipWithError("instruction set not supported here");
        return;
    }
    Image source = busy_image(layout);
    for (auto _ : state) {
        Image scaled = resample(source, target_width, target_height, simd);
        benchmark::DoNotOptimize(scaled.pixels.data());
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(source_width) * source_height / 1e6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

const struct {
    const char* name;
    PixelLayout layout;
} layouts[] = {{"grey", PixelLayout::grey},
               {"grey_alpha", PixelLayout::grey_alpha},
               {"rgb", PixelLayout::rgb},
               {"rgba", PixelLayout::rgba},
               {"cmyk", PixelLayout::cmyk}};

const struct {
    const char* name;
    SimdTarget target;
} targets[] = {{"portable", SimdTarget::portable},
               {"sse41", SimdTarget::sse41},
               {"avx2", SimdTarget::avx2},
               {"avx512", SimdTarget::avx512}};

const bool registered = [] {
    keep_freed_memory_for_reuse();  // as the program does: buffers reused between runs
    for (const auto& layout : layouts) {
        for (const auto& target : targets) {
            std::string name =
                std::string("resample_5120x2880_to_1024/") + layout.name + "/" + target.name;
            benchmark::RegisterBenchmark(name.c_str(), resample_to_1024, layout.layout,
                                         target.target)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0);
        }
    }
    return true;
}();

}  // namespace
}  // namespace batch_resize

BENCHMARK_MAIN();
