// Reading and writing the fields of the small formats we parse ourselves.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "convert/failure.h"
#include "convert/codec/format.h"

namespace batch_resize {

// Fields at a position in memory already known to be in bounds.
inline std::uint16_t load_u16le(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
inline std::uint16_t load_u16be(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}
inline std::uint32_t load_u32le(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
}
inline std::uint32_t load_u32be(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           std::uint32_t{at[3]};
}
inline void store_u16le(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void store_u16be(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}
inline void store_u32le(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void store_u32be(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// The multi-byte fields of a reader whose take(count) hands out the next `count` bytes
// or fails.
template <typename Reader>
class FieldReads {
  public:
    std::uint16_t u16le() { return load_u16le(self().take(2).data()); }
    std::uint16_t u16be() { return load_u16be(self().take(2).data()); }
    std::uint32_t u32le() { return load_u32le(self().take(4).data()); }
    std::uint32_t u32be() { return load_u32be(self().take(4).data()); }
    std::uint64_t u64be() {
        std::uint64_t high = u32be();
        return high << 32 | u32be();
    }

  private:
    Reader& self() { return static_cast<Reader&>(*this); }
};

// A bounds-checked read position in a file held in memory. Every read past the end
// fails the file as cut short.
class ByteReader : public FieldReads<ByteReader> {
  public:
    explicit ByteReader(ByteView bytes, std::size_t position = 0) : bytes_(bytes) {
        seek(position);
    }

    std::size_t position() const { return position_; }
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

  private:
    ByteView bytes_;
    std::size_t position_ = 0;
};

// Bit fields of bytes held in memory, most significant bit first (the order of HEVC's, AV1's
// and JPEG XR's headers). A read past the end gives 0 and sets `over`, for the caller to
// fail or to note.
class MsbFirstBits {
  public:
    explicit MsbFirstBits(ByteView bytes) : bytes_(bytes) {}
    std::uint32_t take(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (bit_ / 8 >= bytes_.size()) {
                over = true;
                return 0;
            }
            value = value << 1 | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1);
            ++bit_;
        }
        return value;
    }
    void skip(std::size_t count) {
        bit_ += count;
        if (bit_ > bytes_.size() * 8) over = true;
    }
    void to_byte() { bit_ = (bit_ + 7) / 8 * 8; }
    std::size_t bytes_read() const { return (bit_ + 7) / 8; }
    bool over = false;

  private:
    ByteView bytes_;
    std::size_t bit_ = 0;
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
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

}  // namespace batch_resize
