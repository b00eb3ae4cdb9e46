// The named colours of the X Window System, for the text formats that use them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace batch_resize {

struct X11Colour {
    std::string_view name;  // lower case, no spaces
    std::uint8_t r, g, b;
};

// The colour of a name already lower-cased and stripped of spaces; nullptr when unknown.
const X11Colour* find_x11_colour(std::string_view lower_name_without_spaces);

// Every name, sorted.
std::span<const X11Colour> x11_colours();

}  // namespace batch_resize
