// WebP through libwebp. Every libwebp entry point reports by return value, so the
// adapter checks each one and fails from its own frame.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "convert/cancel.h"
#include "convert/exif.h"
#include "convert/failure.h"
#include "convert/formats/codecs.h"
#include "convert/formats/format.h"

namespace batch_resize {
namespace {

// Bytes handed to the incremental decoder at a time; cancellation is polled in between.
constexpr std::size_t decode_chunk_bytes = 256 * 1024;

struct DemuxDelete {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
struct IteratorRelease {
    void operator()(WebPIterator* frame) const { WebPDemuxReleaseIterator(frame); }
};
struct IDecoderDelete {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};
struct MuxDelete {
    void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

}  // namespace

bool webp_recognises(ByteView head) {
    return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
           std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

namespace {

void read_metadata(const WebPDemuxer* demux, ImageMetadata& metadata) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
        metadata.icc_profile.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
        metadata.orientation = exif_orientation(ByteView(chunk.chunk.bytes, chunk.chunk.size));
        WebPDemuxReleaseChunkIterator(&chunk);
    }
}

// The first frame is decoded on its own before the canvas around it is filled, so a
// damaged frame fails before a large canvas is touched. Drawn over the transparent
// canvas, a first frame keeps its own pixels whatever its blending.
Image decode_first_frame(const WebPDemuxer* demux, const WebPBitstreamFeatures& features) {
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux, 1, &frame)) fail("webp: damaged animation");
    std::unique_ptr<WebPIterator, IteratorRelease> release(&frame);
    const auto canvas_width = std::uint32_t(features.width);
    const auto canvas_height = std::uint32_t(features.height);
    const auto left = std::uint32_t(frame.x_offset), top = std::uint32_t(frame.y_offset);
    const auto width = std::uint32_t(frame.width), height = std::uint32_t(frame.height);
    if (width == 0 || height == 0 || left > canvas_width || canvas_width - left < width ||
        top > canvas_height || canvas_height - top < height)
        fail("webp: frame outside the canvas");

    throw_if_cancelled();
    UninitializedVector<std::uint8_t> decoded(checked_pixel_bytes(width, height, 4));
    if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, decoded.data(),
                            decoded.size(), int(width * 4)))
        fail("webp: damaged first frame");
    throw_if_cancelled();

    Image image(features.has_alpha ? PixelLayout::rgba : PixelLayout::rgb, canvas_width,
                canvas_height);
    const int channels = image.channels();
    for (std::uint32_t y = 0; y < canvas_height; ++y) {
        std::uint8_t* row = image.row(y);
        if (y < top || y - top >= height) {
            std::fill_n(row, image.row_bytes(), std::uint8_t{0});
            continue;
        }
        std::fill_n(row, std::size_t{left} * channels, std::uint8_t{0});
        const std::uint8_t* from = decoded.data() + std::size_t{y - top} * width * 4;
        std::uint8_t* to = row + std::size_t{left} * channels;
        for (std::uint32_t x = 0; x < width; ++x, from += 4, to += channels)
            std::memcpy(to, from, std::size_t(channels));
        std::fill(to, row + image.row_bytes(), std::uint8_t{0});
    }
    return image;
}

Image decode_still(ByteView file, const WebPBitstreamFeatures& features) {
    Image image(features.has_alpha ? PixelLayout::rgba : PixelLayout::rgb,
                std::uint32_t(features.width), std::uint32_t(features.height));
    std::unique_ptr<WebPIDecoder, IDecoderDelete> decoder(
        WebPINewRGB(features.has_alpha ? MODE_RGBA : MODE_RGB, image.pixels.data(),
                    image.pixels.size(), int(image.row_bytes())));
    if (!decoder) fail("webp: cannot start the decoder");
    VP8StatusCode status = VP8_STATUS_NOT_ENOUGH_DATA;
    for (std::size_t offset = 0; offset < file.size(); offset += decode_chunk_bytes) {
        throw_if_cancelled();
        std::size_t size = std::min(decode_chunk_bytes, file.size() - offset);
        status = WebPIAppend(decoder.get(), file.data() + offset, size);
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) break;
    }
    // Still suspended after the last byte means the picture was cut short.
    if (status != VP8_STATUS_OK) fail("webp: damaged or truncated picture");
    return image;
}

}  // namespace

Image webp_decode(ByteView file, const SizeCheck& check_size) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK)
        fail("webp: unreadable header");
    if (features.width <= 0 || features.height <= 0) fail("webp: empty picture");
    check_size(std::uint32_t(features.width), std::uint32_t(features.height), SampleType::u8);

    // The demuxer checks the whole chunk structure, which also catches a cut-short file.
    WebPData data{file.data(), file.size()};
    std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&data));
    if (!demux) fail("webp: damaged chunk structure");

    Image image = features.has_animation ? decode_first_frame(demux.get(), features)
                                         : decode_still(file, features);
    read_metadata(demux.get(), image.metadata);
    return image;
}

namespace {

// ---------------------------------------------------------------- writing

// WebP stores only RGB(A); the other writable layouts are widened to it first.
struct WidenedPixels {
    UninitializedVector<std::uint8_t> samples;  // empty when the image is RGB(A) already
    bool alpha = false;
};

WidenedPixels widen(const Image& image) {
    std::size_t pixels = std::size_t{image.width} * image.height;
    WidenedPixels out;
    switch (image.layout) {
        case PixelLayout::rgb:
        case PixelLayout::rgba:
            out.alpha = image.layout == PixelLayout::rgba;
            return out;
        case PixelLayout::grey:
        case PixelLayout::bilevel:
        case PixelLayout::grey_alpha: {
            out.alpha = image.layout == PixelLayout::grey_alpha;
            int in_channels = image.channels();
            int out_channels = out.alpha ? 4 : 3;
            out.samples.resize(checked_pixel_bytes(image.width, image.height, out_channels));
            for (std::size_t i = 0; i < pixels; ++i) {
                const std::uint8_t* from = &image.pixels[i * in_channels];
                std::uint8_t* to = &out.samples[i * out_channels];
                to[0] = to[1] = to[2] = from[0];
                if (out.alpha) to[3] = from[1];
            }
            return out;
        }
        case PixelLayout::palette:
        case PixelLayout::cmyk:
            break;
    }
    fail("webp: layout not writable");
}

int keep_going(int, const WebPPicture*) {
    return cancel_requested() ? 0 : 1;
}

struct PictureGuard {
    WebPPicture* picture;
    WebPMemoryWriter* writer;
    ~PictureGuard() {
        WebPPictureFree(picture);
        WebPMemoryWriterClear(writer);
    }
};

Bytes encode_bitstream(const Image& image) {
    WidenedPixels widened = widen(image);
    WebPConfig config;
    if (!WebPConfigInit(&config)) fail("webp: encoder version mismatch");
    config.quality = 100;
    config.method = 4;
    config.use_sharp_yuv = 1;
    config.alpha_quality = 100;
    config.exact = 0;
    if (!WebPValidateConfig(&config)) fail("webp: bad encoder settings");

    WebPPicture picture;
    if (!WebPPictureInit(&picture)) fail("webp: encoder version mismatch");
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    PictureGuard guard{&picture, &writer};
    picture.width = int(image.width);
    picture.height = int(image.height);
    picture.use_argb = 1;
    const std::uint8_t* samples =
        widened.samples.empty() ? image.pixels.data() : widened.samples.data();
    int imported = widened.alpha ? WebPPictureImportRGBA(&picture, samples, int(image.width) * 4)
                                 : WebPPictureImportRGB(&picture, samples, int(image.width) * 3);
    if (!imported) fail("webp: cannot import the pixels");
    widened.samples = {};
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    picture.progress_hook = keep_going;

    int encoded = WebPEncode(&config, &picture);
    throw_if_cancelled();
    if (!encoded) fail("webp: encoding failed");
    return Bytes(writer.mem, writer.mem + writer.size);
}

Bytes add_metadata(const Bytes& bitstream, const ImageMetadata& metadata) {
    std::unique_ptr<WebPMux, MuxDelete> mux(WebPMuxNew());
    if (!mux) fail("webp: out of memory");
    WebPData image{bitstream.data(), bitstream.size()};
    if (WebPMuxSetImage(mux.get(), &image, 1) != WEBP_MUX_OK) fail("webp: mux rejected image");
    if (!metadata.icc_profile.empty()) {
        WebPData icc{metadata.icc_profile.data(), metadata.icc_profile.size()};
        if (WebPMuxSetChunk(mux.get(), "ICCP", &icc, 1) != WEBP_MUX_OK)
            fail("webp: mux rejected the colour profile");
    }
    if (metadata.orientation != 0) {
        Bytes exif_block = exif_with_orientation(metadata.orientation);
        WebPData exif{exif_block.data(), exif_block.size()};
        if (WebPMuxSetChunk(mux.get(), "EXIF", &exif, 1) != WEBP_MUX_OK)
            fail("webp: mux rejected the orientation");
    }
    WebPData assembled{};
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) fail("webp: mux failed");
    Bytes file(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return file;
}

}  // namespace

Bytes webp_encode(const Image& image) {
    require_layout(writable::webp_layouts, image);
    if (image.width == 0 || image.height == 0) fail("webp: empty image");
    if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION)
        fail("webp: larger than 16383 pixels on a side");
    if (image.pixels.size() != checked_pixel_bytes(image.width, image.height, image.channels()))
        fail("webp: pixel buffer does not match the size");
    Bytes bitstream = encode_bitstream(image);
    const ImageMetadata& metadata = image.metadata;
    if (metadata.icc_profile.empty() && metadata.orientation == 0) return bitstream;
    return add_metadata(bitstream, metadata);
}

}  // namespace batch_resize
