// JPEG XL through libjxl. libjxl reports by status codes, but Debian's build also traces
// every failure to the error stream, so the adapter's calls run with that stream muted.
// Without a parallel runner libjxl works on the calling thread.
#include <jxl/decode.h>
#include <jxl/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "convert/cancel.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/muted_errors.h"
#include "convert/codec/row_decoder.h"
#include "convert/failure.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
constexpr LayoutSet jxl_layouts = layouts_but_cmyk_and_palette_to_16_bits;
}  // namespace writable

namespace {

// Bytes handed to the decoder at a time; cancellation is polled in between.
constexpr std::size_t decode_chunk_bytes = 256 * 1024;

// libjxl's effort, 1 (fastest) to 9. Lossless on a photo 1024 pixels wide (bench/writers):
// effort 3 takes 0.3 s and comes out 5% larger than 5; 5 takes 1.3 s, about PNG's time at
// level 9, and is a quarter smaller than PNG; 7 (libjxl's default) saves 1% more in three
// times as long, 9 another 4% in seventeen times. 5 is the most a folder of photos is
// worth waiting for.
constexpr int effort = 5;

struct DecoderDelete {
    void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};
struct EncoderDelete {
    void operator()(JxlEncoder* encoder) const { JxlEncoderDestroy(encoder); }
};

}  // namespace

bool jxl_recognises(ByteView head) {
    JxlSignature signature = JxlSignatureCheck(head.data(), head.size());
    return signature == JXL_SIG_CODESTREAM || signature == JXL_SIG_CONTAINER;
}

namespace {

// ---------------------------------------------------------------- reading

// Feeds the file to the decoder a chunk at a time, keeping what the decoder has not
// consumed yet (a section it has only part of) in front of the next chunk.
class Feeder {
  public:
    Feeder(JxlDecoder* decoder, ByteSource& file) : decoder_(decoder), file_(file) { give(); }
    // After JXL_DEC_NEED_MORE_INPUT: false when the whole file has been given already.
    bool more() {
        if (given_end_ == file_.size()) return false;
        const std::size_t unused = JxlDecoderReleaseInput(decoder_);
        std::memmove(input_.data(), input_.data() + input_.size() - unused, unused);
        input_.resize(unused);
        give();
        return true;
    }

  private:
    void give() {
        const std::size_t kept = input_.size();
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(decode_chunk_bytes, file_.size() - given_end_));
        input_.resize(kept + wanted);
        const std::size_t got = read_up_to(file_, given_end_, input_.data() + kept, wanted);
        input_.resize(kept + got);
        given_end_ += got;
        // A read that brings less ends the file there, as a file cut short.
        if (got < wanted) given_end_ = file_.size();
        if (JxlDecoderSetInput(decoder_, input_.data(), input_.size()) != JXL_DEC_SUCCESS)
            fail("jxl: input refused");
        if (given_end_ == file_.size()) JxlDecoderCloseInput(decoder_);
    }
    JxlDecoder* decoder_;
    ByteSource& file_;
    std::vector<std::uint8_t> input_;
    std::uint64_t given_end_ = 0;
};

bool is_srgb(const JxlColorEncoding& encoding) {
    return encoding.white_point == JXL_WHITE_POINT_D65 &&
           encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
           (encoding.color_space == JXL_COLOR_SPACE_GRAY ||
            (encoding.color_space == JXL_COLOR_SPACE_RGB &&
             encoding.primaries == JXL_PRIMARIES_SRGB));
}

// The profile of the pixels as decoded; none for plain sRGB, which needs no profile.
std::vector<std::uint8_t> read_profile(JxlDecoder* decoder) {
    JxlColorEncoding encoding;
    if (JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                           &encoding) == JXL_DEC_SUCCESS &&
        is_srgb(encoding))
        return {};
    std::size_t size = 0;
    if (JxlDecoderGetICCProfileSize(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
            JXL_DEC_SUCCESS ||
        size == 0)
        return {};
    std::vector<std::uint8_t> profile(size);
    if (JxlDecoderGetColorAsICCProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                       profile.data(), size) != JXL_DEC_SUCCESS)
        return {};
    return profile;
}

// The layout the basic info describes; fails for ink (CMYK) images.
PixelLayout layout_of(JxlDecoder* decoder, const JxlBasicInfo& info) {
    for (std::uint32_t i = 0; i < info.num_extra_channels; ++i) {
        JxlExtraChannelInfo channel;
        if (JxlDecoderGetExtraChannelInfo(decoder, i, &channel) != JXL_DEC_SUCCESS)
            fail("jxl: unreadable channel");
        if (channel.type == JXL_CHANNEL_BLACK) fail("jxl: cmyk not supported");
    }
    const bool alpha = info.alpha_bits > 0;
    if (info.num_color_channels == 1) return alpha ? PixelLayout::grey_alpha : PixelLayout::grey;
    if (info.num_color_channels == 3) return alpha ? PixelLayout::rgba : PixelLayout::rgb;
    fail("jxl: unexpected colour channels");
}

}  // namespace

namespace {

// libjxl's own conversion of its floating-point samples to integers, bit for bit: clamped
// to 0..1, scaled and rounded to the nearest integer, ties to even. Its 8-bit colour
// route and its other routes clamp with their operands in opposite orders, which tells
// only for NaN: the first makes it 0, the others the largest value.
enum class NanAs { zero, largest };

#if defined(__SSE2__) || defined(_M_X64)
// Four at a time, with the instructions libjxl's x86 code uses.
void quantise(const float* in, std::int32_t* out, std::size_t count, float scale, NanAs nan) {
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), factor = _mm_set1_ps(scale);
    float last[4] = {};
    for (std::size_t i = 0; i < count; i += 4) {
        const std::size_t n = std::min<std::size_t>(4, count - i);
        if (n < 4) std::memcpy(last, in + i, n * sizeof(float));
        const __m128 v = n < 4 ? _mm_loadu_ps(last) : _mm_loadu_ps(in + i);
        // maxps hands back its second operand when either is NaN.
        const __m128 low = nan == NanAs::zero ? _mm_max_ps(v, zero) : _mm_max_ps(zero, v);
        const __m128i rounded = _mm_cvtps_epi32(_mm_mul_ps(_mm_min_ps(low, one), factor));
        if (n == 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), rounded);
        } else {
            std::int32_t tail[4];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(tail), rounded);
            std::memcpy(out + i, tail, n * sizeof(std::int32_t));
        }
    }
}
#else
void quantise(const float* in, std::int32_t* out, std::size_t count, float scale, NanAs nan) {
    for (std::size_t i = 0; i < count; ++i) {
        const float v = in[i];
        const float low = nan == NanAs::zero ? (v > 0.0f ? v : 0.0f) : (0.0f > v ? 0.0f : v);
        const float clamped = low < 1.0f ? low : 1.0f;
        out[i] = std::int32_t(std::nearbyint(clamped * scale));
    }
}
#endif

// What libjxl may keep while it decodes, in bytes per sample of its planes: three colour
// planes whatever the picture (grey too) and one a further channel. A frame coded in
// modular mode with a transform across the whole picture (squeeze, as cjxl uses for lossy
// modular and responsive lossless files) is held whole as 32-bit integers, with the
// copies its inverse transforms make; VarDCT files keep less than two bytes a sample,
// plain lossless modular ones next to nothing. The worst of cjxl's files measured (peak
// RSS of the row decoder, its waiting rows included) took 9.3.
constexpr std::uint64_t decoder_bytes_per_sample = 10;

// Rows that libjxl has begun or finished but that are not handed out yet, kept in
// blocks of a few rows that come and go as the rows do, so that however many rows one
// call into libjxl renders, nothing is copied to make room.
class PendingRows {
  public:
    void start(std::size_t row_bytes) { row_bytes_ = row_bytes; }

    // Row `y`'s pixels, its block made (zeroed) when it is the first row of it begun.
    std::uint8_t* row(std::uint32_t y) {
        Block& block = block_of(y);
        return block.pixels.data() + std::size_t{y % block_rows} * row_bytes_;
    }
    // Notes `count` more pixels given to row `y`; false when that is more than `width`.
    bool add(std::uint32_t y, std::uint32_t count, std::uint32_t width) {
        std::uint32_t& filled = block_of(y).filled[y % block_rows];
        if (count > width - filled) return false;
        filled += count;
        return true;
    }
    bool complete(std::uint32_t y, std::uint32_t width) const {
        const std::size_t index = y / block_rows;
        return index >= first_block_ && index - first_block_ < blocks_.size() &&
               blocks_[index - first_block_].filled[y % block_rows] == width;
    }
    // Row `y`, the oldest, is handed out: its block goes with its last row.
    void hand_out(std::uint32_t y) {
        if (y % block_rows == block_rows - 1) {
            blocks_.pop_front();
            ++first_block_;
        }
    }

  private:
    static constexpr std::uint32_t block_rows = 16;
    struct Block {
        std::vector<std::uint8_t> pixels;
        std::vector<std::uint32_t> filled;  // pixels given to each row
    };
    Block& block_of(std::uint32_t y) {
        const std::size_t index = y / block_rows;
        while (first_block_ + blocks_.size() <= index)
            blocks_.push_back({std::vector<std::uint8_t>(row_bytes_ * block_rows),
                               std::vector<std::uint32_t>(block_rows, 0)});
        return blocks_[index - first_block_];
    }

    std::size_t row_bytes_ = 0;
    std::deque<Block> blocks_;
    std::size_t first_block_ = 0;  // the block of blocks_.front()
};

// A JPEG XL decoded by libjxl as the file is read. libjxl hands its rows over as
// floating-point samples a group (256 pixels square, as a rule) at a time, in the order
// the groups are stored (left to right and then down, unless the file puts the middle
// first), and a frame it holds whole all at once at its end. The samples are converted
// at once and kept until their rows are complete; rows leave in order. The low-memory
// path that does this takes only floating-point RGB(A), so grey pictures come as RGB
// too, all three alike.
class JxlRows final : public RowDecoder {
  public:
    JxlRows(ByteSource& file, const SizeCheck& check_size) : file_(file) {
        MutedErrorStream muted;
        owner_.reset(JxlDecoderCreate(nullptr));
        decoder_ = owner_.get();
        if (!decoder_) fail("jxl: out of memory");
        if (JxlDecoderSubscribeEvents(decoder_, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                                    JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
            // Pixels as stored: the orientation travels on as metadata instead.
            JxlDecoderSetKeepOrientation(decoder_, JXL_TRUE) != JXL_DEC_SUCCESS ||
            JxlDecoderSetUnpremultiplyAlpha(decoder_, JXL_TRUE) != JXL_DEC_SUCCESS)
            fail("jxl: decoder setup refused");
        feeder_.emplace(decoder_, file_);
        while (!callback_set_)
            step(&check_size);
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        throw_if_cancelled();
        check_rows_left(next_row_, count, header_.height);
        MutedErrorStream muted;
        const std::size_t row_bytes = header_.row_bytes();
        for (std::uint32_t i = 0; i < count; ++i, ++next_row_, into += row_bytes) {
            while (!pending_.complete(next_row_, header_.width)) {
                if (full_image_) fail("jxl: frame without pixels");
                step(nullptr);
            }
            std::memcpy(into, pending_.row(next_row_), row_bytes);
            pending_.hand_out(next_row_);
        }
        if (next_row_ == header_.height) {
            // libjxl checks the frame to its end before it calls it complete; the rest of
            // the file is not needed.
            while (!full_image_)
                step(nullptr);
            feeder_.reset();
            owner_.reset();
        }
    }

  private:
    // One call into libjxl and what it reports.
    void step(const SizeCheck* check_size) {
        throw_if_cancelled();
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder_);
        if (pixel_fault_) fail(pixel_fault_);
        switch (status) {
            case JXL_DEC_NEED_MORE_INPUT:
                if (!feeder_->more()) fail("jxl: file ends early");
                break;
            case JXL_DEC_BASIC_INFO:
                if (!check_size) fail("jxl: second header");
                read_header(*check_size);
                break;
            case JXL_DEC_COLOR_ENCODING:
                header_.metadata.icc_profile = read_profile(decoder_);
                break;
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
                set_callback();
                break;
            case JXL_DEC_FULL_IMAGE:
                if (!callback_set_) fail("jxl: frame without pixels");
                full_image_ = true;
                break;
            case JXL_DEC_SUCCESS:
                fail("jxl: no frame");
            default:
                fail("jxl: damaged file");
        }
    }

    void read_header(const SizeCheck& check_size) {
        if (JxlDecoderGetBasicInfo(decoder_, &info_) != JXL_DEC_SUCCESS)
            fail("jxl: unreadable header");
        if (info_.xsize == 0 || info_.ysize == 0) fail("jxl: empty picture");
        // Deeper than 8 bits, float included, is read as 16.
        const SampleType stored = info_.bits_per_sample > 8 ? SampleType::u16 : SampleType::u8;
        const std::uint64_t samples = saturating_product(
            std::uint64_t{info_.xsize} * info_.ysize, 3 + std::uint64_t{info_.num_extra_channels});
        check_size.decoder_holds(saturating_product(samples, decoder_bytes_per_sample));
        check_size(info_.xsize, info_.ysize, stored);
        // libjxl works on floating-point planes, four bytes a sample.
        checked_pixel_bytes(info_.xsize, info_.ysize,
                            4 * int(info_.num_color_channels + info_.num_extra_channels));
        header_.layout = layout_of(decoder_, info_);
        header_.width = info_.xsize;
        header_.height = info_.ysize;
        if (info_.orientation > JXL_ORIENT_IDENTITY && info_.orientation <= 8)
            header_.metadata.orientation = std::uint16_t(info_.orientation);
        have_info_ = true;
    }

    void set_callback() {
        if (!have_info_) fail("jxl: picture before header");
        // Deeper files (and floating-point ones) come out at 16 bits, scaled to the whole
        // 0..65535 range.
        const bool deep = info_.bits_per_sample > 8 || info_.alpha_bits > 8;
        header_.sample = deep ? SampleType::u16 : SampleType::u8;
        scale_ = deep ? 65535.0f : 255.0f;
        const bool alpha = has_alpha(header_.layout);
        // libjxl writes 8-bit RGB(A) through a stage of its own, unless it must undo
        // premultiplied alpha first.
        nan_ = !deep && header_.channels() >= 3 && !(alpha && info_.alpha_premultiplied)
                   ? NanAs::zero
                   : NanAs::largest;
        given_channels_ = alpha ? 4 : 3;
        const JxlPixelFormat format{std::uint32_t(given_channels_), JXL_TYPE_FLOAT,
                                    JXL_NATIVE_ENDIAN, 0};
        if (JxlDecoderSetImageOutCallback(decoder_, &format, on_pixels, this) != JXL_DEC_SUCCESS)
            fail("jxl: output refused");
        pending_.start(header_.row_bytes());
        callback_set_ = true;
    }

    // libjxl's pixel callback, called from inside JxlDecoderProcessInput on this thread:
    // it must not throw, so what goes wrong is noted for step().
    static void on_pixels(void* opaque, std::size_t x, std::size_t y, std::size_t count,
                          const void* pixels) {
        auto& self = *static_cast<JxlRows*>(opaque);
        try {
            self.take_pixels(x, y, count, static_cast<const float*>(pixels));
        } catch (...) {
            if (!self.pixel_fault_) self.pixel_fault_ = "jxl: out of memory";
        }
    }

    void take_pixels(std::size_t x, std::size_t y, std::size_t count, const float* pixels) {
        if (pixel_fault_) return;
        if (y >= header_.height || y < next_row_ || x > header_.width ||
            count > header_.width - x) {
            pixel_fault_ = "jxl: pixels outside the picture";
            return;
        }
        const auto row = std::uint32_t(y);
        if (!pending_.add(row, std::uint32_t(count), header_.width)) {
            pixel_fault_ = "jxl: pixels given twice";
            return;
        }
        quantised_.resize(count * given_channels_);
        quantise(pixels, quantised_.data(), quantised_.size(), scale_, nan_);
        // Grey comes as three equal colours; alpha is the fourth sample.
        const int channels = header_.channels();
        int picked[4] = {0, 1, 2, 3};
        if (channels == 2) picked[1] = 3;
        const std::int32_t* from = quantised_.data();
        std::uint8_t* to = pending_.row(row) + x * header_.pixel_bytes();
        if (header_.sample == SampleType::u16) {
            for (std::size_t i = 0; i < count; ++i, from += given_channels_)
                for (int c = 0; c < channels; ++c, to += 2) {
                    const auto sample = std::uint16_t(from[picked[c]]);
                    std::memcpy(to, &sample, 2);
                }
        } else {
            for (std::size_t i = 0; i < count; ++i, from += given_channels_)
                for (int c = 0; c < channels; ++c)
                    *to++ = std::uint8_t(from[picked[c]]);
        }
    }

    ByteSource& file_;
    std::unique_ptr<JxlDecoder, DecoderDelete> owner_;
    JxlDecoder* decoder_ = nullptr;
    std::optional<Feeder> feeder_;
    JxlBasicInfo info_{};
    bool have_info_ = false;
    bool callback_set_ = false;
    bool full_image_ = false;
    const char* pixel_fault_ = nullptr;
    float scale_ = 255.0f;
    NanAs nan_ = NanAs::zero;
    int given_channels_ = 3;
    PendingRows pending_;
    std::vector<std::int32_t> quantised_;
    std::uint32_t next_row_ = 0;
};

}  // namespace

std::unique_ptr<RowDecoder> jxl_open_rows(ByteSource& file, const SizeCheck& check_size) {
    return std::make_unique<JxlRows>(file, check_size);
}

Image jxl_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    return read_all_rows(jxl_open_rows(source, check_size));
}

namespace {

// ---------------------------------------------------------------- writing

bool encode_with(const Image& image, bool with_profile, Bytes& output) {
    std::unique_ptr<JxlEncoder, EncoderDelete> owner(JxlEncoderCreate(nullptr));
    JxlEncoder* encoder = owner.get();
    if (!encoder) fail("jxl: out of memory");

    const bool alpha = has_alpha(image.layout);
    const bool grey = image.layout == PixelLayout::bilevel || image.layout == PixelLayout::grey ||
                      image.layout == PixelLayout::grey_alpha;
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = image.width;
    info.ysize = image.height;
    const bool deep = image.sample == SampleType::u16;
    info.bits_per_sample = deep ? 16 : 8;
    info.exponent_bits_per_sample = 0;
    info.num_color_channels = grey ? 1 : 3;
    info.num_extra_channels = alpha ? 1 : 0;
    info.alpha_bits = alpha ? info.bits_per_sample : 0;
    info.alpha_exponent_bits = 0;
    info.uses_original_profile = JXL_TRUE;  // lossless keeps the samples as given
    const std::uint16_t orientation = image.metadata.orientation;
    info.orientation =
        orientation >= 1 && orientation <= 8 ? JxlOrientation(orientation) : JXL_ORIENT_IDENTITY;
    if (JxlEncoderSetBasicInfo(encoder, &info) != JXL_ENC_SUCCESS) fail("jxl: picture refused");

    const std::vector<std::uint8_t>& profile = image.metadata.icc_profile;
    if (with_profile && !profile.empty()) {
        if (JxlEncoderSetICCProfile(encoder, profile.data(), profile.size()) != JXL_ENC_SUCCESS)
            return false;
    } else {
        JxlColorEncoding srgb;
        JxlColorEncodingSetToSRGB(&srgb, grey ? JXL_TRUE : JXL_FALSE);
        if (JxlEncoderSetColorEncoding(encoder, &srgb) != JXL_ENC_SUCCESS)
            fail("jxl: colour encoding refused");
    }

    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    if (!settings || JxlEncoderSetFrameLossless(settings, JXL_TRUE) != JXL_ENC_SUCCESS ||
        JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort) !=
            JXL_ENC_SUCCESS)
        fail("jxl: encoder settings refused");
    const JxlPixelFormat format{std::uint32_t(image.channels()),
                                deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    throw_if_cancelled();
    if (JxlEncoderAddImageFrame(settings, &format, image.pixels.data(), image.pixels.size()) !=
        JXL_ENC_SUCCESS)
        fail("jxl: frame refused");
    JxlEncoderCloseInput(encoder);

    output.resize(64 * 1024);
    std::size_t used = 0;
    for (;;) {
        std::uint8_t* next = output.data() + used;
        std::size_t available = output.size() - used;
        JxlEncoderStatus status = JxlEncoderProcessOutput(encoder, &next, &available);
        used = std::size_t(next - output.data());
        throw_if_cancelled();
        if (status == JXL_ENC_SUCCESS) break;
        if (status != JXL_ENC_NEED_MORE_OUTPUT) fail("jxl: encoding failed");
        output.resize(output.size() * 2);
    }
    output.resize(used);
    return true;
}

}  // namespace

Bytes jxl_encode(const Image& image) {
    require_layout(writable::jxl_layouts, image);
    if (image.width == 0 || image.height == 0) fail("jxl: empty image");
    if (image.pixels.size() != image.row_bytes() * image.height) fail("jxl: pixel buffer size");
    MutedErrorStream muted;
    Bytes output;
    // libjxl parses a profile before storing it; one it cannot parse is left out.
    if (!encode_with(image, true, output)) encode_with(image, false, output);
    return output;
}

constexpr std::string_view jxl_extensions[] = {"jxl"};
extern const ImageFormat jxl_format = {
    .name = "jxl",
    .extensions = jxl_extensions,
    .recognises = jxl_recognises,
    .decode = jxl_decode,
    .writable_layouts = writable::jxl_layouts,
    .encode = jxl_encode,
    .palette_as_colours = true,
    .open_rows = jxl_open_rows,
};

}  // namespace batch_resize
