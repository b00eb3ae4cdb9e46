#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "convert/codec/format.h"
#include "convert/convert_image.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "convert/image.h"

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

struct EstimateCase {
    const char* name;
    const char* magic;
    const char* maxval;  // for PFM the scale, whose sign gives the byte order
    const char* output_name;
    bool refused_by_estimate;
};

// A header that declares about 1/12 of the machine's memory in pixels, kept at its size,
// reckoned at four channels. Decoded whole, the source and its copy come to 8 bytes a
// pixel at 8 bits (fits), 16 at 16 bits and 32 as floats (do not); decoded row by row
// only the copy is held: 4, 8 (both fit) and 16 (does not). The data is missing, so a
// decode that gets past the estimate fails on the declared size instead.
TEST(MemoryEstimate, CountsTheBytesOfEachSample) {
    constexpr std::uint64_t width = 65536;
    const std::uint64_t height = pixel_memory_ceiling() / 12 / width;
    const bool streams = ppm_format.open_rows != nullptr;
    ASSERT_GT(height, 0u);
    ASSERT_LE(height, std::numeric_limits<std::uint32_t>::max());
    const EstimateCase cases[] = {
        {"8-bit RGB", "P6", "255", "out.ppm", false},
        {"16-bit RGB", "P6", "65535", "out.ppm", !streams},
        {"float RGB", "PF", "-1.0", "out.pfm", true},
    };
    const auto folder = std::filesystem::temp_directory_path() / "batch_resize_memory_estimate";
    std::filesystem::create_directories(folder);
    for (const EstimateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = folder / "source";
        {
            std::ofstream out(source, std::ios::binary);
            out << c.magic << "\n"
                << width << " " << height << "\n"
                << c.maxval << "\n"
                << std::string(64, '\x40');
        }
        std::optional<FailureReason> reason;
        try {
            convert_image(source, std::int64_t(width), folder / c.output_name);
        } catch (const ConversionFailure& failure) {
            reason = failure.reason();
        }
        EXPECT_TRUE(reason.has_value()) << "converted an image whose data is missing";
        EXPECT_EQ(reason == FailureReason::larger_than_memory, c.refused_by_estimate);
        EXPECT_FALSE(std::filesystem::exists(folder / c.output_name));
    }
    std::filesystem::remove_all(folder);
}

// The plan hands back what its rule planned for the size the decoder asked about last,
// and refuses to hand back anything when no decoder asked: a picture decoded unchecked
// must not be scaled to a size made up afterwards.
TEST(SizePlan, HandsBackTheTargetOnlyOnceTheDecoderAsked) {
    const SizeCheck plan = [](std::uint32_t width, std::uint32_t height, SampleType sample) {
        return TargetSize{width / 2, sample == SampleType::u16 ? height : height / 2};
    };
    EXPECT_THROW(plan.target(), ConversionFailure);
    plan(40, 30, SampleType::u8);
    EXPECT_EQ(plan.target().width, 20u);
    EXPECT_EQ(plan.target().height, 15u);
    plan(40, 30, SampleType::u16);
    EXPECT_EQ(plan.target().height, 30u);

    // A rule that refuses leaves no target behind.
    const SizeCheck refusing = [](std::uint32_t, std::uint32_t, SampleType) -> TargetSize {
        fail("too large");
    };
    EXPECT_THROW(refusing(1, 1, SampleType::u8), ConversionFailure);
    EXPECT_THROW(refusing.target(), ConversionFailure);

    // A check that only looks keeps the stored size.
    const SizeCheck looking = [](std::uint32_t, std::uint32_t) {};
    looking(7, 9, SampleType::f32);
    EXPECT_EQ(looking.target().width, 7u);
    EXPECT_EQ(looking.target().height, 9u);
}

}  // namespace
}  // namespace batch_resize
