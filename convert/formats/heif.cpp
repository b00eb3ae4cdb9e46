// HEIC/HEIF (HEVC) and AVIF (AV1) through libheif. libheif reports by return value and
// prints nothing itself; the encoders' own logging is switched off.
//
// Pixels are taken as stored: the rotation and mirroring the file asks for are not
// applied but travel on as an EXIF orientation. libheif 1.15 does not report them, so
// they are read from the file's item properties here.
#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/muted_errors.h"
#include "convert/codec/sample_depth.h"
#include "convert/codec/unpremultiply.h"
#include "convert/codec_threads.h"
#include "convert/failure.h"

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
constexpr LayoutSet heif_layouts = layouts_but_cmyk_and_palette_to_16_bits;
}  // namespace writable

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

// Every (item, property index) pair of an ipma box, in their stored order.
void add_associations(ByteView ipma, std::vector<std::pair<std::uint32_t, std::uint16_t>>& into) {
    if (ipma.size() < 8) return;
    const int version = ipma[0];
    const bool wide_index = (ipma[3] & 1) != 0;
    const std::uint32_t entries = load_u32be(ipma.data() + 4);
    std::size_t at = 8;
    for (std::uint32_t e = 0; e < entries; ++e) {
        const std::size_t id_size = version < 1 ? 2 : 4;
        if (at + id_size + 1 > ipma.size()) break;
        const std::uint32_t id =
            version < 1 ? load_u16be(ipma.data() + at) : load_u32be(ipma.data() + at);
        at += id_size;
        const std::size_t count = ipma[at++];
        const std::size_t index_size = wide_index ? 2 : 1;
        if (count * index_size > ipma.size() - at) break;
        for (std::size_t i = 0; i < count; ++i, at += index_size) {
            const std::uint16_t index = wide_index
                                            ? std::uint16_t(load_u16be(ipma.data() + at) & 0x7FFF)
                                            : std::uint16_t(ipma[at] & 0x7F);
            if (index != 0) into.emplace_back(id, index);
        }
    }
}

// ---------------------------------------------------------------- coded data

// libde265, dav1d and aom allocate what the coded stream's parameter sets declare, not
// what the file's ispe says. So the parameter sets of every item libheif decodes for the
// primary image (its tiles, its alpha image) are read here before it decodes, checked
// against the item's ispe, and what the decoders will hold is handed to the size plan.

// Reads bits from an HEVC or AV1 header, most significant first. HEVC's emulation
// prevention bytes (0x000003) are dropped when asked. Reading past the end sets `over`.
class BitReader {
  public:
    BitReader(ByteView bytes, bool drop_emulation_prevention)
        : data_(unescaped(bytes, drop_emulation_prevention)), bits_(data_) {}
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;
    std::uint32_t bits(int count) {
        const std::uint32_t value = bits_.take(count);
        over = over || bits_.over;
        return value;
    }
    void skip(std::size_t count) {
        bits_.skip(count);
        over = over || bits_.over;
    }
    // Exp-Golomb, as HEVC codes its sizes; values beyond 32 bits set `over`.
    std::uint32_t ue() {
        int zeros = 0;
        while (bits(1) == 0 && !over)
            if (++zeros > 31) over = true;
        if (over) return 0;
        return std::uint32_t((std::uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    bool over = false;

  private:
    static std::vector<std::uint8_t> unescaped(ByteView bytes, bool drop_emulation_prevention) {
        std::vector<std::uint8_t> data;
        data.reserve(bytes.size());
        int zeros = 0;
        for (std::uint8_t byte : bytes) {
            if (drop_emulation_prevention && zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            data.push_back(byte);
        }
        return data;
    }

    const std::vector<std::uint8_t> data_;
    MsbFirstBits bits_;
};

// What a decoder allocates a picture for: its coded size and samples.
struct CodedPicture {
    std::uint32_t width = 0, height = 0;              // as coded
    std::uint32_t shown_width = 0, shown_height = 0;  // after the conformance window
    int bits = 8;                                     // deepest of luma and chroma
    int chroma_format = 1;                            // 0 grey, 1 4:2:0, 2 4:2:2, 3 4:4:4
};

// An HEVC sequence parameter set (the NAL unit with its two-byte header); nothing when
// it is cut short or out of range.
std::optional<CodedPicture> hevc_sps(ByteView nal) {
    BitReader in(nal, true);
    in.skip(16);                                  // NAL unit header
    in.skip(4);                                   // sps_video_parameter_set_id
    const std::uint32_t sub_layers = in.bits(3);  // sps_max_sub_layers_minus1
    in.skip(1);
    in.skip(96);  // general profile, tier and level
    std::array<bool, 8> profile_present{}, level_present{};
    for (std::uint32_t i = 0; i < sub_layers; ++i) {
        profile_present[i] = in.bits(1) != 0;
        level_present[i] = in.bits(1) != 0;
    }
    if (sub_layers > 0)
        for (std::uint32_t i = sub_layers; i < 8; ++i)
            in.skip(2);
    for (std::uint32_t i = 0; i < sub_layers; ++i) {
        if (profile_present[i]) in.skip(88);
        if (level_present[i]) in.skip(8);
    }
    in.ue();  // sps_seq_parameter_set_id
    CodedPicture coded;
    const std::uint32_t chroma = in.ue();
    if (chroma > 3) return std::nullopt;
    // Separate colour planes decode as three grey pictures: as much as 4:4:4.
    if (chroma == 3) in.skip(1);
    coded.chroma_format = int(chroma);
    coded.width = in.ue();
    coded.height = in.ue();
    std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (in.bits(1) != 0) {
        left = in.ue();
        right = in.ue();
        top = in.ue();
        bottom = in.ue();
    }
    const std::uint32_t luma_bits = in.ue() + 8, chroma_bits = in.ue() + 8;
    if (in.over || luma_bits > 16 || chroma_bits > 16) return std::nullopt;
    coded.bits = int(std::max(luma_bits, chroma_bits));
    const std::uint64_t unit_x = chroma == 1 || chroma == 2 ? 2 : 1, unit_y = chroma == 1 ? 2 : 1;
    const std::uint64_t cut_x = unit_x * (left + right), cut_y = unit_y * (top + bottom);
    if (cut_x >= coded.width || cut_y >= coded.height) return std::nullopt;
    coded.shown_width = std::uint32_t(coded.width - cut_x);
    coded.shown_height = std::uint32_t(coded.height - cut_y);
    return coded;
}

// An AV1 sequence header OBU's payload: its largest frame, every sample at the depth the
// codec's deepest profile stores (two bytes from 9 bits), since the header's colour
// configuration comes after a run of optional fields.
std::optional<CodedPicture> av1_sequence_header(ByteView payload) {
    BitReader in(payload, false);
    in.skip(3);  // seq_profile
    in.skip(1);  // still_picture
    const bool reduced = in.bits(1) != 0;
    if (reduced) {
        in.skip(5);
    } else {
        const bool timing_info = in.bits(1) != 0;
        bool decoder_model_info = false;
        std::uint32_t buffer_delay_bits = 0;
        if (timing_info) {
            in.skip(64);
            if (in.bits(1) != 0) {  // equal_picture_interval: num_ticks_per_picture_minus_1
                int zeros = 0;
                while (in.bits(1) == 0 && !in.over)
                    if (++zeros > 31) return std::nullopt;
                in.skip(std::size_t(zeros));
            }
            decoder_model_info = in.bits(1) != 0;
            if (decoder_model_info) {
                buffer_delay_bits = in.bits(5) + 1;
                in.skip(32 + 5 + 5);
            }
        }
        const bool initial_display_delay = in.bits(1) != 0;
        const std::uint32_t operating_points = in.bits(5) + 1;
        for (std::uint32_t i = 0; i < operating_points && !in.over; ++i) {
            in.skip(12);
            if (in.bits(5) > 7) in.skip(1);
            if (decoder_model_info && in.bits(1) != 0) in.skip(2 * buffer_delay_bits + 1);
            if (initial_display_delay && in.bits(1) != 0) in.skip(4);
        }
    }
    const int width_bits = int(in.bits(4)) + 1, height_bits = int(in.bits(4)) + 1;
    CodedPicture coded;
    coded.width = in.bits(width_bits) + 1;
    coded.height = in.bits(height_bits) + 1;
    if (in.over) return std::nullopt;
    coded.shown_width = coded.width;
    coded.shown_height = coded.height;
    coded.bits = 16;
    coded.chroma_format = 3;
    return coded;
}

struct ItemLocation {
    int construction = 0;                                          // 0 in the file, 1 in idat
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // offset, length (0: to the end)
};

// The boxes of the meta box that say what each item is, where its data lies and what it
// is made from; whatever cannot be read stays empty, and the items that need it fail.
struct ItemDirectory {
    ByteView file, iref;
    // libheif holds the data of an item in idat to the idat box's whole size, header
    // included, so it may read a few bytes past the box's body: so do we.
    std::size_t idat_start = 0, idat_box_size = 0;
    std::vector<Box> properties;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> types;  // item, fourcc
    std::vector<std::pair<std::uint32_t, ItemLocation>> locations;

    std::uint32_t type_of(std::uint32_t item) const {
        for (const auto& [id, type] : types)
            if (id == item) return type;
        return 0;
    }
    const ItemLocation* location_of(std::uint32_t item) const {
        for (const auto& [id, location] : locations)
            if (id == item) return &location;
        return nullptr;
    }
    // The properties associated with `item`, in their stored order.
    std::vector<const Box*> properties_of(std::uint32_t item) const {
        std::vector<const Box*> found;
        auto at = std::lower_bound(associated.begin(), associated.end(),
                                   std::pair<std::uint32_t, std::uint16_t>{item, 0});
        for (; at != associated.end() && at->first == item; ++at)
            if (at->second <= properties.size()) found.push_back(&properties[at->second - 1]);
        return found;
    }
    // The first property of `type` associated with `item`.
    const Box* property(std::uint32_t item, std::uint32_t type) const {
        for (const Box* found : properties_of(item))
            if (found->type == type) return found;
        return nullptr;
    }
    // Item and 1-based property index, sorted by item, each item's in stored order.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> associated;
    // Calls visit(from, names) for every reference box of `type`: the item it is from and
    // the items it names, as many as its count says and its body holds.
    template <typename Visit>
    void for_each_reference(std::uint32_t type, Visit visit) const {
        if (iref.size() < 4) return;
        const std::size_t id_size = iref[0] >= 1 ? 4 : 2;
        auto id_at = [&](const std::uint8_t* at) {
            return id_size == 4 ? load_u32be(at) : std::uint32_t(load_u16be(at));
        };
        ByteView rest = iref.subspan(4);
        while (auto reference = next_box(rest)) {
            ByteView body = reference->body;
            if (reference->type != type || body.size() < id_size + 2) continue;
            const std::size_t count = load_u16be(body.data() + id_size);
            std::vector<std::uint32_t> names;
            for (std::size_t i = 0; i < count && id_size + 2 + (i + 1) * id_size <= body.size();
                 ++i)
                names.push_back(id_at(body.data() + id_size + 2 + i * id_size));
            visit(id_at(body.data()), names);
        }
    }
    // The items `item` names in references of `type` (dimg: what it is made from).
    std::vector<std::uint32_t> references_from(std::uint32_t item, std::uint32_t type) const {
        std::vector<std::uint32_t> to;
        for_each_reference(type, [&](std::uint32_t from, const auto& names) {
            if (from == item) to.insert(to.end(), names.begin(), names.end());
        });
        return to;
    }
    // The items whose references of `type` name `item` (auxl: its alpha image).
    std::vector<std::uint32_t> references_to(std::uint32_t item, std::uint32_t type) const {
        std::vector<std::uint32_t> from;
        for_each_reference(type, [&](std::uint32_t source, const auto& names) {
            if (std::find(names.begin(), names.end(), item) != names.end()) from.push_back(source);
        });
        return from;
    }
    // The item's data as libheif 1.15 gathers it; nothing where it would fail.
    std::optional<Bytes> data_of(std::uint32_t item) const {
        const ItemLocation* location = location_of(item);
        if (!location || location->construction > 1) return std::nullopt;
        Bytes data;
        for (auto [offset, length] : location->extents) {
            if (location->construction == 1) {
                if (idat_box_size == 0 || length > idat_box_size || offset > idat_box_size - length)
                    return std::nullopt;
                offset += idat_start;
            }
            if (offset > file.size() || length > file.size() - offset) return std::nullopt;
            data.insert(data.end(), file.begin() + std::ptrdiff_t(offset),
                        file.begin() + std::ptrdiff_t(offset + length));
        }
        return data;
    }
};

// An unsigned field of 0, 4 or 8 bytes; false when it runs past the end.
bool read_sized(ByteView box, std::size_t& at, int size, std::uint64_t& value) {
    value = 0;
    if (size != 0 && size != 4 && size != 8) return false;
    if (std::size_t(size) > box.size() - std::min(at, box.size())) return false;
    for (int i = 0; i < size; ++i)
        value = value << 8 | box[at++];
    return true;
}

std::vector<std::pair<std::uint32_t, ItemLocation>> item_locations(ByteView iloc) {
    std::vector<std::pair<std::uint32_t, ItemLocation>> found;
    if (iloc.size() < 8) return found;
    const int version = iloc[0];
    const int offset_size = iloc[4] >> 4, length_size = iloc[4] & 15, base_size = iloc[5] >> 4;
    const int index_size = version >= 1 ? iloc[5] & 15 : 0;
    std::size_t at = 6;
    std::uint64_t count = 0;
    if (version < 2) {
        if (at + 2 > iloc.size()) return found;
        count = load_u16be(iloc.data() + at);
        at += 2;
    } else if (!read_sized(iloc, at, 4, count)) {
        return found;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t id = 0;
        if (version < 2) {
            if (at + 2 > iloc.size()) break;
            id = load_u16be(iloc.data() + at);
            at += 2;
        } else if (!read_sized(iloc, at, 4, id)) {
            break;
        }
        ItemLocation location;
        if (version >= 1) {
            if (at + 2 > iloc.size()) break;
            location.construction = load_u16be(iloc.data() + at) & 15;
            at += 2;
        }
        std::uint64_t base = 0;
        if (at + 2 > iloc.size()) break;
        at += 2;  // data_reference_index
        if (!read_sized(iloc, at, base_size, base) || at + 2 > iloc.size()) break;
        const std::size_t extents = load_u16be(iloc.data() + at);
        at += 2;
        bool whole = true;
        for (std::size_t e = 0; e < extents && whole; ++e) {
            std::uint64_t index = 0, offset = 0, length = 0;
            whole = read_sized(iloc, at, index_size, index) &&
                    read_sized(iloc, at, offset_size, offset) &&
                    read_sized(iloc, at, length_size, length);
            if (base + offset < base) whole = false;
            location.extents.emplace_back(base + offset, length);
        }
        if (!whole) break;
        found.emplace_back(std::uint32_t(id), std::move(location));
    }
    return found;
}

ItemDirectory item_directory(ByteView file) {
    ItemDirectory directory;
    directory.file = file;
    ByteView top = file;
    std::optional<Box> meta;
    while (auto box = next_box(top))
        if (box->type == fourcc("meta")) {
            meta = box;
            break;
        }
    if (!meta || meta->body.size() < 4) return directory;
    ByteView children = meta->body.subspan(4);
    if (auto idat = child(children, fourcc("idat"))) {
        directory.idat_start = std::size_t(idat->body.data() - file.data());
        directory.idat_box_size = idat->body.size() + 8;
    }
    if (auto iref = child(children, fourcc("iref"))) directory.iref = iref->body;
    if (auto iloc = child(children, fourcc("iloc")))
        directory.locations = item_locations(iloc->body);
    if (auto iprp = child(children, fourcc("iprp"))) {
        ByteView rest = iprp->body;
        bool read_properties = false;
        while (auto box = next_box(rest)) {
            if (box->type == fourcc("ipma")) add_associations(box->body, directory.associated);
            // libheif reads the first property container only.
            if (box->type != fourcc("ipco") || read_properties) continue;
            read_properties = true;
            ByteView properties = box->body;
            while (auto property = next_box(properties))
                directory.properties.push_back(*property);
        }
    }
    std::stable_sort(directory.associated.begin(), directory.associated.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (auto iinf = child(children, fourcc("iinf")); iinf && iinf->body.size() >= 4) {
        ByteView rest = iinf->body.subspan(iinf->body[0] == 0 ? 6 : 8);
        while (auto infe = next_box(rest)) {
            ByteView body = infe->body;
            if (infe->type != fourcc("infe") || body.size() < 4 || body[0] < 2) continue;
            const std::size_t id_size = body[0] == 2 ? 2 : 4;
            if (body.size() < 4 + id_size + 2 + 4) continue;
            const std::uint32_t id =
                id_size == 2 ? load_u16be(body.data() + 4) : load_u32be(body.data() + 4);
            directory.types.emplace_back(id, load_u32be(body.data() + 4 + id_size + 2));
        }
    }
    return directory;
}

// Rotation, mirroring and the coded colour format of the primary image, from the meta
// box that libheif has already accepted. Anything unreadable reads as absent.
StoredProperties stored_properties(const ItemDirectory& directory, std::uint32_t primary) {
    StoredProperties stored;
    // Reads the coded colour format from a decoder configuration; false when none.
    auto read_configuration = [&](std::uint32_t item) {
        for (const Box* property : directory.properties_of(item)) {
            if (property->type == fourcc("hvcC") && property->body.size() > 16) {
                stored.monochrome = (property->body[16] & 3) == 0;  // chroma_format_idc
                return true;
            }
            if (property->type == fourcc("av1C") && property->body.size() > 2) {
                stored.monochrome = (property->body[2] & 0x10) != 0;
                stored.av1 = true;
                return true;
            }
        }
        return false;
    };

    Turn turn = exif_turns[0];
    bool turned = false;
    for (const Box* property : directory.properties_of(primary)) {
        if (property->type == fourcc("irot") && !property->body.empty()) {
            for (int quarter = 0; quarter < (property->body[0] & 3); ++quarter)
                turn = turn.then(exif_turns[8 - 1]);  // anticlockwise
            turned = true;
        } else if (property->type == fourcc("imir") && !property->body.empty()) {
            // Axis 0 swaps top and bottom, 1 left and right (as libheif writes them).
            turn = turn.then(exif_turns[(property->body[0] & 1) ? 2 - 1 : 4 - 1]);
            turned = true;
        }
    }
    if (turned) stored.orientation = exif_orientation_of(turn);

    if (!read_configuration(primary)) {
        // A derived image (a grid of tiles, say): the coding of the first it is made from.
        const std::vector<std::uint32_t> ingredients =
            directory.references_from(primary, fourcc("dimg"));
        if (!ingredients.empty()) read_configuration(ingredients.front());
    }
    return stored;
}

// The alpha images libheif decodes with an image: auxiliary images of an alpha type.
bool is_alpha_auxiliary(const ItemDirectory& directory, std::uint32_t item) {
    const Box* auxc = directory.property(item, fourcc("auxC"));
    if (!auxc || auxc->body.size() < 4) return false;
    const ByteView name = auxc->body.subspan(4);
    const std::string_view text(reinterpret_cast<const char*>(name.data()),
                                std::find(name.begin(), name.end(), 0) - name.begin());
    return text == "urn:mpeg:hevc:2015:auxid:1" || text == "urn:mpeg:avc:2015:auxid:1" ||
           text == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
}

// Bytes a decoder holds for one picture: its planes, and libde265's per-block data
// (motion, modes, deblocking), about four bytes a pixel, which dav1d's does not exceed.
std::uint64_t decoder_picture_bytes(const CodedPicture& coded) {
    const std::uint64_t pixels = std::uint64_t{coded.width} * coded.height;
    const std::uint64_t sample = coded.bits > 8 ? 2 : 1;
    const std::uint64_t planes = coded.chroma_format == 0   ? 2
                                 : coded.chroma_format == 1 ? 3
                                 : coded.chroma_format == 2 ? 4
                                                            : 6;  // in halves of one plane
    return saturating_product(pixels, sample * planes / 2 + 4);
}

// The pictures the coded data of one item declares, after checking that each agrees with
// the item's ispe and that the item holds a single picture; fails otherwise.
CodedPicture checked_coded_item(const ItemDirectory& directory, std::uint32_t item) {
    const Box* ispe = directory.property(item, fourcc("ispe"));
    if (!ispe || ispe->body.size() < 12) fail("heif: image without a size");
    const std::uint32_t width = load_u32be(ispe->body.data() + 4),
                        height = load_u32be(ispe->body.data() + 8);
    const bool av1 = directory.type_of(item) == fourcc("av01");
    const Box* configuration = directory.property(item, av1 ? fourcc("av1C") : fourcc("hvcC"));
    if (!configuration) fail("heif: image without a decoder configuration");
    std::optional<Bytes> data = directory.data_of(item);
    if (!data) fail("heif: image data outside the file");

    CodedPicture largest;
    bool found = false;
    int pictures = 0;
    auto take = [&](const std::optional<CodedPicture>& coded) {
        if (!coded) fail("heif: unreadable parameter set");
        // A picture that cannot fill the image, or that is larger than it by more than an
        // encoder pads (one coding block of 64), would be decoded at a size the plan never
        // saw. libheif 1.15's encoder gives a turned picture its turned size as ispe.
        auto fits = [&](std::uint32_t w, std::uint32_t h) {
            return coded->shown_width >= w && coded->shown_height >= h && coded->width - w < 64 &&
                   coded->height - h < 64;
        };
        if (!fits(width, height) && !fits(height, width))
            fail("heif: parameter sets disagree with the image size");
        if (!found || decoder_picture_bytes(*coded) > decoder_picture_bytes(largest))
            largest = *coded;
        found = true;
    };
    if (av1) {
        // OBUs: the configuration's after its four bytes, then the item's.
        auto walk = [&](ByteView obus) {
            while (!obus.empty()) {
                const std::uint8_t header = obus[0];
                const int type = header >> 3 & 15;
                std::size_t at = 1 + ((header & 4) ? 1 : 0);
                std::uint64_t size = obus.size() - std::min(at, obus.size());
                if (header & 2) {
                    size = 0;
                    for (int i = 0;; ++i) {
                        if (at >= obus.size() || i == 8) fail("heif: damaged AV1 data");
                        const std::uint8_t byte = obus[at++];
                        size |= std::uint64_t(byte & 0x7F) << (7 * i);
                        if (!(byte & 0x80)) break;
                    }
                }
                if (at > obus.size() || size > obus.size() - at) fail("heif: damaged AV1 data");
                const ByteView payload = obus.subspan(at, std::size_t(size));
                if (type == 1) take(av1_sequence_header(payload));
                if (type == 3 || type == 6) ++pictures;  // a frame header, or a whole frame
                obus = obus.subspan(at + std::size_t(size));
            }
        };
        if (configuration->body.size() < 4) fail("heif: damaged AV1 configuration");
        walk(configuration->body.subspan(4));
        walk(*data);
    } else {
        auto look_at = [&](ByteView nal) {
            if (nal.size() < 2) return;
            const int type = nal[0] >> 1 & 63;
            if (type == 33) take(hevc_sps(nal));
            // A slice that starts a picture (first_slice_segment_in_pic_flag).
            if (type < 32 && nal.size() > 2 && (nal[2] & 0x80)) ++pictures;
        };
        // The configuration's arrays of NAL units, then the item's, each after a
        // four-byte length as libheif hands them on.
        ByteView body = configuration->body;
        if (body.size() < 23) fail("heif: damaged HEVC configuration");
        std::size_t at = 23;
        for (int array = 0; array < body[22]; ++array) {
            if (at + 3 > body.size()) fail("heif: damaged HEVC configuration");
            const std::size_t count = load_u16be(body.data() + at + 1);
            at += 3;
            for (std::size_t i = 0; i < count; ++i) {
                if (at + 2 > body.size()) fail("heif: damaged HEVC configuration");
                const std::size_t size = load_u16be(body.data() + at);
                if (size > body.size() - at - 2) fail("heif: damaged HEVC configuration");
                look_at(body.subspan(at + 2, size));
                at += 2 + size;
            }
        }
        ByteView rest(*data);
        while (rest.size() >= 4) {
            const std::uint32_t size = load_u32be(rest.data());
            if (size > rest.size() - 4) break;  // where libheif stops handing on
            look_at(rest.subspan(4, size));
            rest = rest.subspan(4 + std::size_t(size));
        }
    }
    if (!found) fail("heif: image without a sequence header");
    if (pictures > 1) fail("heif: image data holds more than one picture");
    return largest;
}

// What decoding `item` makes the decoders hold at most, checked all the way down: a
// grid's tiles (decoded `threads` at a time), an overlay's or identity's ingredients.
struct DecodePlan {
    std::uint64_t bytes = 0;
    std::uint32_t largest_side = 0;  // of every image decoded, for libheif's own limit
};

// The output size a grid or an overlay stores at `at` after its version and flags: 16 or
// 32 bits a side, as its flags say; nothing when cut short.
std::pair<std::uint64_t, std::uint64_t> output_size(ByteView data, std::size_t at) {
    if (data.size() < 2) return {0, 0};
    const bool wide = (data[1] & 1) != 0;
    if (data.size() < at + (wide ? 8 : 4)) return {0, 0};
    if (wide) return {load_u32be(data.data() + at), load_u32be(data.data() + at + 4)};
    return {load_u16be(data.data() + at), load_u16be(data.data() + at + 2)};
}

DecodePlan decode_plan(const ItemDirectory& directory, std::uint32_t item, unsigned threads,
                       int depth) {
    if (depth > 8) fail("heif: images derived too deep");
    const std::uint32_t type = directory.type_of(item);
    DecodePlan plan;
    if (const Box* ispe = directory.property(item, fourcc("ispe")); ispe && ispe->body.size() >= 12)
        plan.largest_side =
            std::max(load_u32be(ispe->body.data() + 4), load_u32be(ispe->body.data() + 8));
    if (type == fourcc("hvc1") || type == fourcc("av01")) {
        const CodedPicture coded = checked_coded_item(directory, item);
        plan.bytes = decoder_picture_bytes(coded);
        plan.largest_side = std::max({plan.largest_side, coded.width, coded.height});
        return plan;
    }
    const std::vector<std::uint32_t> ingredients = directory.references_from(item, fourcc("dimg"));
    if (type == fourcc("grid")) {
        // Tiles of the same size, none of them wholly outside the picture: the tiles then
        // decode no more than the picture and one row and column of tiles.
        const std::optional<Bytes> grid = directory.data_of(item);
        const Box* ispe = directory.property(item, fourcc("ispe"));
        if (!grid || grid->size() < 8 || !ispe || ispe->body.size() < 12)
            fail("heif: damaged grid");
        const std::uint64_t rows = (*grid)[2] + 1u, columns = (*grid)[3] + 1u;
        const std::uint64_t width = load_u32be(ispe->body.data() + 4),
                            height = load_u32be(ispe->body.data() + 8);
        // libheif makes the canvas as large as the grid says, whatever its ispe; its own
        // encoder gives a turned grid the turned size as ispe.
        const auto canvas = output_size(*grid, 4);
        if (canvas != std::pair{width, height} && canvas != std::pair{height, width})
            fail("heif: grid size disagrees with the image size");
        if (ingredients.size() != rows * columns) fail("heif: damaged grid");
        std::uint64_t tile_width = 0, tile_height = 0;
        for (std::uint32_t tile : ingredients) {
            const Box* tile_ispe = directory.property(tile, fourcc("ispe"));
            if (!tile_ispe || tile_ispe->body.size() < 12) fail("heif: tile without a size");
            const std::uint64_t w = load_u32be(tile_ispe->body.data() + 4),
                                h = load_u32be(tile_ispe->body.data() + 8);
            if (tile_width == 0) tile_width = w, tile_height = h;
            if (w != tile_width || h != tile_height) fail("heif: grid tiles of different sizes");
        }
        if ((columns - 1) * tile_width >= width || (rows - 1) * tile_height >= height)
            fail("heif: grid tiles outside the picture");
        std::vector<std::uint32_t> distinct = ingredients;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::uint64_t tile_bytes = 0;
        for (std::uint32_t tile : distinct) {
            const DecodePlan tile_plan = decode_plan(directory, tile, threads, depth + 1);
            tile_bytes = std::max(tile_bytes, tile_plan.bytes);
            plan.largest_side = std::max(plan.largest_side, tile_plan.largest_side);
        }
        plan.bytes = saturating_product(
            tile_bytes, std::min<std::uint64_t>(std::max(threads, 1u), ingredients.size()));
        return plan;
    }
    if (type == fourcc("iovl")) {
        // An overlay's canvas, as large as it says, after its fill colour.
        const std::optional<Bytes> overlay = directory.data_of(item);
        const Box* ispe = directory.property(item, fourcc("ispe"));
        if (!overlay || !ispe || ispe->body.size() < 12) fail("heif: damaged overlay");
        const std::uint64_t width = load_u32be(ispe->body.data() + 4),
                            height = load_u32be(ispe->body.data() + 8);
        const auto canvas = output_size(*overlay, 2 + 8);
        if (canvas != std::pair{width, height} && canvas != std::pair{height, width})
            fail("heif: overlay size disagrees with the image size");
    }
    if (ingredients.size() > 256) fail("heif: too many ingredients");
    for (std::uint32_t ingredient : ingredients) {
        const DecodePlan part = decode_plan(directory, ingredient, threads, depth + 1);
        plan.bytes = saturating_sum(plan.bytes, part.bytes);
        plan.largest_side = std::max(plan.largest_side, part.largest_side);
    }
    return plan;
}

// The primary image and its alpha images, checked; what their decoders hold.
DecodePlan primary_decode_plan(const ItemDirectory& directory, std::uint32_t primary,
                               unsigned threads) {
    DecodePlan plan = decode_plan(directory, primary, threads, 0);
    for (std::uint32_t alpha : directory.references_to(primary, fourcc("auxl"))) {
        if (!is_alpha_auxiliary(directory, alpha)) continue;
        const DecodePlan part = decode_plan(directory, alpha, threads, 0);
        plan.bytes = saturating_sum(plan.bytes, part.bytes);
        plan.largest_side = std::max(plan.largest_side, part.largest_side);
    }
    return plan;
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
    check(heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(),
                                                     nullptr),
          "heif: unreadable structure");
    heif_image_handle* raw_handle = nullptr;
    check(heif_context_get_primary_image_handle(context.get(), &raw_handle),
          "heif: no primary image");
    Handle handle(raw_handle);
    heif_item_id primary = 0;
    check(heif_context_get_primary_image_ID(context.get(), &primary), "heif: no primary image");
    const ItemDirectory directory = item_directory(file);
    const StoredProperties stored = stored_properties(directory, primary);
    // The tiles of a grid picture on the threads the file may use, each decoded alone into
    // its place; 0 decodes them in turn on this thread. The setting is libheif's own (read
    // as it decodes): the codecs keep theirs.
    const unsigned threads =
        codec_threads(directory.type_of(primary) == fourcc("grid")
                          ? unsigned(std::max<std::size_t>(
                                directory.references_from(primary, fourcc("dimg")).size(), 1))
                          : 1);
    heif_context_set_max_decoding_threads(context.get(), threads > 1 ? int(threads) : 0);

    const StoredPicture picture = stored_picture(handle.get(), stored);
    const DecodePlan decoders = primary_decode_plan(directory, primary, threads);
    // libheif holds the coded planes and an RGB(A) copy, up to 16 bits a sample, besides
    // ours and what the decoders hold.
    check_size.decoder_holds(saturating_sum(
        decoders.bytes, checked_pixel_bytes(picture.width, picture.height, 3 * 2 + 4 * 2)));
    check_size(picture.width, picture.height, picture.deep() ? SampleType::u16 : SampleType::u8);
    // libheif's own ceiling, at the largest image the plan has counted, holds it to that
    // when it assembles a grid.
    heif_context_set_maximum_image_size_limit(
        context.get(), int(std::min<std::uint64_t>(decoders.largest_side + 1ull, 0x7FFFFFFF)));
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
                                                                  heif_compression_format format,
                                                                  std::uint32_t height) {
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
        // many as the file may have, up to one a row of 64-pixel blocks (the wavefronts).
        // Parallel frames are of no use to a single picture.
        const std::string pool = std::to_string(codec_threads((height + 63) / 64, ThreadUse::pool));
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
    auto encoder = best_quality_encoder(context.get(), format, source.height);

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

constexpr std::string_view heif_extensions[] = {"heic", "heif"};
extern const ImageFormat heif_format = {
    .name = "heif",
    .extensions = heif_extensions,
    .recognises = heif_recognises,
    .decode = heif_decode,
    .writable_layouts = writable::heif_layouts,
    .encode = heif_encode_heic,
    .palette_as_colours = true,
};

constexpr std::string_view avif_extensions[] = {"avif"};
extern const ImageFormat avif_format = {
    .name = "avif",
    .extensions = avif_extensions,
    .recognises = avif_recognises,
    .decode = heif_decode,
    .writable_layouts = writable::heif_layouts,
    .encode = heif_encode_avif,
    .palette_as_colours = true,
};

}  // namespace batch_resize
