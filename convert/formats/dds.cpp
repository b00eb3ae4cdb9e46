// DirectDraw Surfaces (DDS): a 128-byte header (and for newer files a DX10 extension),
// then the top mipmap level of the first surface. Read uncompressed under the header's
// bit masks, and block-compressed BC1 to BC7 by our own block decoders (BC6H's half floats
// as float RGB); written uncompressed (L8, A8L8, BGR8, BGRA8). Read and written by hand.
#include <half.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "convert/cancel.h"
#include "convert/codec/bit_masks.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
// Uncompressed: L8, A8L8, BGR8 and BGRA8.
constexpr LayoutSet dds_layouts = layouts({grey, grey_alpha, rgb, rgba});
}  // namespace writable

namespace {

constexpr std::size_t header_size = 128, dx10_header_size = 20;
// Pixel format flags.
constexpr std::uint32_t alpha_pixels = 0x1, alpha_only = 0x2, four_cc = 0x4, rgb_flag = 0x40,
                        luminance = 0x20000;
// Header flags: caps, height, width, pitch, pixel format.
constexpr std::uint32_t written_flags = 0x1 | 0x2 | 0x4 | 0x8 | 0x1000;
constexpr std::uint32_t texture_caps = 0x1000;

constexpr std::uint32_t code(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) | std::uint32_t(std::uint8_t(text[1])) << 8 |
           std::uint32_t(std::uint8_t(text[2])) << 16 | std::uint32_t(std::uint8_t(text[3])) << 24;
}

enum class Blocks { none, bc1, bc2, bc3, bc4, bc4_signed, bc5, bc5_signed, bc6h, bc6h_signed, bc7 };

// What the surface holds: block-compressed, or packed pixels under masks.
struct Surface {
    Blocks blocks = Blocks::none;
    int bits = 0;                          // packed pixels: bits a pixel
    std::array<std::uint32_t, 4> masks{};  // R, G, B, A
    bool grey = false;                     // R's mask is the luminance
};

// Four bytes a texel, RGBA, for the 4x4 texels of a block.
using Texels = std::array<std::array<std::uint8_t, 4>, 16>;

// ---- BC1 to BC5 ----

void colour_block(const std::uint8_t* block, bool punch_through, Texels& out) {
    const std::uint16_t c0 = load_u16le(block), c1 = load_u16le(block + 2);
    std::array<std::array<int, 4>, 4> colours{};
    for (int e = 0; e < 2; ++e) {
        const std::uint16_t c = e == 0 ? c0 : c1;
        const int r = c >> 11, g = c >> 5 & 63, b = c & 31;
        colours[e] = {r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2, 255};
    }
    const bool four = !punch_through || c0 > c1;
    for (int c = 0; c < 3; ++c) {
        const int a = colours[0][c], b = colours[1][c];
        // Divisions truncate, as most decoders do (the format allows either way).
        colours[2][c] = four ? (2 * a + b) / 3 : (a + b) / 2;
        colours[3][c] = four ? (a + 2 * b) / 3 : 0;
    }
    colours[2][3] = 255;
    colours[3][3] = four ? 255 : 0;
    const std::uint32_t indices = load_u32le(block + 4);
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 4; ++c)
            out[i][c] = std::uint8_t(colours[indices >> (2 * i) & 3][c]);
}

// A BC4 block into channel `channel`; signed blocks map -127..127 onto 0..255.
void single_channel_block(const std::uint8_t* block, bool is_signed, int channel, Texels& out) {
    auto endpoint = [&](std::uint8_t byte) {
        if (!is_signed) return int(byte);
        const int value = std::int8_t(byte);
        return value < -127 ? -127 : value;
    };
    const int e0 = endpoint(block[0]), e1 = endpoint(block[1]);
    std::array<int, 8> values = {e0, e1};
    const auto divide = [](int numerator, int denominator) {  // truncating, as for colours
        return numerator / denominator;
    };
    if (e0 > e1) {
        for (int k = 1; k < 7; ++k)
            values[k + 1] = divide((7 - k) * e0 + k * e1, 7);
    } else {
        for (int k = 1; k < 5; ++k)
            values[k + 1] = divide((5 - k) * e0 + k * e1, 5);
        values[6] = is_signed ? -127 : 0;
        values[7] = is_signed ? 127 : 255;
    }
    std::uint64_t indices = 0;
    for (int i = 0; i < 6; ++i)
        indices |= std::uint64_t{block[2 + i]} << (8 * i);
    for (int i = 0; i < 16; ++i) {
        const int value = values[indices >> (3 * i) & 7];
        out[i][channel] = std::uint8_t(is_signed ? ((value + 127) * 255 + 127) / 254 : value);
    }
}

void explicit_alpha_block(const std::uint8_t* block, Texels& out) {
    for (int i = 0; i < 16; ++i)
        out[i][3] = std::uint8_t((block[i / 2] >> (4 * (i % 2)) & 15) * 17);
}

// ---- BC7 ----

struct Bc7Mode {
    int subsets, partition_bits, rotation_bits, selector_bits, colour_bits, alpha_bits;
    int endpoint_p_bits, shared_p_bits, index_bits, second_index_bits;
};

// clang-format off
constexpr Bc7Mode bc7_modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0},
    {3, 6, 0, 0, 5, 0, 0, 0, 2, 0}, {2, 6, 0, 0, 7, 0, 1, 0, 2, 0},
    {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Partitions of two subsets: bit i set puts texel i in the second subset.
constexpr std::uint16_t partitions2[64] = {
    0xcccc, 0x8888, 0xeeee, 0xecc8, 0xc880, 0xfeec, 0xfec8, 0xec80, 0xc800, 0xffec, 0xfe80, 0xe800,
    0xffe8, 0xff00, 0xfff0, 0xf000, 0xf710, 0x008e, 0x7100, 0x08ce, 0x008c, 0x7310, 0x3100, 0x8cce,
    0x088c, 0x3110, 0x6666, 0x366c, 0x17e8, 0x0ff0, 0x718e, 0x399c, 0xaaaa, 0xf0f0, 0x5a5a, 0x33cc,
    0x3c3c, 0x55aa, 0x9696, 0xa55a, 0x73ce, 0x13c8, 0x324c, 0x3bdc, 0x6996, 0xc33c, 0x9966, 0x0660,
    0x0272, 0x04e4, 0x4e40, 0x2720, 0xc936, 0x936c, 0x39c6, 0x639c, 0x9336, 0x9cc6, 0x817e, 0xe718,
    0xccf0, 0x0fcc, 0x7744, 0xee22,
};
// Partitions of three subsets: two bits a texel, texel 0 lowest.
constexpr std::uint32_t partitions3[64] = {
    0xaa685050, 0x6a5a5040, 0x5a5a4200, 0x5450a0a8, 0xa5a50000, 0xa0a05050, 0x5555a0a0, 0x5a5a5050,
    0xaa550000, 0xaa555500, 0xaaaa5500, 0x90909090, 0x94949494, 0xa4a4a4a4, 0xa9a59450, 0x2a0a4250,
    0xa5945040, 0x0a425054, 0xa5a5a500, 0x55a0a0a0, 0xa8a85454, 0x6a6a4040, 0xa4a45000, 0x1a1a0500,
    0x0050a4a4, 0xaaa59090, 0x14696914, 0x69691400, 0xa08585a0, 0xaa821414, 0x50a4a450, 0x6a5a0200,
    0xa9a58000, 0x5090a0a8, 0xa8a09050, 0x24242424, 0x00aa5500, 0x24924924, 0x24499224, 0x50a50a50,
    0x500aa550, 0xaaaa4444, 0x66660000, 0xa5a0a5a0, 0x50a050a0, 0x69286928, 0x44aaaa44, 0x66666600,
    0xaa444444, 0x54a854a8, 0x95809580, 0x96969600, 0xa85454a8, 0x80959580, 0xaa141414, 0x96960000,
    0xaaaa1414, 0xa05050a0, 0xa0a5a5a0, 0x96000000, 0x40804080, 0xa9a8a9a8, 0xaaaaaa44, 0x2a4a5254,
};
// The anchor texel (whose index is stored a bit shorter) of the second subset of two, and
// of the second and third subsets of three; the first subset's is texel 0.
constexpr std::uint8_t anchors2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2, 8, 2, 2, 8, 8, 15,
    2, 8, 2, 2, 8, 8, 2, 2, 15, 15, 6, 8, 2, 8, 15, 15, 2, 8, 2, 2, 2, 15, 15, 6,
    6, 2, 6, 8, 15, 15, 2, 2, 15, 15, 15, 15, 15, 2, 2, 15,
};
constexpr std::uint8_t anchors3_second[64] = {
    3, 3, 15, 15, 8, 3, 15, 15, 8, 8, 6, 6, 6, 5, 3, 3, 3, 3, 8, 15, 3, 3, 6, 10,
    5, 8, 8, 6, 8, 5, 15, 15, 8, 15, 3, 5, 6, 10, 8, 15, 15, 3, 15, 5, 15, 15, 15, 15,
    3, 15, 5, 5, 5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3, 3,
};
constexpr std::uint8_t anchors3_third[64] = {
    15, 8, 8, 3, 15, 15, 3, 8, 15, 15, 15, 15, 15, 15, 15, 8, 15, 8, 15, 3, 15, 8, 15, 8,
    3, 15, 6, 10, 15, 15, 10, 8, 15, 3, 15, 10, 10, 8, 9, 10, 6, 15, 8, 15, 3, 6,
    6, 8, 15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3, 15, 15, 8,
};
// Interpolation weights, in 64ths, by index size.
constexpr std::uint8_t weights2[4] = {0, 21, 43, 64};
constexpr std::uint8_t weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr std::uint8_t weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
// clang-format on

int weight(int bits, std::uint32_t index) {
    return bits == 2 ? weights2[index] : bits == 3 ? weights3[index] : weights4[index];
}

// Bit fields of a 128-bit block, lowest bit first.
class BlockBits {
  public:
    explicit BlockBits(const std::uint8_t* block) : block_(block) {}
    std::uint32_t take(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++position_)
            value |= std::uint32_t(block_[position_ / 8] >> (position_ % 8) & 1) << i;
        return value;
    }

  private:
    const std::uint8_t* block_;
    int position_ = 0;
};

int subset_of(int subsets, std::uint32_t partition, int texel) {
    if (subsets == 2) return partitions2[partition] >> texel & 1;
    if (subsets == 3) return partitions3[partition] >> (2 * texel) & 3;
    return 0;
}

bool anchor(int subsets, std::uint32_t partition, int texel) {
    if (texel == 0) return true;
    if (subsets == 2) return anchors2[partition] == texel;
    if (subsets == 3)
        return anchors3_second[partition] == texel || anchors3_third[partition] == texel;
    return false;
}

void bc7_block(const std::uint8_t* block, Texels& out) {
    int mode = 0;
    while (mode < 8 && (block[0] >> mode & 1) == 0)
        ++mode;
    if (mode == 8) {  // reserved: decoders give transparent black
        for (auto& texel : out)
            texel = {0, 0, 0, 0};
        return;
    }
    const Bc7Mode& m = bc7_modes[mode];
    BlockBits bits(block);
    bits.take(mode + 1);
    const std::uint32_t partition = bits.take(m.partition_bits);
    const std::uint32_t rotation = bits.take(m.rotation_bits);
    const std::uint32_t selector = bits.take(m.selector_bits);
    const int endpoints = 2 * m.subsets;
    int ends[6][4] = {};
    for (int c = 0; c < 4; ++c) {
        const int size = c < 3 ? m.colour_bits : m.alpha_bits;
        for (int e = 0; e < endpoints; ++e)
            ends[e][c] = int(bits.take(size));
    }
    int p_bits[6] = {};
    for (int e = 0; e < endpoints && m.endpoint_p_bits; ++e)
        p_bits[e] = int(bits.take(1));
    for (int s = 0; s < m.subsets && m.shared_p_bits; ++s)
        p_bits[2 * s] = p_bits[2 * s + 1] = int(bits.take(1));
    const bool with_p = m.endpoint_p_bits || m.shared_p_bits;
    for (int e = 0; e < endpoints; ++e) {
        for (int c = 0; c < 4; ++c) {
            int size = c < 3 ? m.colour_bits : m.alpha_bits;
            if (size == 0) {
                ends[e][c] = 255;
                continue;
            }
            int value = ends[e][c];
            if (with_p) {
                value = value << 1 | p_bits[e];
                ++size;
            }
            ends[e][c] = value << (8 - size) | value >> (2 * size - 8);
        }
    }
    std::uint32_t index[16], second[16] = {};
    for (int i = 0; i < 16; ++i)
        index[i] = bits.take(m.index_bits - (anchor(m.subsets, partition, i) ? 1 : 0));
    for (int i = 0; i < 16 && m.second_index_bits; ++i)
        second[i] = bits.take(m.second_index_bits - (i == 0 ? 1 : 0));
    for (int i = 0; i < 16; ++i) {
        const int s = subset_of(m.subsets, partition, i);
        int colour_weight = weight(m.index_bits, index[i]), alpha_weight = colour_weight;
        if (m.second_index_bits) {
            const int other = weight(m.second_index_bits, second[i]);
            (selector ? colour_weight : alpha_weight) = other;
        }
        int texel[4];
        for (int c = 0; c < 4; ++c) {
            const int w = c < 3 ? colour_weight : alpha_weight;
            texel[c] = ((64 - w) * ends[2 * s][c] + w * ends[2 * s + 1][c] + 32) >> 6;
        }
        if (rotation != 0) std::swap(texel[3], texel[rotation - 1]);
        for (int c = 0; c < 4; ++c)
            out[i][c] = std::uint8_t(texel[c]);
    }
}

// ---- BC6H ----

// The twelve endpoint fields: endpoints w and x span the first subset, y and z the second.
enum Bc6hField : std::uint8_t { rw, gw, bw, rx, gx, bx, ry, gy, by, rz, gz, bz };

// Bits `first` to `last` of a field, stored in that order (some modes store high bits
// from the top down).
struct Bc6hRun {
    std::uint8_t field, first, last;
};

struct Bc6hMode {
    std::uint8_t code, code_bits;  // the block's lowest bits
    int subsets;
    bool transformed;  // endpoints x, y and z are stored as differences from w
    int endpoint_bits;
    std::array<int, 3> other_bits;  // of x, y and z, by channel
    std::array<Bc6hRun, 22> runs;   // the endpoint fields in the order stored
};

// Where each mode's endpoint fields end and its partition (two subsets) or its indices
// (one) begin.
constexpr int bc6h_fields_end(int subsets) {
    return subsets == 2 ? 77 : 65;
}

// clang-format off
constexpr Bc6hMode bc6h_modes[14] = {
    {0x00, 2, 2, true, 10, {5, 5, 5},
     {{{gy, 4, 4}, {by, 4, 4}, {bz, 4, 4}, {rw, 0, 9}, {gw, 0, 9}, {bw, 0, 9}, {rx, 0, 4},
       {gz, 4, 4}, {gy, 0, 3}, {gx, 0, 4}, {bz, 0, 0}, {gz, 0, 3}, {bx, 0, 4}, {bz, 1, 1},
       {by, 0, 3}, {ry, 0, 4}, {bz, 2, 2}, {rz, 0, 4}, {bz, 3, 3}}}},
    {0x01, 2, 2, true, 7, {6, 6, 6},
     {{{gy, 5, 5}, {gz, 4, 5}, {rw, 0, 6}, {bz, 0, 1}, {by, 4, 4}, {gw, 0, 6}, {by, 5, 5},
       {bz, 2, 2}, {gy, 4, 4}, {bw, 0, 6}, {bz, 3, 3}, {bz, 5, 5}, {bz, 4, 4}, {rx, 0, 5},
       {gy, 0, 3}, {gx, 0, 5}, {gz, 0, 3}, {bx, 0, 5}, {by, 0, 3}, {ry, 0, 5}, {rz, 0, 5}}}},
    {0x02, 5, 2, true, 11, {5, 4, 4},
     {{{rw, 0, 9}, {gw, 0, 9}, {bw, 0, 9}, {rx, 0, 4}, {rw, 10, 10}, {gy, 0, 3}, {gx, 0, 3},
       {gw, 10, 10}, {bz, 0, 0}, {gz, 0, 3}, {bx, 0, 3}, {bw, 10, 10}, {bz, 1, 1}, {by, 0, 3},
       {ry, 0, 4}, {bz, 2, 2}, {rz, 0, 4}, {bz, 3, 3}}}},
    {0x06, 5, 2, true, 11, {4, 5, 4},
     {{{rw, 0, 9}, {gw, 0, 9}, {bw, 0, 9}, {rx, 0, 3}, {rw, 10, 10}, {gz, 4, 4}, {gy, 0, 3},
       {gx, 0, 4}, {gw, 10, 10}, {gz, 0, 3}, {bx, 0, 3}, {bw, 10, 10}, {bz, 1, 1}, {by, 0, 3},
       {ry, 0, 3}, {bz, 0, 0}, {bz, 2, 2}, {rz, 0, 3}, {gy, 4, 4}, {bz, 3, 3}}}},
    {0x0A, 5, 2, true, 11, {4, 4, 5},
     {{{rw, 0, 9}, {gw, 0, 9}, {bw, 0, 9}, {rx, 0, 3}, {rw, 10, 10}, {by, 4, 4}, {gy, 0, 3},
       {gx, 0, 3}, {gw, 10, 10}, {bz, 0, 0}, {gz, 0, 3}, {bx, 0, 4}, {bw, 10, 10}, {by, 0, 3},
       {ry, 0, 3}, {bz, 1, 2}, {rz, 0, 3}, {bz, 4, 4}, {bz, 3, 3}}}},
    {0x0E, 5, 2, true, 9, {5, 5, 5},
     {{{rw, 0, 8}, {by, 4, 4}, {gw, 0, 8}, {gy, 4, 4}, {bw, 0, 8}, {bz, 4, 4}, {rx, 0, 4},
       {gz, 4, 4}, {gy, 0, 3}, {gx, 0, 4}, {bz, 0, 0}, {gz, 0, 3}, {bx, 0, 4}, {bz, 1, 1},
       {by, 0, 3}, {ry, 0, 4}, {bz, 2, 2}, {rz, 0, 4}, {bz, 3, 3}}}},
    {0x12, 5, 2, true, 8, {6, 5, 5},
     {{{rw, 0, 7}, {gz, 4, 4}, {by, 4, 4}, {gw, 0, 7}, {bz, 2, 2}, {gy, 4, 4}, {bw, 0, 7},
       {bz, 3, 4}, {rx, 0, 5}, {gy, 0, 3}, {gx, 0, 4}, {bz, 0, 0}, {gz, 0, 3}, {bx, 0, 4},
       {bz, 1, 1}, {by, 0, 3}, {ry, 0, 5}, {rz, 0, 5}}}},
    {0x16, 5, 2, true, 8, {5, 6, 5},
     {{{rw, 0, 7}, {bz, 0, 0}, {by, 4, 4}, {gw, 0, 7}, {gy, 5, 4}, {bw, 0, 7}, {gz, 5, 5},
       {bz, 4, 4}, {rx, 0, 4}, {gz, 4, 4}, {gy, 0, 3}, {gx, 0, 5}, {gz, 0, 3}, {bx, 0, 4},
       {bz, 1, 1}, {by, 0, 3}, {ry, 0, 4}, {bz, 2, 2}, {rz, 0, 4}, {bz, 3, 3}}}},
    {0x1A, 5, 2, true, 8, {5, 5, 6},
     {{{rw, 0, 7}, {bz, 1, 1}, {by, 4, 4}, {gw, 0, 7}, {by, 5, 5}, {gy, 4, 4}, {bw, 0, 7},
       {bz, 5, 4}, {rx, 0, 4}, {gz, 4, 4}, {gy, 0, 3}, {gx, 0, 4}, {bz, 0, 0}, {gz, 0, 3},
       {bx, 0, 5}, {by, 0, 3}, {ry, 0, 4}, {bz, 2, 2}, {rz, 0, 4}, {bz, 3, 3}}}},
    {0x1E, 5, 2, false, 6, {6, 6, 6},
     {{{rw, 0, 5}, {gz, 4, 4}, {bz, 0, 1}, {by, 4, 4}, {gw, 0, 5}, {gy, 5, 5}, {by, 5, 5},
       {bz, 2, 2}, {gy, 4, 4}, {bw, 0, 5}, {gz, 5, 5}, {bz, 3, 3}, {bz, 5, 4}, {rx, 0, 5},
       {gy, 0, 3}, {gx, 0, 5}, {gz, 0, 3}, {bx, 0, 5}, {by, 0, 3}, {ry, 0, 5}, {rz, 0, 5}}}},
    {0x03, 5, 1, false, 10, {10, 10, 10},
     {{{rw, 0, 9}, {gw, 0, 9}, {bw, 0, 9}, {rx, 0, 9}, {gx, 0, 9}, {bx, 0, 9}}}},
    {0x07, 5, 1, true, 11, {9, 9, 9},
     {{{rw, 0, 9}, {gw, 0, 9}, {bw, 0, 9}, {rx, 0, 8}, {rw, 10, 10}, {gx, 0, 8}, {gw, 10, 10},
       {bx, 0, 8}, {bw, 10, 10}}}},
    {0x0B, 5, 1, true, 12, {8, 8, 8},
     {{{rw, 0, 9}, {gw, 0, 9}, {bw, 0, 9}, {rx, 0, 7}, {rw, 11, 10}, {gx, 0, 7}, {gw, 11, 10},
       {bx, 0, 7}, {bw, 11, 10}}}},
    {0x0F, 5, 1, true, 16, {4, 4, 4},
     {{{rw, 0, 9}, {gw, 0, 9}, {bw, 0, 9}, {rx, 0, 3}, {rw, 15, 10}, {gx, 0, 3}, {gw, 15, 10},
       {bx, 0, 3}, {bw, 15, 10}}}},
};
// clang-format on

// Every bit of every field a mode uses is stored exactly once, and the fields fill the
// mode's endpoint bits.
constexpr bool bc6h_layout_complete(const Bc6hMode& mode) {
    std::uint32_t seen[12] = {};
    int position = mode.code_bits;
    const int end = bc6h_fields_end(mode.subsets);
    for (const Bc6hRun& run : mode.runs) {
        if (position == end) break;
        const int step = run.last >= run.first ? 1 : -1;
        for (int bit = run.first;; bit += step) {
            if (position == end || (seen[run.field] >> bit & 1) != 0) return false;
            seen[run.field] |= std::uint32_t{1} << bit;
            ++position;
            if (bit == run.last) break;
        }
    }
    if (position != end) return false;
    for (int field = 0; field < 12; ++field) {
        const int endpoint = field / 3;
        const int width = endpoint == 0                        ? mode.endpoint_bits
                          : endpoint >= 2 && mode.subsets == 1 ? 0
                                                               : mode.other_bits[field % 3];
        if (seen[field] != (std::uint32_t{1} << width) - 1) return false;
    }
    return true;
}
static_assert(std::ranges::all_of(bc6h_modes, bc6h_layout_complete));

int sign_extended(int value, int bits) {
    const int sign = 1 << (bits - 1);
    return (value & (sign - 1)) - (value & sign);
}

// An endpoint of `bits` bits onto the interpolation scale: 0..0xFFFF unsigned,
// -0x7FFF..0x7FFF signed (16-bit endpoints are taken as they are).
int unquantized(int value, int bits, bool is_signed) {
    if (!is_signed) {
        if (bits >= 15 || value == 0) return value;
        if (value == (1 << bits) - 1) return 0xFFFF;
        return ((value << 16) + 0x8000) >> bits;
    }
    if (bits >= 16) return value;
    const int magnitude = value < 0 ? -value : value;
    int result = 0;
    if (magnitude >= (1 << (bits - 1)) - 1)
        result = 0x7FFF;
    else if (magnitude != 0)
        result = ((magnitude << 15) + 0x4000) >> (bits - 1);
    return value < 0 ? -result : result;
}

// An interpolated value as the bits of a half float: scaled by 31/64 (unsigned) or, the
// magnitude, by 31/32 (signed), so that the largest lands on the largest finite half. A
// negative value whose magnitude scales to nothing is +0, as the format documents.
std::uint16_t half_bits(int value, bool is_signed) {
    if (!is_signed) return std::uint16_t(value * 31 >> 6);
    if (value < 0) {
        const int magnitude = -value * 31 >> 5;
        return std::uint16_t(magnitude == 0 ? 0 : 0x8000 | magnitude);
    }
    return std::uint16_t(value * 31 >> 5);
}

// Three floats a texel, RGB, for the 4x4 texels of a block.
using FloatTexels = std::array<std::array<float, 3>, 16>;

void bc6h_block(const std::uint8_t* block, bool is_signed, FloatTexels& out) {
    const Bc6hMode* mode = nullptr;
    for (const Bc6hMode& m : bc6h_modes)
        if ((block[0] & ((1 << m.code_bits) - 1)) == m.code) mode = &m;
    if (mode == nullptr) {  // reserved: decoders give black
        for (auto& texel : out)
            texel = {0.0f, 0.0f, 0.0f};
        return;
    }
    BlockBits bits(block);
    bits.take(mode->code_bits);
    std::array<int, 12> fields{};
    for (int position = mode->code_bits, run = 0; position < bc6h_fields_end(mode->subsets);
         ++run) {
        const Bc6hRun& r = mode->runs[run];
        const int step = r.last >= r.first ? 1 : -1;
        for (int bit = r.first;; bit += step) {
            fields[r.field] |= int(bits.take(1)) << bit;
            ++position;
            if (bit == r.last) break;
        }
    }
    const std::uint32_t partition = mode->subsets == 2 ? bits.take(5) : 0;
    std::array<int, 12> ends{};  // unquantized, by endpoint and channel
    for (int e = 0; e < 2 * mode->subsets; ++e) {
        for (int c = 0; c < 3; ++c) {
            int value = fields[3 * e + c];
            if (e == 0) {
                if (is_signed) value = sign_extended(value, mode->endpoint_bits);
            } else {
                if (is_signed || mode->transformed)
                    value = sign_extended(value, mode->other_bits[c]);
                if (mode->transformed) {
                    value = (value + fields[c]) & ((1 << mode->endpoint_bits) - 1);
                    if (is_signed) value = sign_extended(value, mode->endpoint_bits);
                }
            }
            ends[3 * e + c] = unquantized(value, mode->endpoint_bits, is_signed);
        }
    }
    const int index_bits = mode->subsets == 2 ? 3 : 4;
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t index =
            bits.take(index_bits - (anchor(mode->subsets, partition, i) ? 1 : 0));
        const int s = subset_of(mode->subsets, partition, i);
        const int w = weight(index_bits, index);
        for (int c = 0; c < 3; ++c) {
            const int value = ((64 - w) * ends[6 * s + c] + w * ends[6 * s + 3 + c] + 32) >> 6;
            out[i][c] = imath_half_to_float(half_bits(value, is_signed));
        }
    }
}

int block_bytes(Blocks blocks) {
    return blocks == Blocks::bc1 || blocks == Blocks::bc4 || blocks == Blocks::bc4_signed ? 8 : 16;
}

void decode_block(Blocks blocks, const std::uint8_t* block, Texels& out) {
    switch (blocks) {
        case Blocks::bc1:
            colour_block(block, true, out);
            break;
        case Blocks::bc2:
            colour_block(block + 8, false, out);
            explicit_alpha_block(block, out);
            break;
        case Blocks::bc3:
            colour_block(block + 8, false, out);
            single_channel_block(block, false, 3, out);
            break;
        case Blocks::bc4:
        case Blocks::bc4_signed:
            single_channel_block(block, blocks == Blocks::bc4_signed, 0, out);
            break;
        case Blocks::bc5:
        case Blocks::bc5_signed:
            single_channel_block(block, blocks == Blocks::bc5_signed, 0, out);
            single_channel_block(block + 8, blocks == Blocks::bc5_signed, 1, out);
            for (auto& texel : out)
                texel[2] = 0;
            break;
        case Blocks::bc7:
            bc7_block(block, out);
            break;
        default:
            fail("dds: unsupported compression");
    }
}

// Whether a BC1 block shows a transparent texel: the three-colour mode and index 3.
bool bc1_transparent(const std::uint8_t* block) {
    if (load_u16le(block) > load_u16le(block + 2)) return false;
    const std::uint32_t indices = load_u32le(block + 4);
    for (int i = 0; i < 16; ++i)
        if ((indices >> (2 * i) & 3) == 3) return true;
    return false;
}

Surface from_dxgi(std::uint32_t format) {
    Surface s;
    switch (format) {
        case 70:
        case 71:
        case 72:
            s.blocks = Blocks::bc1;
            break;
        case 73:
        case 74:
        case 75:
            s.blocks = Blocks::bc2;
            break;
        case 76:
        case 77:
        case 78:
            s.blocks = Blocks::bc3;
            break;
        case 79:
        case 80:
            s.blocks = Blocks::bc4;
            break;
        case 81:
            s.blocks = Blocks::bc4_signed;
            break;
        case 82:
        case 83:
            s.blocks = Blocks::bc5;
            break;
        case 84:
            s.blocks = Blocks::bc5_signed;
            break;
        case 94:
        case 95:
            s.blocks = Blocks::bc6h;
            break;
        case 96:
            s.blocks = Blocks::bc6h_signed;
            break;
        case 97:
        case 98:
        case 99:
            s.blocks = Blocks::bc7;
            break;
        case 27:
        case 28:
        case 29:  // R8G8B8A8
            s = {Blocks::none, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}};
            break;
        case 87:
        case 90:
        case 91:  // B8G8R8A8
            s = {Blocks::none, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}};
            break;
        case 88:
        case 92:
        case 93:  // B8G8R8X8
            s = {Blocks::none, 32, {0xFF0000, 0xFF00, 0xFF, 0}};
            break;
        case 24:
        case 25:  // R10G10B10A2
            s = {Blocks::none, 32, {0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000}};
            break;
        case 85:  // B5G6R5
            s = {Blocks::none, 16, {0xF800, 0x7E0, 0x1F, 0}};
            break;
        case 86:  // B5G5R5A1
            s = {Blocks::none, 16, {0x7C00, 0x3E0, 0x1F, 0x8000}};
            break;
        case 60:
        case 61:  // R8
            s = {Blocks::none, 8, {0xFF, 0, 0, 0}, true};
            break;
        case 65:  // A8
            s = {Blocks::none, 8, {0, 0, 0, 0xFF}, true};
            break;
        case 53:
        case 56:  // R16
            s = {Blocks::none, 16, {0xFFFF, 0, 0, 0}, true};
            break;
        default:
            fail("dds: unsupported DXGI format");
    }
    return s;
}

Surface from_pixel_format(ByteReader& in) {
    in.seek(80);
    const std::uint32_t flags = in.u32le();
    const std::uint32_t cc = in.u32le();
    const std::uint32_t bits = in.u32le();
    std::array<std::uint32_t, 4> masks;
    for (auto& mask : masks)
        mask = in.u32le();
    Surface s;
    if (flags & four_cc) {
        switch (cc) {
            case code("DXT1"):
                s.blocks = Blocks::bc1;
                break;
            case code("DXT2"):
            case code("DXT3"):
                s.blocks = Blocks::bc2;
                break;
            case code("DXT4"):
            case code("DXT5"):
                s.blocks = Blocks::bc3;
                break;
            case code("ATI1"):
            case code("BC4U"):
                s.blocks = Blocks::bc4;
                break;
            case code("BC4S"):
                s.blocks = Blocks::bc4_signed;
                break;
            case code("ATI2"):
            case code("BC5U"):
                s.blocks = Blocks::bc5;
                break;
            case code("BC5S"):
                s.blocks = Blocks::bc5_signed;
                break;
            case code("DX10"):
                in.seek(header_size);
                s = from_dxgi(in.u32le());
                in.skip(dx10_header_size - 4);
                return s;
            default:
                fail("dds: unsupported compression");
        }
        in.seek(header_size);
        return s;
    }
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) fail("dds: unsupported pixel size");
    s.bits = int(bits);
    if (flags & luminance) {
        s.grey = true;
        s.masks = {masks[0], 0, 0, flags & alpha_pixels ? masks[3] : 0};
    } else if (flags & rgb_flag) {
        s.masks = {masks[0], masks[1], masks[2], flags & alpha_pixels ? masks[3] : 0};
    } else if (flags & alpha_only) {
        s.grey = true;
        s.masks = {0, 0, 0, masks[3]};
    } else {
        fail("dds: unsupported pixel format");
    }
    if (s.masks == std::array<std::uint32_t, 4>{}) fail("dds: no channels");
    in.seek(header_size);
    return s;
}

// How the picture's samples are held: BC6H's half floats as float, masks wider than
// 8 bits at 16, the rest at 8.
SampleType sample_of(const Surface& s) {
    if (s.blocks == Blocks::bc6h || s.blocks == Blocks::bc6h_signed) return SampleType::f32;
    if (s.blocks != Blocks::none) return SampleType::u8;
    for (std::uint32_t mask : s.masks)
        if (mask_bits(mask) > 8) return SampleType::u16;
    return SampleType::u8;
}

// Copies a block's texels into the picture, cropped at its right and bottom edges. A
// texel starts with a pixel's samples in the picture's channel order.
template <typename Texel>
void place_block(Image& image, std::uint32_t bx, std::uint32_t by,
                 const std::array<Texel, 16>& texels) {
    const int pixel_bytes = image.pixel_bytes();
    for (std::uint32_t ty = 0; ty < 4 && by * 4 + ty < image.height; ++ty) {
        std::uint8_t* row = image.row(by * 4 + ty);
        for (std::uint32_t tx = 0; tx < 4 && bx * 4 + tx < image.width; ++tx)
            std::memcpy(row + (std::size_t{bx} * 4 + tx) * pixel_bytes, texels[ty * 4 + tx].data(),
                        pixel_bytes);
    }
}

Image decode_blocks(const Surface& s, ByteReader& in, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t across = width / 4 + (width % 4 != 0),
                        down = height / 4 + (height % 4 != 0);
    const int size = block_bytes(s.blocks);
    check_expansion(saturating_product(std::uint64_t{across} * down, size), in.left(),
                    expansion::uncompressed);
    const std::uint8_t* data = in.all().data() + in.position();
    const SampleType sample = sample_of(s);
    PixelLayout layout = PixelLayout::rgba;
    if (s.blocks == Blocks::bc4 || s.blocks == Blocks::bc4_signed) layout = PixelLayout::grey;
    if (s.blocks == Blocks::bc5 || s.blocks == Blocks::bc5_signed) layout = PixelLayout::rgb;
    if (sample == SampleType::f32) layout = PixelLayout::rgb;
    if (s.blocks == Blocks::bc1) {
        // Opaque unless a block uses its transparent colour.
        layout = PixelLayout::rgb;
        for (std::uint64_t b = 0; b < std::uint64_t{across} * down; ++b) {
            if (bc1_transparent(data + b * size)) {
                layout = PixelLayout::rgba;
                break;
            }
        }
    }
    Image image(layout, width, height, sample);
    // Every sample is a half: an OpenEXR output keeps them at that size.
    image.metadata.half_floats = sample == SampleType::f32;
    Texels texels;
    FloatTexels float_texels;
    for (std::uint32_t by = 0; by < down; ++by) {
        throw_if_cancelled();
        for (std::uint32_t bx = 0; bx < across; ++bx) {
            const std::uint8_t* block = data + (std::uint64_t{by} * across + bx) * size;
            if (sample == SampleType::f32) {
                bc6h_block(block, s.blocks == Blocks::bc6h_signed, float_texels);
                place_block(image, bx, by, float_texels);
            } else {
                decode_block(s.blocks, block, texels);
                place_block(image, bx, by, texels);
            }
        }
    }
    return image;
}

Image decode_packed(const Surface& s, ByteReader& in, std::uint32_t width, std::uint32_t height) {
    const int bytes = s.bits / 8;
    const std::uint64_t pitch = std::uint64_t{width} * bytes;
    check_expansion(saturating_product(pitch, height), in.left(), expansion::uncompressed);
    const bool alpha = s.masks[3] != 0;
    const bool colour = !s.grey;
    PixelLayout layout = colour ? (alpha ? PixelLayout::rgba : PixelLayout::rgb)
                                : (alpha ? PixelLayout::grey_alpha : PixelLayout::grey);
    const SampleType sample = sample_of(s);
    const bool deep = sample == SampleType::u16;
    const int to_bits = deep ? 16 : 8;
    Image image(layout, width, height, sample);
    std::array<std::uint32_t, 4> used = s.masks;  // the image's channels, in order
    if (!colour) used = {s.masks[0], s.masks[3], 0, 0};
    const int channels = image.channels();
    for (std::uint32_t y = 0; y < height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* at = in.take(pitch).data();
        std::uint8_t* out = image.row(y);
        for (std::uint32_t x = 0; x < width; ++x, at += bytes) {
            std::uint32_t pixel = 0;
            for (int i = bytes - 1; i >= 0; --i)
                pixel = pixel << 8 | at[i];
            for (int c = 0; c < channels; ++c) {
                const std::uint16_t value = masked_sample(pixel, used[c], to_bits);
                if (deep)
                    store_native_u16(out + 2 * c, value);
                else
                    out[c] = static_cast<std::uint8_t>(value);
            }
            out += image.pixel_bytes();
        }
    }
    return image;
}

}  // namespace

bool dds_recognises(ByteView head) {
    return head.size() >= 8 && head[0] == 'D' && head[1] == 'D' && head[2] == 'S' &&
           head[3] == ' ' && load_u32le(head.data() + 4) == 124;
}

Image dds_decode(ByteView file, const SizeCheck& check_size) {
    if (!dds_recognises(file)) fail("dds: bad magic");
    ByteReader in(file, 12);
    const std::uint32_t height = in.u32le();
    const std::uint32_t width = in.u32le();
    if (width == 0 || height == 0) fail("dds: empty image");
    const Surface s = from_pixel_format(in);
    check_size(width, height, sample_of(s));
    return s.blocks == Blocks::none ? decode_packed(s, in, width, height)
                                    : decode_blocks(s, in, width, height);
}

Bytes dds_encode(const Image& image) {
    require_layout(writable::dds_layouts, image);
    std::uint32_t flags = 0, bits = 0;
    std::array<std::uint32_t, 4> masks{};
    switch (image.layout) {
        case PixelLayout::grey:
            flags = luminance, bits = 8, masks = {0xFF, 0, 0, 0};
            break;
        case PixelLayout::grey_alpha:
            flags = luminance | alpha_pixels, bits = 16, masks = {0xFF, 0, 0, 0xFF00};
            break;
        case PixelLayout::rgb:
            flags = rgb_flag, bits = 24, masks = {0xFF0000, 0xFF00, 0xFF, 0};
            break;
        default:
            flags = rgb_flag | alpha_pixels, bits = 32,
            masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
            break;
    }
    const std::uint64_t pitch = std::uint64_t{image.width} * (bits / 8);
    if (pitch > 0xFFFFFFFF) fail("dds: image too wide");
    Bytes out = {'D', 'D', 'S', ' '};
    for (std::uint32_t value :
         {124u, written_flags, image.height, image.width, std::uint32_t(pitch), 0u, 0u})
        put_u32le(out, value);
    out.resize(76, 0);  // reserved
    for (std::uint32_t value : {32u, flags, 0u, bits})
        put_u32le(out, value);
    for (std::uint32_t mask : masks)
        put_u32le(out, mask);
    put_u32le(out, texture_caps);
    out.resize(header_size, 0);
    const int channels = image.channels();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* in = image.row(y);
        for (std::uint32_t x = 0; x < image.width; ++x, in += channels) {
            switch (image.layout) {
                case PixelLayout::grey:
                    out.push_back(in[0]);
                    break;
                case PixelLayout::grey_alpha:
                    out.insert(out.end(), {in[0], in[1]});
                    break;
                case PixelLayout::rgb:
                    out.insert(out.end(), {in[2], in[1], in[0]});
                    break;
                default:
                    out.insert(out.end(), {in[2], in[1], in[0], in[3]});
                    break;
            }
        }
    }
    return out;
}

constexpr std::string_view dds_extensions[] = {"dds"};
extern const ImageFormat dds_format = {
    .name = "dds",
    .extensions = dds_extensions,
    .recognises = dds_recognises,
    .decode = dds_decode,
    .writable_layouts = writable::dds_layouts,
    .encode = dds_encode,
    .palette_as_colours = true,
};

}  // namespace batch_resize
