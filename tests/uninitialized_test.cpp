#include "convert/uninitialized.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace batch_resize {
namespace {

// Large buffers are reused between files; a mix-up of sizes there would hand out memory
// another live buffer still uses.
TEST(PixelMemory, LiveBuffersNeverOverlapAcrossReuse) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    const std::size_t sizes[] = {9 * mib, 40 * mib, 9 * mib, 100, 17 * mib, 40 * mib, 8 * mib};
    for (int round = 0; round < 3; ++round) {
        std::vector<UninitializedVector<std::uint8_t>> buffers;
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            buffers.emplace_back(sizes[i]);
            // Touch the first and last byte of every page, labelled with the buffer.
            for (std::size_t at = 0; at < sizes[i]; at += 4096)
                buffers[i][at] = std::uint8_t(i);
            buffers[i].back() = std::uint8_t(i);
        }
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            for (std::size_t at = 0; at < sizes[i]; at += 4096)
                ASSERT_EQ(buffers[i][at], std::uint8_t(i)) << "buffer " << i << " at " << at;
            ASSERT_EQ(buffers[i].back(), std::uint8_t(i));
        }
        buffers.erase(buffers.begin() + 1);  // free one in the middle before the rest
        buffers.emplace_back(39 * mib, std::uint8_t(7));
        EXPECT_EQ(buffers.back()[39 * mib - 1], 7);
    }
}

}  // namespace
}  // namespace batch_resize
