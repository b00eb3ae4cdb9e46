// JPEG through libjpeg(-turbo). Errors end the file, and so do the warnings that mean
// the data was damaged or cut short and libjpeg patched over it.
#include <algorithm>
#include <bit>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include <jpeglib.h>
// jpeglib.h must come first.
#include <jerror.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/exif.h"
#include "convert/codec/expansion.h"
#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
#include "convert/failure.h"
#include "convert/formats/jpeg_huffman.h"

// The entropy coder's entry points as libjpeg declares them in jpegint.h, which not every
// build of the library installs. The statistics pass below takes over the first two.
struct jpeg_entropy_encoder {
    void (*start_pass)(j_compress_ptr codec, boolean gather_statistics);
    boolean (*encode_mcu)(j_compress_ptr codec, JBLOCKROW* blocks);
    void (*finish_pass)(j_compress_ptr codec);
};

namespace batch_resize {

// What the writer stores, read by the format's entry below and by encode's require_layout.
namespace writable {
using enum PixelLayout;
constexpr LayoutSet jpeg_layouts = layouts({bilevel, grey, rgb, cmyk});
}  // namespace writable

namespace {

constexpr int exif_marker = JPEG_APP0 + 1;
constexpr int icc_marker = JPEG_APP0 + 2;
constexpr std::uint8_t exif_prefix[] = {'E', 'x', 'i', 'f', 0, 0};
// jpeg_write_icc_profile numbers its segments with one byte.
constexpr std::size_t max_icc_bytes = 255 * (65533 - 16);
constexpr int rows_per_batch = 16;

// libjpeg casts cinfo->err back to this, so the library's struct must come first.
struct ErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool ignore_warnings = false;
};

[[noreturn]] void on_error(j_common_ptr codec) {
    std::longjmp(reinterpret_cast<ErrorManager*>(codec->err)->jump, 1);
}

// Warnings about the picture data itself. The others (an unknown JFIF version, an odd
// Adobe transform, stray bytes between header segments or after the last scan) leave
// every pixel intact, and many cameras' and editors' files carry them.
bool means_damage(const jpeg_error_mgr& manager) {
    switch (manager.msg_code) {
        case JWRN_EXTRANEOUS_DATA:
            // Stray bytes before a header marker or the end leave the pixels intact;
            // before a restart marker they sit inside the compressed picture.
            return manager.msg_parm.i[1] >= JPEG_RST0 && manager.msg_parm.i[1] <= JPEG_RST0 + 7;
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_JPEG_EOF:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
            return true;
        default:
            return false;
    }
}

void on_message(j_common_ptr codec, int level) {
    auto* errors = reinterpret_cast<ErrorManager*>(codec->err);
    if (level < 0 && !errors->ignore_warnings && means_damage(errors->manager))
        std::longjmp(errors->jump, 1);
}

void print_nothing(j_common_ptr) {}

void install(ErrorManager& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_error;
    errors.manager.emit_message = on_message;
    errors.manager.output_message = print_nothing;
}

// Runs a few libjpeg calls with the jump target set; false when libjpeg gave up. The
// callers' C++ objects live outside this frame, so a longjmp skips no destructor.
template <class Calls>
bool run_guarded(ErrorManager& errors, Calls&& calls) {
    if (setjmp(errors.jump)) return false;
    calls();
    return true;
}

struct Decompressor {
    ErrorManager errors;
    jpeg_decompress_struct codec{};
    Decompressor() {
        install(errors);
        codec.err = &errors.manager;
        jpeg_create_decompress(&codec);
    }
    ~Decompressor() { jpeg_destroy_decompress(&codec); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

struct Compressor {
    ErrorManager errors;
    jpeg_compress_struct codec{};
    unsigned char* output = nullptr;  // malloc'd by jpeg_mem_dest, ours to free
    unsigned long output_size = 0;
    Compressor() {
        install(errors);
        codec.err = &errors.manager;
        jpeg_create_compress(&codec);
    }
    ~Compressor() {
        jpeg_destroy_compress(&codec);
        std::free(output);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

// Optimised Huffman tables, counted faster than libjpeg counts them. With optimize_coding,
// libjpeg's first pass transforms and quantises every block into its coefficient buffer
// and counts each block's symbols in plain C, a bit at a time; the second pass codes the
// buffer with the tables built from those counts. This counts the same symbols from the
// same blocks (dummy edge blocks included, as libjpeg hands them over) and builds the
// tables libjpeg's own builder builds, so the file is the one libjpeg alone would write.
// At quality 100 nearly every coefficient is non-zero, which makes the counting the
// larger part of the whole encode when done libjpeg's way.
class SymbolCounts {
  public:
    // Takes over the statistics pass libjpeg has just begun in jpeg_start_compress. Only for
    // the one sequential scan without restart markers this encoder writes.
    void take_over(jpeg_compress_struct& codec) {
        if (!codec.optimize_coding || codec.progressive_mode || codec.restart_interval != 0 ||
            codec.num_scans != 1 || codec.comps_in_scan > MAX_COMPS_IN_SCAN)
            return;
        codec.client_data = this;
        codec.entropy->encode_mcu = count_mcu;
        codec.entropy->finish_pass = build_tables;
    }

  private:
    // The AC counts in parts taken in turn along a block: neighbouring coefficients often
    // have the same symbol, and one count would then wait on the last one's store.
    static constexpr int ac_parts = 4;
    using PartCounts = std::uint64_t[256];

    static boolean count_mcu(j_compress_ptr codec, JBLOCKROW* blocks) {
        auto& counts = *static_cast<SymbolCounts*>(codec->client_data);
        for (int b = 0; b < codec->blocks_in_MCU; ++b) {
            const int component = codec->MCU_membership[b];
            const jpeg_component_info& info = *codec->cur_comp_info[component];
            const JCOEF* block = blocks[b][0];
            if (!counts.count_block(block, counts.last_dc_[component], counts.dc_[info.dc_tbl_no],
                                    counts.ac_[info.ac_tbl_no]))
                ERREXIT(codec, JERR_BAD_DCT_COEF);
            counts.last_dc_[component] = block[0];
        }
        return TRUE;
    }

    // False for a coefficient wider than libjpeg's coder takes, which it refuses too.
    static bool count_block(const JCOEF* block, int last_dc, long* dc, PartCounts* ac) {
        const int dc_bits = magnitude_bits(block[0] - last_dc);
        dc[dc_bits]++;
        BlockSymbols symbols;
        find_symbols(block, symbols);
        // Position 0, the DC's, holds no_symbol too: counting it costs less than a branch.
        // Eight symbols read at once and taken apart in a register: read one by one, the
        // compiler stores the vector again for each.
        static_assert(ac_parts == 4);
        for (int k = 0; k < DCTSIZE2; k += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, symbols.symbol + k, sizeof eight);
            for (int i = 0; i < 8; ++i, eight >>= 8)
                ac[i % ac_parts][eight & 0xFF]++;
        }
        ac[0][0xF0] += symbols.runs_of_16;
        if (symbols.end_of_block) ac[0][0]++;
        return dc_bits <= max_coefficient_bits + 1 && !symbols.too_wide;
    }

    // What one block's AC coefficients add to the counts: at each zigzag position the symbol
    // of its coefficient (the run of zeros before it and its size), or no_symbol where the
    // coefficient is zero; the codes for runs of 16 zeros; and whether an end of block
    // follows the last coefficient.
    struct BlockSymbols {
        alignas(16) std::uint8_t symbol[DCTSIZE2];
        int runs_of_16 = 0;
        bool end_of_block = false;
        bool too_wide = false;
    };
    // A run of one zero before a zero: no coefficient is ever coded so.
    static constexpr std::uint8_t no_symbol = 0x10;

#if defined(__SSE2__)
    // Eight coefficients of a block stored row by row, from zigzag position `first` on.
    static __m128i zigzag_eight(const JCOEF* block, int first) {
        __m128i v = _mm_cvtsi32_si128(std::uint16_t(block[zigzag_order[first]]));
        v = _mm_insert_epi16(v, block[zigzag_order[first + 1]], 1);
        v = _mm_insert_epi16(v, block[zigzag_order[first + 2]], 2);
        v = _mm_insert_epi16(v, block[zigzag_order[first + 3]], 3);
        v = _mm_insert_epi16(v, block[zigzag_order[first + 4]], 4);
        v = _mm_insert_epi16(v, block[zigzag_order[first + 5]], 5);
        v = _mm_insert_epi16(v, block[zigzag_order[first + 6]], 6);
        return _mm_insert_epi16(v, block[zigzag_order[first + 7]], 7);
    }

    // The coefficients are gathered in zigzag order straight into registers: written to
    // memory a few at a time, they would be read back wider than written, which waits.
    static void find_symbols(const JCOEF* block, BlockSymbols& out) {
        const __m128i zero = _mm_setzero_si128();
        __m128i carry = zero;  // the last non-zero position in the registers before
        __m128i runs_of_16 = zero;
        int wide = 0, nonzero_at = 0;
        for (int r = 0; r < DCTSIZE2 / 16; ++r) {
            __m128i halves[2];
            for (int h = 0; h < 2; ++h) {
                __m128i v = zigzag_eight(block, 16 * r + 8 * h);
                __m128i magnitude = _mm_max_epi16(v, _mm_sub_epi16(zero, v));
                // The bit width of a magnitude is its exponent as a float, less the bias.
                __m128i low =
                    _mm_castps_si128(_mm_cvtepi32_ps(_mm_unpacklo_epi16(magnitude, zero)));
                __m128i high =
                    _mm_castps_si128(_mm_cvtepi32_ps(_mm_unpackhi_epi16(magnitude, zero)));
                __m128i exponents =
                    _mm_packs_epi32(_mm_srli_epi32(low, 23), _mm_srli_epi32(high, 23));
                halves[h] = _mm_max_epi16(_mm_sub_epi16(exponents, _mm_set1_epi16(126)), zero);
            }
            const __m128i bits = _mm_packus_epi16(halves[0], halves[1]);
            __m128i nonzero = _mm_cmpgt_epi8(bits, zero);
            if (r == 0) nonzero = _mm_andnot_si128(_mm_cvtsi32_si128(0xFF), nonzero);  // the DC
            const __m128i index =
                _mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                             _mm_set1_epi8(char(16 * r)));
            // The last non-zero position before each position: the positions of the non-zero
            // coefficients moved one place on, then their running maximum.
            const __m128i positions = _mm_and_si128(nonzero, index);
            __m128i before = _mm_slli_si128(positions, 1);
            before = _mm_max_epu8(before, _mm_slli_si128(before, 1));
            before = _mm_max_epu8(before, _mm_slli_si128(before, 2));
            before = _mm_max_epu8(before, _mm_slli_si128(before, 4));
            before = _mm_max_epu8(before, _mm_slli_si128(before, 8));
            before = _mm_max_epu8(before, carry);
            const __m128i last = _mm_max_epu8(before, positions);
            __m128i top = _mm_shufflehi_epi16(_mm_unpackhi_epi8(last, last), 0xFF);
            carry = _mm_unpackhi_epi64(top, top);
            const __m128i run = _mm_sub_epi8(_mm_sub_epi8(index, before), _mm_set1_epi8(1));
            // Run and size as one byte: the run's low four bits moved up (shifting 16-bit
            // lanes cannot carry between bytes here: each byte holds at most 15).
            __m128i symbol =
                _mm_or_si128(_mm_slli_epi16(_mm_and_si128(run, _mm_set1_epi8(0x0F)), 4), bits);
            symbol = _mm_or_si128(_mm_and_si128(nonzero, symbol),
                                  _mm_andnot_si128(nonzero, _mm_set1_epi8(char(no_symbol))));
            _mm_store_si128(reinterpret_cast<__m128i*>(out.symbol + 16 * r), symbol);
            // Each coded run's codes for 16 zeros: its high bits (runs are below 64).
            const __m128i sixteens =
                _mm_and_si128(_mm_and_si128(nonzero, _mm_srli_epi16(run, 4)), _mm_set1_epi8(3));
            runs_of_16 = _mm_add_epi64(runs_of_16, _mm_sad_epu8(sixteens, zero));
            wide |= _mm_movemask_epi8(
                _mm_and_si128(nonzero, _mm_cmpgt_epi8(bits, _mm_set1_epi8(max_coefficient_bits))));
            if (r == DCTSIZE2 / 16 - 1) nonzero_at = _mm_movemask_epi8(nonzero);
        }
        out.runs_of_16 =
            _mm_cvtsi128_si32(runs_of_16) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(runs_of_16, zero));
        out.too_wide = wide != 0;
        out.end_of_block = (nonzero_at & 0x8000) == 0;
    }
#else
    static void find_symbols(const JCOEF* block, BlockSymbols& out) {
        int run = 0;
        out.symbol[0] = no_symbol;
        for (int k = 1; k < DCTSIZE2; ++k) {
            out.symbol[k] = no_symbol;
            const int coefficient = block[zigzag_order[k]];
            if (coefficient == 0) {
                ++run;
                continue;
            }
            const int bits = magnitude_bits(coefficient);
            out.too_wide |= bits > max_coefficient_bits;
            out.runs_of_16 += run >> 4;
            out.symbol[k] = std::uint8_t(((run & 15) << 4) + bits);
            run = 0;
        }
        out.end_of_block = run > 0;
    }
#endif

    // The size category of a coefficient or DC difference: the bits of its magnitude.
    static int magnitude_bits(int value) {
        return std::bit_width(unsigned(value < 0 ? -value : value));
    }

    static void build_tables(j_compress_ptr codec) {
        auto& counts = *static_cast<SymbolCounts*>(codec->client_data);
        // The builder overwrites the counts it is given, so each table is built once.
        bool built_dc[NUM_HUFF_TBLS] = {};
        bool built_ac[NUM_HUFF_TBLS] = {};
        for (int c = 0; c < codec->comps_in_scan; ++c) {
            const jpeg_component_info& info = *codec->cur_comp_info[c];
            if (!built_dc[info.dc_tbl_no]) {
                build(codec, codec->dc_huff_tbl_ptrs[info.dc_tbl_no], counts.dc_[info.dc_tbl_no]);
                built_dc[info.dc_tbl_no] = true;
            }
            if (!built_ac[info.ac_tbl_no]) {
                long frequencies[257] = {};
                for (const PartCounts& part : counts.ac_[info.ac_tbl_no])
                    for (int symbol = 0; symbol < 256; ++symbol)
                        if (symbol != no_symbol) frequencies[symbol] += long(part[symbol]);
                build(codec, codec->ac_huff_tbl_ptrs[info.ac_tbl_no], frequencies);
                built_ac[info.ac_tbl_no] = true;
            }
        }
    }

    static void build(j_compress_ptr codec, JHUFF_TBL*& table, long* frequencies) {
        if (!table) table = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(codec));
        build_optimal_huffman_table(codec, table, frequencies);
    }

    // A DC difference may take one bit more.
    static constexpr int max_coefficient_bits = 10;

    // Zigzag position to the coefficient's place in a block stored row by row.
    static constexpr std::uint8_t zigzag_order[DCTSIZE2] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

    // 257 entries: the builder adds a symbol of its own to keep the all-ones code unused.
    long dc_[NUM_HUFF_TBLS][257] = {};
    PartCounts ac_[NUM_HUFF_TBLS][ac_parts] = {};
    int last_dc_[MAX_COMPS_IN_SCAN] = {};
};

}  // namespace

bool jpeg_recognises(ByteView head) {
    return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

namespace {

std::optional<StatedSize> jpeg_stated_size(ByteView head) {
    if (!jpeg_recognises(head)) return std::nullopt;
    // Segment by segment to the frame header (SOF0 to SOF15 but DHT, JPG and DAC).
    std::size_t at = 2;
    while (at + 4 <= head.size()) {
        if (head[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = head[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // no frame before the scan
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 9 > head.size()) return std::nullopt;
            const StatedSize size{load_u16be(head.data() + at + 7),
                                  load_u16be(head.data() + at + 5)};
            if (size.width == 0 || size.height == 0) return std::nullopt;
            return size;
        }
        at += 2 + load_u16be(head.data() + at + 2);
    }
    return std::nullopt;
}

}  // namespace

namespace {

void read_metadata(Decompressor& jpeg, ImageMetadata& metadata) {
    for (jpeg_saved_marker_ptr marker = jpeg.codec.marker_list; marker; marker = marker->next) {
        if (marker->marker != exif_marker || marker->data_length < sizeof exif_prefix) continue;
        if (std::memcmp(marker->data, exif_prefix, sizeof exif_prefix) != 0) continue;
        metadata.orientation = exif_orientation(ByteView(marker->data, marker->data_length));
        break;
    }
    JOCTET* profile = nullptr;
    unsigned int profile_size = 0;
    // A malformed profile is only a warning here: drop the profile, keep the picture.
    jpeg.errors.ignore_warnings = true;
    bool read = run_guarded(jpeg.errors, [&] {
        if (!jpeg_read_icc_profile(&jpeg.codec, &profile, &profile_size)) profile_size = 0;
    });
    jpeg.errors.ignore_warnings = false;
    if (read && profile && profile_size > 0)
        metadata.icc_profile.assign(profile, profile + profile_size);
    std::free(profile);
    if (!read) fail("jpeg: unreadable colour profile");
}

}  // namespace

namespace {

// libjpeg's input from a ByteSource, a buffer at a time. libjpeg casts cinfo->src back to
// this, so the library's struct must come first. Like libjpeg's own memory source, a file
// that ends early is reported (a warning that ends the decode) and ended with a fake EOI.
struct SourceManager {
    jpeg_source_mgr manager{};
    ByteSource* file = nullptr;
    std::uint64_t position = 0;  // of the byte after the buffer's last
    std::unique_ptr<JOCTET[]> buffer;

    static constexpr std::size_t buffer_bytes = 64 * 1024;
    static constexpr JOCTET fake_end[2] = {0xFF, JPEG_EOI};

    static SourceManager& of(j_decompress_ptr codec) {
        return *reinterpret_cast<SourceManager*>(codec->src);
    }
    static void start(j_decompress_ptr) {}
    static boolean fill(j_decompress_ptr codec) {
        SourceManager& self = of(codec);
        std::size_t got = self.file->read_at(self.position, self.buffer.get(), buffer_bytes);
        if (got == 0) {
            WARNMS(codec, JWRN_JPEG_EOF);
            self.manager.next_input_byte = fake_end;
            self.manager.bytes_in_buffer = sizeof fake_end;
            return TRUE;
        }
        self.position += got;
        self.manager.next_input_byte = self.buffer.get();
        self.manager.bytes_in_buffer = got;
        return TRUE;
    }
    static void skip(j_decompress_ptr codec, long count) {
        SourceManager& self = of(codec);
        if (count <= 0) return;
        if (std::size_t(count) <= self.manager.bytes_in_buffer) {
            self.manager.next_input_byte += count;
            self.manager.bytes_in_buffer -= std::size_t(count);
            return;
        }
        self.position += std::uint64_t(count) - self.manager.bytes_in_buffer;
        self.manager.bytes_in_buffer = 0;
        fill(codec);
    }
    static void term(j_decompress_ptr) {}

    void attach(jpeg_decompress_struct& codec, ByteSource& source) {
        file = &source;
        buffer = std::make_unique_for_overwrite<JOCTET[]>(buffer_bytes);
        manager.init_source = start;
        manager.fill_input_buffer = fill;
        manager.skip_input_data = skip;
        manager.resync_to_restart = jpeg_resync_to_restart;
        manager.term_source = term;
        codec.src = &manager;
    }
    // Bytes of the file libjpeg has not consumed yet.
    std::uint64_t bytes_left() const {
        std::uint64_t consumed = position - manager.bytes_in_buffer;
        return file->size() > consumed ? file->size() - consumed : 0;
    }
};

// Bytes of libjpeg's whole-picture coefficient buffer, which it keeps when the picture
// comes in several scans (progressive, or one component a scan): 64 two-byte values per
// block of every component, in rows and columns of whole MCUs.
std::uint64_t coefficient_bytes(const jpeg_decompress_struct& codec) {
    if (!codec.progressive_mode && codec.comps_in_scan >= codec.num_components) return 0;
    int max_h = 1, max_v = 1;
    for (int i = 0; i < codec.num_components; ++i) {
        max_h = std::max(max_h, codec.comp_info[i].h_samp_factor);
        max_v = std::max(max_v, codec.comp_info[i].v_samp_factor);
    }
    auto blocks = [](std::uint64_t pixels, int factor, int largest) {
        std::uint64_t samples = (pixels * std::uint64_t(factor) + largest - 1) / largest;
        std::uint64_t count = (samples + DCTSIZE - 1) / DCTSIZE;
        return (count + factor - 1) / factor * factor;  // whole MCUs
    };
    std::uint64_t bytes = 0;
    for (int i = 0; i < codec.num_components; ++i) {
        const jpeg_component_info& component = codec.comp_info[i];
        bytes += blocks(codec.image_width, component.h_samp_factor, max_h) *
                 blocks(codec.image_height, component.v_samp_factor, max_v) * DCTSIZE2 *
                 sizeof(JCOEF);
    }
    return bytes;
}

// What libjpeg holds for the segments it saved: each one's data and record, allocated
// from its large pool.
std::uint64_t saved_marker_bytes(const jpeg_decompress_struct& codec) {
    std::uint64_t bytes = 0;
    for (jpeg_saved_marker_ptr marker = codec.marker_list; marker; marker = marker->next)
        bytes += marker->data_length + sizeof(jpeg_marker_struct) + 64;
    return bytes;
}

// One JPEG being decoded, scanlines handed out as they come. A progressive picture is
// gathered whole by libjpeg (as coefficients) before its first row.
class JpegRows final : public RowDecoder {
  public:
    JpegRows(ByteSource& file, const SizeCheck& check_size) {
        jpeg_decompress_struct& codec = jpeg_.codec;
        if (!run_guarded(jpeg_.errors, [&] {
                source_.attach(codec, file);
                jpeg_save_markers(&codec, exif_marker, 0xFFFF);
                jpeg_save_markers(&codec, icc_marker, 0xFFFF);
                jpeg_read_header(&codec, TRUE);
            }))
            fail("jpeg: bad header");
        const std::uint64_t coefficients = coefficient_bytes(codec);
        check_size.decoder_holds(coefficients);
        check_size(codec.image_width, codec.image_height, SampleType::u8);
        // libjpeg's own ceiling: the coefficients the plan counted, and room for its rows
        // and tables (a few hundred bytes a column) before it sets them up, beside the
        // segments it has saved already (an editor's XMP can be megabytes of them), which
        // libjpeg counts against the same ceiling.
        codec.mem->max_memory_to_use = long(std::min<std::uint64_t>(
            coefficients + saved_marker_bytes(codec) +
                std::uint64_t{codec.image_width} * std::uint64_t(codec.num_components) * 256 +
                (std::uint64_t{4} << 20),
            std::uint64_t(LONG_MAX)));
        // Arithmetic coding can spend far less than a bit on a block: no useful ceiling.
        if (!codec.arith_code)
            check_expansion(std::uint64_t{codec.image_width} * codec.image_height,
                            source_.bytes_left(), expansion::jpeg_huffman);

        switch (codec.jpeg_color_space) {
            case JCS_GRAYSCALE:
                header_.layout = PixelLayout::grey;
                codec.out_color_space = JCS_GRAYSCALE;
                break;
            case JCS_YCbCr:
            case JCS_RGB:
                header_.layout = PixelLayout::rgb;
                codec.out_color_space = JCS_RGB;
                break;
            case JCS_CMYK:
            case JCS_YCCK:
                header_.layout = PixelLayout::cmyk;
                codec.out_color_space = JCS_CMYK;
                break;
            default:
                fail("jpeg: unsupported colour space");
        }
        codec.dct_method = JDCT_ISLOW;

        read_metadata(jpeg_, header_.metadata);
        if (!run_guarded(jpeg_.errors, [&] { jpeg_start_decompress(&codec); }))
            fail("jpeg: cannot start decoding");
        header_.width = codec.output_width;
        header_.height = codec.output_height;
        if (codec.output_components != header_.channels()) fail("jpeg: unexpected component count");
        // Adobe's writers store CMYK inverted (0 = full ink).
        invert_ = header_.layout == PixelLayout::cmyk && codec.saw_Adobe_marker;
    }

    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        jpeg_decompress_struct& codec = jpeg_.codec;
        if (count > codec.output_height - codec.output_scanline) fail("jpeg: rows past the end");
        const std::size_t row_bytes = header_.row_bytes();
        JSAMPROW rows[rows_per_batch];
        for (std::uint32_t done = 0; done < count;) {
            throw_if_cancelled();
            JDIMENSION batch = std::min<JDIMENSION>(rows_per_batch, count - done);
            for (JDIMENSION i = 0; i < batch; ++i)
                rows[i] = into + (done + i) * row_bytes;
            JDIMENSION read = 0;
            if (!run_guarded(jpeg_.errors,
                             [&] { read = jpeg_read_scanlines(&codec, rows, batch); }))
                fail("jpeg: damaged image data");
            if (read == 0) fail("jpeg: image data ended early");
            done += read;
        }
        if (codec.output_scanline == codec.output_height &&
            !run_guarded(jpeg_.errors, [&] { jpeg_finish_decompress(&codec); }))
            fail("jpeg: damaged end of file");
        if (invert_) {
            for (std::uint8_t *sample = into, *end = into + count * row_bytes; sample != end;
                 ++sample)
                *sample = std::uint8_t(255 - *sample);
        }
    }

  private:
    Decompressor jpeg_;
    SourceManager source_;
    bool invert_ = false;
};

}  // namespace

std::unique_ptr<RowDecoder> jpeg_open_rows(ByteSource& file, const SizeCheck& check_size) {
    return std::make_unique<JpegRows>(file, check_size);
}

Image jpeg_decode(ByteView file, const SizeCheck& check_size) {
    MemoryByteSource source(file);
    JpegRows rows(source, check_size);
    Image image(rows.header().layout, rows.header().width, rows.header().height);
    rows.read_rows(image.pixels.data(), image.height);
    image.metadata = rows.header().metadata;
    return image;
}

Bytes jpeg_encode(const Image& image) {
    require_layout(writable::jpeg_layouts, image);
    J_COLOR_SPACE colour_space;
    switch (image.layout) {
        case PixelLayout::bilevel:
        case PixelLayout::grey:
            colour_space = JCS_GRAYSCALE;
            break;
        case PixelLayout::rgb:
            colour_space = JCS_RGB;
            break;
        case PixelLayout::cmyk:
            colour_space = JCS_CMYK;
            break;
        default:
            fail("jpeg: layout not writable");
    }
    if (image.pixels.size() != image.row_bytes() * image.height) fail("jpeg: pixel buffer size");
    const bool invert = image.layout == PixelLayout::cmyk;
    std::vector<std::uint8_t> inverted_rows;
    if (invert)
        inverted_rows.resize(checked_pixel_bytes(image.width, rows_per_batch, image.channels()));

    Compressor jpeg;
    jpeg_compress_struct& codec = jpeg.codec;
    SymbolCounts counts;
    if (!run_guarded(jpeg.errors, [&] {
            jpeg_mem_dest(&codec, &jpeg.output, &jpeg.output_size);
            codec.image_width = image.width;
            codec.image_height = image.height;
            codec.input_components = image.channels();
            codec.in_color_space = colour_space;
            // Picks JFIF + YCbCr for grey/rgb and plain CMYK with an Adobe marker for cmyk.
            jpeg_set_defaults(&codec);
            jpeg_set_quality(&codec, 100, TRUE);
            codec.optimize_coding = TRUE;
            codec.dct_method = JDCT_ISLOW;
            for (int i = 0; i < codec.num_components; ++i) {
                codec.comp_info[i].h_samp_factor = 1;
                codec.comp_info[i].v_samp_factor = 1;
            }
            jpeg_start_compress(&codec, TRUE);
            counts.take_over(codec);
        }))
        fail("jpeg: cannot start encoding");

    const ImageMetadata& metadata = image.metadata;
    Bytes exif;
    if (metadata.orientation != 0) {
        exif.assign(std::begin(exif_prefix), std::end(exif_prefix));
        Bytes block = exif_with_orientation(metadata.orientation);
        exif.insert(exif.end(), block.begin(), block.end());
    }
    const bool write_icc =
        !metadata.icc_profile.empty() && metadata.icc_profile.size() <= max_icc_bytes;
    if (!run_guarded(jpeg.errors, [&] {
            if (!exif.empty())
                jpeg_write_marker(&codec, exif_marker, exif.data(), unsigned(exif.size()));
            if (write_icc)
                jpeg_write_icc_profile(&codec, metadata.icc_profile.data(),
                                       unsigned(metadata.icc_profile.size()));
        }))
        fail("jpeg: cannot write metadata");

    JSAMPROW rows[rows_per_batch];
    while (codec.next_scanline < codec.image_height) {
        throw_if_cancelled();
        JDIMENSION first = codec.next_scanline;
        JDIMENSION count = std::min<JDIMENSION>(rows_per_batch, codec.image_height - first);
        for (JDIMENSION i = 0; i < count; ++i) {
            // libjpeg never writes through these rows; the cast only satisfies its signature.
            rows[i] = const_cast<std::uint8_t*>(image.row(first + i));
            if (invert) {
                std::uint8_t* copy = inverted_rows.data() + i * image.row_bytes();
                for (std::size_t s = 0; s < image.row_bytes(); ++s)
                    copy[s] = std::uint8_t(255 - rows[i][s]);
                rows[i] = copy;
            }
        }
        JDIMENSION written = 0;
        if (!run_guarded(jpeg.errors, [&] { written = jpeg_write_scanlines(&codec, rows, count); }))
            fail("jpeg: encoding failed");
        if (written == 0) fail("jpeg: encoder stalled");
    }
    if (!run_guarded(jpeg.errors, [&] { jpeg_finish_compress(&codec); }))
        fail("jpeg: cannot finish encoding");
    return Bytes(jpeg.output, jpeg.output + jpeg.output_size);
}

constexpr std::string_view jpeg_extensions[] = {"jpg", "jpeg", "jpe", "jfif"};
extern const ImageFormat jpeg_format = {
    .name = "jpeg",
    .extensions = jpeg_extensions,
    .recognises = jpeg_recognises,
    .decode = jpeg_decode,
    .writable_layouts = writable::jpeg_layouts,
    .encode = jpeg_encode,
    .open_rows = jpeg_open_rows,
    .stated_size = jpeg_stated_size,
};

}  // namespace batch_resize
