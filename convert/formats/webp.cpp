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
#include "convert/codec/byte_io.h"
#include "convert/codec/exif.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
#include "convert/failure.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
// WebP stores no palette: a palette image is written as its colours.
constexpr LayoutSet webp_layouts = layouts({bilevel, grey, grey_alpha, rgb, rgba});
}  // namespace writable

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

// The whole file, which the demuxer needs in memory at once: it checks the chunk
// structure (which also catches a cut-short file), places the first frame of an
// animation and finds the metadata.
UninitializedVector<std::uint8_t> read_whole(ByteSource& file) {
    if (file.size() > pixel_memory_ceiling()) fail("webp: file larger than memory");
    UninitializedVector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()));
    bytes.resize(read_up_to(file, 0, bytes.data(), bytes.size()));  // the file may have shrunk
    return bytes;
}

// Bytes libwebp keeps while it decodes, beyond the frame it writes out (see WebpRows).
std::uint64_t decoder_working_bytes(std::uint32_t width, std::uint64_t pixels,
                                    const WebPBitstreamFeatures& features,
                                    std::uint64_t file_bytes) {
    // Lossless: the whole frame as 32-bit ARGB, which later pixels copy from. Lossy with
    // alpha: the whole alpha plane, and its lossless decoder's own plane, in the worst
    // case 32 bits a pixel again. An animation's frame may be of either kind.
    const bool lossless = features.format == 2;
    const bool lossy_alpha = features.format == 1 && features.has_alpha;
    const std::uint64_t per_pixel = features.has_animation ? 5 : lossless ? 4 : lossy_alpha ? 5 : 0;
    // Its caches of 16 rows at 32 bits a pixel at most, and the file, which is in memory
    // while the demuxer looks at it, and all along for the frames whose compressed data
    // libwebp keeps whole.
    return saturating_product(pixels, per_pixel) + std::uint64_t{width} * 16 * 4 + file_bytes;
}

// A WebP decoded by libwebp's incremental decoder a piece of the file at a time, rows
// handed out as they come: a still picture, or the first frame of an animation placed on
// its canvas. libwebp 1.2.4 writes only into a buffer of the whole frame (its output
// buffer must hold every row, its own or ours), so that buffer is the decoder's to keep;
// rows are copied out of it as soon as they are final.
//
// A lossy still without alpha is read from the file a chunk at a time, and libwebp
// drops what it has decoded. Lossless data and alpha libwebp keeps until the end, and
// copying it in a chunk at a time would copy all it has again on every chunk: those
// frames are decoded from the file in memory, which the demuxer read already.
class WebpRows final : public RowDecoder {
  public:
    WebpRows(ByteSource& file, const SizeCheck& check_size) : file_(file) {
        whole_ = read_whole(file);
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(whole_.data(), whole_.size(), &features) != VP8_STATUS_OK)
            fail("webp: unreadable header");
        if (features.width <= 0 || features.height <= 0) fail("webp: empty picture");
        header_.layout = features.has_alpha ? PixelLayout::rgba : PixelLayout::rgb;
        header_.width = std::uint32_t(features.width);
        header_.height = std::uint32_t(features.height);
        // A frame lying on a canvas is decoded with alpha, which the canvas may drop.
        frame_channels_ = features.has_animation ? 4 : header_.channels();
        const std::uint64_t pixels = std::uint64_t{header_.width} * header_.height;
        check_size.decoder_holds(
            saturating_product(pixels, std::uint64_t(frame_channels_)) +
            decoder_working_bytes(header_.width, pixels, features, whole_.size()));
        check_size(header_.width, header_.height, SampleType::u8);

        WebPData data{whole_.data(), whole_.size()};
        std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&data));
        if (!demux) fail("webp: damaged chunk structure");
        read_metadata(demux.get(), header_.metadata);
        if (features.has_animation) {
            place_first_frame(demux.get());
        } else {
            // The whole file goes to the decoder, which finds the image chunk itself.
            frame_width_ = header_.width;
            frame_height_ = header_.height;
            feed_end_ = whole_.size();
            if (features.format == 1 && !features.has_alpha) {
                whole_ = UninitializedVector<std::uint8_t>();
                feed_end_ = file.size();
                chunk_.resize(decode_chunk_bytes);
            }
        }
        demux.reset();

        throw_if_cancelled();
        decoded_.resize(checked_pixel_bytes(frame_width_, frame_height_, frame_channels_));
        decoder_.reset(WebPINewRGB(frame_channels_ == 4 ? MODE_RGBA : MODE_RGB, decoded_.data(),
                                   decoded_.size(), int(frame_row_bytes())));
        if (!decoder_) fail("webp: cannot start the decoder");
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        throw_if_cancelled();
        check_rows_left(next_row_, count, header_.height);
        const std::size_t row_bytes = header_.row_bytes();
        for (std::uint32_t i = 0; i < count; ++i, ++next_row_, into += row_bytes) {
            if (next_row_ < top_ || next_row_ - top_ >= frame_height_) {
                std::fill_n(into, row_bytes, std::uint8_t{0});
                continue;
            }
            const std::uint32_t frame_row = next_row_ - top_;
            while (decoded_rows_ <= frame_row)
                decode_more();
            place_row(decoded_.data() + std::size_t{frame_row} * frame_row_bytes(), into);
        }
        if (next_row_ == header_.height) finish();
    }

  private:
    // The first frame is decoded on its own before the canvas around it is filled, so a
    // damaged frame fails before a large canvas is touched. Drawn over the transparent
    // canvas, a first frame keeps its own pixels whatever its blending.
    void place_first_frame(const WebPDemuxer* demux) {
        WebPIterator frame;
        if (!WebPDemuxGetFrame(demux, 1, &frame)) fail("webp: damaged animation");
        std::unique_ptr<WebPIterator, IteratorRelease> release(&frame);
        left_ = std::uint32_t(frame.x_offset);
        top_ = std::uint32_t(frame.y_offset);
        frame_width_ = std::uint32_t(frame.width);
        frame_height_ = std::uint32_t(frame.height);
        if (frame_width_ == 0 || frame_height_ == 0 || left_ > header_.width ||
            header_.width - left_ < frame_width_ || top_ > header_.height ||
            header_.height - top_ < frame_height_)
            fail("webp: frame outside the canvas");
        fed_ = std::uint64_t(frame.fragment.bytes - whole_.data());
        feed_end_ = fed_ + frame.fragment.size;
        frame_start_ = fed_;
        first_frame_ = true;
    }

    std::size_t frame_row_bytes() const { return std::size_t{frame_width_} * frame_channels_; }

    // Hands the decoder the next piece of the file; fails once the file is done and the
    // picture is not.
    void decode_more() {
        throw_if_cancelled();
        const char* damaged =
            first_frame_ ? "webp: damaged first frame" : "webp: damaged or truncated picture";
        if (status_ == VP8_STATUS_OK) fail(damaged);
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(decode_chunk_bytes, feed_end_ - fed_));
        // Still suspended after the last byte means the picture was cut short.
        if (wanted == 0) fail(damaged);
        if (whole_.empty()) {
            const std::size_t got = read_up_to(file_, fed_, chunk_.data(), wanted);
            if (got == 0) fail(damaged);
            fed_ += got;
            status_ = WebPIAppend(decoder_.get(), chunk_.data(), got);
        } else {
            // Everything from the frame's start, as far as it is given now.
            fed_ += wanted;
            status_ =
                WebPIUpdate(decoder_.get(), whole_.data() + frame_start_, fed_ - frame_start_);
        }
        if (status_ != VP8_STATUS_OK && status_ != VP8_STATUS_SUSPENDED) fail(damaged);
        int last_row = 0;
        if (WebPIDecGetRGB(decoder_.get(), &last_row, nullptr, nullptr, nullptr) && last_row > 0)
            decoded_rows_ = std::uint32_t(last_row);
    }

    // One decoded frame row into a canvas row: transparent around the frame, and the
    // frame's alpha dropped where the canvas has none.
    void place_row(const std::uint8_t* from, std::uint8_t* to) const {
        const int channels = header_.channels();
        if (channels == frame_channels_ && frame_width_ == header_.width) {
            std::memcpy(to, from, frame_row_bytes());
            return;
        }
        std::uint8_t* const end = to + header_.row_bytes();
        to = std::fill_n(to, std::size_t{left_} * channels, std::uint8_t{0});
        for (std::uint32_t x = 0; x < frame_width_; ++x, from += frame_channels_, to += channels)
            std::memcpy(to, from, std::size_t(channels));
        std::fill(to, end, std::uint8_t{0});
    }

    // After the last row: the frame must have decoded to its end, and what libwebp, the
    // frame and the file held can go.
    void finish() {
        while (status_ != VP8_STATUS_OK)
            decode_more();
        decoder_.reset();
        decoded_ = UninitializedVector<std::uint8_t>();
        whole_ = UninitializedVector<std::uint8_t>();
        chunk_ = UninitializedVector<std::uint8_t>();
    }

    ByteSource& file_;
    // The file, while the frame is decoded from memory; empty when it is read in chunks.
    UninitializedVector<std::uint8_t> whole_;
    UninitializedVector<std::uint8_t> chunk_;  // the piece of the file in hand
    std::unique_ptr<WebPIDecoder, IDecoderDelete> decoder_;
    UninitializedVector<std::uint8_t> decoded_;  // the frame, written by libwebp
    VP8StatusCode status_ = VP8_STATUS_SUSPENDED;
    std::uint64_t frame_start_ = 0;  // where the decoder's bytes start in the file
    std::uint64_t fed_ = 0;          // and how far they have been handed to it
    std::uint64_t feed_end_ = 0;     // and where they end
    bool first_frame_ = false;       // an animation's first frame rather than a still
    std::uint32_t left_ = 0, top_ = 0;
    std::uint32_t frame_width_ = 0, frame_height_ = 0;
    int frame_channels_ = 3;
    std::uint32_t decoded_rows_ = 0;  // frame rows libwebp has finished
    std::uint32_t next_row_ = 0;
};

}  // namespace

std::unique_ptr<RowDecoder> webp_open_rows(ByteSource& file, const SizeCheck& check_size) {
    return std::make_unique<WebpRows>(file, check_size);
}

Image webp_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    return read_all_rows(webp_open_rows(source, check_size));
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

constexpr std::string_view webp_extensions[] = {"webp"};
extern const ImageFormat webp_format = {
    .name = "webp",
    .extensions = webp_extensions,
    .recognises = webp_recognises,
    .decode = webp_decode,
    .writable_layouts = writable::webp_layouts,
    .encode = webp_encode,
    .palette_as_colours = true,
    .open_rows = webp_open_rows,
};

}  // namespace batch_resize
