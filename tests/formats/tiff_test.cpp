/*
 * Checks the TIFF reader and writer behind tiff_format with three kinds of input: generated
 * pictures encoded and decoded again, fixtures compared with another decoder's result, and files
 * damaged or altered byte by byte. read_pam loads a reference, and in the table-driven comparison
 * visible_samples first brings the decoded picture to the same 8-bit form. libtiff is called
 * directly where a test needs a file in a form of its own choosing, or has to look at the tags in
 * the file itself. Bad input must end in ConversionFailure, and the tests that capture stderr also
 * require that nothing was printed. The cancel test sets state that outlives it, so it has to
 * clear that state before it ends.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "convert/cancel.h"
#include "convert/codec/format.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "test_images.h"

namespace batch_resize {
namespace {

using testing::any_size;
using testing::make_pattern;
using testing::read_fixture;

// A PAM file written by tests/fixtures/tiff_make_fixtures.py: Pillow's decode of a fixture.
struct Reference {
    // Zero until the header names them, so a reference lacking either line fails the size
    // comparison instead of matching by chance.
    std::uint32_t width = 0, height = 0;
    int depth = 0;
    Bytes samples;
};

// Splits the file at its ENDHDR line: the text before it is read word by word, and the bytes after
// it are the raw samples, copied unchanged.
Reference read_pam(const std::string& name) {
    Bytes bytes = read_fixture(name);
    std::string text(bytes.begin(), bytes.end());
    std::size_t end = text.find("ENDHDR\n");
    EXPECT_NE(end, std::string::npos) << name;
    std::istringstream header(text.substr(0, end));
    Reference reference;
    std::string key;
    // Words that match no key, such as the magic number or MAXVAL and its value, are read and
    // dropped one at a time. After a match the number is consumed at once, so the next word read
    // is again a key.
    while (header >> key) {
        if (key == "WIDTH") header >> reference.width;
        if (key == "HEIGHT") header >> reference.height;
        if (key == "DEPTH") header >> reference.depth;
    }
    // The 7 is the length of "ENDHDR\n". The samples begin right after that newline and may hold
    // any byte value, so they are taken by position and never parsed.
    reference.samples.assign(bytes.begin() + std::ptrdiff_t(end + 7), bytes.end());
    return reference;
}

// Samples as a viewer would see them: palette indices looked up, everything else as is.
// 8-bit samples as the references hold them; 16-bit ones scaled down with rounding.
Bytes visible_samples(const Image& image) {
    if (image.sample == SampleType::u16) {
        Bytes scaled;
        // Each 16-bit sample takes two bytes in host order, hence the step of 2. memcpy reads it
        // without assuming that the byte buffer is aligned for a 16-bit type.
        for (std::size_t i = 0; i < image.pixels.size(); i += 2) {
            std::uint16_t value;
            std::memcpy(&value, image.pixels.data() + i, 2);
            // Adding 32767, half the divisor, rounds to the nearest level: 128 gives 65407 / 65535
            // = 0, while 129 gives 65662 / 65535 = 1, and 65535 gives exactly 255. The largest sum
            // still fits in 32 bits.
            scaled.push_back(std::uint8_t((value * 255u + 32767) / 65535));
        }
        return scaled;
    }
    if (image.layout != PixelLayout::palette)
        return Bytes(image.pixels.begin(), image.pixels.end());
    Bytes rgb;
    for (std::uint8_t index : image.pixels) {
        // at() throws for an index beyond the palette, so a bad index from the decoder fails the
        // test instead of reading stray memory. Alpha is dropped, leaving three samples a pixel.
        const PaletteEntry& entry = image.palette.at(index);
        rgb.insert(rgb.end(), {entry.r, entry.g, entry.b});
    }
    return rgb;
}

// Builds a palette picture the encoder accepts: alpha is 255 throughout, since transparent entries
// are refused. Red and blue wrap at 256, but green is 255 - i, which keeps up to 256 entries
// distinct.
Image opaque_palette(std::uint32_t width, std::uint32_t height, std::size_t entries) {
    Image image(PixelLayout::palette, width, height);
    for (std::size_t i = 0; i < entries; ++i)
        image.palette.push_back(
            {std::uint8_t(i * 37), std::uint8_t(255 - i), std::uint8_t(i * 5), 255});
    // Adding the row number shifts the pattern from row to row, so misplaced rows show up. At
    // width 13 with 200 entries, pixel 28 gets 196 + 2 = 198, an index that really needs 8 bits.
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = std::uint8_t((i * 7 + i / width) % entries);
    return image;
}

// Pixels are compared inside EXPECT_TRUE so that a mismatch does not print two whole buffers.
// Metadata and sample type are not looked at here; tests that care about them check them
// separately.
void expect_same_image(const Image& expected, const Image& actual) {
    EXPECT_EQ(actual.layout, expected.layout);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    EXPECT_TRUE(actual.pixels == expected.pixels);
    EXPECT_EQ(actual.palette, expected.palette);
}

// Several strips at this size (rows of 900 bytes in rgb), and odd sizes for bit packing.
constexpr std::uint32_t round_trip_width = 301, round_trip_height = 170;

class TiffLayoutRoundTrip : public ::testing::TestWithParam<PixelLayout> {};

TEST_P(TiffLayoutRoundTrip, KeepsEveryPixelAndTheLayout) {
    Image source = make_pattern(GetParam(), round_trip_width, round_trip_height);
    // The shared pattern's palette has a transparent entry, which the TIFF encoder refuses, so the
    // palette is made opaque before encoding.
    if (source.layout == PixelLayout::palette)
        for (PaletteEntry& entry : source.palette)
            entry.a = 255;
    Bytes file = tiff_format.encode(source);
    // Eight bytes are the whole header of a classic TIFF, so recognition must manage without
    // seeing a directory.
    ASSERT_TRUE(tiff_format.recognises(ByteView(file).first(8)));
    expect_same_image(source, tiff_format.decode(file, any_size));
}

// The last argument turns each layout into the test's name, so a failure names the layout rather
// than a number.
INSTANTIATE_TEST_SUITE_P(TiffAllLayouts, TiffLayoutRoundTrip,
                         ::testing::Values(PixelLayout::bilevel, PixelLayout::grey,
                                           PixelLayout::grey_alpha, PixelLayout::palette,
                                           PixelLayout::rgb, PixelLayout::rgba, PixelLayout::cmyk),
                         [](const auto& info) { return testing::layout_name(info.param); });

TEST(TiffPalette, PacksIndicesAtEverySampleDepth) {
    // 2, 3, 16 and 200 entries need 1-, 2-, 4- and 8-bit indices.
    for (std::size_t entries : {2u, 3u, 16u, 200u}) {
        SCOPED_TRACE(entries);
        // A width of 13 leaves rows ending inside a byte at the smaller depths: 13, 26 and 52 bits
        // at 1, 2 and 4 bits an index. Each row has to start on a fresh byte for the pixels to
        // match.
        Image source = opaque_palette(13, 5, entries);
        Image decoded = tiff_format.decode(tiff_format.encode(source), any_size);
        EXPECT_EQ(decoded.layout, PixelLayout::palette);
        EXPECT_TRUE(decoded.pixels == source.pixels);
        // A TIFF colour map has 2 to the power of the depth entries, so 3 entries may come back as
        // 4. Only the leading ones are compared, and this assertion keeps std::equal from running
        // past the decoded palette.
        ASSERT_GE(decoded.palette.size(), entries);
        EXPECT_TRUE(
            std::equal(source.palette.begin(), source.palette.end(), decoded.palette.begin()));
    }
}

// Other writers may pick any depth up to 8 bits; odd depths let indices straddle bytes.
TEST(TiffPalette, ReadsIndicesOfOddDepths) {
    for (std::uint16_t bits : {3, 5, 7}) {
        SCOPED_TRACE(bits);
        const std::uint32_t width = 7, height = 2;
        const std::uint32_t entries = 1u << bits;
        std::vector<std::uint8_t> indices(width * height);
        for (std::size_t i = 0; i < indices.size(); ++i)
            indices[i] = std::uint8_t((i * 5 + 3) % entries);
        // Rows are padded to whole bytes: 7 indices of 3 bits make 21 bits, and (21 + 7) / 8 gives
        // 3 bytes.
        std::size_t row_bytes = (width * bits + 7) / 8;
        std::vector<std::uint8_t> packed(row_bytes * height);
        // Writes each index with its highest bit first, filling bytes from the top bit down. At 3
        // bits, the index at x = 2 takes bits 6, 7 and 8 of its row, so it begins in byte 0 and
        // ends in byte 1.
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                for (unsigned b = 0; b < bits; ++b)
                    if (indices[y * width + x] >> (bits - 1 - b) & 1) {
                        std::size_t bit = std::size_t{x} * bits + b;
                        packed[y * row_bytes + bit / 8] |= std::uint8_t(0x80 >> bit % 8);
                    }
        std::vector<std::uint16_t> red(entries), green(entries), blue(entries);
        // Colour map values are 16-bit, and multiplying by 257 widens an 8-bit level exactly.
        // Entry 3 has red 771 = 3 * 257, green 64764 = 252 * 257 and blue 1542 = 6 * 257, the
        // levels expected at the end. Blue tops out at 254 * 257 for 7 bits, so nothing wraps.
        for (std::uint32_t i = 0; i < entries; ++i) {
            red[i] = std::uint16_t(i * 257);
            green[i] = std::uint16_t(65535 - i * 257);
            blue[i] = std::uint16_t(i * 2 * 257);
        }

        std::string path = ::testing::TempDir() + "tiff_odd_depth.tif";
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t{1});
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        // One strip holds the whole picture, which is why a single write of strip 0 with both rows
        // is enough.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
        TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
        ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, packed.data(), tmsize_t(packed.size())),
                  tmsize_t(packed.size()));
        // Closing is what writes the directory to the file, so it must come before the bytes are
        // read back.
        TIFFClose(tif);
        Bytes file;
        {
            // Closed before the removal: Windows refuses to remove an open file.
            std::ifstream in(path, std::ios::binary);
            file.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::filesystem::remove(path);

        Image decoded = tiff_format.decode(file, any_size);
        EXPECT_EQ(decoded.layout, PixelLayout::palette);
        EXPECT_EQ(decoded.palette.size(), entries);
        // The decoder must hand back one index per byte, whatever depth the file packs them at.
        EXPECT_TRUE(decoded.pixels == indices);
        EXPECT_EQ(decoded.palette.at(3), (PaletteEntry{3, 252, 6, 255}));
    }
}

TEST(TiffPalette, RefusesTransparentEntries) {
    Image source = make_pattern(PixelLayout::palette, 8, 8);  // entry 3 is transparent
    EXPECT_THROW(tiff_format.encode(source), ConversionFailure);
}

TEST(TiffMetadata, OrientationAndProfileSurviveAndNothingElseIsWritten) {
    Image source = make_pattern(PixelLayout::rgb, 9, 7);
    source.metadata.orientation = 6;
    source.metadata.icc_profile = {'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 1, 2, 3};
    Bytes file = tiff_format.encode(source);
    Image decoded = tiff_format.decode(file, any_size);
    EXPECT_EQ(decoded.metadata.orientation, 6);
    EXPECT_EQ(decoded.metadata.icc_profile, source.metadata.icc_profile);

    // Tags a writer often adds on its own must be absent.
    std::string path = ::testing::TempDir() + "tiff_metadata_check.tif";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before libtiff opens it below.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    char* text = nullptr;
    float resolution = 0;
    // TIFFGetField returns 0 for a tag the directory lacks; the variables only give it somewhere
    // to write.
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_SOFTWARE, &text));
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_DATETIME, &text));
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &resolution));
    TIFFClose(tif);
    std::filesystem::remove(path);

    Image plain =
        tiff_format.decode(tiff_format.encode(make_pattern(PixelLayout::rgb, 9, 7)), any_size);
    // With no orientation set, the decoded value is 0, meaning none was stated, and not 1, which
    // TIFF defines as the default.
    EXPECT_EQ(plain.metadata.orientation, 0);
    EXPECT_TRUE(plain.metadata.icc_profile.empty());
}

struct IndependentFile {
    const char* name;
    PixelLayout layout;
    int tolerance;  // largest per-sample difference from Pillow's decode
    // Defaults to u8 so that only rows for deeper files need to state it.
    SampleType sample = SampleType::u8;
};

class TiffIndependentFile : public ::testing::TestWithParam<IndependentFile> {};

// Checks layout and sample type on the decoded image itself, then compares samples after
// visible_samples. The 16-bit fixture is therefore held to its reference at 8 bits only.
TEST_P(TiffIndependentFile, MatchesPillowsDecode) {
    const IndependentFile& file = GetParam();
    std::string stem = std::string(file.name);
    Image decoded = tiff_format.decode(read_fixture(stem + ".tif"), any_size);
    Reference reference = read_pam(stem + ".pam");
    EXPECT_EQ(decoded.layout, file.layout);
    EXPECT_EQ(decoded.sample, file.sample);
    ASSERT_EQ(decoded.width, reference.width);
    ASSERT_EQ(decoded.height, reference.height);
    Bytes samples = visible_samples(decoded);
    // The loop below indexes both buffers with one counter, so differing lengths have to stop the
    // test here.
    ASSERT_EQ(samples.size(), reference.samples.size());
    // Keeping the largest difference gives one failure with a useful number instead of one per
    // sample.
    int worst = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        worst = std::max(worst, std::abs(int(samples[i]) - int(reference.samples[i])));
    EXPECT_LE(worst, file.tolerance);
}

// A tolerance of 0 asks for an exact match. Only tiff_ycbcr_jpeg and tiff_assoc_alpha are given
// room, 2 levels and 1.
INSTANTIATE_TEST_SUITE_P(
    TiffFromPillowAndImageMagick, TiffIndependentFile,
    ::testing::Values(IndependentFile{"tiff_grey16", PixelLayout::grey, 0, SampleType::u16},
                      IndependentFile{"tiff_planar_rgb", PixelLayout::rgb, 0},
                      IndependentFile{"tiff_tiled_lzw_rgb", PixelLayout::rgb, 0},
                      IndependentFile{"tiff_ycbcr_jpeg", PixelLayout::rgb, 2},
                      IndependentFile{"tiff_cmyk", PixelLayout::cmyk, 0},
                      IndependentFile{"tiff_miniswhite_1bit", PixelLayout::bilevel, 0},
                      IndependentFile{"tiff_palette_4bit", PixelLayout::palette, 0},
                      IndependentFile{"tiff_assoc_alpha", PixelLayout::rgba, 1},
                      // Two all-zero directory entries, which libtiff reports and passes over.
                      IndependentFile{"tiff_zero_entries", PixelLayout::rgb, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Old-style JPEG (compression 6), made by tests/fixtures/tiff_ojpeg_fixture.py around a
// 4:2:0 JPEG. libtiff repeats each chroma sample over its 2x2 block where libjpeg
// interpolates, so colours differ by a few levels; brightness must not.
TEST(TiffOldJpeg, MatchesTheJpegInside) {
    const Image decoded = tiff_format.decode(read_fixture("tiff_ojpeg.tif"), any_size);
    const Reference jpeg = read_pam("tiff_ojpeg.pam");
    EXPECT_EQ(decoded.layout, PixelLayout::rgb);
    EXPECT_EQ(decoded.sample, SampleType::u8);
    ASSERT_EQ(decoded.width, jpeg.width);
    ASSERT_EQ(decoded.height, jpeg.height);
    ASSERT_EQ(decoded.pixels.size(), jpeg.samples.size());
    // These are the weights JPEG uses to derive brightness from RGB, so a difference in chroma
    // alone hardly moves the result, while a wrong brightness sample does.
    auto luma = [](const std::uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; };
    double worst_luma = 0;
    int worst_sample = 0;
    for (std::size_t i = 0; i < jpeg.samples.size(); i += 3) {
        worst_luma = std::max(
            worst_luma, std::abs(luma(decoded.pixels.data() + i) - luma(jpeg.samples.data() + i)));
        for (std::size_t c = 0; c < 3; ++c)
            worst_sample = std::max(
                worst_sample, std::abs(int(decoded.pixels[i + c]) - int(jpeg.samples[i + c])));
    }
    // Brightness is held to 2 levels but single samples to 10, which leaves room for the chroma
    // difference without hiding a misplaced block or row.
    EXPECT_LE(worst_luma, 2.0);
    EXPECT_LE(worst_sample, 10);
}

// Files other readers open though a tag is missing, made by taking the tag out of a
// fixture's directory: the float picture from Pillow without its photometric (read as
// min-is-black), the old-style JPEG without RowsPerStrip (one strip for the picture).
TEST(TiffMissingTags, ReadAsOtherReadersDo) {
    struct Case {
        const char* fixture;
        std::uint16_t tag;
    };
    for (const Case& c : {Case{"tiff_float_pillow.tif", TIFFTAG_PHOTOMETRIC},
                          Case{"tiff_ojpeg.tif", TIFFTAG_ROWSPERSTRIP}}) {
        SCOPED_TRACE(c.fixture);
        const Bytes complete = read_fixture(c.fixture);
        const Bytes missing = testing::without_tiff_tag(complete, c.tag);
        // Guards the test itself: had the tag not been found and removed, the same file would be
        // decoded twice and trivially agree.
        ASSERT_NE(missing, complete);
        const Image expected = tiff_format.decode(complete, any_size);
        ::testing::internal::CaptureStderr();
        // Only this decode runs under the capture. libtiff's default handlers print to stderr, so
        // an empty capture shows that the missing tag caused no message there.
        const Image decoded = tiff_format.decode(missing, any_size);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(decoded.layout, expected.layout);
        EXPECT_EQ(decoded.sample, expected.sample);
        EXPECT_EQ(decoded.width, expected.width);
        EXPECT_EQ(decoded.height, expected.height);
        EXPECT_TRUE(decoded.pixels == expected.pixels);
    }
}

TEST(TiffOldJpeg, CutJpegStreamFails) {
    Bytes file = read_fixture("tiff_ojpeg.tif");
    ASSERT_GT(file.size(), 8u);
    // Halve the strip's and the JPEG stream's lengths in the directory.
    std::uint32_t directory = 0;
    // Bytes 4 to 7 of a classic header hold the offset of the first directory, which opens with a
    // 2-byte entry count.
    std::memcpy(&directory, file.data() + 4, 4);  // little-endian file, little-endian host
    std::uint16_t count = 0;
    std::memcpy(&count, file.data() + directory, 2);
    int halved = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each after the count: tag in 2, type in 2, number of values in 4,
        // then the value or its offset in 4. Entry 2 thus starts 26 bytes into the directory, and
        // its value at entry + 8.
        std::uint8_t* entry = file.data() + directory + 2 + 12 * i;
        std::uint16_t tag = 0;
        std::memcpy(&tag, entry, 2);
        if (tag != 279 && tag != 514) continue;
        std::uint32_t length = 0;
        std::memcpy(&length, entry + 8, 4);
        length /= 2;
        std::memcpy(entry + 8, &length, 4);
        ++halved;
    }
    // Both lengths must have been found and cut, or the decode below would be tried on a file less
    // damaged than intended.
    ASSERT_EQ(halved, 2);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(tiff_format.decode(file, any_size), ConversionFailure);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Orientation 4 says the first stored row is the bottom one. The decoder must return rows as
// stored and pass the tag on; if it flipped them too, whoever honours the tag would flip the
// picture back.
TEST(TiffLab, ConvertsThroughRgbaWithoutApplyingOrientation) {
    Image decoded = tiff_format.decode(read_fixture("tiff_lab_orientation4.tif"), any_size);
    EXPECT_EQ(decoded.layout, PixelLayout::rgb);
    EXPECT_EQ(decoded.metadata.orientation, 4);
    ASSERT_EQ(decoded.height, 4u);
    // Stored top half black, bottom half white; orientation 4 must not flip them. libtiff
    // maps L*a*b* white to a slightly tinted display white, hence the loose upper bound.
    for (std::uint32_t y = 0; y < decoded.height; ++y)
        for (std::size_t i = 0; i < decoded.row_bytes(); ++i) {
            int sample = decoded.row(y)[i];
            if (y < 2)
                EXPECT_LE(sample, 8) << "row " << y;
            else
                EXPECT_GE(sample, 200) << "row " << y;
        }
}

TEST(TiffDamage, CutOrCorruptFilesFailSilently) {
    Bytes own = tiff_format.encode(make_pattern(PixelLayout::rgb, 120, 90));
    // Pillow puts the directory first, so cuts there leave the tags whole and the data short.
    Bytes directory_first = read_fixture("tiff_cmyk.tif");
    std::vector<Bytes> damaged;
    // Seven cuts of each file. The sizes are unsigned, so whole->size() - 200 requires both files
    // to be at least 200 bytes long.
    for (const Bytes* whole : {&own, &directory_first})
        for (std::size_t keep : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{40},
                                 whole->size() / 2, whole->size() - 200, whole->size() - 1})
            damaged.emplace_back(whole->begin(), whole->begin() + std::ptrdiff_t(keep));
    Bytes scrambled = own;  // Deflate data sits between the header and the directory
    for (std::size_t i = 100; i < 300 && i < scrambled.size(); ++i)
        scrambled[i] = 0x5a;
    damaged.push_back(scrambled);
    Bytes bad_magic = own;
    // Byte 2 is the low byte of the version in a little-endian file. 43 announces BigTIFF, whose
    // header is laid out differently, so the classic fields after it no longer fit.
    bad_magic[2] = 43;
    damaged.push_back(bad_magic);

    for (std::size_t i = 0; i < damaged.size(); ++i) {
        // The index leads back to the case: 0 to 6 are cuts of the encoder's file, 7 to 13 cuts of
        // the fixture, 14 the scrambled data and 15 the changed version.
        SCOPED_TRACE("damaged file " + std::to_string(i));
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(tiff_format.decode(damaged[i], any_size), ConversionFailure);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

// What libtiff reports while reading a directory fails a file only where the directory
// cannot be opened; every cut of these files still fails, wherever it falls (in the
// directory, which some writers put last, or in the data).
TEST(TiffDamage, EveryCutFileFails) {
    for (const char* fixture : {"tiff_zero_entries.tif", "tiff_cmyk.tif", "tiff_planar_rgb.tif",
                                "tiff_tiled_lzw_rgb.tif", "tiff_palette_4bit.tif"}) {
        SCOPED_TRACE(fixture);
        const Bytes whole = read_fixture(fixture);
        ::testing::internal::CaptureStderr();
        // Runs from an empty file to one byte short of the whole. Each cut is a view of the same
        // bytes, so no copy is made, and one capture spans the loop, so a message from whichever
        // cut is caught at the end.
        for (std::size_t keep = 0; keep < whole.size(); ++keep)
            EXPECT_THROW(tiff_format.decode(ByteView(whole).first(keep), any_size),
                         ConversionFailure)
                << "kept " << keep << " of " << whole.size() << " bytes";
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST(TiffDecode, AsksForTheSizeBeforeDecodingAndHonoursCancel) {
    Bytes file = tiff_format.encode(make_pattern(PixelLayout::grey, 33, 21));
    std::uint32_t seen_width = 0, seen_height = 0;
    // Records the size it was asked about and then refuses by throwing. The exception has to pass
    // through the decoder, and the recorded numbers show that the check was given the picture's
    // real size.
    SizeCheck refuse = [&](std::uint32_t width, std::uint32_t height) {
        seen_width = width;
        seen_height = height;
        fail("too large");
    };
    EXPECT_THROW(tiff_format.decode(file, refuse), ConversionFailure);
    EXPECT_EQ(seen_width, 33u);
    EXPECT_EQ(seen_height, 21u);

    // The request stays in force until cleared, so later tests in the same process would fail
    // without clear_cancel. The checks between are EXPECT, not ASSERT, because an ASSERT failure
    // would return before the clearing.
    request_cancel();
    EXPECT_THROW(tiff_format.decode(file, any_size), ConversionFailure);
    EXPECT_THROW(tiff_format.encode(make_pattern(PixelLayout::grey, 33, 21)), ConversionFailure);
    clear_cancel();
}

TEST(TiffRecognise, ClassicAndBigTiffInBothByteOrders) {
    struct Case {
        std::string head;
        bool tiff;
    };
    // Lengths are given explicitly because the heads contain zero bytes, where a plain literal
    // would end. '*' is 42 for classic TIFF and '+' is 43 for BigTIFF; "MM*\0" is refused because
    // big-endian order puts the zero first.
    const Case cases[] = {
        {std::string("II*\0\x08\0\0\0", 8), true},
        {std::string("MM\0*\0\0\0\x08", 8), true},
        {std::string("II+\0\x08\0\0\0", 8), true},
        {std::string("MM\0+\0\x08\0\0", 8), true},
        {std::string("II*", 3), false},
        {std::string("MM*\0", 4), false},
        {std::string("\x89PNG\r\n", 6), false},
    };
    for (const Case& c : cases) {
        auto bytes = reinterpret_cast<const std::uint8_t*>(c.head.data());
        EXPECT_EQ(tiff_format.recognises(ByteView(bytes, c.head.size())), c.tiff)
            << ::testing::PrintToString(c.head);
    }
}

}  // namespace
}  // namespace batch_resize
