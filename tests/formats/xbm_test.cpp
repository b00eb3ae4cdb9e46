// XBM, X11 and X10: the bits as written, what the reader refuses, and the first words by
// which the text formats are told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "file_bytes.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::text;

// Runs short XBM texts through content recognition and then the decoder, and compares the pixels,
// drawn as characters, with the expected picture. Recognition works on the head of a file, which
// recognised cuts with signature_head before asking format_for_content. The answer is the address
// of a format's table entry, or null for no match, so the tests compare pointers.
const ImageFormat* recognised(const Bytes& file) {
    return format_for_content(signature_head(file));
}

struct XbmText {
    const char* name;
    const char* text;
    const char* rows;  // '#' black, '.' white, rows separated by '|'; null when refused
};

// Low bits come first and each row starts on a new value. In x11_with_hot_spot a row of 9 takes
// two bytes: 0x01, 0x01 blackens pixels 0 and 8, and 0xfe, 0x00 blackens 1 to 7. In x10_shorts a
// value holds 16 pixels, so 0x8001 gives pixels 0 and 15, and the 1 gives pixel 16.
const XbmText xbm_texts[] = {
    {"x11_with_hot_spot",
     "#define i_width 9\n#define i_height 2\n#define i_x_hot 1\n#define i_y_hot 1\n"
     "static unsigned char i_bits[] = { 0x01, 0x01, 0xfe, 0x00 };\n",
     "#.......#|.#######."},
    {"x10_shorts", "#define i_width 17\n#define i_height 1\nstatic short i_bits[] = {0x8001,1};",
     "#..............##"},
    {"decimal_values", "#define i_width 3\n#define i_height 1\nchar i_bits[] = {5};", "#.#"},
    {"value_too_large", "#define i_width 3\n#define i_height 1\nchar i_bits[] = {0x100};", nullptr},
    {"values_missing", "#define i_width 9\n#define i_height 1\nchar i_bits[] = {0x01};", nullptr},
    {"no_height", "#define i_width 9\nchar i_bits[] = {0x01, 0x00};", nullptr},
    {"no_bits_array", "#define i_width 1\n#define i_height 1\nint i[] = {1};", nullptr},
};

class XbmReader : public ::testing::TestWithParam<XbmText> {};

TEST_P(XbmReader, ReadsTheBitsOrRefuses) {
    const Bytes file = text(GetParam().text);
    // Refused texts must be recognised too, so that the failure expected below comes from the
    // decoder.
    ASSERT_EQ(recognised(file), &xbm_format);
    if (!GetParam().rows) {
        EXPECT_THROW(xbm_format.decode(file, any_size), ConversionFailure);
        return;
    }
    const Image image = xbm_format.decode(file, any_size);
    std::string rows;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (y > 0) rows += '|';
        // A set bit in the file is black, which the decoded image holds as 0, one byte a pixel.
        for (std::uint32_t x = 0; x < image.width; ++x)
            rows += image.row(y)[x] == 0 ? '#' : '.';
    }
    EXPECT_EQ(image.layout, PixelLayout::bilevel);
    EXPECT_EQ(rows, GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(Texts, XbmReader, ::testing::ValuesIn(xbm_texts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextFormats, RecognisedOnlyByTheirOwnFirstWords) {
    struct Case {
        const char* text;
        const ImageFormat* format;
    };
    // A name still unfinished where the text ends counts as XBM; BUFFER_SIZE ends without _width
    // and does not.
    const Case cases[] = {
        {"#define picture_width 16\n", &xbm_format},
        {"#define a_name_too_long_to_fit_in_the_head", &xbm_format},
        {"#define BUFFER_SIZE 16\n", nullptr},  // a C header
        {"#include <stdio.h>\n", nullptr},
        {"/* XPM */\nstatic char", &xpm_format},
        {"/* XPM2 */", nullptr},
        {"/* a comment */ /* XPM */", nullptr},
    };
    for (const Case& c : cases) {
        const Bytes file = text(c.text);
        const ImageFormat* format = recognised(file);
        EXPECT_EQ(format, c.format) << c.text << ": " << (format ? format->name : "nothing");
    }
}

}  // namespace
}  // namespace batch_resize
