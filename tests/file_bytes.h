// Building the bytes of hand-made files: fields in either byte order, raw bytes and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "convert/codec/format.h"

namespace batch_resize::testing {

// Byte i of a value; bytes beyond its width are zero (a field can be wider than 64 bits).
inline std::uint8_t byte_of(std::uint64_t value, int i) {
    return i < 8 ? std::uint8_t(value >> (8 * i)) : 0;
}

// A field of `bytes` bytes, least significant first.
inline void put_le(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(byte_of(value, i));
}

// A field of `bytes` bytes, most significant first.
inline void put_be(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(byte_of(value, i));
}

// A field of `bytes` bytes written over out[at...], in either byte order.
inline void set_field(Bytes& out, std::size_t at, std::uint64_t value, int bytes, bool big_endian) {
    for (int i = 0; i < bytes; ++i)
        out[at + i] = byte_of(value, big_endian ? bytes - 1 - i : i);
}

inline void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

inline void put(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// A file that is text, as it is.
inline Bytes text(std::string_view content) {
    return Bytes(content.begin(), content.end());
}

}  // namespace batch_resize::testing
