// Small synthetic images and fixtures shared by the unit tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/codec/format.h"
#include "convert/image.h"

namespace batch_resize::testing {

// A file from tests/fixtures.
inline Bytes read_fixture(const std::string& name) {
    auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << path;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A PAM reference file, read here rather than by the program's own netpbm reader so
// that a fault there cannot hide in what it is compared with: the WIDTH, HEIGHT, DEPTH,
// MAXVAL and TUPLTYPE lines, then the samples as stored.
struct PamFixture {
    std::uint32_t width = 0, height = 0, maxval = 0;
    int depth = 0;
    std::string tuple_type;
    Bytes samples;  // one byte each up to MAXVAL 255, else two, high byte first

    // Every sample scaled to 0..65535 (exact for MAXVAL 255 and 65535).
    std::vector<double> levels() const {
        std::vector<double> out;
        if (maxval > 255) {
            for (std::size_t i = 0; i + 1 < samples.size(); i += 2)
                out.push_back((samples[i] << 8 | samples[i + 1]) * 65535.0 / maxval);
        } else {
            for (std::uint8_t sample : samples)
                out.push_back(sample * 65535.0 / maxval);
        }
        return out;
    }
};

inline PamFixture read_pam_fixture(const std::string& name) {
    const Bytes file = read_fixture(name);
    const std::string text(file.begin(), file.end());
    const std::size_t end = text.find("ENDHDR\n");
    PamFixture pam;
    if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) {
        ADD_FAILURE() << name << " is not a PAM file";
        return pam;
    }
    std::istringstream header(text.substr(3, end - 3));
    for (std::string key; header >> key;) {
        if (key == "WIDTH") header >> pam.width;
        if (key == "HEIGHT") header >> pam.height;
        if (key == "DEPTH") header >> pam.depth;
        if (key == "MAXVAL") header >> pam.maxval;
        if (key == "TUPLTYPE") header >> pam.tuple_type;
    }
    // ImageMagick writes every layer of a PSD as one more image after the first; the
    // first is the flattened picture.
    const std::size_t sample_bytes = pam.maxval > 255 ? 2 : 1;
    const std::size_t size = std::size_t{pam.width} * pam.height * pam.depth * sample_bytes;
    const std::size_t stored = file.size() - (end + 7);
    if (stored < size) {
        ADD_FAILURE() << name << " holds " << stored << " sample bytes, not " << size;
        return pam;
    }
    pam.samples.assign(file.begin() + std::ptrdiff_t(end + 7),
                       file.begin() + std::ptrdiff_t(end + 7 + size));
    return pam;
}

inline std::string layout_name(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::bilevel:
            return "bilevel";
        case PixelLayout::grey:
            return "grey";
        case PixelLayout::grey_alpha:
            return "grey_alpha";
        case PixelLayout::palette:
            return "palette";
        case PixelLayout::rgb:
            return "rgb";
        case PixelLayout::rgba:
            return "rgba";
        case PixelLayout::cmyk:
            return "cmyk";
    }
    return "unknown";
}

// A little-endian TIFF with one tag taken out of its first directory, for files that
// writers produce without it: the entries after it move up, the rest stays in place.
inline Bytes without_tiff_tag(Bytes tiff, std::uint16_t tag) {
    auto u16 = [&](std::size_t at) { return std::uint16_t(tiff.at(at) | tiff.at(at + 1) << 8); };
    const std::size_t directory =
        tiff.at(4) | tiff.at(5) << 8 | tiff.at(6) << 16 | std::size_t(tiff.at(7)) << 24;
    const std::uint16_t count = u16(directory);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t entry = directory + 2 + 12 * std::size_t{i};
        if (u16(entry) != tag) continue;
        const auto start = tiff.begin() + std::ptrdiff_t(entry);
        // The later entries and the next directory's offset.
        const std::size_t after = 12 * std::size_t(count - 1 - i) + 4;
        std::copy(start + 12, start + 12 + std::ptrdiff_t(after), start);
        tiff[directory] = std::uint8_t(count - 1);
        tiff[directory + 1] = std::uint8_t((count - 1) >> 8);
        return tiff;
    }
    ADD_FAILURE() << "no tag " << tag;
    return tiff;
}

// A size check that lets every image through.
inline const SizeCheck any_size = [](std::uint32_t, std::uint32_t) {};

// A deterministic, busy pattern (gradients plus a checker) in any layout. Palette
// images get a 16-entry palette whose entry 3 is fully transparent; bilevel samples
// are 0 or 255; alpha channels vary across the image.
inline Image make_pattern(PixelLayout layout, std::uint32_t width, std::uint32_t height) {
    Image image(layout, width, height);
    int channels = image.channels();
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < width; ++x) {
            bool checker = ((x / 3) + (y / 3)) % 2 == 0;
            for (int c = 0; c < channels; ++c) {
                std::uint32_t v = (x * 255 / (width > 1 ? width - 1 : 1) + 37 * c +
                                   y * 97 / (height > 1 ? height - 1 : 1) + (checker ? 40 : 0)) %
                                  256;
                switch (layout) {
                    case PixelLayout::bilevel:
                        v = checker ? 255 : 0;
                        break;
                    case PixelLayout::palette:
                        v = (x + 2 * y) % 16;
                        break;
                    default:
                        break;
                }
                row[std::size_t{x} * channels + c] = std::uint8_t(v);
            }
        }
    }
    if (layout == PixelLayout::palette) {
        for (int i = 0; i < 16; ++i)
            image.palette.push_back({std::uint8_t(i * 16), std::uint8_t(255 - i * 16),
                                     std::uint8_t(i * 7), std::uint8_t(i == 3 ? 0 : 255)});
    }
    return image;
}

inline std::string sample_name(SampleType sample) {
    switch (sample) {
        case SampleType::u8:
            return "u8";
        case SampleType::u16:
            return "u16";
        case SampleType::f32:
            return "f32";
    }
    return "unknown";
}

// The same pattern at 16 bits (each 8-bit level spread over the range, plus a low byte
// that varies, so a writer that drops it shows) or as floats in 0..1 with a few values
// outside that range, as float images may hold.
inline Image make_deep_pattern(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                               SampleType sample) {
    const Image narrow = make_pattern(layout, width, height);
    if (sample == SampleType::u8) return narrow;
    Image image(layout, width, height, sample);
    for (std::size_t i = 0; i < narrow.pixels.size(); ++i) {
        const unsigned level = narrow.pixels[i];
        if (sample == SampleType::u16) {
            const auto value = std::uint16_t(level * 257 ^ (i * 37 % 256));
            std::memcpy(image.pixels.data() + 2 * i, &value, 2);
        } else {
            float value = float(level) / 255.0f + float(i % 7) * 1e-4f;
            if (i % 29 == 5 && !has_alpha(layout)) value = 1.5f + float(i) * 0.25f;
            std::memcpy(image.pixels.data() + 4 * i, &value, 4);
        }
    }
    return image;
}

// An 8-bit picture of one colour, `colour` holding a sample for each channel.
inline Image make_flat(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                       const Bytes& colour) {
    Image image(layout, width, height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = colour[i % colour.size()];
    return image;
}

// The shared pattern with noise on top, which compresses about as badly as a photo: for
// files larger than a codec's read-ahead.
inline Image make_noisy_pattern(PixelLayout layout, std::uint32_t width, std::uint32_t height) {
    Image image = make_pattern(layout, width, height);
    std::uint32_t state = 12345;
    for (std::uint8_t& sample : image.pixels) {
        state = state * 1103515245u + 12345u;
        sample = std::uint8_t(sample + (state >> 24) % 32);
    }
    return image;
}

// 8-bit RGBA of any 8-bit layout except CMYK, for comparing with what other tools decode.
inline Bytes rgba_of(const Image& image) {
    Bytes out;
    const int channels = image.channels();
    for (std::size_t i = 0; i < image.pixels.size(); i += channels) {
        const std::uint8_t* p = image.pixels.data() + i;
        switch (image.layout) {
            case PixelLayout::bilevel:
            case PixelLayout::grey:
                out.insert(out.end(), {p[0], p[0], p[0], 255});
                break;
            case PixelLayout::grey_alpha:
                out.insert(out.end(), {p[0], p[0], p[0], p[1]});
                break;
            case PixelLayout::palette: {
                const PaletteEntry& e = image.palette.at(p[0]);
                out.insert(out.end(), {e.r, e.g, e.b, e.a});
                break;
            }
            case PixelLayout::rgb:
                out.insert(out.end(), {p[0], p[1], p[2], 255});
                break;
            case PixelLayout::rgba:
                out.insert(out.end(), p, p + 4);
                break;
            default:
                ADD_FAILURE() << "no RGBA form for this layout";
                return out;
        }
    }
    return out;
}

}  // namespace batch_resize::testing
