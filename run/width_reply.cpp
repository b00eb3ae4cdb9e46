/*
 * Reads a typed number in two stages: the bytes are decoded strictly into code points, then white
 * space is trimmed, one sign is taken and the digits are summed from left to right. Decoding comes
 * first because white space and digits are recognised by code point, not by byte. Either stage can
 * end in nullopt, but a number that is merely too large does not: it is held just past the limit
 * and clamped at the end.
 */
#include "run/width_reply.h"

#include <limits>
#include <string>

#include "run/unicode_tables.h"

namespace batch_resize {
namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Strict decoding: overlong forms, surrogates, code points past U+10FFFF and
// truncated sequences all reject the whole reply.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string decoded;
    decoded.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        int length;
        char32_t code_point;
        // Bounds for the second byte are what exclude overlongs, surrogates and > U+10FFFF.
        unsigned char second_min = 0x80;
        unsigned char second_max = 0xBF;
        if (lead < 0x80) {
            decoded.push_back(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code_point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code_point = lead & 0x0F;
            if (lead == 0xE0) second_min = 0xA0;
            if (lead == 0xED) second_max = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code_point = lead & 0x07;
            if (lead == 0xF0) second_min = 0x90;
            if (lead == 0xF4) second_max = 0x8F;
        } else {
            return std::nullopt;
        }
        // Must come before bytes[i + 1] is read. i is below the size here, so the subtraction
        // cannot wrap.
        if (bytes.size() - i < static_cast<std::size_t>(length)) return std::nullopt;
        auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < second_min || second > second_max) return std::nullopt;
        for (int k = 1; k < length; ++k) {
            auto byte = static_cast<unsigned char>(bytes[i + k]);
            if (!is_continuation(byte)) return std::nullopt;
            // Each continuation byte adds six bits: C2 A0 gives 0x02, then 0x02 << 6 | 0x20 =
            // U+00A0.
            code_point = (code_point << 6) | (byte & 0x3F);
        }
        decoded.push_back(code_point);
        i += length;
    }
    return decoded;
}

}  // namespace

std::optional<std::int64_t> parse_width_reply(std::string_view reply_utf8) {
    std::optional<std::u32string> decoded = decode_utf8(reply_utf8);
    if (!decoded) return std::nullopt;
    std::u32string_view text = *decoded;

    while (!text.empty() && is_white_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_white_space(text.back()))
        text.remove_suffix(1);

    bool negative = false;
    if (!text.empty() && (text.front() == U'+' || text.front() == U'-')) {
        // Only one sign is taken. A second one, or a space after the first, reaches the digit loop
        // and is refused there.
        negative = text.front() == U'-';
        text.remove_prefix(1);
    }

    // Accumulate the magnitude; once it passes 2^63 the result is saturated anyway,
    // so stop growing it (leading zeros keep it small, however many there are).
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    // Starting at false refuses an underscore before the first digit, and clearing it after each
    // underscore refuses two in a row.
    bool previous_was_digit = false;
    for (char32_t c : text) {
        if (c == U'_') {
            if (!previous_was_digit) return std::nullopt;
            previous_was_digit = false;
            continue;
        }
        int digit = decimal_digit_value(c);
        if (digit < 0) return std::nullopt;
        if (magnitude <= kLimit) {
            // Tests for overflow before multiplying. After 922337203685477580 a digit 8 gives
            // exactly 2^63, while a 9 goes to kLimit + 1 and stays there, though later characters
            // are still checked.
            magnitude = magnitude > (kLimit - digit) / 10 ? kLimit + 1 : magnitude * 10 + digit;
        }
        previous_was_digit = true;
    }
    // No digits at all (empty, lone sign) or a trailing underscore.
    if (!previous_was_digit) return std::nullopt;

    if (negative) {
        // 2^63 has no positive int64 counterpart, so this case must return before the cast and
        // negation below.
        if (magnitude >= kLimit) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude >= kLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace batch_resize
