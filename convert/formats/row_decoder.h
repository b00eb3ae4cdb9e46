// Decoding a picture a few rows at a time, top to bottom, so that nothing but the rows
// in hand (and what the codec itself must keep) grows with the picture. Formats whose
// codecs give rows in order offer it beside the whole-picture decode; the two must
// hand out the same samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "convert/formats/format.h"

namespace batch_resize {

// Where a streaming decoder reads its file from: the open source file in the program,
// memory in tests and fuzzing. Never throws, so codec callbacks may call it from inside
// C frames.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const noexcept = 0;
    // Copies up to `wanted` bytes from `offset` on; fewer at the end of the file, and
    // fewer on a read error too, which the decoder then sees as a file cut short.
    virtual std::size_t read_at(std::uint64_t offset, void* into, std::size_t wanted) noexcept = 0;
};

// A file already in memory.
class MemoryByteSource final : public ByteSource {
  public:
    explicit MemoryByteSource(ByteView bytes) : bytes_(bytes) {}
    std::uint64_t size() const noexcept override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, void* into, std::size_t wanted) noexcept override {
        if (offset >= bytes_.size()) return 0;
        std::size_t left = bytes_.size() - std::size_t(offset);
        std::size_t count = wanted < left ? wanted : left;
        if (count > 0) std::memcpy(into, bytes_.data() + offset, count);
        return count;
    }

  private:
    ByteView bytes_;
};

// One picture being decoded, rows handed out top to bottom.
class RowDecoder {
  public:
    virtual ~RowDecoder() = default;

    // Layout, sample type, size and palette of the picture, fixed once the decoder is
    // open; `pixels` stays empty. The metadata is complete only once the last row has
    // been read (a PNG may carry its EXIF after the pixels), and so is the palette, which
    // may grow to cover indices past its end that the rows turned out to hold.
    const Image& header() const { return header_; }

    // Decodes the next `count` rows into `into`, header().row_bytes() each, back to
    // back, exactly as the whole-picture decode stores them. Fails (ConversionFailure)
    // on damaged or cut-short data, on a request past the last row, and when a cancel
    // is pending.
    virtual void read_rows(std::uint8_t* into, std::uint32_t count) = 0;

  protected:
    Image header_;
};

// ImageFormat::open_rows opens a file for row decoding: it reads the header, asks its
// SizeCheck with the stored size and sample type before anything that grows with the
// picture is allocated (a decoder that itself keeps more than a few rows says so first
// with SizeCheck::decoder_holds), and fails as the whole-picture decode does.

}  // namespace batch_resize
