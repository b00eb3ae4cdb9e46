// Character classes the width reply needs, from the Unicode Character Database.
// The definitions live in unicode_tables.cpp, which tools/gen_unicode_tables.py
// generates; regenerate it rather than editing it.
#pragma once

#include <string_view>

namespace batch_resize {

// True for characters with the White_Space property (tab, space, U+00A0, U+3000, ...).
bool is_white_space(char32_t c);

// 0..9 for characters of general category Nd (any script), -1 for everything else.
int decimal_digit_value(char32_t c);

// The Unicode version the tables were generated from, e.g. "15.0.0"; empty if unknown.
std::string_view unicode_tables_version();

}  // namespace batch_resize
