// libFuzzer target for the BMP decoder, which parses every header field by hand, and for
// the same bytes past the file header read as the DIB of an icon.
// Not part of the CMake build. From the repository root:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/bmp_fuzz.cpp \
//       convert/formats/bmp.cpp convert/image.cpp convert/cancel.cpp \
//       convert/uninitialized.cpp platform/platform_common.cpp platform/platform_posix.cpp \
//       -o /tmp/bmp_fuzz
//   mkdir -p /tmp/bmp_corpus && cp tests/fixtures/bmp_*.bmp /tmp/bmp_corpus/
//   /tmp/bmp_fuzz -max_len=4096 -max_total_time=300 /tmp/bmp_corpus
//
// Besides memory errors it checks that a decoded picture is consistent and that
// re-encoding and decoding it again gives the same picture.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "convert/failure.h"
#include "convert/formats/bmp.h"
#include "convert/formats/format_table.h"

namespace {

using namespace batch_resize;

void check(bool condition) {
    if (!condition) std::abort();
}

// Small pictures only: a tiny RLE file may legally describe a huge one.
const SizeCheck small_only = [](std::uint32_t width, std::uint32_t height) {
    if (std::uint64_t{width} * height > (1u << 22)) fail("too large for fuzzing");
};

void check_consistent(const Image& image) {
    check(image.pixels.size() == image.row_bytes() * image.height);
    if (image.layout == PixelLayout::palette) {
        check(!image.palette.empty() && image.palette.size() <= 256);
        for (std::uint8_t index : image.pixels)
            check(index < image.palette.size());
    }
    if (image.layout == PixelLayout::bilevel) {
        for (std::uint8_t sample : image.pixels)
            check(sample == 0 || sample == 255);
    }
}

// Whatever an icon's DIB decodes to is consistent, its rows end inside it, and the icon
// flavour of it reads back the same.
void check_icon_dib(ByteView dib) {
    DibPicture picture;
    try {
        picture = read_dib(dib, small_only, {.icon = true});
    } catch (const ConversionFailure&) {
        return;
    }
    check_consistent(picture.image);
    check(picture.rows_end <= dib.size());
    Bytes again;
    write_dib(again, picture.image, {.icon = true});
    const DibPicture round_trip =
        read_dib(again, [](std::uint32_t, std::uint32_t) {}, {.icon = true});
    if (round_trip.image.layout == picture.image.layout) {
        check(round_trip.image.pixels == picture.image.pixels);
        check(round_trip.image.palette == picture.image.palette);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView file(data, size);
    if (size > 14) check_icon_dib(file.subspan(14));
    const bool recognised = bmp_format.recognises(signature_head(file));
    Image image;
    try {
        image = bmp_format.decode(file, small_only);
    } catch (const ConversionFailure&) {
        return 0;
    }
    check(recognised);
    check_consistent(image);
    const Bytes again = bmp_format.encode(image);
    const Image round_trip = bmp_format.decode(again, [](std::uint32_t, std::uint32_t) {});
    check(round_trip.width == image.width && round_trip.height == image.height);
    // A palette that happens to be black/white or a grey ramp comes back in that layout.
    if (round_trip.layout == image.layout) {
        check(round_trip.pixels == image.pixels);
        check(round_trip.palette == image.palette);
    }
    return 0;
}
