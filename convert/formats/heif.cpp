// HEIC/HEIF (HEVC) and AVIF (AV1) through libheif. libheif reports by return value and
// prints nothing itself; the encoders' own logging is switched off.
//
// Pixels are taken as stored: the rotation and mirroring the file asks for are not
// applied but travel on as an EXIF orientation. libheif 1.15 does not report them, so
// they are read from the file's item properties here.
#include <libheif/heif.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/cancel.h"
#include "convert/codec_threads.h"
#include "convert/failure.h"
#include "convert/codec/byte_io.h"
#include "convert/formats/codecs.h"
#include "convert/codec/format.h"
#include "convert/codec/muted_errors.h"
#include "convert/codec/sample_depth.h"
#include "convert/codec/unpremultiply.h"

namespace batch_resize {
namespace {

constexpr std::uint32_t fourcc(const char (&name)[5]) {
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}

// ---------------------------------------------------------------- recognition

enum class Family { none, heif, avif };

// The brands of the leading ftyp box that the head holds.
Family family_of(ByteView head) {
    if (head.size() < 12 || load_u32be(head.data() + 4) != fourcc("ftyp")) return Family::none;
    std::size_t end = std::min<std::size_t>(load_u32be(head.data()), head.size());
    std::vector<std::uint32_t> brands{load_u32be(head.data() + 8)};
    for (std::size_t at = 16; at + 4 <= end; at += 4)
        brands.push_back(load_u32be(head.data() + at));
    Family family = Family::none;
    for (std::uint32_t brand : brands) {
        if (brand == fourcc("avif") || brand == fourcc("avis")) return Family::avif;
        for (std::uint32_t known : {fourcc("heic"), fourcc("heix"), fourcc("heim"), fourcc("heis"),
                                    fourcc("hevc"), fourcc("hevx"), fourcc("mif1"), fourcc("msf1")})
            if (brand == known) family = Family::heif;
    }
    return family;
}

}  // namespace

bool heif_recognises(ByteView head) {
    return family_of(head) == Family::heif;
}

bool avif_recognises(ByteView head) {
    return family_of(head) == Family::avif;
}

namespace {

// ---------------------------------------------------------------- item properties

struct Box {
    std::uint32_t type = 0;
    ByteView body;
};

// The next box of `rest`, which then starts after it; nothing when the rest is too short
// to hold a whole box.
std::optional<Box> next_box(ByteView& rest) {
    if (rest.size() < 8) return std::nullopt;
    std::uint64_t size = load_u32be(rest.data());
    std::size_t header = 8;
    if (size == 1) {
        if (rest.size() < 16) return std::nullopt;
        size = std::uint64_t(load_u32be(rest.data() + 8)) << 32 | load_u32be(rest.data() + 12);
        header = 16;
    } else if (size == 0) {
        size = rest.size();
    }
    if (size < header || size > rest.size()) return std::nullopt;
    Box box{load_u32be(rest.data() + 4), rest.subspan(header, std::size_t(size) - header)};
    rest = rest.subspan(std::size_t(size));
    return box;
}

std::optional<Box> child(ByteView children, std::uint32_t type) {
    while (auto box = next_box(children))
        if (box->type == type) return box;
    return std::nullopt;
}

// A rotation or mirroring as the matrix that takes stored to displayed coordinates
// (x to the right, y downwards).
struct Turn {
    int xx, xy, yx, yy;
    friend bool operator==(const Turn&, const Turn&) = default;
    Turn then(const Turn& next) const {
        return {next.xx * xx + next.xy * yx, next.xx * xy + next.xy * yy,
                next.yx * xx + next.yy * yx, next.yx * xy + next.yy * yy};
    }
};

// Indexed by EXIF orientation - 1.
constexpr std::array<Turn, 8> exif_turns = {{
    {1, 0, 0, 1},    // 1: as stored
    {-1, 0, 0, 1},   // 2: left and right swapped
    {-1, 0, 0, -1},  // 3: half turn
    {1, 0, 0, -1},   // 4: top and bottom swapped
    {0, 1, 1, 0},    // 5: transposed
    {0, -1, 1, 0},   // 6: quarter turn clockwise
    {0, -1, -1, 0},  // 7: transposed the other way
    {0, 1, -1, 0},   // 8: quarter turn anticlockwise
}};

std::uint16_t exif_orientation_of(const Turn& turn) {
    for (std::size_t i = 0; i < exif_turns.size(); ++i)
        if (exif_turns[i] == turn) return std::uint16_t(i + 1);
    return 0;
}

struct StoredProperties {
    std::uint16_t orientation = 0;  // 0 without irot and imir
    bool monochrome = false;
    bool av1 = false;
};

// The property indices (1-based into ipco) of one item, in their stored order.
std::vector<std::uint16_t> associations(ByteView ipma, std::uint32_t item) {
    std::vector<std::uint16_t> found;
    if (ipma.size() < 8) return found;
    const int version = ipma[0];
    const bool wide_index = (ipma[3] & 1) != 0;
    std::uint32_t entries = load_u32be(ipma.data() + 4);
    std::size_t at = 8;
    for (std::uint32_t e = 0; e < entries; ++e) {
        std::size_t id_size = version < 1 ? 2 : 4;
        if (at + id_size + 1 > ipma.size()) break;
        std::uint32_t id =
            version < 1 ? load_u16be(ipma.data() + at) : load_u32be(ipma.data() + at);
        at += id_size;
        std::size_t count = ipma[at++];
        std::size_t index_size = wide_index ? 2 : 1;
        if (count * index_size > ipma.size() - at) break;
        for (std::size_t i = 0; i < count; ++i, at += index_size) {
            std::uint16_t index = wide_index ? std::uint16_t(load_u16be(ipma.data() + at) & 0x7FFF)
                                             : std::uint16_t(ipma[at] & 0x7F);
            if (id == item && index != 0) found.push_back(index);
        }
    }
    return found;
}

// The first image a derived image (a grid of tiles, say) is made from; 0 when none.
std::uint32_t first_ingredient(ByteView iref, std::uint32_t item) {
    if (iref.size() < 4) return 0;
    const bool wide_ids = iref[0] >= 1;
    const std::size_t id_size = wide_ids ? 4 : 2;
    ByteView references = iref.subspan(4);
    while (auto reference = next_box(references)) {
        ByteView body = reference->body;
        if (reference->type != fourcc("dimg") || body.size() < 2 * id_size + 2) continue;
        std::uint32_t from = wide_ids ? load_u32be(body.data()) : load_u16be(body.data());
        std::uint16_t count = load_u16be(body.data() + id_size);
        if (from != item || count == 0) continue;
        const std::uint8_t* to = body.data() + id_size + 2;
        return wide_ids ? load_u32be(to) : load_u16be(to);
    }
    return 0;
}

// Rotation, mirroring and the coded colour format of the primary image, from the meta
// box that libheif has already accepted. Anything unreadable reads as absent.
StoredProperties stored_properties(ByteView file, std::uint32_t primary) {
    StoredProperties stored;
    ByteView top = file;
    std::optional<Box> meta;
    while (auto box = next_box(top)) {
        if (box->type == fourcc("meta")) {
            meta = box;
            break;
        }
    }
    if (!meta || meta->body.size() < 4) return stored;
    ByteView meta_children = meta->body.subspan(4);
    auto iprp = child(meta_children, fourcc("iprp"));
    if (!iprp) return stored;
    std::vector<Box> properties;
    if (auto ipco = child(iprp->body, fourcc("ipco"))) {
        ByteView rest = ipco->body;
        while (auto property = next_box(rest))
            properties.push_back(*property);
    }
    auto property_indices = [&](std::uint32_t item) {
        std::vector<std::uint16_t> all;
        ByteView rest = iprp->body;
        while (auto box = next_box(rest)) {
            if (box->type != fourcc("ipma")) continue;
            std::vector<std::uint16_t> more = associations(box->body, item);
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    };
    // Reads the coded colour format from a decoder configuration; false when none.
    auto read_configuration = [&](std::uint32_t item) {
        for (std::uint16_t index : property_indices(item)) {
            if (index > properties.size()) continue;
            const Box& property = properties[index - 1];
            if (property.type == fourcc("hvcC") && property.body.size() > 16) {
                stored.monochrome = (property.body[16] & 3) == 0;  // chroma_format_idc
                return true;
            }
            if (property.type == fourcc("av1C") && property.body.size() > 2) {
                stored.monochrome = (property.body[2] & 0x10) != 0;
                stored.av1 = true;
                return true;
            }
        }
        return false;
    };

    Turn turn = exif_turns[0];
    bool turned = false;
    for (std::uint16_t index : property_indices(primary)) {
        if (index > properties.size()) continue;
        const Box& property = properties[index - 1];
        if (property.type == fourcc("irot") && !property.body.empty()) {
            for (int quarter = 0; quarter < (property.body[0] & 3); ++quarter)
                turn = turn.then(exif_turns[8 - 1]);  // anticlockwise
            turned = true;
        } else if (property.type == fourcc("imir") && !property.body.empty()) {
            // Axis 0 swaps top and bottom, 1 left and right (as libheif writes them).
            turn = turn.then(exif_turns[(property.body[0] & 1) ? 2 - 1 : 4 - 1]);
            turned = true;
        }
    }
    if (turned) stored.orientation = exif_orientation_of(turn);

    if (!read_configuration(primary)) {
        if (auto iref = child(meta_children, fourcc("iref")))
            if (std::uint32_t tile = first_ingredient(iref->body, primary))
                read_configuration(tile);
    }
    return stored;
}

// ---------------------------------------------------------------- libheif handles

struct ContextDelete {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleDelete {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageDelete {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct DecodingOptionsDelete {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
struct EncoderDelete {
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct EncodingOptionsDelete {
    void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};
struct NclxDelete {
    void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

using Context = std::unique_ptr<heif_context, ContextDelete>;
using Handle = std::unique_ptr<heif_image_handle, HandleDelete>;
using HeifImage = std::unique_ptr<heif_image, ImageDelete>;

void check(const heif_error& error, const char* why) {
    if (error.code != heif_error_Ok) fail(why);
}

Context new_context() {
    static const bool initialised = heif_init(nullptr).code == heif_error_Ok;
    if (!initialised) fail("heif: library did not start");
    Context context(heif_context_alloc());
    if (!context) fail("heif: out of memory");
    return context;
}

// ---------------------------------------------------------------- reading

// The colour profile from the file's colr box, else the colour codes that the decoded
// picture carries (HEVC files keep them in the coded stream only).
void read_colour(const heif_image_handle* handle, const heif_image* decoded,
                 ImageMetadata& metadata) {
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
        std::vector<std::uint8_t> profile(size);
        if (size > 0 &&
            heif_image_handle_get_raw_color_profile(handle, profile.data()).code == heif_error_Ok)
            metadata.icc_profile = std::move(profile);
        return;
    }
    heif_color_profile_nclx* raw = nullptr;
    heif_error found = type == heif_color_profile_type_nclx
                           ? heif_image_handle_get_nclx_color_profile(handle, &raw)
                           : heif_image_get_nclx_color_profile(decoded, &raw);
    // libheif may hand over a profile even with an error.
    std::unique_ptr<heif_color_profile_nclx, NclxDelete> nclx(raw);
    if (found.code != heif_error_Ok || !nclx) return;
    ColourCodes codes{true, std::uint16_t(nclx->color_primaries),
                      std::uint16_t(nclx->transfer_characteristics)};
    if (codes.primaries != 2 || codes.transfer != 2) metadata.colour_codes = codes;
}

// Where a stored pixel lands in the picture as displayed, for each EXIF orientation.
struct DisplayPosition {
    std::uint16_t orientation;
    std::uint32_t width, height;  // stored size
    void operator()(std::uint32_t x, std::uint32_t y, std::uint32_t& dx, std::uint32_t& dy) const {
        const std::uint32_t rx = width - 1 - x, ry = height - 1 - y;
        switch (orientation) {
            case 2:
                dx = rx, dy = y;
                return;
            case 3:
                dx = rx, dy = ry;
                return;
            case 4:
                dx = x, dy = ry;
                return;
            case 5:
                dx = y, dy = x;
                return;
            case 6:
                dx = ry, dy = x;
                return;
            case 7:
                dx = ry, dy = rx;
                return;
            case 8:
                dx = y, dy = rx;
                return;
            default:
                dx = x, dy = y;
                return;
        }
    }
};

bool swaps_axes(std::uint16_t orientation) {
    return orientation >= 5 && orientation <= 8;
}

// One plane of the decoded picture: one byte a sample up to 8 bits, else two bytes,
// little-endian (libheif's _LE chromas, and its 16-bit planes on the machines we build for).
struct PlaneReader {
    const std::uint8_t* data = nullptr;
    int stride = 0;
    int bits = 8;
    int channels = 1;
    // The sample at `to_bits` bits (8 or 16).
    std::uint16_t sample(std::uint32_t x, std::uint32_t y, int channel, int to_bits) const {
        const std::size_t index = std::size_t{x} * channels + channel;
        const std::uint8_t* row = data + std::size_t(stride) * y;
        if (bits <= 8) return rescale_sample(row[index], bits, to_bits);
        return rescale_sample(std::uint16_t(row[2 * index] | row[2 * index + 1] << 8), bits,
                              to_bits);
    }
};

PlaneReader plane(const heif_image* image, heif_channel channel, int channels) {
    PlaneReader reader;
    reader.data = heif_image_get_plane_readonly(image, channel, &reader.stride);
    reader.bits = heif_image_get_bits_per_pixel_range(image, channel);
    reader.channels = channels;
    if (!reader.data || reader.stride <= 0 || reader.bits < 1 || reader.bits > 16)
        fail("heif: missing or odd plane");
    return reader;
}

// The picture as the size check sees it: its stored size (before the file's rotation)
// and the depth of its samples.
struct StoredPicture {
    std::uint32_t width = 0, height = 0;
    int shown_width = 0, shown_height = 0;  // as libheif hands it over, turned
    int bits = 8;
    bool alpha = false;
    bool deep() const { return bits > 8; }
};

StoredPicture stored_picture(const heif_image_handle* handle, const StoredProperties& stored) {
    StoredPicture picture;
    picture.shown_width = heif_image_handle_get_width(handle);
    picture.shown_height = heif_image_handle_get_height(handle);
    if (picture.shown_width <= 0 || picture.shown_height <= 0) fail("heif: no image size");
    const bool swapped = swaps_axes(stored.orientation);
    picture.width = std::uint32_t(swapped ? picture.shown_height : picture.shown_width);
    picture.height = std::uint32_t(swapped ? picture.shown_width : picture.shown_height);
    picture.bits = heif_image_handle_get_luma_bits_per_pixel(handle);
    picture.alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    return picture;
}

// The layout the picture is kept in: grey where the coded stream is monochrome.
PixelLayout layout_of(const StoredProperties& stored, const StoredPicture& picture) {
    if (stored.monochrome) return picture.alpha ? PixelLayout::grey_alpha : PixelLayout::grey;
    return picture.alpha ? PixelLayout::rgba : PixelLayout::rgb;
}

// The picture as libheif shows it: cropped, turned and mirrored as the file asks, always
// as interleaved RGB(A). libheif 1.15 hands a monochrome HEVC picture over as YCbCr and
// cannot convert that to monochrome, so a grey picture is later read from its red channel.
HeifImage decode_shown(const heif_image_handle* handle, const StoredProperties& stored,
                       const StoredPicture& picture) {
    std::unique_ptr<heif_decoding_options, DecodingOptionsDelete> options(
        heif_decoding_options_alloc());
    if (!options) fail("heif: out of memory");
    options->convert_hdr_to_8bit = 0;  // deeper pictures stay deep
    options->strict_decoding = 1;
    // aom rather than libheif's first choice dav1d, which starts a thread per core.
    if (stored.av1) options->decoder_id = "aom";

    const bool deep = picture.deep(), alpha = picture.alpha;
    const heif_chroma chroma =
        deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    throw_if_cancelled();
    heif_image* raw_image = nullptr;
    heif_error decoded_status;
    {
        // libheif decodes an AV1 alpha plane with dav1d whatever decoder it is asked
        // for, and dav1d logs damaged data to the error stream.
        MutedErrorStream muted;
        decoded_status =
            heif_decode_image(handle, &raw_image, heif_colorspace_RGB, chroma, options.get());
    }
    check(decoded_status, "heif: damaged image data");
    HeifImage decoded(raw_image);
    throw_if_cancelled();
    if (heif_image_get_width(decoded.get(), heif_channel_interleaved) != picture.shown_width ||
        heif_image_get_height(decoded.get(), heif_channel_interleaved) != picture.shown_height)
        fail("heif: decoded size differs from the header");
    return decoded;
}

// The shown picture turned and mirrored back to the stored pixels, at 8 or 16 bits.
Image copy_as_stored(const heif_image* decoded, const StoredProperties& stored,
                     const StoredPicture& picture) {
    const bool deep = picture.deep(), alpha = picture.alpha;
    const std::uint32_t width = picture.width, height = picture.height;
    Image image(layout_of(stored, picture), width, height, deep ? SampleType::u16 : SampleType::u8);
    const int channels = image.channels();
    const int out_bits = deep ? 16 : 8;
    const PlaneReader shown = plane(decoded, heif_channel_interleaved, alpha ? 4 : 3);
    // From each decoded pixel: red (or all three colours), then alpha.
    const int colours = stored.monochrome ? 1 : 3;
    const bool as_stored = stored.orientation <= 1;
    const DisplayPosition shown_at{stored.orientation, width, height};
    for (std::uint32_t y = 0; y < height; ++y) {
        throw_if_cancelled();
        std::uint8_t* row = image.row(y);
        if (as_stored && !deep && shown.bits == 8 && shown.channels == channels) {
            std::memcpy(row, shown.data + std::size_t(shown.stride) * y, image.row_bytes());
            continue;
        }
        auto put = [&](std::size_t at, std::uint16_t level) {
            if (deep)
                store_native_u16(row + 2 * at, level);
            else
                row[at] = std::uint8_t(level);
        };
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t dx = 0, dy = 0;
            shown_at(x, y, dx, dy);
            const std::size_t pixel = std::size_t{x} * channels;
            for (int c = 0; c < colours; ++c)
                put(pixel + c, shown.sample(dx, dy, c, out_bits));
            if (alpha) put(pixel + colours, shown.sample(dx, dy, 3, out_bits));
        }
    }
    return image;
}

}  // namespace

// libheif 1.15's switch for untransformed decoding hands over the encoder's padded coded
// area, and fails outright on rotated images with alpha. So libheif crops, turns and
// mirrors as the file asks, and the copy out turns and mirrors back: the pixels come out
// as stored, cropped to the picture the file shows.
Image heif_decode(ByteView file, const SizeCheck& check_size) {
    Context context = new_context();
    // The tiles of a grid picture on the threads the file may use, each decoded alone into
    // its place; 0 decodes them in turn on this thread. The setting is libheif's own: the
    // codecs keep theirs.
    const unsigned threads = codec_threads();
    heif_context_set_max_decoding_threads(context.get(), threads > 1 ? int(threads) : 0);
    check(heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(),
                                                     nullptr),
          "heif: unreadable structure");
    heif_image_handle* raw_handle = nullptr;
    check(heif_context_get_primary_image_handle(context.get(), &raw_handle),
          "heif: no primary image");
    Handle handle(raw_handle);
    heif_item_id primary = 0;
    check(heif_context_get_primary_image_ID(context.get(), &primary), "heif: no primary image");
    const StoredProperties stored = stored_properties(file, primary);

    const StoredPicture picture = stored_picture(handle.get(), stored);
    check_size(picture.width, picture.height, picture.deep() ? SampleType::u16 : SampleType::u8);
    // libheif holds the coded planes and an RGB(A) copy, up to 16 bits a sample, besides ours.
    checked_pixel_bytes(picture.width, picture.height, 3 * 2 + 4 * 2);
    if (picture.bits < 1 || picture.bits > 16) fail("heif: unsupported bit depth");

    HeifImage decoded = decode_shown(handle.get(), stored, picture);
    Image image = copy_as_stored(decoded.get(), stored, picture);
    read_colour(handle.get(), decoded.get(), image.metadata);
    decoded.reset();
    // libheif hands premultiplied alpha over as stored. Lossy coding may leave colours
    // under full transparency; they stay as decoded.
    if (picture.alpha && heif_image_handle_is_premultiplied_alpha(handle.get()))
        unpremultiply(image, ZeroAlphaColours::as_decoded);
    // Only irot and imir turn a HEIF picture: an EXIF orientation inside the file is
    // ignored, as HEIF readers must, since its writers leave it in place after turning the
    // pixels or setting irot, and it would turn the picture a second time.
    image.metadata.orientation = stored.orientation;
    return image;
}

namespace {

// ---------------------------------------------------------------- writing

heif_error append_output(heif_context*, const void* data, std::size_t size, void* sink) {
    auto* bytes = static_cast<Bytes*>(sink);
    try {
        const auto* from = static_cast<const std::uint8_t*>(data);
        bytes->insert(bytes->end(), from, from + size);
    } catch (...) {
        return {heif_error_Encoding_error, heif_suberror_Unspecified, "out of memory"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

std::unique_ptr<heif_encoder, EncoderDelete> best_quality_encoder(heif_context* context,
                                                                  heif_compression_format format) {
    heif_encoder* raw = nullptr;
    check(heif_context_get_encoder_for_format(context, format, &raw), "heif: no encoder");
    std::unique_ptr<heif_encoder, EncoderDelete> encoder(raw);
    check(heif_encoder_set_logging_level(encoder.get(), 0), "heif: encoder setting refused");
    check(heif_encoder_set_lossy_quality(encoder.get(), 100), "heif: encoder setting refused");
    check(heif_encoder_set_parameter_string(encoder.get(), "chroma", "444"),
          "heif: encoder setting refused");
    if (format == heif_compression_AV1) {
        check(heif_encoder_set_parameter_integer(encoder.get(), "alpha-quality", 100),
              "heif: encoder setting refused");
        // aom's bytes on one thread differ from those on two or more: it stays on one.
        check(heif_encoder_set_parameter_integer(encoder.get(), "threads", 1),
              "heif: encoder setting refused");
    } else {
        // x265's own default preset rather than libheif's "slow": at quality 100 a photo
        // comes out as sharp (the same PSNR) and about 1% larger, in half the time.
        check(heif_encoder_set_parameter_string(encoder.get(), "preset", "medium"),
              "heif: encoder setting refused");
        // With a thread pool of any size x265 codes the picture's rows as wavefronts
        // (WPP), and the bytes are the same whatever the size; with none it codes them in
        // one sweep, and they differ. So there is always a pool, of one thread or of as
        // many as the file may use. Parallel frames are of no use to a single picture.
        const std::string pool = std::to_string(codec_threads());
        check(heif_encoder_set_parameter_string(encoder.get(), "x265:pools", pool.c_str()),
              "heif: encoder setting refused");
        check(heif_encoder_set_parameter_string(encoder.get(), "x265:wpp", "1"),
              "heif: encoder setting refused");
        check(heif_encoder_set_parameter_string(encoder.get(), "x265:frame-threads", "1"),
              "heif: encoder setting refused");
    }
    return encoder;
}

// The depth 16-bit samples are stored at: the most both encoders take. x265 and aom stop
// at 12 bits, and aom as Debian builds it aborts on 10-bit 4:4:4 colour.
constexpr int deep_plane_bits = 12;

// Copies rows of samples into a new plane of the image: 8-bit samples as they are,
// 16-bit ones rounded to the plane's depth, two bytes each, little-endian.
void fill_plane(heif_image* image, heif_channel channel, const Image& source, int first_channel,
                int channel_count) {
    const bool deep = source.sample == SampleType::u16;
    check(heif_image_add_plane(image, channel, int(source.width), int(source.height),
                               deep ? deep_plane_bits : 8),
          "heif: cannot add a plane");
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, channel, &stride);
    if (!plane || stride <= 0) fail("heif: no plane");
    const int channels = source.channels();
    for (std::uint32_t y = 0; y < source.height; ++y) {
        const std::uint8_t* from = source.row(y);
        std::uint8_t* to = plane + std::size_t(stride) * y;
        if (deep) {
            for (std::uint32_t x = 0; x < source.width; ++x)
                for (int c = 0; c < channel_count; ++c) {
                    const std::uint16_t level = rescale_sample(
                        load_native_u16(from + 2 * (std::size_t{x} * channels + first_channel + c)),
                        16, deep_plane_bits);
                    std::uint8_t* at = to + 2 * (std::size_t{x} * channel_count + c);
                    at[0] = std::uint8_t(level);
                    at[1] = std::uint8_t(level >> 8);
                }
            continue;
        }
        if (channel_count == channels) {
            std::memcpy(to, from, source.row_bytes());
            continue;
        }
        for (std::uint32_t x = 0; x < source.width; ++x)
            for (int c = 0; c < channel_count; ++c)
                to[std::size_t{x} * channel_count + c] =
                    from[std::size_t{x} * channels + first_channel + c];
    }
}

Bytes encode_as(const Image& source, heif_compression_format format) {
    require_layout(writable::heif_layouts, source);
    if (source.width == 0 || source.height == 0 || source.width > 0x7FFFFFFF ||
        source.height > 0x7FFFFFFF)
        fail("heif: bad size");
    if (source.pixels.size() != source.row_bytes() * source.height) fail("heif: pixel buffer size");

    Context context = new_context();
    auto encoder = best_quality_encoder(context.get(), format);

    heif_image* raw_image = nullptr;
    const int width = int(source.width), height = int(source.height);
    const bool rgba = source.layout == PixelLayout::rgba;
    const heif_chroma interleaved =
        source.sample == SampleType::u16
            ? (rgba ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
            : (rgba ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    switch (source.layout) {
        case PixelLayout::bilevel:
        case PixelLayout::grey:
        case PixelLayout::grey_alpha:
            check(heif_image_create(width, height, heif_colorspace_monochrome,
                                    heif_chroma_monochrome, &raw_image),
                  "heif: out of memory");
            break;
        case PixelLayout::rgb:
        case PixelLayout::rgba:
            check(heif_image_create(width, height, heif_colorspace_RGB, interleaved, &raw_image),
                  "heif: out of memory");
            break;
        default:
            fail("heif: layout not writable");
    }
    HeifImage image(raw_image);
    if (source.layout == PixelLayout::rgb || source.layout == PixelLayout::rgba) {
        fill_plane(image.get(), heif_channel_interleaved, source, 0, source.channels());
    } else {
        fill_plane(image.get(), heif_channel_Y, source, 0, 1);
        if (source.layout == PixelLayout::grey_alpha)
            fill_plane(image.get(), heif_channel_Alpha, source, 1, 1);
    }

    const ImageMetadata& metadata = source.metadata;
    if (!metadata.icc_profile.empty()) {
        check(heif_image_set_raw_color_profile(image.get(), "prof", metadata.icc_profile.data(),
                                               metadata.icc_profile.size()),
              "heif: colour profile refused");
    } else if (metadata.colour_codes.present) {
        std::unique_ptr<heif_color_profile_nclx, NclxDelete> nclx(heif_nclx_color_profile_alloc());
        if (!nclx) fail("heif: out of memory");
        // Unknown code points are stored as unspecified rather than refused.
        heif_nclx_color_profile_set_color_primaries(nclx.get(), metadata.colour_codes.primaries);
        heif_nclx_color_profile_set_transfer_characteristics(nclx.get(),
                                                             metadata.colour_codes.transfer);
        heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), 6);
        nclx->full_range_flag = 1;
        check(heif_image_set_nclx_color_profile(image.get(), nclx.get()),
              "heif: colour codes refused");
    }

    std::unique_ptr<heif_encoding_options, EncodingOptionsDelete> options(
        heif_encoding_options_alloc());
    if (!options) fail("heif: out of memory");
    // libheif leaves colour codes out of HEIC files unless told otherwise, since Apple's
    // readers refuse them there; that default stays.
    if (metadata.orientation >= 1 && metadata.orientation <= 8)
        options->image_orientation = heif_orientation(metadata.orientation);

    throw_if_cancelled();
    heif_error encoded;
    {
        // x265 writes to the error stream, whatever its log level, when the system refuses
        // to place the threads of its pool (Wine's Windows does).
        MutedErrorStream muted;
        encoded = heif_context_encode_image(context.get(), image.get(), encoder.get(),
                                            options.get(), nullptr);
    }
    check(encoded, "heif: encoding failed");
    throw_if_cancelled();
    Bytes output;
    heif_writer writer{1, append_output};
    check(heif_context_write(context.get(), &writer, &output), "heif: cannot assemble the file");
    return output;
}

}  // namespace

Bytes heif_encode_heic(const Image& image) {
    return encode_as(image, heif_compression_HEVC);
}

Bytes heif_encode_avif(const Image& image) {
    return encode_as(image, heif_compression_AV1);
}

}  // namespace batch_resize
