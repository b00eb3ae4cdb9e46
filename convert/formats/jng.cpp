// JNG (a JPEG picture in PNG-style chunks, with an optional alpha channel as PNG image
// data or as a second, grey JPEG) and the first picture of an MNG animation, where that
// picture is a whole PNG or JNG inside it. Read only; the containers by hand, their
// pictures through the JPEG and PNG decoders.
#include <algorithm>
#include <array>
#include <cstring>

#include <libdeflate.h>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"
#include "convert/formats/format_table.h"
#include "convert/formats/png.h"

namespace batch_resize {
namespace {

constexpr std::uint8_t jng_signature[8] = {0x8B, 'J', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t mng_signature[8] = {0x8A, 'M', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct Chunk {
    std::array<char, 4> type;
    ByteView data;
    ByteView whole;  // length, type, data and CRC, as stored
    bool is(const char* name) const { return std::memcmp(type.data(), name, 4) == 0; }
};

Chunk next_chunk(ByteReader& in) {
    const std::size_t start = in.position();
    Chunk chunk;
    const std::uint32_t length = in.u32be();
    std::memcpy(chunk.type.data(), in.take(4).data(), 4);
    chunk.data = in.take(length);
    in.skip(4);  // CRC; the PNG decoder checks those it is handed
    chunk.whole = in.all().subspan(start, in.position() - start);
    return chunk;
}

bool starts_with(ByteView data, const std::uint8_t (&signature)[8]) {
    return data.size() >= 8 && std::equal(signature, signature + 8, data.begin());
}

void put_chunk(Bytes& out, const char* type, ByteView data) {
    put_u32be(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32be(out, libdeflate_crc32(0, out.data() + at, 4 + data.size()));
}

// The alpha samples of a JNG, as 8-bit levels of width * height pixels.
std::vector<std::uint8_t> alpha_levels(const Image& alpha, std::uint32_t width,
                                       std::uint32_t height) {
    if (alpha.width != width || alpha.height != height) fail("jng: alpha of another size");
    if (alpha.layout != PixelLayout::grey && alpha.layout != PixelLayout::bilevel)
        fail("jng: alpha not grey");
    std::vector<std::uint8_t> levels(std::size_t{width} * height);
    const int bytes = sample_bytes(alpha.sample);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::uint8_t* p = alpha.pixels.data() + i * bytes;
        // Native 16-bit samples: the high byte.
        levels[i] = bytes == 2 ? static_cast<std::uint8_t>(load_native_u16(p) >> 8) : p[0];
    }
    return levels;
}

Image decode_jng(ByteView file, const SizeCheck& check_size) {
    ByteReader in(file, 8);
    const Chunk jhdr = next_chunk(in);
    if (!jhdr.is("JHDR") || jhdr.data.size() != 16) fail("jng: no header");
    ByteReader header(jhdr.data);
    const std::uint32_t width = header.u32be(), height = header.u32be();
    const std::uint8_t colour_type = header.u8(), depth = header.u8();
    header.skip(2);  // compression, interlace
    const std::uint8_t alpha_depth = header.u8(), alpha_compression = header.u8();
    header.skip(1);  // alpha filter
    const std::uint8_t alpha_interlace = header.u8();
    if (colour_type != 8 && colour_type != 10 && colour_type != 12 && colour_type != 14)
        fail("jng: bad colour type");
    if (depth != 8 && depth != 20) fail("jng: only 8-bit pictures are read");
    const bool has_alpha = colour_type >= 12;

    Bytes jpeg, alpha_jpeg;
    std::vector<ByteView> alpha_chunks;
    bool separated = false;  // past JSEP, where 12-bit data follows the 8-bit
    for (;;) {
        const Chunk chunk = next_chunk(in);
        if (chunk.is("IEND")) break;
        if (chunk.is("JSEP")) separated = true;
        if (chunk.is("JDAT") && !separated)
            jpeg.insert(jpeg.end(), chunk.data.begin(), chunk.data.end());
        if (chunk.is("JDAA"))
            alpha_jpeg.insert(alpha_jpeg.end(), chunk.data.begin(), chunk.data.end());
        if (chunk.is("IDAT")) alpha_chunks.push_back(chunk.whole);
    }
    if (jpeg.empty()) fail("jng: no JPEG data");

    Image picture = jpeg_format.decode(jpeg, check_size);
    if (picture.width != width || picture.height != height) fail("jng: JPEG of another size");
    if (picture.layout != PixelLayout::grey && picture.layout != PixelLayout::rgb)
        fail("jng: JPEG neither grey nor colour");
    if (!has_alpha) return picture;

    // The alpha's decoders may only ask for the size already allowed.
    const SizeCheck same_size([&](std::uint32_t w, std::uint32_t h) {
        if (w != width || h != height) fail("jng: alpha of another size");
    });
    Image alpha;
    if (alpha_compression == 8) {
        if (alpha_jpeg.empty()) fail("jng: no alpha data");
        alpha = jpeg_format.decode(alpha_jpeg, same_size);
    } else if (alpha_compression == 0) {
        // The IDAT chunks are a grey PNG's image data: wrap them in one.
        if (alpha_chunks.empty()) fail("jng: no alpha data");
        if (alpha_depth != 1 && alpha_depth != 2 && alpha_depth != 4 && alpha_depth != 8 &&
            alpha_depth != 16)
            fail("jng: bad alpha depth");
        Bytes png(png_signature, png_signature + 8);
        Bytes ihdr;
        put_u32be(ihdr, width);
        put_u32be(ihdr, height);
        ihdr.insert(ihdr.end(), {alpha_depth, 0, 0, 0, alpha_interlace});
        put_chunk(png, "IHDR", ihdr);
        for (ByteView chunk : alpha_chunks)
            png.insert(png.end(), chunk.begin(), chunk.end());
        put_chunk(png, "IEND", {});
        alpha = png_format.decode(png, same_size);
    } else {
        fail("jng: unknown alpha compression");
    }
    const std::vector<std::uint8_t> levels = alpha_levels(alpha, width, height);
    const bool grey = picture.layout == PixelLayout::grey;
    Image out(grey ? PixelLayout::grey_alpha : PixelLayout::rgba, width, height);
    out.metadata = picture.metadata;
    const int channels = picture.channels();
    for (std::size_t i = 0; i < levels.size(); ++i) {
        std::copy_n(picture.pixels.data() + i * channels, channels,
                    out.pixels.data() + i * (channels + 1));
        out.pixels[i * (channels + 1) + channels] = levels[i];
    }
    return out;
}

}  // namespace

bool jng_recognises(ByteView head) {
    return starts_with(head, jng_signature);
}

bool mng_recognises(ByteView head) {
    return starts_with(head, mng_signature);
}

Image jng_decode(ByteView file, const SizeCheck& check_size) {
    return decode_jng(file, check_size);
}

Image mng_decode(ByteView file, const SizeCheck& check_size) {
    ByteReader in(file, 8);
    if (!next_chunk(in).is("MHDR")) fail("mng: no header");
    // The chunks before the first picture set up the animation; a picture that needs
    // them (a delta, a basis object, a shared palette) is not one we read.
    for (;;) {
        const std::size_t start = in.position();
        const Chunk chunk = next_chunk(in);
        const bool png = chunk.is("IHDR");
        if (png || chunk.is("JHDR")) {
            for (Chunk inner = chunk; !inner.is("IEND");)
                inner = next_chunk(in);
            Bytes picture(png ? png_signature : jng_signature,
                          (png ? png_signature : jng_signature) + 8);
            const ByteView chunks = file.subspan(start, in.position() - start);
            picture.insert(picture.end(), chunks.begin(), chunks.end());
            return png ? png_format.decode(picture, check_size) : decode_jng(picture, check_size);
        }
        if (chunk.is("MEND")) fail("mng: no picture");
        if (chunk.is("BASI") || chunk.is("DHDR") || chunk.is("PLTE") || chunk.is("tRNS"))
            fail("mng: first picture is not a whole PNG or JNG");
    }
}

// Both read only.
extern const ImageFormat jng_format = {
    .name = "jng",
    .recognises = jng_recognises,
    .decode = jng_decode,
};

extern const ImageFormat mng_format = {
    .name = "mng",
    .recognises = mng_recognises,
    .decode = mng_decode,
};

}  // namespace batch_resize
