// JPEG XL through libjxl. libjxl reports by status codes, but Debian's build also traces
// every failure to the error stream, so the adapter's calls run with that stream muted.
// Without a parallel runner libjxl works on the calling thread.
#include <jxl/decode.h>
#include <jxl/encode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "convert/cancel.h"
#include "convert/failure.h"
#include "convert/formats/codecs.h"
#include "convert/formats/format.h"
#include "convert/formats/muted_errors.h"

namespace batch_resize {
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

// Feeds the file to the decoder a chunk at a time.
class Feeder {
  public:
    Feeder(JxlDecoder* decoder, ByteView file) : decoder_(decoder), file_(file) {
        give(0, std::min(decode_chunk_bytes, file.size()));
    }
    // After JXL_DEC_NEED_MORE_INPUT: false when the whole file has been given already.
    bool more() {
        if (given_end_ == file_.size()) return false;
        std::size_t unused = JxlDecoderReleaseInput(decoder_);
        give(given_end_ - unused, std::min(file_.size(), given_end_ + decode_chunk_bytes));
        return true;
    }

  private:
    void give(std::size_t from, std::size_t to) {
        if (JxlDecoderSetInput(decoder_, file_.data() + from, to - from) != JXL_DEC_SUCCESS)
            fail("jxl: input refused");
        given_end_ = to;
        if (to == file_.size()) JxlDecoderCloseInput(decoder_);
    }
    JxlDecoder* decoder_;
    ByteView file_;
    std::size_t given_end_ = 0;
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

Image jxl_decode(ByteView file, const SizeCheck& check_size) {
    MutedErrorStream muted;
    std::unique_ptr<JxlDecoder, DecoderDelete> owner(JxlDecoderCreate(nullptr));
    JxlDecoder* decoder = owner.get();
    if (!decoder) fail("jxl: out of memory");
    if (JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                               JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
        // Pixels as stored: the orientation travels on as metadata instead.
        JxlDecoderSetKeepOrientation(decoder, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(decoder, JXL_TRUE) != JXL_DEC_SUCCESS)
        fail("jxl: decoder setup refused");
    Feeder feeder(decoder, file);

    Image image;
    JxlBasicInfo info{};
    PixelLayout layout = PixelLayout::rgb;
    ImageMetadata metadata;
    bool have_info = false;
    for (;;) {
        throw_if_cancelled();
        switch (JxlDecoderProcessInput(decoder)) {
            case JXL_DEC_NEED_MORE_INPUT:
                if (!feeder.more()) fail("jxl: file ends early");
                break;
            case JXL_DEC_BASIC_INFO:
                if (JxlDecoderGetBasicInfo(decoder, &info) != JXL_DEC_SUCCESS)
                    fail("jxl: unreadable header");
                if (info.xsize == 0 || info.ysize == 0) fail("jxl: empty picture");
                // Deeper than 8 bits, float included, is read as 16.
                check_size(info.xsize, info.ysize,
                           info.bits_per_sample > 8 ? SampleType::u16 : SampleType::u8);
                // libjxl works on floating-point planes, four bytes a sample.
                checked_pixel_bytes(info.xsize, info.ysize,
                                    4 * int(info.num_color_channels + info.num_extra_channels));
                layout = layout_of(decoder, info);
                if (info.orientation > JXL_ORIENT_IDENTITY && info.orientation <= 8)
                    metadata.orientation = std::uint16_t(info.orientation);
                have_info = true;
                break;
            case JXL_DEC_COLOR_ENCODING:
                metadata.icc_profile = read_profile(decoder);
                break;
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                if (!have_info) fail("jxl: picture before header");
                // Deeper files (and floating-point ones) come out at 16 bits, which libjxl
                // scales to the whole 0..65535 range.
                const bool deep = info.bits_per_sample > 8 || info.alpha_bits > 8;
                image =
                    Image(layout, info.xsize, info.ysize, deep ? SampleType::u16 : SampleType::u8);
                const JxlPixelFormat format{std::uint32_t(image.channels()),
                                            deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                            JXL_NATIVE_ENDIAN, 0};
                std::size_t size = 0;
                if (JxlDecoderImageOutBufferSize(decoder, &format, &size) != JXL_DEC_SUCCESS ||
                    size != image.pixels.size() ||
                    JxlDecoderSetImageOutBuffer(decoder, &format, image.pixels.data(), size) !=
                        JXL_DEC_SUCCESS)
                    fail("jxl: output buffer refused");
                break;
            }
            case JXL_DEC_FULL_IMAGE:
                // The first frame is complete; the rest of the file is not needed.
                if (image.pixels.empty()) fail("jxl: frame without pixels");
                image.metadata = std::move(metadata);
                return image;
            case JXL_DEC_SUCCESS:
                fail("jxl: no frame");
            default:
                fail("jxl: damaged file");
        }
    }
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

}  // namespace batch_resize
