// Reading and writing the fields of the small formats we parse ourselves.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "convert/failure.h"
#include "convert/formats/format.h"

namespace batch_resize {

// A bounds-checked read position in a file held in memory. Every read past the end
// fails the file as cut short.
class ByteReader {
  public:
    explicit ByteReader(ByteView bytes, std::size_t position = 0) : bytes_(bytes) {
        seek(position);
    }

    std::size_t position() const { return position_; }
    // Cannot wrap below zero, since seek, skip and take keep position_ at or below the size.
    std::size_t left() const { return bytes_.size() - position_; }
    ByteView all() const { return bytes_; }

    void seek(std::uint64_t position) {
        if (position > bytes_.size()) fail("offset beyond the end of the file");
        position_ = static_cast<std::size_t>(position);
    }
    void skip(std::uint64_t count) {
        if (count > left()) fail("file cut short");
        position_ += static_cast<std::size_t>(count);
    }
    ByteView take(std::uint64_t count) {
        if (count > left()) fail("file cut short");
        ByteView part = bytes_.subspan(position_, static_cast<std::size_t>(count));
        position_ += static_cast<std::size_t>(count);
        return part;
    }
    std::uint8_t u8() { return take(1)[0]; }
    std::uint16_t u16le() {
        ByteView b = take(2);
        return static_cast<std::uint16_t>(b[0] | b[1] << 8);
    }
    std::uint16_t u16be() {
        ByteView b = take(2);
        return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    }
    std::uint32_t u32le() {
        ByteView b = take(4);
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
               std::uint32_t{b[3]} << 24;
    }
    std::uint32_t u32be() {
        ByteView b = take(4);
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
               std::uint32_t{b[3]};
    }
    std::uint64_t u64be() {
        std::uint64_t high = u32be();
        return high << 32 | u32be();
    }

  private:
    ByteView bytes_;
    std::size_t position_ = 0;
};

// Fields appended to an output.
inline void put_u16le(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void put_u16be(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
inline void put_u32le(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void put_u32be(Bytes& out, std::uint32_t value) {
    // The shift must be signed: the loop ends when it reaches -8, which an unsigned counter never
    // would.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Samples of deep images, kept in native byte order inside Image::pixels.
inline std::uint16_t load_native_u16(const std::uint8_t* at) {
    std::uint16_t value;
    // memcpy works at any address, whereas reading through a cast pointer would need an aligned
    // one and break aliasing rules.
    std::memcpy(&value, at, 2);
    return value;
}
inline void store_native_u16(std::uint8_t* at, std::uint16_t value) {
    std::memcpy(at, &value, 2);
}
inline float load_native_f32(const std::uint8_t* at) {
    float value;
    // Copies the bit pattern; no numeric conversion takes place.
    std::memcpy(&value, at, 4);
    return value;
}
inline void store_native_f32(std::uint8_t* at, float value) {
    std::memcpy(at, &value, 4);
}

// A palette of exactly black and white, which a format without a bilevel type of its
// own uses to carry one.
inline bool black_and_white(const std::vector<PaletteEntry>& palette) {
    const PaletteEntry black{0, 0, 0, 255}, white{255, 255, 255, 255};
    return palette.size() == 2 && palette[0] == black && palette[1] == white;
}

// Turns a decoded palette image whose palette is black, white into bilevel samples.
inline void palette_to_bilevel_if_black_white(Image& image) {
    if (image.layout != PixelLayout::palette || !black_and_white(image.palette)) return;
    for (std::uint8_t& sample : image.pixels)
        sample = sample ? 255 : 0;
    image.layout = PixelLayout::bilevel;
    image.palette.clear();
}

// Gives palette indices past the end of a palette an opaque black entry, so no encoder
// meets an index it cannot resolve.
inline void cover_palette_indices(Image& image) {
    if (image.layout != PixelLayout::palette) return;
    std::uint8_t largest = 0;
    for (std::uint8_t index : image.pixels)
        largest = index > largest ? index : largest;
    if (largest >= image.palette.size()) image.palette.resize(largest + 1u, {0, 0, 0, 255});
}

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

}  // namespace batch_resize
