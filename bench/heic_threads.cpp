// HEIC bytes of pictures rescaled to 1024 wide as the program would, written with x265's
// pool at 1, 2, 3, 8 and all threads: every count must give the bytes of one thread. Not
// part of the CMake build. From the repository root, after scripts/build:
//
//   g++ -std=c++20 -O2 -I. bench/heic_threads.cpp build/libbatch_resize_convert.a \
//       build/libbatch_resize_platform.a $(pkg-config --cflags --libs libjpeg libpng zlib \
//       libdeflate libtiff-4 libwebp libwebpmux libwebpdemux libheif libjxl libopenjp2 cfitsio \
//       OpenEXR) -lgif -o /tmp/heic_threads
//   /tmp/heic_threads PICTURE...
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "convert/codec/format.h"
#include "convert/codec_threads.h"
#include "convert/convert_image.h"
#include "convert/resample/resample.h"

using namespace batch_resize;

int main(int argc, char** argv) {
    const ImageFormat* heic = format_for_extension("heic");
    int pictures = 0, differing = 0;
    for (int a = 1; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        Bytes file(std::istreambuf_iterator<char>(in), {});
        const ImageFormat* reader = format_for_content(signature_head(file));
        if (reader == nullptr) {
            std::fprintf(stderr, "%s: not an image\n", argv[a]);
            return 1;
        }
        const Image source = reader->decode(file, [](std::uint32_t, std::uint32_t) {});
        const std::int64_t height = target_height(source.width, source.height, 1024);
        const Image scaled = resample(source, 1024, std::uint32_t(height));
        Bytes alone;
        std::string counts;
        for (unsigned threads :
             {1u, 2u, 3u, 8u, std::max(std::thread::hardware_concurrency(), 1u)}) {
            const CodecThreadsAnswer answer = [threads](unsigned, ThreadUse) { return threads; };
            const CodecThreadsScope scope(answer);
            const Bytes encoded = encode_for_writer(*heic, scaled);
            if (threads == 1) alone = encoded;
            counts += " " + std::to_string(threads) + (encoded == alone ? ": same" : ": DIFFERENT");
            differing += encoded != alone;
        }
        ++pictures;
        std::printf("%s (layout %d, sample %d): %zu bytes;%s\n", argv[a], int(scaled.layout),
                    int(scaled.sample), alone.size(), counts.c_str());
    }
    std::printf("%d pictures, %d encodings differing from one thread's\n", pictures, differing);
    return differing == 0 ? 0 : 1;
}
