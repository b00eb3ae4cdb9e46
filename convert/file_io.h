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

// A complete new output waiting for its turn to replace its target. Workers convert side by
// side, but only the commit changes the output folder's entries, one file at a time, so
// workers never contend for the folder's lock. Where the system has files without a name
// (Linux), the worker writes one in the target's folder and the commit names it; elsewhere
// the contents wait in memory and the commit writes them. Destroyed uncommitted, it leaves
// nothing behind.
class PendingReplacement {
  public:
    PendingReplacement(std::filesystem::path target, Bytes contents);

    // Puts the contents in place of the target in one step; fails (leaving the target as
    // it was) when that is refused.
    void commit();
    // Memory the contents hold until then.
    std::uint64_t held_bytes() const noexcept { return contents_.capacity(); }

  private:
    std::filesystem::path target_;
    Bytes contents_;
    platform::File unnamed_;  // the contents, written, when it is open
};

// Writes `contents` to a temporary file beside `target` and renames it over `target`
// once complete, so a failure never leaves a partial file nor destroys an existing one.
void replace_file(const std::filesystem::path& target, ByteView contents);

}  // namespace batch_resize
