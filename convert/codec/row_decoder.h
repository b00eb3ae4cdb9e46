// Decoding a picture a few rows at a time, top to bottom, so that nothing but the rows
// in hand (and what the codec itself must keep) grows with the picture. Formats whose
// codecs give rows in order offer it beside the whole-picture decode; the two must
// hand out the same samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "convert/cancel.h"
#include "convert/codec/byte_io.h"
#include "convert/codec/format.h"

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

// Reads until `wanted` bytes are in or the source hands over nothing more (its end, or a
// read error): a source may give less than asked at a time.
inline std::size_t read_up_to(ByteSource& source, std::uint64_t offset, void* into,
                              std::size_t wanted) noexcept {
    auto* out = static_cast<std::uint8_t*>(into);
    std::size_t done = 0;
    while (done < wanted) {
        const std::size_t got = source.read_at(offset + done, out + done, wanted - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

// A file already in memory.
class MemoryByteSource final : public ByteSource {
  public:
    explicit MemoryByteSource(ByteView bytes) : bytes_(bytes) {}
    std::uint64_t size() const noexcept override { return bytes_.size(); }
    // The file itself, for a codec that reads faster from memory it may map.
    ByteView bytes() const noexcept { return bytes_; }
    std::size_t read_at(std::uint64_t offset, void* into, std::size_t wanted) noexcept override {
        return copy_at(bytes_, offset, into, wanted);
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

// Whether a row decoder is asked for more rows than are left; fails if so.
inline void check_rows_left(std::uint32_t next_row, std::uint32_t count, std::uint32_t height) {
    if (count > height - next_row) fail("read past the last row");
}

// Sequential reads from a ByteSource through a small buffer, for the formats we parse
// ourselves. Fails as ByteReader does: every read past the end (or cut short by a read
// error) fails the file as cut short. A view from take() lasts until the next read.
class SourceReader : public FieldReads<SourceReader> {
  public:
    explicit SourceReader(ByteSource& source, std::uint64_t position = 0)
        : source_(source), size_(source.size()) {
        seek(position);
    }

    std::uint64_t position() const { return position_; }
    std::uint64_t left() const { return size_ - position_; }
    std::uint64_t size() const { return size_; }

    void seek(std::uint64_t position) {
        if (position > size_) fail("offset beyond the end of the file");
        position_ = position;
    }
    void skip(std::uint64_t count) {
        if (count > left()) fail("file cut short");
        position_ += count;
    }
    ByteView take(std::uint64_t count) {
        if (count > left()) fail("file cut short");
        if (position_ < buffer_start_ || position_ + count > buffer_start_ + buffer_fill_)
            refill(static_cast<std::size_t>(count));
        ByteView part(buffer_.data() + (position_ - buffer_start_),
                      static_cast<std::size_t>(count));
        position_ += count;
        return part;
    }
    // The next byte, left to be read again.
    std::uint8_t peek() {
        const std::uint8_t byte = u8();
        --position_;
        return byte;
    }
    std::uint8_t u8() {
        if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_fill_)
            return buffer_[static_cast<std::size_t>(position_++ - buffer_start_)];
        return take(1)[0];
    }

  private:
    // Small reads share one read of the source; a larger one (a whole stored row) gets
    // a buffer of its own size.
    static constexpr std::size_t least_read = 64 * 1024;

    void refill(std::size_t count) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(std::max(count, least_read), left()));
        if (buffer_.size() < wanted) buffer_.resize(wanted);
        buffer_start_ = position_;
        buffer_fill_ = source_.read_at(position_, buffer_.data(), wanted);
        if (buffer_fill_ < count) fail("file cut short");
    }

    ByteSource& source_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t buffer_start_ = 0;
    std::size_t buffer_fill_ = 0;
};

// Rows of a picture decoded whole at open, for files whose rows cannot come in order (a
// bottom-up run-length BMP, say). Its opener reports the picture with decoder_holds.
class HeldRowDecoder final : public RowDecoder {
  public:
    explicit HeldRowDecoder(Image image) : image_(std::move(image)) {
        header_.layout = image_.layout;
        header_.sample = image_.sample;
        header_.width = image_.width;
        header_.height = image_.height;
        header_.palette = image_.palette;
        header_.metadata = image_.metadata;
    }
    void read_rows(std::uint8_t* into, std::uint32_t count) override {
        throw_if_cancelled();
        check_rows_left(next_row_, count, image_.height);
        const std::size_t bytes = image_.row_bytes() * count;
        if (bytes > 0) std::memcpy(into, image_.row(next_row_), bytes);
        next_row_ += count;
    }
    // The picture itself, for a whole-picture decode that needs no copy.
    Image release() && { return std::move(image_); }

  private:
    Image image_;
    std::uint32_t next_row_ = 0;
};

// The whole picture through a row decoder: how the whole-picture decode of a format
// with rows reads its file, so that the two paths cannot drift apart.
inline Image read_all_rows(std::unique_ptr<RowDecoder> rows) {
    if (auto* held = dynamic_cast<HeldRowDecoder*>(rows.get())) return std::move(*held).release();
    const Image& header = rows->header();
    Image image(header.layout, header.width, header.height, header.sample);
    constexpr std::uint32_t batch = 64;
    for (std::uint32_t y = 0; y < image.height; y += batch)
        rows->read_rows(image.row(y), std::min(batch, image.height - y));
    image.palette = rows->header().palette;
    image.metadata = rows->header().metadata;
    return image;
}

}  // namespace batch_resize
