// libFuzzer target for every decoder, reached the way the program reaches them: through
// format_for_content on the leading bytes. A decoded picture must be consistent, every
// format that can store its layout must write it so that it reads back (with the same
// colours, for the lossless ones), and a format's row decoder, read in batches of
// changing sizes, must hand out what the whole decode does and fail where it fails. Not part of the
// CMake build. From the repository root:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//       -fno-sanitize-recover=undefined -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION \
//       -DBATCH_RESIZE_SHARED_JXRLIB -I. \
//       fuzz/decode_fuzz.cpp convert/cancel.cpp convert/codec_threads.cpp convert/codec/exif.cpp \
//       convert/image.cpp convert/uninitialized.cpp convert/formats/*.cpp \
//       platform/platform_common.cpp platform/platform_posix.cpp $(pkg-config --cflags \
//       --libs libjpeg libpng zlib libtiff-4 libwebp libwebpmux libwebpdemux libdeflate \
//       libheif libjxl libopenjp2 OpenEXR cfitsio libjxr) -lgif -o /tmp/decode_fuzz
//   mkdir -p /tmp/decode_corpus && cp tests/fixtures/*.{bmp,gif,jpg,png,tif,webp} \
//       tests/fixtures/*.{heic,avif,jxl,jp2,j2k} /tmp/decode_corpus/
//   LSAN_OPTIONS=suppressions=tests/lsan.supp /tmp/decode_fuzz -max_len=65536 \
//       -max_total_time=300 -rss_limit_mb=4096 -timeout=10 /tmp/decode_corpus
//
// A campaign on one decoder seeds the corpus with that format's fixtures only and builds
// with -DDECODE_FUZZ_OWN_WRITER (below), which leaves out the writers that take seconds a
// picture.
//
// Debian's jxrlib is not instrumented, and its faults are what a JPEG XR campaign looks
// for: build its source, with the patches of scripts/patches/jxrlib applied, into a
// static library with -fsanitize=fuzzer-no-link,address,undefined
// -fno-sanitize=alignment,shift,signed-integer-overflow (its arithmetic trips those on
// any damaged file) -D__ANSI__ -DDISABLE_PERF_MEASUREMENT, and link it in place of
// libjxr, without -DBATCH_RESIZE_SHARED_JXRLIB.
//
// The same file without the sanitizers and with -DDECODE_FUZZ_STANDALONE is a plain
// program that runs the files named on its command line, for valgrind's checks of
// uninitialised reads (MemorySanitizer needs libraries built for it; valgrind cannot read
// clang's default DWARF 5, hence -gdwarf-4):
//
//   clang++ -std=c++20 -gdwarf-4 -O1 -DDECODE_FUZZ_STANDALONE -DBATCH_RESIZE_SHARED_JXRLIB \
//       -I. fuzz/decode_fuzz.cpp \
//       convert/cancel.cpp convert/codec_threads.cpp convert/codec/exif.cpp convert/image.cpp \
//       convert/uninitialized.cpp convert/formats/*.cpp platform/platform_common.cpp \
//       platform/platform_posix.cpp \
//       $(pkg-config --cflags --libs libjpeg libpng zlib libtiff-4 libwebp libwebpmux \
//       libwebpdemux libdeflate libheif libjxl libopenjp2 OpenEXR cfitsio libjxr) -lgif \
//       -o /tmp/decode_plain
//   valgrind -q --error-exitcode=9 /tmp/decode_plain /tmp/decode_corpus/*
//
// It prints nothing for a good file, so any output at all means a library printed.
//
// The round trips through every writer dominate each run (the HEIF, AVIF and JPEG XL
// encoders above all); -DDECODE_FUZZ_READ_ONLY leaves them out, for long campaigns on
// the readers and the row decoders alone.
// With -DDECODE_FUZZ_OWN_WRITER, a decoded picture goes back only through its own
// format's writer: a campaign on one decoder then runs hundreds of times faster.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"

namespace {

using namespace batch_resize;

[[noreturn]] void crash(std::string_view format, const char* why) {
    std::fprintf(stderr, "decode_fuzz: %.*s: %s\n", int(format.size()), format.data(), why);
    std::abort();
}

// At most 2^20 pixels keeps each run quick; a tiny file may still declare a huge picture.
// What the decoder says it and its codec hold is held to the same ceiling, as the
// program's plan holds it to the machine's memory.
struct RefuseLarge {
    const SizeCheck* plan = nullptr;
    void operator()(std::uint32_t width, std::uint32_t height) const {
        if (width > 4096 || height > 4096 || std::uint64_t{width} * height > (1u << 20) ||
            plan->decoder_held_bytes() > (std::uint64_t{128} << 20))
            fail("too large for fuzzing");
    }
};

// A plan of its own for each decode, as the program makes one.
struct LargeRefused {
    RefuseLarge rule;
    SizeCheck plan{[this](std::uint32_t width, std::uint32_t height) { rule(width, height); }};
    LargeRefused() { rule.plan = &plan; }
    LargeRefused(const LargeRefused&) = delete;
    LargeRefused& operator=(const LargeRefused&) = delete;
};

void accept_any(std::uint32_t, std::uint32_t) {}

void check_consistent(std::string_view format, const Image& image) {
    if (image.width == 0 || image.height == 0) crash(format, "empty picture decoded");
    if (image.pixels.size() != image.row_bytes() * image.height)
        crash(format, "pixel buffer does not match the size");
    if (image.layout == PixelLayout::palette) {
        if (image.palette.empty() || image.palette.size() > 256) crash(format, "bad palette size");
        for (std::uint8_t index : image.pixels)
            if (index >= image.palette.size()) crash(format, "index outside the palette");
    } else if (!image.palette.empty()) {
        crash(format, "palette on a layout without one");
    }
    if (image.layout == PixelLayout::bilevel) {
        for (std::uint8_t sample : image.pixels)
            if (sample != 0 && sample != 255) crash(format, "bilevel sample not 0 or 255");
    }
    if (image.metadata.orientation > 8) crash(format, "orientation out of range");
}

// What a pixel looks like, whatever layout holds it: a palette that is a grey ramp may
// come back as grey, black and white as bilevel. CMYK is kept apart from the rest.
std::array<std::uint8_t, 5> colour_at(const Image& image, std::size_t pixel) {
    const std::uint8_t* at = image.pixels.data() + pixel * image.channels();
    switch (image.layout) {
        case PixelLayout::bilevel:
        case PixelLayout::grey:
            return {at[0], at[0], at[0], 255, 0};
        case PixelLayout::grey_alpha:
            return {at[0], at[0], at[0], at[1], 0};
        case PixelLayout::palette: {
            const PaletteEntry& entry = image.palette[at[0]];
            return {entry.r, entry.g, entry.b, entry.a, 0};
        }
        case PixelLayout::rgb:
            return {at[0], at[1], at[2], 255, 0};
        case PixelLayout::rgba:
            return {at[0], at[1], at[2], at[3], 0};
        case PixelLayout::cmyk:
            return {at[0], at[1], at[2], at[3], 1};
    }
    return {};
}

// Colours that go to a format storing the other kind of alpha (OpenEXR's premultiplied
// ones to any other writer, straight ones to OpenEXR) are divided or multiplied on the
// way, which gives them back only closely; Radiance's RGBE keeps 8 bits of mantissa under
// a shared exponent.
bool lossless(const ImageFormat& format, const Image& image) {
    if (has_alpha(image.layout) && image.metadata.alpha != format.stored_alpha) return false;
    if (&format == &jxr_format)
        return image.sample != SampleType::f32 || image.metadata.half_floats;
    return &format != &jpeg_format && &format != &webp_format && &format != &heif_format &&
           &format != &avif_format && &format != &hdr_format;
}

// Formats whose transparent colour has no colour of its own (XPM's None), so a fully
// transparent pixel comes back transparent black.
bool drops_hidden_colours(const ImageFormat& format) {
    return &format == &xpm_format;
}

// Encoders that take seconds on a large picture; their round trip is checked on small
// ones only, to keep the fuzzer fast.
bool slow_writer(const ImageFormat& format) {
    return &format == &heif_format || &format == &avif_format || &format == &jxl_format;
}

// Bit for bit, but that JPEG XR keeps the sign of no zero: a negative zero (OpenEXR's
// halves have them) comes back as zero, the same value.
bool same_deep_samples(const ImageFormat& format, const Image& image, const Image& again) {
    if (again.pixels.size() != image.pixels.size()) return false;
    if (&format != &jxr_format || image.sample != SampleType::f32)
        return again.pixels == image.pixels;
    for (std::size_t at = 0; at + 4 <= image.pixels.size(); at += 4) {
        float before, after;
        std::memcpy(&before, image.pixels.data() + at, 4);
        std::memcpy(&after, again.pixels.data() + at, 4);
        const bool zeros = before == 0 && after == 0;
        if (!zeros && std::memcmp(image.pixels.data() + at, again.pixels.data() + at, 4) != 0)
            return false;
    }
    return true;
}

// Every writer's round trip, or with `only` that one writer's.
[[maybe_unused]] void check_round_trips(const Image& image, const ImageFormat* only = nullptr) {
    const bool small = std::uint64_t{image.width} * image.height <= 64 * 64;
    for (const ImageFormat* format : image_formats()) {
        if (only && format != only) continue;
        if (!writer_takes(*format, image)) continue;
        if (slow_writer(*format) && !small) continue;
        Bytes file;
        try {
            file = encode_for_writer(*format, image);
        } catch (const ConversionFailure&) {
            continue;  // a writable layout may still hold what the format cannot store
        }
        if (!format->recognises(signature_head(file)))
            crash(format->name, "does not recognise its own output");
        Image again;
        try {
            again = format->decode(file, accept_any);
        } catch (const ConversionFailure&) {
            crash(format->name, "cannot read its own output");
        }
        check_consistent(format->name, again);
        if (again.width != image.width || again.height != image.height)
            crash(format->name, "size changed in a round trip");
        if (!lossless(*format, image)) continue;
        if (image.sample != SampleType::u8) {
            // Deep samples come back bit for bit, in the same layout.
            if (again.sample != image.sample || again.layout != image.layout ||
                !same_deep_samples(*format, image, again))
                crash(format->name, "deep samples changed in a round trip");
            continue;
        }
        std::size_t pixels = std::size_t{image.width} * image.height;
        for (std::size_t i = 0; i < pixels; ++i) {
            std::array<std::uint8_t, 5> before = colour_at(image, i);
            if (before[3] == 0 && drops_hidden_colours(*format)) before = {0, 0, 0, 0, before[4]};
            if (before != colour_at(again, i))
                crash(format->name, "colours changed in a round trip");
        }
    }
}

// The row path against the whole decode (`whole`, or nullptr where it failed).
void check_rows(const ImageFormat& format, ByteView file, const Image* whole) {
    if (!format.open_rows) return;
    static constexpr std::uint32_t batches[] = {1, 3, 2, 7, 1, 64, 5};
    MemoryByteSource source(file);
    Bytes pixels;
    std::unique_ptr<RowDecoder> rows;
    LargeRefused refuse_large;
    try {
        rows = format.open_rows(source, refuse_large.plan);
        const Image& header = rows->header();
        pixels.resize(header.row_bytes() * header.height);
        std::size_t turn = 0;
        for (std::uint32_t y = 0; y < header.height;) {
            const std::uint32_t count =
                std::min(batches[turn++ % std::size(batches)], header.height - y);
            rows->read_rows(pixels.data() + y * header.row_bytes(), count);
            y += count;
        }
    } catch (const ConversionFailure&) {
        if (whole) crash(format.name, "row path refused what the whole decode read");
        return;
    }
    if (!whole) crash(format.name, "row path read what the whole decode refused");
    const Image& header = rows->header();
    if (header.layout != whole->layout || header.sample != whole->sample ||
        header.width != whole->width || header.height != whole->height ||
        header.palette != whole->palette)
        crash(format.name, "row header differs from the whole decode");
    if (header.metadata.orientation != whole->metadata.orientation ||
        header.metadata.icc_profile != whole->metadata.icc_profile ||
        header.metadata.colour_codes != whole->metadata.colour_codes)
        crash(format.name, "row metadata differs from the whole decode");
    if (!std::equal(pixels.begin(), pixels.end(), whole->pixels.begin(), whole->pixels.end()))
        crash(format.name, "rows differ from the whole decode");
    Bytes spare(header.row_bytes());
    try {
        rows->read_rows(spare.data(), 1);
    } catch (const ConversionFailure&) {
        return;
    }
    crash(format.name, "read a row past the last");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView file(data, size);
    const ImageFormat* format = format_for_content(signature_head(file));
    if (!format) return 0;
    // The size the header states guesses a file's work; a file that decodes has it.
    const std::optional<StatedSize> stated =
        format->stated_size != nullptr ? format->stated_size(file) : std::nullopt;
    Image image;
    try {
        LargeRefused refuse_large;
        image = format->decode(file, refuse_large.plan);
    } catch (const ConversionFailure&) {
        check_rows(*format, file, nullptr);
        return 0;
    }
    if (stated && (stated->width != image.width || stated->height != image.height))
        crash(format->name, "stated size differs from the decoded one");
    check_rows(*format, file, &image);
    check_consistent(format->name, image);
#if defined(DECODE_FUZZ_OWN_WRITER)
    // A long campaign on one decoder: the round trip through its own format only, which
    // keeps the slow encoders out of every run.
    check_round_trips(image, format);
#elif !defined(DECODE_FUZZ_READ_ONLY)
    check_round_trips(image);
#endif
    return 0;
}

#ifdef DECODE_FUZZ_STANDALONE

#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "decode_fuzz: cannot read %s\n", argv[i]);
            return 2;
        }
        std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    return 0;
}

#endif
