// QOI: a 14-byte header and a stream of one-byte-tagged operations over RGBA pixels,
// read and written by hand.
#include <array>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr LayoutSet qoi_layouts = layouts({rgb, rgba});
}  // namespace writable

namespace {

constexpr std::uint8_t op_index = 0x00;  // 00xxxxxx
constexpr std::uint8_t op_diff = 0x40;   // 01xxxxxx
constexpr std::uint8_t op_luma = 0x80;   // 10xxxxxx
constexpr std::uint8_t op_run = 0xC0;    // 11xxxxxx
constexpr std::uint8_t op_rgb = 0xFE;
constexpr std::uint8_t op_rgba = 0xFF;
constexpr std::size_t header_size = 14;
constexpr std::uint8_t end_marker[8] = {0, 0, 0, 0, 0, 0, 0, 1};

using Pixel = std::array<std::uint8_t, 4>;

int hash(const Pixel& p) {
    return (p[0] * 3 + p[1] * 5 + p[2] * 7 + p[3] * 11) % 64;
}

}  // namespace

bool qoi_recognises(ByteView head) {
    return head.size() >= header_size && head[0] == 'q' && head[1] == 'o' && head[2] == 'i' &&
           head[3] == 'f';
}

namespace {

// The operations run across row ends, so rows come only in order, each carrying on
// from the pixel, run and index table the previous one left.
class QoiRows final : public RowDecoder {
  public:
    QoiRows(ByteSource& file, const SizeCheck& check_size) : in_(file, 4) {
        const std::uint32_t width = in_.u32be();
        const std::uint32_t height = in_.u32be();
        channels_ = in_.u8();
        const std::uint8_t colour_space = in_.u8();
        if (width == 0 || height == 0) fail("qoi: empty image");
        if ((channels_ != 3 && channels_ != 4) || colour_space > 1) fail("qoi: bad header");
        check_size(width, height, SampleType::u8);
        // The densest operation is a run: 62 pixels from one byte.
        check_expansion(std::uint64_t{width} * height, in_.left(), 62, 1);
        header_.layout = channels_ == 4 ? PixelLayout::rgba : PixelLayout::rgb;
        header_.width = width;
        header_.height = height;
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        check_rows_left(next_row_, count, header_.height);
        for (std::uint32_t row = 0; row < count; ++row, ++next_row_) {
            throw_if_cancelled();
            for (std::uint32_t x = 0; x < header_.width; ++x) {
                next_pixel();
                for (int c = 0; c < channels_; ++c)
                    *into++ = pixel_[c];
            }
        }
    }

  private:
    void next_pixel() {
        if (run_ > 0) {
            --run_;
            return;
        }
        const std::uint8_t tag = in_.u8();
        if (tag == op_rgb) {
            ByteView rgb = in_.take(3);
            pixel_ = {rgb[0], rgb[1], rgb[2], pixel_[3]};
        } else if (tag == op_rgba) {
            ByteView rgba = in_.take(4);
            pixel_ = {rgba[0], rgba[1], rgba[2], rgba[3]};
        } else if ((tag & 0xC0) == op_index) {
            pixel_ = seen_[tag];
        } else if ((tag & 0xC0) == op_diff) {
            pixel_[0] = std::uint8_t(pixel_[0] + ((tag >> 4) & 3) - 2);
            pixel_[1] = std::uint8_t(pixel_[1] + ((tag >> 2) & 3) - 2);
            pixel_[2] = std::uint8_t(pixel_[2] + (tag & 3) - 2);
        } else if ((tag & 0xC0) == op_luma) {
            const int green = (tag & 0x3F) - 32;
            const std::uint8_t next = in_.u8();
            pixel_[0] = std::uint8_t(pixel_[0] + green - 8 + (next >> 4));
            pixel_[1] = std::uint8_t(pixel_[1] + green);
            pixel_[2] = std::uint8_t(pixel_[2] + green - 8 + (next & 15));
        } else {  // run
            run_ = tag & 0x3F;
        }
        seen_[hash(pixel_)] = pixel_;
    }

    SourceReader in_;
    int channels_ = 0;
    std::uint32_t next_row_ = 0;
    std::array<Pixel, 64> seen_{};
    Pixel pixel_ = {0, 0, 0, 255};
    std::uint32_t run_ = 0;
};

}  // namespace

std::unique_ptr<RowDecoder> qoi_open_rows(ByteSource& file, const SizeCheck& check_size) {
    return std::make_unique<QoiRows>(file, check_size);
}

Image qoi_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    return read_all_rows(qoi_open_rows(source, check_size));
}

Bytes qoi_encode(const Image& image) {
    require_layout(writable::qoi_layouts, image);
    const int channels = image.channels();
    Bytes out = {'q', 'o', 'i', 'f'};
    put_u32be(out, image.width);
    put_u32be(out, image.height);
    out.push_back(std::uint8_t(channels));
    out.push_back(0);  // sRGB with linear alpha
    std::array<Pixel, 64> seen{};
    Pixel previous = {0, 0, 0, 255};
    int run = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        throw_if_cancelled();
        const std::uint8_t* in = image.row(y);
        for (std::uint32_t x = 0; x < image.width; ++x, in += channels) {
            const Pixel pixel = {in[0], in[1], in[2], channels == 4 ? in[3] : std::uint8_t(255)};
            if (pixel == previous) {
                if (++run == 62) {
                    out.push_back(std::uint8_t(op_run | (run - 1)));
                    run = 0;
                }
                continue;
            }
            if (run > 0) {
                out.push_back(std::uint8_t(op_run | (run - 1)));
                run = 0;
            }
            const int slot = hash(pixel);
            if (seen[slot] == pixel) {
                out.push_back(std::uint8_t(op_index | slot));
            } else {
                seen[slot] = pixel;
                if (pixel[3] != previous[3]) {
                    out.insert(out.end(), {op_rgba, pixel[0], pixel[1], pixel[2], pixel[3]});
                } else {
                    const auto dr = std::int8_t(pixel[0] - previous[0]);
                    const auto dg = std::int8_t(pixel[1] - previous[1]);
                    const auto db = std::int8_t(pixel[2] - previous[2]);
                    const int dr_dg = dr - dg, db_dg = db - dg;
                    if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                        out.push_back(
                            std::uint8_t(op_diff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
                    } else if (dg >= -32 && dg <= 31 && dr_dg >= -8 && dr_dg <= 7 && db_dg >= -8 &&
                               db_dg <= 7) {
                        out.push_back(std::uint8_t(op_luma | (dg + 32)));
                        out.push_back(std::uint8_t((dr_dg + 8) << 4 | (db_dg + 8)));
                    } else {
                        out.insert(out.end(), {op_rgb, pixel[0], pixel[1], pixel[2]});
                    }
                }
            }
            previous = pixel;
        }
    }
    if (run > 0) out.push_back(std::uint8_t(op_run | (run - 1)));
    out.insert(out.end(), std::begin(end_marker), std::end(end_marker));
    return out;
}

constexpr std::string_view qoi_extensions[] = {"qoi"};
extern const ImageFormat qoi_format = {
    .name = "qoi",
    .extensions = qoi_extensions,
    .recognises = qoi_recognises,
    .decode = qoi_decode,
    .writable_layouts = writable::qoi_layouts,
    .encode = qoi_encode,
    .open_rows = qoi_open_rows,
};

}  // namespace batch_resize
