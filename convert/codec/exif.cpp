#include "convert/codec/exif.h"

#include <cstring>

namespace batch_resize {
namespace {

constexpr std::uint16_t orientation_tag = 0x0112;
constexpr std::uint16_t type_short = 3;

struct TiffReader {
    ByteView data;
    bool little_endian;

    bool has(std::size_t offset, std::size_t size) const {
        return offset <= data.size() && size <= data.size() - offset;
    }
    std::uint16_t u16(std::size_t at) const {
        return little_endian ? std::uint16_t(data[at] | data[at + 1] << 8)
                             : std::uint16_t(data[at] << 8 | data[at + 1]);
    }
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t lo = u16(at), hi = u16(at + 2);
        return little_endian ? (hi << 16 | lo) : (lo << 16 | hi);
    }
};

}  // namespace

std::uint16_t exif_orientation(ByteView exif) noexcept {
    static constexpr std::uint8_t prefix[] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() >= sizeof prefix && std::memcmp(exif.data(), prefix, sizeof prefix) == 0)
        exif = exif.subspan(sizeof prefix);
    if (exif.size() < 8) return 0;
    TiffReader tiff{exif, false};
    if (exif[0] == 'I' && exif[1] == 'I')
        tiff.little_endian = true;
    else if (!(exif[0] == 'M' && exif[1] == 'M'))
        return 0;
    if (tiff.u16(2) != 42) return 0;
    std::size_t ifd = tiff.u32(4);
    if (!tiff.has(ifd, 2)) return 0;
    std::size_t entries = tiff.u16(ifd);
    for (std::size_t i = 0; i < entries; ++i) {
        std::size_t entry = ifd + 2 + 12 * i;
        if (!tiff.has(entry, 12)) return 0;
        if (tiff.u16(entry) != orientation_tag) continue;
        if (tiff.u16(entry + 2) != type_short || tiff.u32(entry + 4) < 1) return 0;
        std::uint16_t value = tiff.u16(entry + 8);
        return value >= 1 && value <= 8 ? value : 0;
    }
    return 0;
}

Bytes exif_with_orientation(std::uint16_t orientation) {
    // Big-endian TIFF: header, one IFD with one SHORT entry, no next IFD.
    return Bytes{
        'M',
        'M',
        0,
        42,
        0,
        0,
        0,
        8,  // header, IFD at offset 8
        0,
        1,  // one entry
        0x01,
        0x12,
        0,
        type_short,
        0,
        0,
        0,
        1,  // orientation, SHORT, count 1
        std::uint8_t(orientation >> 8),
        std::uint8_t(orientation),
        0,
        0,  // value, padded
        0,
        0,
        0,
        0,  // no next IFD
    };
}

}  // namespace batch_resize
