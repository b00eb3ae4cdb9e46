// WBMP: a signature of two zero bytes and two sizes, so what it takes and what it refuses.
#include <gtest/gtest.h>

#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;

TEST(Wbmp, RecognisesOnlyWellFormedHeaders) {
    struct Case {
        const char* name;
        Bytes head;
        bool recognised;
    };
    const Case cases[] = {
        {"exact", {0, 0, 9, 2, 0xFF, 0x80, 0x00, 0x80}, true},
        {"long_sizes",
         {0,    0,    0x81, 0x00, 1,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         true},  // 128 wide
        {"rows_missing", {0, 0, 9, 2, 0xFF, 0x80}, false},
        {"trailing_bytes", {0, 0, 1, 1, 0x80, 0}, false},
        {"leading_zero_group", {0, 0, 0x80, 0x01, 1, 0xFF}, false},
        {"zero_height", {0, 0, 2, 0, 0, 0, 0, 0}, false},
        {"extension_headers", {0, 0x80, 1, 1, 0x80}, false},
        // A TGA without identification or colour map: type 2, colour map fields zero.
        {"tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 1, 2, 3}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wbmp_format.recognises(c.head), c.recognised) << c.name;
}

TEST(Wbmp, RefusesALongerFileThatOnlyStartsLikeOne) {
    // An ICC profile's first bytes: size 0x0000024C reads as a 2 x 76 WBMP header.
    Bytes profile = {0, 0, 0x02, 0x4C, 'l', 'c', 'm', 's', 0x04, 0x40, 0, 0, 'm', 'n', 't', 'r'};
    profile.resize(0x24C, 0x20);
    ASSERT_TRUE(wbmp_format.recognises(signature_head(profile)));
    EXPECT_THROW(wbmp_format.decode(profile, any_size), ConversionFailure);
    Bytes exact = wbmp_format.encode(testing::make_pattern(PixelLayout::bilevel, 2, 76));
    EXPECT_NO_THROW(wbmp_format.decode(exact, any_size));
    exact.push_back(0);
    EXPECT_THROW(wbmp_format.decode(exact, any_size), ConversionFailure);
}

}  // namespace
}  // namespace batch_resize
