// Output size and encode time of every writer for one photo rescaled as the program
// would. Not part of the CMake build. From the repository root, after scripts/build:
//
//   g++ -std=c++20 -O2 -I. bench/writers.cpp build/libbatch_resize_convert.a \
//       $(pkg-config --cflags --libs libjpeg libpng zlib libdeflate libtiff-4 libwebp libwebpmux \
//       libwebpdemux libheif libjxl libopenjp2) -lgif -o /tmp/writers
//   /tmp/writers PHOTO [WIDTH]
//
// Each writer runs three times; the fastest run counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "convert/codec/format.h"
#include "convert/convert_image.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/resample/resample.h"

using namespace batch_resize;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PHOTO [WIDTH]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    Bytes file(std::istreambuf_iterator<char>(in), {});
    const ImageFormat* reader = format_for_content(signature_head(file));
    if (!reader) {
        std::fprintf(stderr, "not an image\n");
        return 1;
    }
    Image source = reader->decode(file, [](std::uint32_t, std::uint32_t) {});
    const std::int64_t width = argc > 2 ? std::atoll(argv[2]) : 1024;
    const std::int64_t height = target_height(source.width, source.height, width);
    Image scaled = resample(source, std::uint32_t(width), std::uint32_t(height));
    std::printf("%s: %ux%u %s, rescaled to %lldx%lld\n", argv[1], source.width, source.height,
                std::string(reader->name).c_str(), (long long)width, (long long)height);
    std::printf("%-6s %12s %10s\n", "writer", "bytes", "seconds");
    for (const ImageFormat* format : image_formats()) {
        if (!writer_takes(*format, scaled)) continue;
        const Image ready = prepared_for_writer(*format, scaled);
        double best = 1e9;
        std::size_t size = 0;
        try {
            for (int run = 0; run < 3; ++run) {
                auto start = std::chrono::steady_clock::now();
                Bytes encoded = format->encode(ready);
                std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                best = std::min(best, took.count());
                size = encoded.size();
            }
        } catch (const ConversionFailure& failure) {
            // A writer may refuse a picture its layout table allows (ICO above 256 pixels).
            std::printf("%-6s %23s\n", std::string(format->name).c_str(), "refuses this picture");
            continue;
        }
        std::printf("%-6s %12zu %10.3f\n", std::string(format->name).c_str(), size, best);
    }
}
