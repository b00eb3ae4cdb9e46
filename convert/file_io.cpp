#include "convert/file_io.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "convert/failure.h"
#include "convert/image.h"

namespace batch_resize {

namespace fs = std::filesystem;

SourceFile::SourceFile(const fs::path& path) {
    switch (platform::open_regular_file(path, file_)) {
        case platform::OpenResult::opened:
            break;
        case platform::OpenResult::failed:
            fail("cannot open source");
        case platform::OpenResult::not_regular:
            fail("not a regular file");
    }
    std::optional<std::size_t> got = platform::read_at(file_, 0, head_, sizeof head_);
    if (!got) fail("cannot read source");
    head_size_ = *got;
}

namespace {

// Decoders read forwards in small pieces, and now and then a large one: small reads come
// from a buffer refilled at the offset asked for, large ones go straight to the file.
class BufferedFileSource final : public ByteSource {
  public:
    explicit BufferedFileSource(const platform::File& file) : file_(file) {
        std::optional<std::uint64_t> size = platform::file_size(file_);
        if (!size) fail("cannot size source");
        size_ = *size;
    }

    std::uint64_t size() const noexcept override { return size_; }

    std::size_t read_at(std::uint64_t offset, void* into, std::size_t wanted) noexcept override {
        auto* out = static_cast<std::uint8_t*>(into);
        if (wanted >= buffer_bytes) {
            std::optional<std::size_t> got = platform::read_at(file_, offset, out, wanted);
            return got ? *got : 0;
        }
        if (offset < start_ || offset + wanted > start_ + filled_) {
            std::optional<std::size_t> got =
                platform::read_at(file_, offset, buffer_.get(), buffer_bytes);
            start_ = offset;
            filled_ = got ? *got : 0;
            if (!got) return 0;
        }
        std::size_t from = std::size_t(offset - start_);
        std::size_t count = std::min(wanted, filled_ - from);
        std::memcpy(out, buffer_.get() + from, count);
        return count;
    }

  private:
    static constexpr std::size_t buffer_bytes = 256 * 1024;
    const platform::File& file_;
    std::uint64_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_ =
        std::make_unique_for_overwrite<std::uint8_t[]>(buffer_bytes);
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace

SourceFile::~SourceFile() = default;

void SourceFile::close() {
    bytes_.reset();
    file_.close();
}

ByteSource& SourceFile::bytes() {
    if (!bytes_) bytes_ = std::make_unique<BufferedFileSource>(file_);
    return *bytes_;
}

UninitializedVector<std::uint8_t> SourceFile::read_all() {
    std::optional<std::uint64_t> size = platform::file_size(file_);
    if (!size) fail("cannot size source");
    if (*size > pixel_memory_ceiling()) fail("source larger than memory");
    UninitializedVector<std::uint8_t> data(static_cast<std::size_t>(*size));
    std::optional<std::size_t> got = platform::read_at(file_, 0, data.data(), data.size());
    if (!got) fail("read error");
    data.resize(*got);  // the file may have shrunk while we read it
    return data;
}

namespace {

// Gives the complete output a short hidden name of our own beside `target` (`name_it`
// makes it under the name it is given) and renames it over `target`. The target's name
// may already be as long as the file system allows, and taking a name only when it is
// free keeps us off any file that is there.
template <typename NameIt>
void replace_through_temporary(const fs::path& target, NameIt name_it) {
    fs::path folder = target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path temporary = folder / (".batch-resize-" + std::to_string(platform::process_id()) +
                                       "-" + std::to_string(attempt) + ".tmp");
        switch (name_it(temporary)) {
            case platform::CreateResult::created:
                break;
            case platform::CreateResult::exists:
                continue;
            case platform::CreateResult::failed:
                fail("cannot create output");
        }
        if (!platform::rename_over(temporary, target)) {
            platform::remove_file(temporary);
            fail("cannot write output");
        }
        return;
    }
    fail("no free temporary name");
}

// Cleared once naming an unnamed file has failed, so that later outputs wait in memory.
std::atomic<bool> unnamed_files_work{true};

}  // namespace

PendingReplacement::PendingReplacement(fs::path target, Bytes contents)
    : target_(std::move(target)), contents_(std::move(contents)) {
    if (!unnamed_files_work.load(std::memory_order_relaxed) ||
        !platform::create_unnamed_file(target_.parent_path(), unnamed_))
        return;
    if (!platform::write_all(unnamed_, contents_.data(), contents_.size()))
        fail("cannot write output");
    contents_ = Bytes();
}

void PendingReplacement::commit() {
    if (!unnamed_.is_open()) {
        replace_file(target_, contents_);
        contents_ = Bytes();
        return;
    }
    // Most outputs are new: naming the file is then the one change to the folder.
    switch (platform::name_unnamed_file(unnamed_, target_)) {
        case platform::CreateResult::created:
            break;
        case platform::CreateResult::exists:
            replace_through_temporary(target_, [&](const fs::path& temporary) {
                return platform::name_unnamed_file(unnamed_, temporary);
            });
            break;
        case platform::CreateResult::failed: {
            // Read back and written under a name instead.
            unnamed_files_work = false;
            std::optional<std::uint64_t> size = platform::file_size(unnamed_);
            if (!size) fail("cannot write output");
            Bytes contents(static_cast<std::size_t>(*size));
            std::optional<std::size_t> got =
                platform::read_at(unnamed_, 0, contents.data(), contents.size());
            if (got != contents.size()) fail("cannot write output");
            replace_file(target_, contents);
        }
    }
    if (!unnamed_.close()) fail("cannot write output");
}

void replace_file(const fs::path& target, ByteView contents) {
    replace_through_temporary(target, [&](const fs::path& temporary) {
        platform::File file;
        platform::CreateResult created = platform::create_new_file(temporary, file);
        if (created != platform::CreateResult::created) return created;
        bool written = platform::write_all(file, contents.data(), contents.size());
        if (!(file.close() && written)) {
            platform::remove_file(temporary);
            fail("cannot write output");
        }
        return created;
    });
}

}  // namespace batch_resize
