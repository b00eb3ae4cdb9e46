// Reading the width the user types at the prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace batch_resize {

// Parses one reply line (UTF-8, line feed already removed) as a signed whole number.
//
// Accepted: Unicode white space around the number; one ASCII '+' or '-' directly
// before the first digit; one or more decimal digits of any script (general category
// Nd, scripts may be mixed); a single ASCII '_' between two digits, ignored.
// Anything else, malformed UTF-8, or a reply without digits gives nullopt.
//
// Any number of digits is accepted. A value beyond the int64 range is still a valid
// reply and saturates to INT64_MAX (or INT64_MIN when negative); callers treat it
// like any other width, one no image can be scaled to.
std::optional<std::int64_t> parse_width_reply(std::string_view reply_utf8);

}  // namespace batch_resize
