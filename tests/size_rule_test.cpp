#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "convert/convert_image.h"
#include "convert/failure.h"

namespace batch_resize {
namespace {

struct SizeCase {
    std::int64_t width, heigth, target, expected;
};

TEST(SizeRule, DividesFirstThenRoundsTheDoubleProductHalfToEven) {
    const SizeCase cases[] = {
        {640, 480, 320, 240},
        {200, 5, 100, 2},  // 2.5 goes to the even neighbour
        {4, 3, 2, 2},      // 1.5 likewise
        {6, 3, 1, 0},      // 0.5: zero, refused later when resampling
        {6, 105, 7, 123},  // the double product is 122.50000000000001
        {6, 57, 13, 123},  // the double product is 123.49999999999999
        {100, 100, 250, 250},
        {3, 1, 1000000, 333333},
        {1, 1, 0, 0},
        {10, 20, -5, -10},
        {1, 1, std::numeric_limits<std::int64_t>::max(), std::int64_t{1} << 62},
    };
    for (const SizeCase& c : cases) {
        if (c.target == std::numeric_limits<std::int64_t>::max()) {
            // 2^63 - 1 becomes 2^63 as a double, which no longer fits: refused.
            EXPECT_THROW(target_height(c.width, c.heigth, c.target), ConversionFailure);
            continue;
        }
        EXPECT_EQ(target_height(c.width, c.heigth, c.target), c.expected)
            << c.width << "x" << c.heigth << " -> " << c.target;
    }
}

TEST(SizeRule, RefusesResultsOutsideTheIntegerType) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    EXPECT_THROW(target_height(1, 4, max / 2), ConversionFailure);
    EXPECT_THROW(target_height(1, 4, min / 2), ConversionFailure);
    EXPECT_THROW(target_height(0, 4, 10), ConversionFailure);  // quotient not finite
    EXPECT_NO_THROW(target_height(1, 1, min));                 // -2^63 fits exactly
}

}  // namespace
}  // namespace batch_resize
