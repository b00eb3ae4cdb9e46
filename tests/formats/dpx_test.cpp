// DPX and Cineon: byte orders and packings no tool at hand writes, made from the formats'
// documented layouts, DPX's orientations, and what the readers refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "file_bytes.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::set_field;

// Samples are interleaved and two bytes wide in the machine's own order, so green of pixel 1 in an
// RGB row sits at byte (1 * 3 + 1) * 2 = 8.
std::uint16_t u16_at(const Image& image, std::uint32_t x, std::uint32_t y, int c) {
    return load_native_u16(image.row(y) + (std::size_t{x} * image.channels() + c) * 2);
}

// Samples of a row packed as a format lays them out, in the given byte order.
struct PackedSamples {
    const char* name;
    bool cineon;
    bool big_endian;
    int bits;
    // For DPX, 0 is end to end, 1 pads the low end and 2 the high end. For Cineon, 0 is end to
    // end, other odd codes pad the low end and even ones the high end, with codes up to 4 using
    // 16-bit units and higher ones 32-bit. Depths of 8 and 16 bits are laid out the same whatever
    // the code.
    int packing;  // the header's code
    // Bytes added after each row, which the header declares too.
    std::uint32_t padding = 0;
};

// Packs `samples` (a row) the documented way: several to a word with the padding at the
// low end (DPX method A, Cineon left-justified) or the high end, or end to end.
Bytes pack_row(const PackedSamples& p, const std::vector<std::uint32_t>& samples) {
    Bytes out;
    const bool stream = p.packing == 0 && p.bits % 8 != 0;
    if (p.bits == 8) {
        out.assign(samples.begin(), samples.end());
        // Rows of bytes are filled up to a multiple of four: nine samples take 12 bytes.
        out.resize((out.size() + 3) / 4 * 4, 0);
    } else if (p.bits == 16) {
        out.resize(samples.size() * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            set_field(out, 2 * i, samples[i], 2, p.big_endian);
    } else if (stream) {
        // Rounded up to whole 32-bit words: nine 10-bit samples are 90 bits and take three words,
        // nine 12-bit ones are 108 bits and take four.
        const std::size_t words = (samples.size() * p.bits + 31) / 32;
        std::vector<std::uint64_t> bits(words + 1, 0);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::size_t bit = i * p.bits;
            if (p.cineon) {  // from the top bit of each word down
                for (int b = 0; b < p.bits; ++b) {
                    const std::size_t at = bit + b;
                    // A sample may straddle two words. The fourth 10-bit one starts at bit 30: its
                    // top two bits become the lowest two of word 0, and its other eight the
                    // highest of word 1.
                    if (samples[i] >> (p.bits - 1 - b) & 1) bits[at / 32] |= 1ull << (31 - at % 32);
                }
            } else {  // from the low bit up
                for (int b = 0; b < p.bits; ++b) {
                    const std::size_t at = bit + b;
                    // Here the fourth 10-bit sample leaves its low two bits at the top of word 0
                    // and its upper eight at the bottom of word 1.
                    if (samples[i] >> b & 1) bits[at / 32] |= 1ull << (at % 32);
                }
            }
        }
        out.resize(words * 4);
        // Words are put together as numbers, so the byte order matters only now, when they are
        // written.
        for (std::size_t w = 0; w < words; ++w)
            set_field(out, 4 * w, std::uint32_t(bits[w]), 4, p.big_endian);
    } else {
        const bool left = p.cineon ? p.packing % 2 == 1 : p.packing == 1;
        // Three 10-bit samples share a 32-bit unit, while a 12-bit one has a 16-bit unit to
        // itself.
        const int unit = p.cineon ? (p.packing <= 4 ? 16 : 32) : (p.bits == 10 ? 32 : 16);
        const int per_word = unit / p.bits;
        const std::size_t words = (samples.size() + per_word - 1) / per_word;
        out.resize(words * unit / 8);
        for (std::size_t w = 0; w < words; ++w) {
            std::uint32_t word = 0;
            for (int k = 0; k < per_word && w * per_word + k < samples.size(); ++k) {
                // The first sample takes the highest place either way. Three 10-bit samples in 32
                // bits shift by 22, 12 and 2 with the padding low, or by 20, 10 and 0 with it
                // high; one of 12 bits in 16 shifts by 4 or 0.
                const int shift = left ? unit - (k + 1) * p.bits : (per_word - 1 - k) * p.bits;
                word |= samples[w * per_word + k] << shift;
            }
            set_field(out, w * unit / 8, word, unit / 8, p.big_endian);
        }
    }
    // The filler is not zero, so a reader that takes padding for samples gets visibly wrong
    // values.
    out.resize(out.size() + p.padding, 0xEE);
    return out;
}

// A 3x2 RGB picture in a DPX or Cineon header.
Bytes film_file(const PackedSamples& p, const std::vector<std::vector<std::uint32_t>>& rows,
                std::uint16_t orientation = 0) {
    Bytes out(2048, 0);
    // Even the magic number goes through this, so its bytes show which order the file uses.
    auto u32 = [&](std::size_t at, std::uint32_t v) { set_field(out, at, v, 4, p.big_endian); };
    if (p.cineon) {
        u32(0, 0x802A5FD7);
        u32(4, 2048);
        out[192] = std::uint8_t(orientation);
        out[193] = 3;
        // Each channel has its own 28-byte record, starting at 196, 224 and 252, and all three
        // repeat the same depth and size.
        for (std::size_t c = 0; c < 3; ++c) {
            out[196 + 28 * c + 2] = std::uint8_t(p.bits);
            u32(196 + 28 * c + 4, 3);
            u32(196 + 28 * c + 8, 2);
        }
        out[681] = std::uint8_t(p.packing);
        u32(684, p.padding);
    } else {
        u32(0, 0x53445058);
        u32(4, 2048);
        set_field(out, 768, orientation, 2, p.big_endian);
        set_field(out, 770, 1, 2, p.big_endian);
        u32(772, 3);
        u32(776, 2);
        out[800] = 50;
        out[803] = std::uint8_t(p.bits);
        set_field(out, 804, std::uint16_t(p.packing), 2, p.big_endian);
        // Where the pixels start: right after the 2048 header bytes.
        u32(808, 2048);
        u32(812, p.padding);
    }
    for (const auto& row : rows) {
        // Rows are packed one by one, so each starts on a fresh word even when samples run end to
        // end.
        const Bytes packed = pack_row(p, row);
        out.insert(out.end(), packed.begin(), packed.end());
    }
    return out;
}

// Nine samples a row, three RGB pixels, mixing both ends of the range with values between. At 10
// bits top is 1023, and top / 3 is 341.
std::vector<std::vector<std::uint32_t>> film_rows(int bits) {
    const std::uint32_t top = (1u << bits) - 1;
    return {{0, 1, 2, top, top - 1, top / 2, 3, top / 3, 5},
            {top / 5, 7, top, 0, top - 2, 9, 1, 1, top / 7}};
}

class FilmSamples : public ::testing::TestWithParam<PackedSamples> {};

TEST_P(FilmSamples, ReadsEverySampleAtTheRightDepth) {
    const PackedSamples& p = GetParam();
    const auto rows = film_rows(p.bits);
    const Bytes file = film_file(p, rows);
    const ImageFormat* format = format_for_content(signature_head(file));
    // Must stop the test on a mismatch, since the pointer is used next.
    ASSERT_EQ(format, p.cineon ? &cineon_format : &dpx_format);
    const Image image = format->decode(file, any_size);
    ASSERT_EQ(image.width, 3u);
    ASSERT_EQ(image.height, 2u);
    EXPECT_EQ(image.layout, PixelLayout::rgb);
    EXPECT_EQ(image.sample, p.bits == 8 ? SampleType::u8 : SampleType::u16);
    const std::uint32_t top = (1u << p.bits) - 1;
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t i = 0; i < 9; ++i) {
            const std::uint32_t stored = rows[y][i];
            if (p.bits == 8) {
                EXPECT_EQ(image.row(y)[i], stored) << y << "," << i;
            } else {
                // Scales to 16 bits, rounding to nearest: at 10 bits, 9 becomes 577, where plain
                // division would give 576. Samples of 16 bits come out unchanged.
                const auto expected = std::uint16_t((stored * 65535ull + top / 2) / top);
                EXPECT_EQ(u16_at(image, i / 3, y, int(i % 3)), expected) << y << "," << i;
            }
        }
    }
}

// Fields are name, Cineon or not, big-endian or not, bits, packing code and padding. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Packings, FilmSamples,
                         ::testing::Values(PackedSamples{"dpx8_le", false, false, 8, 0},
                                           PackedSamples{"dpx10_method_a", false, true, 10, 1},
                                           PackedSamples{"dpx10_method_a_le", false, false, 10, 1},
                                           PackedSamples{"dpx10_method_b", false, true, 10, 2},
                                           PackedSamples{"dpx10_packed", false, true, 10, 0},
                                           PackedSamples{"dpx10_packed_le_padded_rows", false,
                                                         false, 10, 0, 8},
                                           PackedSamples{"dpx12_method_a", false, true, 12, 1},
                                           PackedSamples{"dpx12_method_b_le", false, false, 12, 2},
                                           PackedSamples{"dpx12_packed", false, true, 12, 0},
                                           PackedSamples{"dpx16_le", false, false, 16, 0},
                                           PackedSamples{"cineon8", true, true, 8, 5},
                                           PackedSamples{"cineon10_left", true, true, 10, 5},
                                           PackedSamples{"cineon10_right_le", true, false, 10, 6},
                                           PackedSamples{"cineon10_packed", true, true, 10, 0},
                                           PackedSamples{"cineon12_in_16_left", true, true, 12, 3},
                                           PackedSamples{"cineon16_le", true, false, 16, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dpx, FollowsTheOrientationOfItsHeader) {
    const PackedSamples p{"dpx8", false, true, 8, 0};
    const auto rows = film_rows(8);
    // 3: right to left, bottom to top.
    const Image image = dpx_format.decode(film_file(p, rows, 3), any_size);
    // Pixels are reversed but the channels within each are not: the first pixel out is samples 6
    // to 8 of the last stored row.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(image.row(0)[c], rows[1][6 + c]);
        EXPECT_EQ(image.row(1)[6 + c], rows[0][c]);
    }
    EXPECT_THROW(dpx_format.decode(film_file(p, rows, 4), any_size),
                 ConversionFailure);  // transposed
}

TEST(Dpx, RefusesWhatItCannotRead) {
    const PackedSamples p{"dpx10", false, true, 10, 1};
    Bytes file = film_file(p, film_rows(10));
    // Works on a copy, so each refusal below comes from a single changed byte.
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes changed = file;
        changed[at] = value;
        return changed;
    };
    EXPECT_THROW(dpx_format.decode(with(803, 11), any_size), ConversionFailure);  // 11 bits
    // Byte 807 is the low half of a big-endian 16-bit field, so this sets it to 1.
    EXPECT_THROW(dpx_format.decode(with(807, 1), any_size), ConversionFailure);  // run-length coded
    EXPECT_THROW(dpx_format.decode(with(800, 100), any_size), ConversionFailure);  // CbYCr
    // The last row now lacks one byte: 2071 bytes in place of 2048 + 2 * 12 = 2072.
    file.resize(file.size() - 1);
    EXPECT_THROW(dpx_format.decode(file, any_size), ConversionFailure);
}

}  // namespace
}  // namespace batch_resize
