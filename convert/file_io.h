// The conversion's only contact with the file system: reading a source file, whole or
// piece by piece, and replacing an output file only by a complete new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "convert/codec/format.h"
#include "convert/codec/row_decoder.h"
#include "convert/uninitialized.h"
#include "platform/platform.h"

namespace batch_resize {

// Reads a regular file. Anything else (a folder, a named pipe, a device, a socket) is
// refused at once, without blocking on it.
class SourceFile {
  public:
    explicit SourceFile(const std::filesystem::path& path);
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // Up to `signature_bytes` leading bytes, enough to recognise a format.
    ByteView head() const { return {head_, head_size_}; }
    // The whole file, read on demand so that non-images are never read in full.
    UninitializedVector<std::uint8_t> read_all();
    // The file as a streaming decoder reads it: piece by piece, through a small buffer,
    // so that only the rows in hand and not the file count in memory.
    ByteSource& bytes();
    // Lets go of the file (Windows cannot replace a file that is still open).
    void close();

  private:
    platform::File file_;
    std::uint8_t head_[signature_bytes] = {};
    std::size_t head_size_ = 0;
    std::unique_ptr<ByteSource> bytes_;
};

// A complete new file under a temporary name beside its target, waiting to be renamed
// over it. Destroyed uncommitted, it removes the temporary file.
class PendingReplacement {
  public:
    PendingReplacement(std::filesystem::path temporary, std::filesystem::path target);
    PendingReplacement(PendingReplacement&& other) noexcept;
    PendingReplacement& operator=(PendingReplacement&&) = delete;
    ~PendingReplacement();

    // Renames the file over the target; fails (removing it) when that is refused.
    void commit();

  private:
    std::filesystem::path temporary_, target_;
};

// Writes `contents` to a temporary file beside `target`; nothing is replaced yet.
PendingReplacement write_replacement(const std::filesystem::path& target, ByteView contents);

// Writes `contents` to a temporary file beside `target` and renames it over `target`
// once complete, so a failure never leaves a partial file nor destroys an existing one.
void replace_file(const std::filesystem::path& target, ByteView contents);

}  // namespace batch_resize
