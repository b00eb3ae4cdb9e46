// The generated tables against ICU, code point by code point.
#include "run/unicode_tables.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

namespace batch_resize {
namespace {

constexpr UChar32 kLastCodePoint = 0x10FFFF;

std::string version_text(const UVersionInfo version) {
    char text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(version, text);
    return text;
}

// Drops trailing ".0" so "15.0" and "15.0.0" compare equal.
std::string normalized(std::string version) {
    while (version.size() > 2 && version.ends_with(".0"))
        version.resize(version.size() - 2);
    return version;
}

bool age_at_most(const UVersionInfo age, const UVersionInfo limit) {
    for (int i = 0; i < U_MAX_VERSION_LENGTH; ++i) {
        if (age[i] != limit[i]) return age[i] < limit[i];
    }
    return true;
}

bool unassigned(const UVersionInfo age) {
    for (int i = 0; i < U_MAX_VERSION_LENGTH; ++i) {
        if (age[i] != 0) return false;
    }
    return true;
}

std::string hex(UChar32 c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// Compares one table with ICU over all code points. When ICU and the data files are
// different Unicode versions, a code point only counts if it is assigned in both;
// the others that disagree are listed on stdout, not silently skipped.
void expect_matches_icu_everywhere(const char* table_name,
                                   const std::function<bool(UChar32)>& agrees_with_icu) {
    UVersionInfo icu_version;
    u_getUnicodeVersion(icu_version);
    std::string tables_version(unicode_tables_version());
    ASSERT_FALSE(tables_version.empty()) << "generated tables do not name their Unicode version";
    UVersionInfo tables_version_info;
    u_versionFromString(tables_version_info, tables_version.c_str());
    bool same_version = normalized(version_text(icu_version)) == normalized(tables_version);

    std::vector<UChar32> mismatches;
    std::vector<UChar32> excluded_mismatches;
    for (UChar32 c = 0; c <= kLastCodePoint; ++c) {
        if (agrees_with_icu(c)) continue;
        UVersionInfo age;
        u_charAge(c, age);
        bool assigned_in_both = !unassigned(age) && age_at_most(age, tables_version_info);
        (same_version || assigned_in_both ? mismatches : excluded_mismatches).push_back(c);
    }

    if (!excluded_mismatches.empty()) {
        std::cout << table_name << ": ICU has Unicode " << version_text(icu_version)
                  << ", the tables " << tables_version << "; not compared (not assigned in both):";
        for (UChar32 c : excluded_mismatches)
            std::cout << ' ' << hex(c);
        std::cout << '\n';
    }
    std::string listed;
    for (std::size_t i = 0; i < mismatches.size() && i < 50; ++i)
        listed += ' ' + hex(mismatches[i]);
    EXPECT_TRUE(mismatches.empty()) << table_name << " disagrees with ICU at " << mismatches.size()
                                    << " code points:" << listed;
}

TEST(UnicodeTables, WhiteSpaceMatchesIcuForEveryCodePoint) {
    expect_matches_icu_everywhere("is_white_space", [](UChar32 c) {
        bool icu = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
        return is_white_space(static_cast<char32_t>(c)) == icu;
    });
}

TEST(UnicodeTables, DecimalDigitValueMatchesIcuForEveryCodePoint) {
    expect_matches_icu_everywhere("decimal_digit_value", [](UChar32 c) {
        int icu = u_charType(c) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(c) : -1;
        return decimal_digit_value(static_cast<char32_t>(c)) == icu;
    });
}

// Values just past the Unicode range must not fall into the last digit run or range.
TEST(UnicodeTables, CodePointsBeyondUnicodeAreNeither) {
    for (char32_t c : {char32_t{0x110000}, char32_t{0x1FFFFF}, char32_t{0xFFFFFFFF}}) {
        EXPECT_FALSE(is_white_space(c));
        EXPECT_EQ(decimal_digit_value(c), -1);
    }
}

}  // namespace
}  // namespace batch_resize
