#include "run/width_reply.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace batch_resize {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Characters that are invisible or easily confused in source text.
const std::string kNoBreakSpace = "\u00A0";
const std::string kNextLine = "\u0085";
const std::string kOghamSpace = "\u1680";
const std::string kEnQuad = "\u2000";
const std::string kHairSpace = "\u200A";
const std::string kLineSeparator = "\u2028";
const std::string kParagraphSeparator = "\u2029";
const std::string kNarrowNoBreakSpace = "\u202F";
const std::string kMathSpace = "\u205F";
const std::string kIdeographicSpace = "\u3000";
const std::string kZeroWidthSpace = "\u200B";
const std::string kZeroWidthNonJoiner = "\u200C";
const std::string kZeroWidthJoiner = "\u200D";
const std::string kWordJoiner = "\u2060";
const std::string kByteOrderMark = "\uFEFF";

struct ReplyCase {
    std::string reply;
    std::optional<std::int64_t> expected;
};

// Printable for failure messages: non-ASCII and control bytes as \xNN.
std::string escaped(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

const std::vector<ReplyCase>& reply_cases() {
    static const std::vector<ReplyCase> cases = {
        // Plain numbers, signs, leading zeros.
        {"800", 800},
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"007", 7},
        {"+800", 800},
        {"-800", -800},
        {"-" + std::string(100, '0') + "1", -1},
        {"--5", std::nullopt},
        {"+-5", std::nullopt},
        {"-+5", std::nullopt},
        {"+ 5", std::nullopt},
        {"- 5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"5-", std::nullopt},
        {"＋5", std::nullopt},  // full-width plus
        {"−5", std::nullopt},   // U+2212 minus sign

        // Digits of other scripts, alone and mixed.
        {"８００", 800},
        {"-１２", -12},
        {"١٢٣", 123},  // Arabic-Indic
        {"۴۵", 45},    // Extended Arabic-Indic
        {"४५", 45},    // Devanagari
        {"৯", 9},      // Bengali
        {"๕๐", 50},    // Thai
        {"𝟏𝟎", 10},    // mathematical bold
        {"𝟿", 9},      // mathematical monospace nine, end of the last run in that block
        {"𐒠𐒩", 9},     // Osmanya, four-byte sequences starting F0 90
        {"1２٣४", 1234},
        {"１_０", 10},
        {"²", std::nullopt},  // superscript two
        {"1²", std::nullopt},
        {"⁵", std::nullopt},  // superscript five
        {"①", std::nullopt},  // circled one
        {"Ⅱ", std::nullopt},  // Roman numeral two
        {"½", std::nullopt},
        {"三", std::nullopt},  // CJK numeral
        {"5三", std::nullopt},

        // White space of several kinds around the number, none inside.
        {" 800", 800},
        {"800 ", 800},
        {"\t800\t", 800},
        {"800\r", 800},
        {"\r\n 800 \r\n", 800},
        {"\v\f5\v\f", 5},
        {kNoBreakSpace + "800" + kNoBreakSpace, 800},
        {kIdeographicSpace + "８００" + kIdeographicSpace, 800},
        {kEnQuad + kHairSpace + "5" + kLineSeparator + kParagraphSeparator, 5},
        {kNextLine + kOghamSpace + "-5" + kNarrowNoBreakSpace + kMathSpace, -5},
        {" -5 ", -5},
        {"8 00", std::nullopt},
        {"8" + kIdeographicSpace + "00", std::nullopt},
        {"-" + kNoBreakSpace + "5", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {" \t\r" + kIdeographicSpace, std::nullopt},
        {kZeroWidthSpace + "800", std::nullopt},
        {"800" + kZeroWidthSpace, std::nullopt},
        {"8" + kZeroWidthNonJoiner + "00", std::nullopt},
        {"800" + kZeroWidthJoiner, std::nullopt},
        {kWordJoiner + "800", std::nullopt},
        {kByteOrderMark + "800", std::nullopt},
        {std::string("800\0", 4), std::nullopt},

        // Underscores.
        {"1_000", 1000},
        {"1_2_3", 123},
        {"-1_0", -10},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1__0", std::nullopt},
        {"_", std::nullopt},
        {"+_5", std::nullopt},
        {"-_5", std::nullopt},
        {"_-5", std::nullopt},
        {" _5", std::nullopt},
        {"5_ ", std::nullopt},
        {"1＿0", std::nullopt},  // full-width low line

        // Other notations.
        {"1.5", std::nullopt},
        {"800.", std::nullopt},
        {".5", std::nullopt},
        {"800.0", std::nullopt},
        {"1,000", std::nullopt},
        {"1'000", std::nullopt},
        {"1e3", std::nullopt},
        {"1E3", std::nullopt},
        {"0x10", std::nullopt},
        {"0b1", std::nullopt},
        {"1/2", std::nullopt},
        {"abc", std::nullopt},
        {"800px", std::nullopt},
        {"w800", std::nullopt},

        // The int64 range and beyond.
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"9223372036854775810", kMax},
        {"99999999999999999999999999", kMax},
        {"-9223372036854775807", kMin + 1},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", kMin},
        {"-99999999999999999999999999", kMin},
        {"18446744073709551616", kMax},  // 2^64, would wrap to 0 in unsigned arithmetic
        {"-18446744073709551617", kMin},
        {"0000000000000000000000009223372036854775807", kMax},
        {"9_223_372_036_854_775_807", kMax},
        {"+" + std::string(1000, '9'), kMax},

        // Malformed UTF-8.
        {std::string("8\x80") + "00", std::nullopt},          // stray continuation byte
        {"800\xC3", std::nullopt},                            // truncated two-byte sequence
        {"800\xE3\x80", std::nullopt},                        // truncated three-byte sequence
        {std::string("\xF0\x9D\x9F") + "800", std::nullopt},  // truncated four-byte sequence
        {std::string("\xEF\xBC") + "800", std::nullopt},      // full-width digit cut short
        {"\xC0\xB0", std::nullopt},                           // overlong '0'
        {"\xC1\xB5", std::nullopt},                           // overlong '5'
        {"\xE0\x80\xB5", std::nullopt},                       // overlong '5', three bytes
        {"\xF0\x80\x80\xB5", std::nullopt},                   // overlong '5', four bytes
        {"\xE0\x9F\xBF", std::nullopt},                       // overlong U+07FF
        {"\xED\xA0\x80", std::nullopt},                       // surrogate U+D800
        {"5\xED\xBF\xBF", std::nullopt},                      // surrogate U+DFFF
        {"\xF4\x90\x80\x80", std::nullopt},                   // U+110000
        {"\xF5\x80\x80\x80", std::nullopt},                   // lead byte beyond F4
        {"5\xFF", std::nullopt},
        {"5\xFE", std::nullopt},
    };
    return cases;
}

TEST(WidthReply, ParsesEveryCaseOfTheTable) {
    for (const ReplyCase& c : reply_cases()) {
        EXPECT_EQ(parse_width_reply(c.reply), c.expected) << "reply \"" << escaped(c.reply) << '"';
    }
}

// The decoder has to look at every byte of a multi-byte sequence, not just the lead.
TEST(WidthReply, RejectsEachBrokenContinuationOfAFourByteDigit) {
    const std::string bold_one = "𝟏";
    ASSERT_EQ(parse_width_reply(bold_one), 1);
    for (std::size_t i = 1; i < bold_one.size(); ++i) {
        std::string broken = bold_one;
        broken[i] = 'A';
        EXPECT_EQ(parse_width_reply(broken), std::nullopt) << "byte " << i;
        EXPECT_EQ(parse_width_reply(bold_one.substr(0, i) + "1"), std::nullopt) << "cut at " << i;
    }
}

}  // namespace
}  // namespace batch_resize
