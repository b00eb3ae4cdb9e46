// Tiny files that declare huge pictures. Each one is decoded in a child process with no
// size check at all, and must fail fast with a small peak memory, whatever the
// machine's memory: the decoder may not fill or touch a buffer of the declared size
// before its data shows that the picture exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/formats/png.h"
#include "file_bytes.h"
#include "test_images.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace batch_resize {
namespace {

using testing::byte_of;
using testing::put;
using testing::put_be;
using testing::put_le;
using testing::text;

// A file from fuzz/known: inputs the fuzzers found.
Bytes read_known(const std::string& name) {
    const auto path =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / "known" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "missing " << path;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A GIF whose screen and first frame both declare the given size, with `padding` bytes of
// comment before the frame and only two bytes of LZW data.
Bytes gif(std::uint32_t width, std::uint32_t height, std::uint32_t frame_width,
          std::uint32_t frame_height, std::size_t padding = 0) {
    Bytes out;
    put(out, "GIF89a");
    put_le(out, width, 2);
    put_le(out, height, 2);
    put(out, {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // two-colour global map
    for (std::size_t left = padding; left > 0;) {
        std::size_t block = std::min<std::size_t>(left, 255);
        if (left == padding) put(out, {0x21, 0xFE});  // comment extension
        out.push_back(std::uint8_t(block));
        out.insert(out.end(), block, 'x');
        left -= block;
        if (left == 0) out.push_back(0);
    }
    put(out, {','});
    put_le(out, 0, 4);
    put_le(out, frame_width, 2);
    put_le(out, frame_height, 2);
    // Clear, index 0, end of data: a 1x1 frame whole, anything larger cut short.
    put(out, {0, 2, 2, 0x44, 0x01, 0, ';'});
    return out;
}

// A BMP with an info header: `bits`-bit run-length data that only ends the bitmap, or
// an uncompressed header with no rows at all.
Bytes bmp(std::uint32_t width, std::uint32_t height, int bits, std::uint32_t compression) {
    const std::uint32_t table = bits <= 8 ? 8 : 0;
    Bytes out;
    put(out, "BM");
    put_le(out, 14 + 40 + table + 2, 4);
    put_le(out, 0, 4);
    put_le(out, 14 + 40 + table, 4);
    put_le(out, 40, 4);
    put_le(out, width, 4);
    put_le(out, height, 4);
    put_le(out, 1, 2);
    put_le(out, std::uint32_t(bits), 2);
    put_le(out, compression, 4);
    out.insert(out.end(), 4 * 5, 0);  // image size, resolution, colours
    if (table) put(out, {0, 0, 0, 0, 255, 255, 255, 0});
    put(out, {0, 1});  // end of bitmap
    return out;
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be(out, data.size(), 4);
    Bytes typed;
    put(typed, type);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_be(out, crc32(0, typed.data(), uInt(typed.size())), 4);
}

// A PNG with a few deflated zero bytes where its rows should be.
Bytes png(std::uint32_t width, std::uint32_t height, int colour_type, int depth) {
    Bytes out(std::begin(png_signature), std::end(png_signature));
    Bytes header;
    put_be(header, width, 4);
    put_be(header, height, 4);
    put(header, {std::uint8_t(depth), std::uint8_t(colour_type), 0, 0, 0});
    png_chunk(out, "IHDR", header);
    png_chunk(out, "IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    png_chunk(out, "IEND", {});
    return out;
}

// A 1x1 grey PNG with a text chunk before its image data that declares 2 GB and holds
// the rest of the file: libpng only warns of a chunk past its ceiling, and allocates it.
Bytes png_with_long_text() {
    Bytes out = png(1, 1, 0, 8);
    Bytes chunk;
    put_be(chunk, 0x7FFFFFFF, 4);
    put(chunk, "tEXtComment");
    chunk.push_back(0);
    const std::size_t after_header = sizeof png_signature + 25;
    out.insert(out.begin() + after_header, chunk.begin(), chunk.end());
    return out;
}

// A grey JPEG (baseline or progressive) whose only scan holds two bytes; libjpeg's
// standard Huffman tables stand in for the missing ones.
Bytes jpeg(std::uint32_t width, std::uint32_t height, bool progressive) {
    Bytes out = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    out.insert(out.end(), 64, 1);
    put(out, {0xFF, std::uint8_t(progressive ? 0xC2 : 0xC0), 0, 11, 8});
    put_be(out, height, 2);
    put_be(out, width, 2);
    put(out, {1, 1, 0x11, 0});
    put(out, {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, std::uint8_t(progressive ? 0 : 63), 0});
    put(out, {0x00, 0x00, 0xFF, 0xD9});
    return out;
}

// A little-endian TIFF of one 1-bit strip of ten bytes.
Bytes tiff(std::uint32_t width, std::uint32_t height, std::uint16_t compression) {
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const std::uint32_t entries = 6;
    const std::uint32_t strip = 8 + 2 + 12 * entries + 4;
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        put_le(out, tag, 2);
        put_le(out, type, 2);
        put_le(out, 1, 4);
        put_le(out, value, 4);
    };
    put_le(out, entries, 2);
    entry(256, 4, width);
    entry(257, 4, height);
    entry(259, 3, compression);
    entry(262, 3, 1);  // min-is-black
    entry(273, 4, strip);
    entry(279, 4, 10);
    put_le(out, 0, 4);
    put(out, {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    return out;
}

// A still WebP, lossless or lossy, whose bitstream stops right after its header.
Bytes webp(std::uint32_t width, std::uint32_t height, bool lossless) {
    Bytes bitstream;
    if (lossless) {
        bitstream.push_back(0x2F);
        put_le(bitstream, (width - 1) | std::uint64_t(height - 1) << 14, 4);
        put(bitstream, {0x12, 0x34, 0x56, 0x78});
    } else {
        put_le(bitstream, 0x10 | (1000 << 5), 3);  // key frame, first partition of 1000
        put(bitstream, {0x9D, 0x01, 0x2A});
        put_le(bitstream, width, 2);
        put_le(bitstream, height, 2);
        put(bitstream, {0x12, 0x34, 0x56, 0x78});
    }
    Bytes out;
    put(out, "RIFF");
    put_le(out, 4 + 8 + bitstream.size(), 4);
    put(out, "WEBP");
    put(out, lossless ? "VP8L" : "VP8 ");
    put_le(out, bitstream.size(), 4);
    out.insert(out.end(), bitstream.begin(), bitstream.end());
    return out;
}

// An animated WebP whose canvas has the given size and whose first 1x1 frame holds a
// damaged lossless bitstream.
Bytes animated_webp(std::uint32_t width, std::uint32_t height) {
    Bytes frame = {0x2F, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};  // 1x1, then garbage
    Bytes out;
    put(out, "RIFF");
    put_le(out, 4 + (8 + 10) + (8 + 6) + (8 + 16 + 8 + frame.size() + 1), 4);
    put(out, "WEBPVP8X");
    put_le(out, 10, 4);
    put(out, {0x02, 0, 0, 0});  // animation
    put_le(out, width - 1, 3);
    put_le(out, height - 1, 3);
    put(out, "ANIM");
    put_le(out, 6, 4);
    put_le(out, 0, 6);
    put(out, "ANMF");
    put_le(out, 16 + 8 + frame.size() + 1, 4);
    put_le(out, 0, 6);  // offset
    put_le(out, 0, 3);  // width - 1
    put_le(out, 0, 3);  // height - 1
    put_le(out, 100, 3);
    out.push_back(0);
    put(out, "VP8L");
    put_le(out, frame.size(), 4);
    out.insert(out.end(), frame.begin(), frame.end());
    out.push_back(0);  // padding to an even size
    return out;
}

// An icon or cursor directory of one entry, its picture right after it.
Bytes icon(int type, const Bytes& picture) {
    Bytes out;
    put_le(out, 0, 2);
    put_le(out, type, 2);
    put_le(out, 1, 2);
    put(out, {0, 0, 0, 0, 1, 0, 32, 0});  // 256x256, no palette, one plane, 32 bits
    put_le(out, picture.size(), 4);
    put_le(out, 6 + 16, 4);
    out.insert(out.end(), picture.begin(), picture.end());
    return out;
}

// The ICO flavour of a 32-bit BMP: an info header with doubled height and no rows.
Bytes icon_dib(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    put_le(out, 40, 4);
    put_le(out, width, 4);
    put_le(out, 2 * std::uint64_t{height}, 4);
    put_le(out, 1, 2);
    put_le(out, 32, 2);
    out.insert(out.end(), 4 * 6, 0);  // uncompressed; size, resolution, colours
    return out;
}

// A PCX of 8-bit planes, run-length coded or not, with two bytes of data.
Bytes pcx(std::uint32_t width, std::uint32_t height, int planes, bool rle) {
    Bytes out = {0x0A, 5, std::uint8_t(rle), 8};
    put_le(out, 0, 4);  // window from 0, 0
    put_le(out, width - 1, 2);
    put_le(out, height - 1, 2);
    out.resize(65, 0);
    out.push_back(std::uint8_t(planes));
    put_le(out, width, 2);  // bytes per plane row
    put_le(out, 1, 2);      // colour palette
    out.resize(128, 0);
    put(out, {0xC2, 0});
    return out;
}

// A DCX whose first page is the given PCX.
Bytes dcx(const Bytes& page) {
    Bytes out = {0xB1, 0x68, 0xDE, 0x3A};
    put_le(out, 12, 4);
    put_le(out, 0, 4);  // end of the page table
    out.insert(out.end(), page.begin(), page.end());
    return out;
}

// A 32-bit Sun raster of the given type (1 standard, 2 run-length) with two data bytes.
Bytes sun(std::uint32_t width, std::uint32_t height, std::uint32_t type) {
    Bytes out;
    put_be(out, 0x59A66A95, 4);
    put_be(out, width, 4);
    put_be(out, height, 4);
    put_be(out, 32, 4);
    put_be(out, 0, 4);
    put_be(out, type, 4);
    put_be(out, 0, 4);  // no colour map
    put_be(out, 0, 4);
    put(out, {0x80, 0xFF});  // a run of 256 bytes, cut short
    return out;
}

// A 32-bit true-colour TGA, raw (type 2) or run-length coded (type 10), with two bytes.
Bytes tga(std::uint32_t width, std::uint32_t height, int type) {
    Bytes out = {0, 0, std::uint8_t(type)};
    out.insert(out.end(), 5 + 4, 0);  // no map; origin
    put_le(out, width, 2);
    put_le(out, height, 2);
    put(out, {32, 8});  // 8 alpha bits
    put(out, {0xFF, 0});
    return out;
}

// A PNM-family file: its text header and two bytes of samples.
Bytes netpbm(const char* header) {
    Bytes out;
    put(out, header);
    put(out, {'1', ' '});
    return out;
}

// A PSD (version 1) or PSB (version 2) of 32-bit RGB with every channel the format
// allows, raw or run-length coded, and no data after the compression field.
Bytes psd(std::uint32_t side, int version, int compression) {
    Bytes out;
    put(out, "8BPS");
    put_be(out, version, 2);
    put_be(out, 0, 6);
    put_be(out, 56, 2);
    put_be(out, side, 4);
    put_be(out, side, 4);
    put_be(out, 32, 2);
    put_be(out, 3, 2);                     // RGB
    put_be(out, 0, 4);                     // mode data
    put_be(out, 0, 4);                     // image resources
    put_be(out, 0, version == 2 ? 8 : 4);  // layers and masks
    put_be(out, compression, 2);
    put(out, {0, 2});
    return out;
}

// An SGI image of 16-bit samples in every plane its header holds, with two data bytes.
Bytes sgi(std::uint32_t side, std::uint32_t planes, bool rle) {
    Bytes out = {0x01, 0xDA, std::uint8_t(rle), 2};
    put_be(out, 3, 2);
    put_be(out, side, 2);
    put_be(out, side, 2);
    put_be(out, planes, 2);
    out.resize(512, 0);  // the rest of the header: no colour map
    put(out, {0, 0});
    return out;
}

// A QOI whose data is two runs and the end marker.
Bytes qoi(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    put(out, "qoif");
    put_be(out, width, 4);
    put_be(out, height, 4);
    put(out, {4, 0, 0xFD, 0xFD, 0, 0, 0, 0, 0, 0, 0, 1});
    return out;
}

// A Radiance picture whose only data is one pixel and, for `repeats`, old-style runs
// that would repeat it across a whole scanline of the declared width.
Bytes hdr(std::uint32_t width, std::uint32_t height, bool repeats) {
    Bytes out;
    put(out, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y ");
    put(out, std::to_string(height).c_str());
    put(out, " +X ");
    put(out, std::to_string(width).c_str());
    put(out, "\n");
    put(out, {128, 64, 32, 129});
    if (repeats) put(out, {1, 1, 1, 255, 1, 1, 1, 255, 1, 1, 1, 255, 1, 1, 1, 255});
    return out;
}

Bytes farbfeld(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    put(out, "farbfeld");
    put_be(out, width, 4);
    put_be(out, height, 4);
    put(out, {0, 0, 0, 0, 0, 0, 0, 0});
    return out;
}

// A WBMP of type 0 whose sizes are given as its variable-length fields, with a few data
// bytes (a file shorter than the leading bytes must hold its rows exactly to be taken).
Bytes wbmp(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0, 0};
    for (std::uint32_t size : {width, height}) {
        for (int group = 4; group >= 0; --group)
            if (size >> (7 * group) != 0 || group == 0)
                out.push_back(std::uint8_t((size >> (7 * group) & 0x7F) | (group ? 0x80 : 0)));
    }
    out.insert(out.end(), 40, 0xFF);
    return out;
}

// A big-endian 32-bit true-colour X window dump with an empty name and no rows.
Bytes xwd(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    const std::uint64_t fields[] = {
        104, 7,        2,      24,   width, height, 0, 1, 32, 1, 32, 32, 4ull * width,
        4,   0xFF0000, 0xFF00, 0xFF, 8,     256,    0, 0, 0,  0, 0,  0};
    for (std::uint64_t field : fields)
        put_be(out, field, 4);
    out.resize(104, 0);
    return out;
}

// A 32-bit big-endian field over bytes already in `out`.
void set_be(Bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = byte_of(value, 3 - i);
}

// A DPX (or Cineon) header declaring an RGB picture of 10-bit samples, data at the end
// of the header and two words of it.
Bytes dpx(std::uint32_t width, std::uint32_t height) {
    Bytes out(2048, 0);
    set_be(out, 0, 0x53445058);
    set_be(out, 4, 2048);
    out[771] = 1;  // one element
    set_be(out, 772, width);
    set_be(out, 776, height);
    out[800] = 50;
    out[803] = 10;
    out[805] = 1;  // filled, method A
    set_be(out, 808, 2048);
    out.insert(out.end(), 8, 0xAB);
    return out;
}

Bytes cineon(std::uint32_t width, std::uint32_t height) {
    Bytes out(2048, 0);
    set_be(out, 0, 0x802A5FD7);
    set_be(out, 4, 2048);
    out[193] = 3;
    for (std::size_t c = 0; c < 3; ++c) {
        out[196 + 28 * c + 2] = 10;
        set_be(out, 196 + 28 * c + 4, width);
        set_be(out, 196 + 28 * c + 8, height);
    }
    out[681] = 5;
    out.insert(out.end(), 8, 0xAB);
    return out;
}

// A DDS of BC7 blocks (in a DX10 header) or uncompressed BGRA, with one block of data.
Bytes dds(std::uint32_t width, std::uint32_t height, bool compressed) {
    Bytes out;
    put(out, "DDS ");
    put_le(out, 124, 4);
    put_le(out, 0x1007, 4);
    put_le(out, height, 4);
    put_le(out, width, 4);
    out.resize(76, 0);
    put_le(out, 32, 4);
    put_le(out, compressed ? 0x4 : 0x41, 4);
    if (compressed) put(out, "DX10");
    out.resize(88, 0);  // uncompressed: no FourCC
    put_le(out, compressed ? 0 : 32, 4);
    for (std::uint64_t mask : {0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u})
        put_le(out, compressed ? 0 : mask, 4);
    put_le(out, 0x1000, 4);
    out.resize(128, 0);
    if (compressed) {
        put_le(out, 98, 4);  // BC7
        put_le(out, 3, 4);
        put_le(out, 0, 4);
        put_le(out, 1, 4);
        put_le(out, 0, 4);
    }
    out.insert(out.end(), 16, 0x40);
    return out;
}

void box(Bytes& out, const char* type, const Bytes& body) {
    put_be(out, 8 + body.size(), 4);
    put(out, type);
    out.insert(out.end(), body.begin(), body.end());
}

// A box with the version and flags of a full box in front of its body.
void full_box(Bytes& out, const char* type, int version, const Bytes& body) {
    Bytes full;
    put_be(full, std::uint32_t(version) << 24, 4);
    full.insert(full.end(), body.begin(), body.end());
    box(out, type, full);
}

// Bits written from the most significant end of each byte, as HEVC and AV1 headers are.
struct MsbBitWriter {
    Bytes bytes;
    int used = 8;
    void write(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used == 8) bytes.push_back(0), used = 0;
            bytes.back() |= std::uint8_t(((value >> i) & 1) << (7 - used++));
        }
    }
    void ue(std::uint64_t value) {  // Exp-Golomb
        int zeros = 0;
        while ((value + 1) >> (zeros + 1))
            ++zeros;
        write(0, zeros);
        write(value + 1, zeros + 1);
    }
    Bytes finished() {  // with the stop bit
        write(1, 1);
        return bytes;
    }
};

// What a HEIF item's parameter sets declare: a coded size and the part of it shown.
struct CodedSize {
    std::uint32_t width, height;
    std::uint32_t cut_right = 0, cut_bottom = 0;  // conformance window, in luma samples
};

// An HEVC sequence parameter set (4:2:0, 8 bits) as a NAL unit, with the emulation
// prevention bytes its run of zero profile flags needs.
Bytes hevc_sps(const CodedSize& coded) {
    MsbBitWriter bits;
    bits.write(0, 4);            // sps_video_parameter_set_id
    bits.write(0, 3);            // sps_max_sub_layers_minus1
    bits.write(1, 1);            // sps_temporal_id_nesting_flag
    bits.write(1, 8);            // profile space, tier, Main profile
    bits.write(0x40000000, 32);  // compatible with Main
    bits.write(0x9, 4);          // progressive, frame only
    bits.write(0, 44);
    bits.write(0, 8);  // general_level_idc
    bits.ue(0);        // sps_seq_parameter_set_id
    bits.ue(1);        // chroma_format_idc
    bits.ue(coded.width);
    bits.ue(coded.height);
    const bool window = coded.cut_right || coded.cut_bottom;
    bits.write(window, 1);
    if (window) {
        bits.ue(0);
        bits.ue(coded.cut_right / 2);
        bits.ue(0);
        bits.ue(coded.cut_bottom / 2);
    }
    bits.ue(0);  // bit_depth_luma_minus8
    bits.ue(0);  // bit_depth_chroma_minus8
    Bytes rbsp = bits.finished();
    Bytes nal = {0x42, 0x01};
    int zeros = 0;
    for (std::uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 3) nal.push_back(3), zeros = 0;
        nal.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return nal;
}

// An AV1 sequence header OBU (reduced still picture) whose largest frame is `coded`.
Bytes av1_sequence_header(const CodedSize& coded) {
    MsbBitWriter bits;
    bits.write(0, 3);  // seq_profile
    bits.write(1, 1);  // still_picture
    bits.write(1, 1);  // reduced_still_picture_header
    bits.write(0, 5);  // seq_level_idx
    bits.write(15, 4);
    bits.write(15, 4);
    bits.write(coded.width - 1, 16);
    bits.write(coded.height - 1, 16);
    Bytes payload = bits.finished();
    Bytes obu = {0x0A, std::uint8_t(payload.size())};
    obu.insert(obu.end(), payload.begin(), payload.end());
    return obu;
}

// A HEIF of one item of the given type ("hvc1" or "av01") with no coded data: the boxes
// libheif needs before it reports the size (ispe), and a decoder configuration whose
// parameter set declares `coded` (by default the item's size).
Bytes heif(const char* brand, const char* item_type, std::uint32_t width, std::uint32_t height,
           std::optional<CodedSize> coded = std::nullopt) {
    if (!coded) coded = CodedSize{width, height};
    Bytes out, body;
    put(body, brand);
    put_be(body, 0, 4);
    put(body, "mif1");
    put(body, brand);
    box(out, "ftyp", body);

    Bytes meta, part;
    put_be(part, 0, 4);
    put(part, "pict");
    put_be(part, 0, 13);  // reserved, empty name
    full_box(meta, "hdlr", 0, part);
    full_box(meta, "pitm", 0, {0, 1});
    full_box(meta, "iloc", 0, {0x44, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    Bytes entry = {0, 1, 0, 0};
    put(entry, item_type);
    entry.push_back(0);
    Bytes infe;
    full_box(infe, "infe", 2, entry);
    part = {0, 1};
    part.insert(part.end(), infe.begin(), infe.end());
    full_box(meta, "iinf", 0, part);
    Bytes properties, ipco, ipma, iprp;
    Bytes size;
    put_be(size, width, 4);
    put_be(size, height, 4);
    full_box(properties, "ispe", 0, size);
    // The decoder configuration libheif insists on, 8-bit 4:2:0, with one parameter set.
    if (std::strcmp(item_type, "hvc1") == 0) {
        Bytes configuration = {1,  1,    0x60, 0,    0,    0,    0,    0, 0, 0,    0, 0,
                               90, 0xF0, 0,    0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F, 1};
        const Bytes sps = hevc_sps(*coded);
        put(configuration, {0x80 | 33, 0, 1});
        put_be(configuration, sps.size(), 2);
        configuration.insert(configuration.end(), sps.begin(), sps.end());
        box(properties, "hvcC", configuration);
    } else {
        Bytes configuration = {0x81, 0, 0x0C, 0};
        const Bytes header = av1_sequence_header(*coded);
        configuration.insert(configuration.end(), header.begin(), header.end());
        box(properties, "av1C", configuration);
    }
    box(ipco, "ipco", properties);
    full_box(ipma, "ipma", 0, {0, 0, 0, 1, 0, 1, 2, 0x81, 0x82});
    ipco.insert(ipco.end(), ipma.begin(), ipma.end());
    box(iprp, "iprp", ipco);
    meta.insert(meta.end(), iprp.begin(), iprp.end());
    full_box(out, "meta", 0, meta);
    return out;
}

// Bits written from the least significant end of each byte, as JPEG XL reads them.
struct BitWriter {
    Bytes bytes;
    int used = 8;
    void write(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            if (used == 8) bytes.push_back(0), used = 0;
            bytes.back() |= std::uint8_t(((value >> i) & 1) << used++);
        }
    }
};

// A bare JPEG XL codestream: its signature, a size header with 30-bit sides and
// all-default metadata, then nothing.
Bytes jxl(std::uint32_t width, std::uint32_t height) {
    BitWriter bits;
    bits.write(0xFF, 8);
    bits.write(0x0A, 8);
    bits.write(0, 1);  // not a small size
    bits.write(3, 2);  // height in 30 bits
    bits.write(height - 1, 30);
    bits.write(0, 3);  // width given, not a ratio
    bits.write(3, 2);
    bits.write(width - 1, 30);
    bits.write(1, 1);  // metadata all default
    return bits.bytes;
}

// A JPEG 2000 codestream of one 8-bit component in one tile, up to its first tile-part.
Bytes j2k(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0};
    put_be(out, width, 4);
    put_be(out, height, 4);
    put_be(out, 0, 8);  // image offset
    put_be(out, width, 4);
    put_be(out, height, 4);
    put_be(out, 0, 8);  // tile offset
    put(out, {0, 1, 7, 1, 1});
    put(out, {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 4, 4, 0, 1});  // COD: no wavelet levels
    put(out, {0xFF, 0x5C, 0, 4, 0x40, 0x40});                     // QCD
    put(out, {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1});        // SOT
    put(out, {0xFF, 0x93, 0xFF, 0xD9});
    return out;
}

// The codestream above in a JP2 file: signature, file type and header boxes.
Bytes jp2(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    Bytes body;
    put(body, "jp2 ");
    put_be(body, 0, 4);
    put(body, "jp2 ");
    box(out, "ftyp", body);
    Bytes header, ihdr, colr;
    put_be(ihdr, height, 4);
    put_be(ihdr, width, 4);
    put(ihdr, {0, 1, 7, 7, 0, 0});
    box(header, "ihdr", ihdr);
    box(header, "colr", {1, 0, 0, 0, 0, 0, 17});  // enumerated, greyscale
    box(out, "jp2h", header);
    box(out, "jp2c", j2k(width, height));
    return out;
}

// What a bomb's OpenEXR header hides: nothing; 2 GB of text, in a comments attribute
// that holds none; a string of 2 GB, in the offset table, for a reader that counts the
// closing byte of a channel list declared one byte short (OpenEXR's C++ library); or its
// data window, behind an attribute of no type, where OpenEXR's C core stops reading and
// takes a window of 64x64 instead.
enum class ExrTrick { none, huge_comment, channels_astray, window_after_untyped };

// A scanline OpenEXR header of one half channel Y, ZIP, with the given data window and
// only the first entry of its chunk offset table.
Bytes exr(std::uint32_t width, std::uint32_t height, ExrTrick trick = ExrTrick::none) {
    Bytes out = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
    auto declare = [&out](const char* name, const char* type, std::uint64_t size) {
        put(out, name);
        out.push_back(0);
        put(out, type);
        out.push_back(0);
        put_le(out, size, 4);
    };
    auto attribute = [&](const char* name, const char* type, const Bytes& value) {
        declare(name, type, value.size());
        out.insert(out.end(), value.begin(), value.end());
    };
    Bytes channels = {'Y', 0};
    put_le(channels, 1, 4);  // half
    put_le(channels, 0, 4);  // perceptually logarithmic, reserved
    put_le(channels, 1, 4);  // x sampling
    put_le(channels, 1, 4);  // y sampling
    channels.push_back(0);
    if (trick != ExrTrick::channels_astray) attribute("channels", "chlist", channels);
    if (trick == ExrTrick::window_after_untyped) declare("x", "", 0);
    attribute("compression", "compression", {3});
    Bytes window;
    put_le(window, 0, 8);
    put_le(window, width - 1, 4);
    put_le(window, height - 1, 4);
    attribute("dataWindow", "box2i", window);
    attribute("displayWindow", "box2i", window);
    attribute("lineOrder", "lineOrder", {0});
    Bytes one;
    put_le(one, 0x3F800000, 4);
    attribute("pixelAspectRatio", "float", one);
    attribute("screenWindowCenter", "v2f", Bytes(8, 0));
    attribute("screenWindowWidth", "float", one);
    if (trick == ExrTrick::huge_comment) declare("comments", "string", 0x7FFFFFFF);
    if (trick == ExrTrick::channels_astray) {
        // The list's closing byte ends the header; the offset table's entry and the bytes
        // after it name a string and declare its size.
        declare("channels", "chlist", channels.size() - 1);
        out.insert(out.end(), channels.begin(), channels.end());
        put(out, {'c', 0, 's', 't', 'r', 'i', 'n', 'g', 0});
        put_le(out, 0x7FFFFFFF, 4);
        return out;
    }
    out.push_back(0);
    put_le(out, out.size() + 8, 8);
    return out;
}

// A JPEG XR file of 24-bit RGB whose codestream header declares the given size in its
// long form (spatial order, no tiles), followed by a few bytes of plane header.
Bytes jxr(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    put(out, {'I', 'I', 0xBC, 0x01});
    put_le(out, 8, 4);
    constexpr std::uint32_t guid_at = 8 + 2 + 3 * 12 + 4, stream_at = guid_at + 16;
    put_le(out, 3, 2);
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                     std::uint32_t value) {
        put_le(out, tag, 2);
        put_le(out, type, 2);
        put_le(out, count, 4);
        put_le(out, value, 4);
    };
    const std::uint32_t stream_bytes = 8 + 4 + 8 + 8;
    entry(0xBC01, 1, 16, guid_at);  // pixel format
    entry(0xBCC0, 4, 1, stream_at);
    entry(0xBCC1, 4, 1, stream_bytes);
    put_le(out, 0, 4);
    // GUID_PKPixelFormat24bppRGB
    put(out, {0x24, 0xC3, 0xDD, 0x6F, 0x03, 0x4E, 0xFE, 0x4B, 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D,
              0xC9, 0x0D});
    put(out, "WMPHOTO");
    out.push_back(0);
    // Version 1.1; spatial order, no index, one level of overlap; long sizes; RGB, 8 bits.
    put(out, {0x11, 0x01, 0x40, 0x71});
    put_be(out, width - 1, 4);
    put_be(out, height - 1, 4);
    put(out, {0x60, 0, 0, 0, 0, 0, 0, 0});  // YUV 4:4:4 inside
    return out;
}

// A FITS primary header of 8-bit samples, padded to its 2880 bytes, and no data.
Bytes fits(std::uint64_t width, std::uint64_t height) {
    std::string cards;
    auto card = [&cards](const std::string& key, const std::string& value) {
        std::string line = key;
        line.resize(8, ' ');
        line += "= ";
        line += std::string(20 - value.size(), ' ') + value;
        line.resize(80, ' ');
        cards += line;
    };
    card("SIMPLE", "T");
    card("BITPIX", "8");
    card("NAXIS", "2");
    card("NAXIS1", std::to_string(width));
    card("NAXIS2", std::to_string(height));
    cards += std::string("END").append(77, ' ');
    cards.resize(2880, ' ');
    return Bytes(cards.begin(), cards.end());
}

// An icon family of one entry.
Bytes icns(const char* type, const Bytes& data) {
    Bytes out;
    put(out, "icns");
    put_be(out, 16 + data.size(), 4);
    put(out, type);
    put_be(out, 8 + data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// An IFF ILBM of 24 planes whose body holds four bytes.
Bytes ilbm(std::uint32_t side, int compression) {
    Bytes out, form;
    put(form, "ILBMBMHD");
    put_be(form, 20, 4);
    put_be(form, side, 2);
    put_be(form, side, 2);
    put(form, {0, 0, 0, 0, 24, 0, std::uint8_t(compression), 0, 0, 0, 1, 1, 0, 0, 0, 0});
    put(form, "BODY");
    put_be(form, 4, 4);
    put(form, {0x81, 0, 0x81, 0});
    put(out, "FORM");
    put_be(out, form.size(), 4);
    out.insert(out.end(), form.begin(), form.end());
    return out;
}

// A JNG whose JPEG stream is the one above.
Bytes jng(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x8B, 'J', 'N', 'G', '\r', '\n', 0x1A, '\n'}, header;
    put_be(header, width, 4);
    put_be(header, height, 4);
    put(header, {8, 8, 8, 0, 0, 0, 0, 0});
    png_chunk(out, "JHDR", header);
    png_chunk(out, "JDAT", jpeg(width, height, false));
    png_chunk(out, "IEND", {});
    return out;
}

// An MNG whose first picture is the PNG above.
Bytes mng(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x8A, 'M', 'N', 'G', '\r', '\n', 0x1A, '\n'}, header;
    put_be(header, width, 4);
    put_be(header, height, 4);
    header.resize(28, 0);
    png_chunk(out, "MHDR", header);
    const Bytes picture = png(width, height, 6, 16);
    out.insert(out.end(), picture.begin() + 8, picture.end());
    png_chunk(out, "MEND", {});
    return out;
}

struct Bomb {
    std::string name;
    const ImageFormat* format;
    std::function<Bytes()> make;
    // Refused for its declared size alone, before the decoder reads any pixel data.
    bool refused_by_size;
    // Formats whose smallest header is longer get their header and a few bytes.
    std::size_t most_bytes = 100;
    // How far a library gets with the header: reporting the size to our check, or
    // refusing it before (libheif's own limit on sides, say).
    enum Reach { either, reports_size, refused_before_size } reach = either;
};

constexpr std::uint32_t max16 = 0xFFFF, max31 = 0x7FFFFFFF, max32 = 0xFFFFFFFF;

// Each format at the largest size its header holds, and at a size that would fit in a
// few gigabytes of memory, so that a machine's memory check cannot be what stops it.
const Bomb bombs[] = {
    {"gif_largest", &gif_format, [] { return gif(max16, max16, max16, max16); }, true},
    {"gif_1x1_frame_on_largest_screen", &gif_format, [] { return gif(max16, max16, 1, 1); }, true},
    // 1.6 MB of comment lets the screen past the LZW ceiling; the frame data still ends.
    {"gif_largest_padded_past_the_ceiling", &gif_format,
     [] { return gif(max16, max16, max16, max16, 1600000); }, false},
    {"bmp_rle8_largest", &bmp_format, [] { return bmp(max31, max31, 8, 1); }, true},
    {"bmp_rle4_largest", &bmp_format, [] { return bmp(max31, max31, 4, 2); }, true},
    {"bmp_rle8_40000x40000", &bmp_format, [] { return bmp(40000, 40000, 8, 1); }, true},
    {"bmp_rgb24_largest", &bmp_format, [] { return bmp(max31, max31, 24, 0); }, false},
    {"png_rgba16_largest", &png_format, [] { return png(max31, max31, 6, 16); }, true},
    {"png_grey8_40000x40000", &png_format, [] { return png(40000, 40000, 0, 8); }, true},
    {"png_grey1_100000x100000", &png_format, [] { return png(100000, 100000, 0, 1); }, true},
    {"png_text_chunk_largest", &png_format, png_with_long_text, true},
    {"jpeg_baseline_largest", &jpeg_format, [] { return jpeg(65500, 65500, false); }, true},
    {"jpeg_progressive_largest", &jpeg_format, [] { return jpeg(65500, 65500, true); }, true},
    {"jpeg_progressive_20000x20000", &jpeg_format, [] { return jpeg(20000, 20000, true); }, true},
    {"tiff_deflate_largest", &tiff_format, [] { return tiff(max32, max32, 8); }, true},
    {"tiff_deflate_40000x40000", &tiff_format, [] { return tiff(40000, 40000, 8); }, true},
    {"tiff_uncompressed_largest", &tiff_format, [] { return tiff(max32, max32, 1); }, true},
    {"tiff_lzw_largest", &tiff_format, [] { return tiff(max32, max32, 5); }, true},
    {"tiff_packbits_largest", &tiff_format, [] { return tiff(max32, max32, 32773); }, true},
    {"tiff_g4_largest", &tiff_format, [] { return tiff(max32, max32, 4); }, true},
    {"tiff_g4_40000x40000", &tiff_format, [] { return tiff(40000, 40000, 4); }, true},
    {"webp_lossless_largest", &webp_format, [] { return webp(16384, 16384, true); }, false},
    {"webp_lossy_largest", &webp_format, [] { return webp(16383, 16383, false); }, false},
    {"webp_animated_16384x16384", &webp_format, [] { return animated_webp(16384, 16384); }, false},
    {"ico_bmp_largest", &ico_format, [] { return icon(1, icon_dib(max31, max31 / 2)); }, false},
    {"ico_png_largest", &ico_format, [] { return icon(1, png(max31, max31, 6, 16)); }, true},
    {"cur_bmp_largest", &cur_format, [] { return icon(2, icon_dib(max31, max31 / 2)); }, false},
    {"cur_png_largest", &cur_format, [] { return icon(2, png(max31, max31, 6, 16)); }, true},
    {"pcx_rle_largest", &pcx_format, [] { return pcx(max16, max16 + 1, 4, true); }, true, 150},
    {"pcx_raw_largest", &pcx_format, [] { return pcx(max16, max16 + 1, 4, false); }, true, 150},
    {"dcx_largest", &dcx_format, [] { return dcx(pcx(max16, max16 + 1, 4, true)); }, true, 150},
    {"sun_rle_largest", &sun_format, [] { return sun(max32, max32, 2); }, true},
    {"sun_raw_largest", &sun_format, [] { return sun(max32, max32, 1); }, true},
    {"tga_rle_largest", &tga_format, [] { return tga(max16, max16, 10); }, true},
    {"tga_raw_largest", &tga_format, [] { return tga(max16, max16, 2); }, true},
    {"pbm_binary_largest", &pbm_format, [] { return netpbm("P4\n4294967295 4294967295\n"); }, true},
    {"pbm_plain_largest", &pbm_format, [] { return netpbm("P1\n4294967295 4294967295\n"); }, true},
    {"pgm_binary_largest", &pgm_format, [] { return netpbm("P5\n4294967295 4294967295\n65535\n"); },
     true},
    {"pgm_plain_largest", &pgm_format, [] { return netpbm("P2\n4294967295 4294967295\n65535\n"); },
     true},
    {"ppm_binary_largest", &ppm_format, [] { return netpbm("P6\n4294967295 4294967295\n65535\n"); },
     true},
    {"ppm_plain_largest", &ppm_format, [] { return netpbm("P3\n4294967295 4294967295\n65535\n"); },
     true},
    {"pam_largest", &pam_format,
     [] {
         return netpbm(
             "P7\nWIDTH 4294967295\nHEIGHT 4294967295\nDEPTH 4\nMAXVAL 65535\n"
             "TUPLTYPE RGB_ALPHA\nENDHDR\n");
     },
     true},
    {"pfm_colour_largest", &pfm_format, [] { return netpbm("PF\n4294967295 4294967295\n-1.0\n"); },
     true},
    {"pfm_grey_largest", &pfm_format, [] { return netpbm("Pf\n4294967295 4294967295\n1.0\n"); },
     true},
    {"psd_rle_largest", &psd_format, [] { return psd(30000, 1, 1); }, true},
    {"psd_raw_largest", &psd_format, [] { return psd(30000, 1, 0); }, true},
    {"psb_rle_largest", &psb_format, [] { return psd(300000, 2, 1); }, true},
    {"psb_raw_largest", &psb_format, [] { return psd(300000, 2, 0); }, true},
    {"sgi_rle_largest", &sgi_format, [] { return sgi(max16, max16, true); }, true, 520},
    {"sgi_raw_largest", &sgi_format, [] { return sgi(max16, max16, false); }, true, 520},
    {"sgi_rle_rgba_40000x40000", &sgi_format, [] { return sgi(40000, 4, true); }, true, 520},
    {"qoi_largest", &qoi_format, [] { return qoi(max32, max32); }, true},
    {"qoi_40000x40000", &qoi_format, [] { return qoi(40000, 40000); }, true},
    {"hdr_largest", &hdr_format, [] { return hdr(max32, max32, false); }, true},
    {"hdr_40000x40000", &hdr_format, [] { return hdr(40000, 40000, false); }, true},
    // Old-style runs reach across a scanline in a few bytes: the data is walked before
    // anything of the declared size exists.
    {"hdr_old_runs_one_wide_scanline", &hdr_format, [] { return hdr(max32, 1, true); }, false},
    {"farbfeld_largest", &farbfeld_format, [] { return farbfeld(max32, max32); }, true},
    {"farbfeld_40000x40000", &farbfeld_format, [] { return farbfeld(40000, 40000); }, true},
    {"wbmp_largest", &wbmp_format, [] { return wbmp(max32, max32); }, true},
    {"wbmp_40000x40000", &wbmp_format, [] { return wbmp(40000, 40000); }, true},
    {"xwd_largest", &xwd_format, [] { return xwd(max31 / 4, max32); }, true, 120},
    {"xwd_20000x20000", &xwd_format, [] { return xwd(20000, 20000); }, true, 120},
    {"dpx_largest", &dpx_format, [] { return dpx(max32, max32); }, true, 2100},
    {"dpx_40000x40000", &dpx_format, [] { return dpx(40000, 40000); }, true, 2100},
    {"cineon_largest", &cineon_format, [] { return cineon(max32, max32); }, true, 2100},
    {"cineon_40000x40000", &cineon_format, [] { return cineon(40000, 40000); }, true, 2100},
    {"dds_bc7_largest", &dds_format, [] { return dds(max32, max32, true); }, true, 170},
    {"dds_bc7_40000x40000", &dds_format, [] { return dds(40000, 40000, true); }, true, 170},
    {"dds_bgra_largest", &dds_format, [] { return dds(max32, max32, false); }, true, 170},
    // libheif refuses sides over its own limit (32768) while reading the file, before it
    // reports a size; at that limit, the size reaches our check and the decode fails.
    {"icns_png_largest", &icns_format, [] { return icns("ic10", png(max31, max31, 6, 16)); }, true},
    {"xbm_largest", &xbm_format,
     [] {
         return text(
             "#define b_width 2147483647\n#define b_height 2147483647\n"
             "static char b_bits[] = {0x00};\n");
     },
     true},
    {"xbm_40000x40000", &xbm_format,
     [] { return text("#define b_width 40000\n#define b_height 40000\nchar b_bits[]={0};"); },
     true},
    {"xpm_largest", &xpm_format,
     [] { return text("/* XPM */\n\"2147483647 2147483647 1 1\",\n\" c #000\",\n\" \"\n"); }, true},
    {"xpm_40000x40000", &xpm_format,
     [] { return text("/* XPM */\n\"40000 40000 1 1\",\n\" c #000\",\n\" \"\n"); }, true},
    {"iff_rle_largest", &iff_format, [] { return ilbm(max16, 1); }, true},
    {"iff_raw_largest", &iff_format, [] { return ilbm(max16, 0); }, true},
    {"iff_rle_40000x40000", &iff_format, [] { return ilbm(40000, 1); }, true},
    {"jng_largest", &jng_format, [] { return jng(65500, 65500); }, true, 200},
    {"mng_png_largest", &mng_format, [] { return mng(max31, max31); }, true, 150},
    {"mng_png_40000x40000", &mng_format, [] { return mng(40000, 40000); }, true, 150},
    {"heic_largest", &heif_format, [] { return heif("heic", "hvc1", max32, max32); }, false, 300,
     Bomb::refused_before_size},
    {"heic_32768x32768", &heif_format, [] { return heif("heic", "hvc1", 32768, 32768); }, false,
     300, Bomb::reports_size},
    {"avif_largest", &avif_format, [] { return heif("avif", "av01", max32, max32); }, false, 300,
     Bomb::refused_before_size},
    {"avif_32768x32768", &avif_format, [] { return heif("avif", "av01", 32768, 32768); }, false,
     300, Bomb::reports_size},
    // The decoders allocate what the parameter sets declare: those that disagree with the
    // image's size beyond a conformance window are refused before the size check, and
    // those within one reach it.
    {"heic_16x12_coded_as_32768x32768", &heif_format,
     [] {
         return heif("heic", "hvc1", 16, 12, CodedSize{32768, 32768});
     },
     false, 300, Bomb::refused_before_size},
    {"heic_16x12_coded_as_8x8", &heif_format,
     [] {
         return heif("heic", "hvc1", 16, 12, CodedSize{8, 8});
     },
     false, 300, Bomb::refused_before_size},
    {"heic_32760x32766_in_a_conformance_window", &heif_format,
     [] {
         return heif("heic", "hvc1", 32760, 32766, CodedSize{32768, 32768, 8, 2});
     },
     false, 300, Bomb::reports_size},
    {"avif_16x12_coded_as_32768x32768", &avif_format,
     [] {
         return heif("avif", "av01", 16, 12, CodedSize{32768, 32768});
     },
     false, 300, Bomb::refused_before_size},
    // What the fuzzers found (fuzz/known): grids of one tile whose parameter sets declare
    // far more than the tile's 64x64.
    {"heic_known_16x12_grid_needing_4gb", &heif_format,
     [] { return read_known("libheif-16x12-needs-4gb.heic"); }, false, 800,
     Bomb::refused_before_size},
    {"heic_known_16x12_grid_needing_5gb", &heif_format,
     [] { return read_known("libheif-16x12-needs-5gb.heic"); }, false, 800,
     Bomb::refused_before_size},
    {"jxl_largest", &jxl_format, [] { return jxl(1u << 30, 1u << 30); }, false, 100,
     Bomb::reports_size},
    {"jxl_8192x8192", &jxl_format, [] { return jxl(8192, 8192); }, false, 100, Bomb::reports_size},
    {"jp2_largest", &jp2_format, [] { return jp2(max32, max32); }, false, 170, Bomb::reports_size},
    {"j2k_largest", &j2k_format, [] { return j2k(max32, max32); }, false, 100, Bomb::reports_size},
    // OpenEXR's core refuses a data window of 2^31 rows while reading the header.
    {"exr_largest", &exr_format, [] { return exr(max31, max31); }, false, 400,
     Bomb::refused_before_size},
    {"exr_40000x40000", &exr_format, [] { return exr(40000, 40000); }, true, 400},
    // 1x1 pictures whose headers declare 2 GB of text the file does not hold: OpenEXR's
    // C++ library fills a string of that size before it reads the text.
    {"exr_largest_attribute", &exr_format, [] { return exr(1, 1, ExrTrick::huge_comment); }, true,
     400},
    {"exr_channel_list_astray", &exr_format, [] { return exr(1, 1, ExrTrick::channels_astray); },
     false, 400},
    // The C++ library would allocate for a window the size check never saw.
    {"exr_largest_window_after_untyped", &exr_format,
     [] { return exr(max31, max31, ExrTrick::window_after_untyped); }, false, 400,
     Bomb::refused_before_size},
    {"jxr_largest", &jxr_format, [] { return jxr(max32, max32); }, true},
    {"jxr_40000x40000", &jxr_format, [] { return jxr(40000, 40000); }, true},
    {"fits_largest", &fits_format, [] { return fits(max32, max32); }, true, 2881},
    {"fits_40000x40000", &fits_format, [] { return fits(40000, 40000); }, true, 2881},
    // No case at a size that fits in memory: empty packets encode any picture in a few
    // bytes, so no ceiling can refuse one, and OpenJPEG builds its code-block tables before
    // it reads them (a 40000x40000 grey codestream of 99 bytes peaks at about 150 MB).
};

void PrintTo(const Bomb& bomb, std::ostream* out) {
    *out << bomb.name;
}

class BombTest : public ::testing::TestWithParam<Bomb> {};

// How a decode ends; on POSIX, the exit status of the child that decodes.
enum Outcome {
    refused_by_size = 10,
    refused = 11,
    decoded = 12,
    other_failure = 13,
    refused_before_size = 14
};

// `rows`: through the format's row decoder, one row at a time into one row's buffer,
// where the format has one (else through the whole decode).
int decode_outcome(const Bomb& bomb, const Bytes& file, bool rows = false) {
    bool size_reported = false;
    try {
        const SizeCheck check = [&size_reported](std::uint32_t, std::uint32_t) {
            size_reported = true;
        };
        if (rows && bomb.format->open_rows) {
            MemoryByteSource source(file);
            auto decoder = bomb.format->open_rows(source, check);
            Bytes row(decoder->header().row_bytes());
            for (std::uint32_t y = 0; y < decoder->header().height; ++y)
                decoder->read_rows(row.data(), 1);
        } else {
            bomb.format->decode(file, check);
        }
        return decoded;
    } catch (const ConversionFailure& failure) {
        const bool by_size = failure.reason() == FailureReason::beyond_data;
        return by_size ? refused_by_size : size_reported ? refused : refused_before_size;
    } catch (...) {
        return other_failure;  // std::bad_alloc among them: the outcome hung on memory
    }
}

void expect_refused_as_declared(const Bomb& bomb, int result) {
    EXPECT_NE(result, decoded);
    EXPECT_NE(result, other_failure);
    if (bomb.refused_by_size) {
        EXPECT_EQ(result, refused_by_size);
    }
    if (bomb.reach == Bomb::reports_size) {
        EXPECT_NE(result, refused_before_size) << "the header never reached the size check";
    } else if (bomb.reach == Bomb::refused_before_size) {
        EXPECT_EQ(result, refused_before_size);
    }
}

#ifndef _WIN32

// AddressSanitizer writes shadow memory for every buffer allocated, in proportion to its
// size; the bounds hold only where nothing of the declared size is allocated.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

void expect_fails_fast_with_small_peak_memory(const Bomb& bomb, bool rows) {
    const bool padded = bomb.name.find("padded") != std::string::npos;
    if (padded && address_sanitizer)
        GTEST_SKIP() << "AddressSanitizer poisons the shadow of the whole 4 GB screen";
    const Bytes file = bomb.make();
    if (!padded) {
        EXPECT_LT(file.size(), bomb.most_bytes);
    }
    ASSERT_TRUE(bomb.format->recognises(signature_head(file)));

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(decode_outcome(bomb, file, rows));
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both in KiB on Linux; the child starts with the parent's pages.
    const long grown_kib = usage.ru_maxrss - before.ru_maxrss;
    ::testing::Test::RecordProperty("seconds", std::to_string(seconds));
    ::testing::Test::RecordProperty("peak_rss_kib", std::to_string(usage.ru_maxrss));

    ASSERT_TRUE(WIFEXITED(status)) << "the decoder crashed";
    expect_refused_as_declared(bomb, WEXITSTATUS(status));
    if (address_sanitizer && !bomb.refused_by_size) return;
    EXPECT_LT(seconds, 3.0);
    EXPECT_LT(grown_kib, 64 * 1024) << "peak " << usage.ru_maxrss << " KiB";
}

TEST_P(BombTest, FailsFastWithSmallPeakMemory) {
    expect_fails_fast_with_small_peak_memory(GetParam(), false);
}

// The row decoders read their headers and check the same ceilings on their own.
TEST_P(BombTest, RowPathFailsFastWithSmallPeakMemory) {
    if (!GetParam().format->open_rows) GTEST_SKIP() << "no row decoder";
    expect_fails_fast_with_small_peak_memory(GetParam(), true);
}

#else

// Without fork and getrusage, time and memory go unmeasured; the way each file fails is
// still checked, in this process. The padded screen is allocated whole (4 GB): left out.
TEST_P(BombTest, FailsTheWayItsHeaderDeclares) {
    const Bomb& bomb = GetParam();
    if (bomb.name.find("padded") != std::string::npos)
        GTEST_SKIP() << "reserves the whole screen in this process";
    const Bytes file = bomb.make();
    ASSERT_TRUE(bomb.format->recognises(signature_head(file)));
    expect_refused_as_declared(bomb, decode_outcome(bomb, file));
}

#endif

INSTANTIATE_TEST_SUITE_P(EveryFormat, BombTest, ::testing::ValuesIn(bombs),
                         [](const ::testing::TestParamInfo<Bomb>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace batch_resize
