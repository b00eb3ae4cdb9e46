// JPEG 2000 through OpenJPEG: the jp2 container and the bare j2k codestream. OpenJPEG
// reports by return value and through message callbacks, which drop every message.
// Written losslessly (the reversible 5/3 wavelet, one quality layer).
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/sample_depth.h"
#include "convert/codec_threads.h"
#include "convert/failure.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
// OpenJPEG's jp2 writer has no colour space for ink, and a bare codestream none at all.
constexpr LayoutSet jpeg2000_layouts = layouts_but_cmyk_and_palette_to_16_bits;
}  // namespace writable

namespace {

constexpr std::uint8_t jp2_signature[] = {0,   0,   0,    0x0C, 'j',  'P',
                                          ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
constexpr std::uint8_t j2k_signature[] = {0xFF, 0x4F, 0xFF, 0x51};  // SOC, then SIZ

// The size test runs first, so a head shorter than the signature gives false and memcmp never
// reads past its end.
bool starts_with(ByteView head, std::span<const std::uint8_t> signature) {
    return head.size() >= signature.size() &&
           std::memcmp(head.data(), signature.data(), signature.size()) == 0;
}

}  // namespace

// The two signatures already differ in their first byte, so no head is claimed by both this test
// and j2k_recognises.
bool jp2_recognises(ByteView head) {
    return starts_with(head, jp2_signature);
}

bool j2k_recognises(ByteView head) {
    return starts_with(head, j2k_signature);
}

namespace {

void drop_message(const char*, void*) {}

// These three deleters tie OpenJPEG's C objects to unique_ptr, so a fail or a cancellation halfway
// through decoding or encoding still releases them.
struct CodecDelete {
    void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDelete {
    void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageDelete {
    void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};

using Codec = std::unique_ptr<opj_codec_t, CodecDelete>;
using Stream = std::unique_ptr<opj_stream_t, StreamDelete>;

// Takes ownership of a freshly created codec. A null one fails here, so callers need no test of
// their own, and the handlers are in place before setup can report anything.
Codec quiet_codec(opj_codec_t* codec) {
    if (!codec) fail("jpeg2000: out of memory");
    opj_set_info_handler(codec, drop_message, nullptr);
    opj_set_warning_handler(codec, drop_message, nullptr);
    opj_set_error_handler(codec, drop_message, nullptr);
    return Codec(codec);
}

// OpenJPEG's code blocks, on the threads the file may use: each block is coded alone,
// so pixels and bytes are the same whatever their number. 0 keeps them on this thread,
// whatever OPJ_NUM_THREADS says; a build without threads refuses, and stays there too.
void use_codec_threads(opj_codec_t* codec) {
    const unsigned threads = codec_threads();
    // OpenJPEG wants this call after the decoder or encoder is set up and before the header is
    // read or compression starts; both callers keep to that order.
    opj_codec_set_threads(codec, threads > 1 ? int(threads) : 0);
}

// ---------------------------------------------------------------- reading

OPJ_SIZE_T read_from(void* out, OPJ_SIZE_T wanted, void* data) {
    std::size_t count = static_cast<ByteCursor*>(data)->read(out, wanted);
    // OpenJPEG knows the end of the input by this value; a plain zero would not be taken as the
    // end.
    return count > 0 ? count : OPJ_SIZE_T(-1);
}

// Moves forward by at most what is left and returns the distance really moved. With 100 bytes and
// the position at 90, a skip of 20 moves 10 and returns 10.
OPJ_OFF_T skip_in(OPJ_OFF_T count, void* data) {
    auto* cursor = static_cast<ByteCursor*>(data);
    if (count < 0) return -1;
    // The inner min keeps the unsigned subtraction from wrapping if the position ever lies past
    // the end.
    std::size_t left = cursor->bytes.size() - std::min(cursor->position, cursor->bytes.size());
    std::size_t moved = std::min<std::uint64_t>(std::uint64_t(count), left);
    cursor->position += moved;
    return OPJ_OFF_T(moved);
}

OPJ_BOOL seek_in(OPJ_OFF_T position, void* data) {
    auto* cursor = static_cast<ByteCursor*>(data);
    // A position equal to the size is allowed: it is the end of the file, where the next read
    // finds nothing.
    if (position < 0 || std::uint64_t(position) > cursor->bytes.size()) return OPJ_FALSE;
    cursor->position = std::size_t(position);
    return OPJ_TRUE;
}

// The layout the components make, from their count, their alpha marks and the colour space.
PixelLayout layout_of(const opj_image_t& image) {
    int colours = 0, alphas = 0;
    for (OPJ_UINT32 i = 0; i < image.numcomps; ++i)
        (image.comps[i].alpha ? alphas : colours) += 1;
    // A bare codestream marks no alpha: two or four components carry it last.
    if (alphas == 0 && (image.numcomps == 2 || image.numcomps == 4) &&
        image.color_space != OPJ_CLRSPC_CMYK) {
        // Four unmarked components become three colours and one alpha, so rgba; two become one and
        // one, so grey_alpha. CMYK is kept out of this, as its fourth component is ink.
        colours -= 1;
        alphas = 1;
    }
    if (image.color_space == OPJ_CLRSPC_SYCC || image.color_space == OPJ_CLRSPC_EYCC)
        fail("jpeg2000: YCC pictures not supported");
    // CMYK is settled before the counts are looked at, because its four components would otherwise
    // match none of the colour counts below.
    if (image.color_space == OPJ_CLRSPC_CMYK) {
        if (image.numcomps != 4) fail("jpeg2000: odd CMYK");
        return PixelLayout::cmyk;
    }
    if (alphas > 1) fail("jpeg2000: several alpha channels");
    if (colours == 1) return alphas ? PixelLayout::grey_alpha : PixelLayout::grey;
    if (colours == 3) return alphas ? PixelLayout::rgba : PixelLayout::rgb;
    fail("jpeg2000: unsupported component count");
}

// Colour components first, in order, then the alpha component.
std::vector<const opj_image_comp_t*> component_order(const opj_image_t& image, PixelLayout layout) {
    // When no component is marked, the first loop takes them all in file order, which already
    // leaves an unmarked alpha last, where layout_of assumed it.
    std::vector<const opj_image_comp_t*> order;
    for (OPJ_UINT32 i = 0; i < image.numcomps; ++i)
        if (!image.comps[i].alpha) order.push_back(&image.comps[i]);
    for (OPJ_UINT32 i = 0; i < image.numcomps; ++i)
        if (image.comps[i].alpha) order.push_back(&image.comps[i]);
    // The layout came from the same components, so the length already agrees; this line ties it to
    // the channel count by which decode_as indexes.
    order.resize(std::size_t(channel_count(layout)));
    return order;
}

// Reads the header, refuses what is too large or unsupported, and only then decodes, so that
// OpenJPEG does not allocate samples for a picture that will be turned away. The planar 32-bit
// components are afterwards interleaved into 8 or 16-bit rows.
Image decode_as(ByteView file, const SizeCheck& check_size, OPJ_CODEC_FORMAT codec_format) {
    Codec codec = quiet_codec(opj_create_decompress(codec_format));
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters) ||
        // A cut-short codestream is an error, not a blurred picture.
        !opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE))
        fail("jpeg2000: decoder setup refused");
    use_codec_threads(codec.get());

    // Declared before the stream, which keeps a pointer to it, so it outlives the stream. The null
    // passed with it below means OpenJPEG must not free it.
    ByteCursor cursor{file};
    Stream stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
    if (!stream) fail("jpeg2000: out of memory");
    opj_stream_set_user_data(stream.get(), &cursor, nullptr);
    // OpenJPEG works out from this length how many bytes are still left to read.
    opj_stream_set_user_data_length(stream.get(), file.size());
    opj_stream_set_read_function(stream.get(), read_from);
    opj_stream_set_skip_function(stream.get(), skip_in);
    opj_stream_set_seek_function(stream.get(), seek_in);

    opj_image_t* raw = nullptr;
    if (!opj_read_header(stream.get(), codec.get(), &raw) || !raw) {
        // The picture has no owner yet at this point, so it must be destroyed by hand before fail
        // leaves the function.
        if (raw) opj_image_destroy(raw);
        fail("jpeg2000: bad header");
    }
    std::unique_ptr<opj_image_t, ImageDelete> decoded(raw);
    // The corners are unsigned, so their order is checked before they are subtracted; otherwise a
    // reversed pair would wrap to a huge size. Corners 10 and 110 give a width of 100.
    if (decoded->x1 <= decoded->x0 || decoded->y1 <= decoded->y0) fail("jpeg2000: empty picture");
    const std::uint32_t width = decoded->x1 - decoded->x0;
    const std::uint32_t height = decoded->y1 - decoded->y0;
    bool any_deep = false;  // the size check counts the samples we will hold
    // The component count has not been checked yet, hence the test on the comps pointer.
    for (OPJ_UINT32 i = 0; decoded->comps && i < decoded->numcomps; ++i)
        any_deep = any_deep || decoded->comps[i].prec > 8;
    // OpenJPEG holds every sample as a 32-bit number while it decodes, and has no ceiling
    // of its own: the plan counts them.
    check_size.decoder_holds(
        saturating_product(std::uint64_t{width} * height, std::uint64_t{decoded->numcomps} * 4));
    check_size(width, height, any_deep ? SampleType::u16 : SampleType::u8);
    if (decoded->numcomps < 1 || decoded->numcomps > 4) fail("jpeg2000: unsupported components");
    // The copy below takes one sample per pixel from each component, which holds only when every
    // component has the full resolution.
    for (OPJ_UINT32 i = 0; i < decoded->numcomps; ++i)
        if (decoded->comps[i].dx != 1 || decoded->comps[i].dy != 1)
            fail("jpeg2000: subsampled components not supported");
    checked_pixel_bytes(width, height, int(decoded->numcomps) * 4);

    // Cancellation is looked at before and after opj_decode, since nothing here interrupts it
    // while it runs.
    throw_if_cancelled();
    if (!opj_decode(codec.get(), stream.get(), decoded.get()) ||
        !opj_end_decompress(codec.get(), stream.get()))
        fail("jpeg2000: damaged image data");
    throw_if_cancelled();

    // The jp2 reader applies palettes and channel definitions while decoding, so the count, depths
    // and alpha marks can differ from the header's. Layout and depth are therefore worked out from
    // the decoded components.
    const PixelLayout layout = layout_of(*decoded);
    const auto order = component_order(*decoded, layout);
    bool deep = false;
    for (const opj_image_comp_t* component : order) {
        // Rows are found by stepping width samples at a time, so a component of another size would
        // be read out of place. The precision bounds keep the shifts below valid and the result
        // within 32 bits.
        if (!component->data || component->w != width || component->h != height ||
            component->prec < 1 || component->prec > 31)
            fail("jpeg2000: odd component");
        // One component above 8 bits makes the whole picture 16-bit; the shallower ones are scaled
        // up with it.
        deep = deep || component->prec > 8;
    }
    Image image(layout, width, height, deep ? SampleType::u16 : SampleType::u8);
    const int channels = image.channels();
    const int out_bits = deep ? 16 : 8;
    for (std::uint32_t y = 0; y < height; ++y) {
        throw_if_cancelled();
        std::uint8_t* row = image.row(y);
        for (int c = 0; c < channels; ++c) {
            const opj_image_comp_t& component = *order[std::size_t(c)];
            const int bits = int(component.prec);
            // Signed samples are shifted to start at zero: at 8 bits, -128 to 127 plus 128 becomes
            // 0 to 255.
            const std::int64_t offset = component.sgnd ? std::int64_t{1} << (bits - 1) : 0;
            const std::int64_t max = (std::int64_t{1} << bits) - 1;
            const OPJ_INT32* from = component.data + std::size_t{y} * width;
            for (std::uint32_t x = 0; x < width; ++x) {
                // The sum is made in 64 bits so that adding the offset cannot overflow, and values
                // outside the stated precision are held to its ends before rescaling.
                std::int64_t value = std::clamp<std::int64_t>(from[x] + offset, 0, max);
                const std::uint16_t level = rescale_sample(std::uint32_t(value), bits, out_bits);
                // Index of the sample in the interleaved row: with three channels, pixel 2 and
                // channel 1 give 7, which is byte 14 when samples take two bytes.
                const std::size_t at = std::size_t{x} * channels + c;
                if (deep)
                    store_native_u16(row + 2 * at, level);
                else
                    row[at] = std::uint8_t(level);
            }
        }
    }
    if (decoded->icc_profile_buf && decoded->icc_profile_len > 0)
        image.metadata.icc_profile.assign(decoded->icc_profile_buf,
                                          decoded->icc_profile_buf + decoded->icc_profile_len);
    return image;
}

}  // namespace

Image jp2_decode(ByteView file, const SizeCheck& check_size) {
    return decode_as(file, check_size, OPJ_CODEC_JP2);
}

Image j2k_decode(ByteView file, const SizeCheck& check_size) {
    return decode_as(file, check_size, OPJ_CODEC_J2K);
}

namespace {

// ---------------------------------------------------------------- writing

// An output file that OpenJPEG writes, skips over and seeks back in (to fill in box sizes).
struct Output {
    Bytes bytes;
    // May lie beyond the end of bytes after a skip or a seek; the buffer grows only at the next
    // write.
    std::size_t position = 0;
};

OPJ_SIZE_T write_to(void* data, OPJ_SIZE_T count, void* sink) {
    auto* out = static_cast<Output*>(sink);
    try {
        // Grows the buffer but never shrinks it, so a write after seeking back replaces bytes and
        // keeps those behind them. At position 90 of 100 bytes, writing 20 makes 110.
        if (out->position + count > out->bytes.size()) out->bytes.resize(out->position + count);
    } catch (...) {
        // An exception must not travel through OpenJPEG's C code, so a failed allocation becomes
        // its error value and encode_as fails in the end.
        return OPJ_SIZE_T(-1);
    }
    std::memcpy(out->bytes.data() + out->position, data, count);
    out->position += count;
    return count;
}

OPJ_OFF_T skip_out(OPJ_OFF_T count, void* sink) {
    auto* out = static_cast<Output*>(sink);
    if (count < 0 || std::uint64_t(count) > (std::uint64_t(1) << 40)) return -1;
    out->position += std::size_t(count);
    return count;
}

OPJ_BOOL seek_out(OPJ_OFF_T position, void* sink) {
    if (position < 0) return OPJ_FALSE;
    static_cast<Output*>(sink)->position = std::size_t(position);
    return OPJ_TRUE;
}

int resolutions_for(std::uint32_t width, std::uint32_t height) {
    // Each wavelet level halves the picture; the smallest level needs a pixel at least.
    int levels = 1;
    // Counts resolutions, one more than the wavelet levels. A shorter side of 5 gives 5>>1 = 2,
    // 5>>2 = 1, 5>>3 = 0, so 3; a side of 1 gives 1, and 32 or more reaches the cap of 6.
    while (levels < 6 && (std::min(width, height) >> levels) >= 1)
        ++levels;
    return levels;
}

Bytes encode_as(const Image& source, OPJ_CODEC_FORMAT codec_format) {
    if (source.width == 0 || source.height == 0) fail("jpeg2000: empty image");
    // The copy loop trusts row offsets computed from the height and row size, so the buffer must
    // match them exactly.
    if (source.pixels.size() != source.row_bytes() * source.height)
        fail("jpeg2000: pixel buffer size");
    require_layout(writable::jpeg2000_layouts, source);

    const int channels = source.channels();
    OPJ_COLOR_SPACE colour_space = OPJ_CLRSPC_SRGB;
    if (source.layout == PixelLayout::bilevel || source.layout == PixelLayout::grey ||
        source.layout == PixelLayout::grey_alpha)
        colour_space = OPJ_CLRSPC_GRAY;

    std::vector<opj_image_cmptparm_t> parameters(static_cast<std::size_t>(channels));
    for (opj_image_cmptparm_t& component : parameters) {
        // Clears the fields not set below, such as the component's offsets.
        std::memset(&component, 0, sizeof component);
        component.dx = component.dy = 1;
        component.w = source.width;
        component.h = source.height;
        component.prec = source.sample == SampleType::u16 ? 16 : 8;
        component.sgnd = 0;
    }
    std::unique_ptr<opj_image_t, ImageDelete> image(
        opj_image_create(OPJ_UINT32(channels), parameters.data(), colour_space));
    if (!image) fail("jpeg2000: out of memory");
    // opj_image_create fills in the components only; the picture's own corners must be set before
    // the encoder reads them.
    image->x0 = image->y0 = 0;
    image->x1 = source.width;
    image->y1 = source.height;
    // Alpha is the last channel in these layouts. The jp2 container can record the mark, but a
    // bare codestream cannot, which is why layout_of infers it when reading one back.
    if (has_alpha(source.layout)) image->comps[channels - 1].alpha = 1;
    for (std::uint32_t y = 0; y < source.height; ++y) {
        const std::uint8_t* row = source.row(y);
        for (int c = 0; c < channels; ++c) {
            // The reverse of the decoder's interleaving: each channel is spread into its own plane
            // of 32-bit values. Samples are unsigned, so no offset is needed.
            OPJ_INT32* to = image->comps[c].data + std::size_t{y} * source.width;
            for (std::uint32_t x = 0; x < source.width; ++x) {
                const std::size_t at = std::size_t{x} * channels + c;
                to[x] = source.sample == SampleType::u16 ? load_native_u16(row + 2 * at) : row[at];
            }
        }
    }
    // OpenJPEG 2.5 cannot write a colour profile (its jp2 writer asserts on one), so an
    // output carries none.

    opj_cparameters_t settings;
    opj_set_default_encoder_parameters(&settings);
    settings.tcp_numlayers = 1;
    settings.tcp_rates[0] = 0;  // no rate limit: lossless
    settings.cp_disto_alloc = 1;
    settings.irreversible = 0;
    // The transform works on the first three components, so grey with or without alpha goes
    // without it, and a fourth component is left as it is.
    settings.tcp_mct = channels >= 3 ? 1 : 0;  // the reversible colour transform
    settings.numresolution = resolutions_for(source.width, source.height);

    Codec codec = quiet_codec(opj_create_compress(codec_format));
    if (!opj_setup_encoder(codec.get(), &settings, image.get()))
        fail("jpeg2000: encoder setup refused");
    use_codec_threads(codec.get());
    // Declared before the stream, which holds a pointer to it until it is destroyed.
    Output output;
    Stream stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
    if (!stream) fail("jpeg2000: out of memory");
    opj_stream_set_user_data(stream.get(), &output, nullptr);
    opj_stream_set_write_function(stream.get(), write_to);
    opj_stream_set_skip_function(stream.get(), skip_out);
    opj_stream_set_seek_function(stream.get(), seek_out);
    throw_if_cancelled();
    // The three calls must run in this order, and the first refusal stops the rest.
    if (!opj_start_compress(codec.get(), image.get(), stream.get()) ||
        !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get()))
        fail("jpeg2000: encoding failed");
    throw_if_cancelled();
    stream.reset();  // flushes what OpenJPEG still buffers
    return std::move(output.bytes);
}

}  // namespace

Bytes jp2_encode(const Image& image) {
    return encode_as(image, OPJ_CODEC_JP2);
}

Bytes j2k_encode(const Image& image) {
    return encode_as(image, OPJ_CODEC_J2K);
}

constexpr std::string_view jp2_extensions[] = {"jp2", "jpf", "jpx"};
// A const object at namespace scope is private to its source file by default; extern lets other
// files link to it.
extern const ImageFormat jp2_format = {
    .name = "jp2",
    .extensions = jp2_extensions,
    .recognises = jp2_recognises,
    .decode = jp2_decode,
    .writable_layouts = writable::jpeg2000_layouts,
    .encode = jp2_encode,
    .palette_as_colours = true,
};

constexpr std::string_view j2k_extensions[] = {"j2k", "j2c"};
// Differs from jp2_format in its name, extensions and recogniser, and in the codec its functions
// pass to decode_as and encode_as.
extern const ImageFormat j2k_format = {
    .name = "j2k",
    .extensions = j2k_extensions,
    .recognises = j2k_recognises,
    .decode = j2k_decode,
    .writable_layouts = writable::jpeg2000_layouts,
    .encode = j2k_encode,
    .palette_as_colours = true,
};

}  // namespace batch_resize
