#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "convert/formats/jpeg_huffman.h"

// libjpeg's own builder (jchuff.c), the one ours must match.
extern "C" void jpeg_gen_optimal_table(j_compress_ptr codec, JHUFF_TBL* table, long frequencies[]);

namespace batch_resize {
namespace {

struct Jump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jump_out(j_common_ptr codec) {
    std::longjmp(reinterpret_cast<Jump*>(codec->err)->jump, 1);
}

// What a builder leaves: the table (or that it failed) and the counts it overwrote.
struct Built {
    bool failed = false;
    std::vector<std::uint8_t> bits, values;
    std::vector<long> frequencies;
};

using Builder = void (*)(j_compress_ptr, JHUFF_TBL*, long*);

Built build_with(Builder builder, const std::vector<long>& counts) {
    Jump errors;
    jpeg_compress_struct codec{};
    codec.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jump_out;
    JHUFF_TBL table{};
    Built built;
    built.frequencies = counts;
    built.frequencies.resize(257, 0);
    // Nothing here needs destroying when the builder jumps out.
    if (setjmp(errors.jump)) {
        built.failed = true;
        return built;
    }
    builder(reinterpret_cast<j_compress_ptr>(&codec), &table, built.frequencies.data());
    built.bits.assign(table.bits, table.bits + 17);
    int symbols = 0;
    for (int length = 1; length <= 16; ++length)
        symbols += table.bits[length];
    built.values.assign(table.huffval, table.huffval + symbols);
    EXPECT_FALSE(table.sent_table);
    return built;
}

// Counts 1, 2, 3, 5, 8, ... (times `scale`): with the pseudo-symbol's 1, every step merges
// the last sum with the next count, so the longest code has about `count` bits.
std::vector<long> fibonacci(int count, long scale) {
    std::vector<long> counts(256, 0);
    long a = 1, b = 2;
    for (int i = 0; i < count; ++i, b += a, a = b - a)
        counts[std::size_t(i) * 7 % 256] = a * scale;
    return counts;
}

// Counts of every shape the builder meets: one or two symbols, ties everywhere,
// skewed counts whose codes outgrow 16 bits (limited) or 32 (an error in both), and
// counts beyond the 10^9 where libjpeg's search starts.
TEST(JpegHuffmanTable, IsLibjpegsOwnTableForTheSameCounts) {
    std::vector<long> rising, falling;
    for (long i = 0; i < 256; ++i) {
        rising.push_back(i + 1);
        falling.push_back(256 - i);
    }
    std::vector<std::pair<std::string, std::vector<long>>> cases = {
        {"one symbol", {0, 0, 5}},
        {"two symbols", {3, 0, 0, 3}},
        {"all 256 alike", std::vector<long>(256, 9)},
        {"rising", rising},
        {"falling", falling},
        {"fibonacci to 20 bits", fibonacci(20, 1)},
        {"fibonacci to 32 bits", fibonacci(31, 1)},
        {"fibonacci past 32 bits", fibonacci(40, 1)},
        {"fibonacci scaled", fibonacci(26, 37)},
        {"beyond a billion", {2000000000L, 5, 1000000000L, 7, 999999999L, 1}},
    };
    std::mt19937 random(27);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<long> counts(256, 0);
        const int used = 1 + int(random() % 256);
        const long largest = trial % 2 ? 1 + long(random() % 1000) : 1 + long(random() % 100000000);
        for (int i = 0; i < used; ++i)
            counts[random() % 256] = 1 + long(random() % std::uint32_t(largest));
        cases.push_back({"random " + std::to_string(trial), counts});
    }
    for (const auto& [name, counts] : cases) {
        SCOPED_TRACE(name);
        // With no symbol at all libjpeg's builder reads before its array; a scan always
        // has one.
        ASSERT_TRUE(std::any_of(counts.begin(), counts.end(), [](long n) { return n > 0; }));
        const Built ours = build_with(build_optimal_huffman_table, counts);
        const Built libjpegs = build_with(jpeg_gen_optimal_table, counts);
        ASSERT_EQ(ours.failed, libjpegs.failed);
        EXPECT_EQ(ours.bits, libjpegs.bits);
        EXPECT_EQ(ours.values, libjpegs.values);
        if (!ours.failed) {
            EXPECT_EQ(ours.frequencies, libjpegs.frequencies);
        }
    }
    EXPECT_TRUE(build_with(build_optimal_huffman_table, fibonacci(40, 1)).failed);
}

}  // namespace
}  // namespace batch_resize
