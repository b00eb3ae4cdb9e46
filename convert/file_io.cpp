#include "convert/file_io.h"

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

SourceFile::~SourceFile() = default;

void SourceFile::close() {
    file_.close();
}

UninitializedVector<std::uint8_t> SourceFile::read_all() {
    std::optional<std::uint64_t> size = platform::file_size(file_);
    if (!size) fail("cannot size source");
    if (*size > physical_memory_bytes()) fail("source larger than memory");
    UninitializedVector<std::uint8_t> data(static_cast<std::size_t>(*size));
    std::optional<std::size_t> got = platform::read_at(file_, 0, data.data(), data.size());
    if (!got) fail("read error");
    data.resize(*got);  // the file may have shrunk while we read it
    return data;
}

PendingReplacement::PendingReplacement(fs::path temporary, fs::path target)
    : temporary_(std::move(temporary)), target_(std::move(target)) {}

PendingReplacement::PendingReplacement(PendingReplacement&& other) noexcept
    : temporary_(std::move(other.temporary_)), target_(std::move(other.target_)) {
    other.temporary_.clear();
}

PendingReplacement::~PendingReplacement() {
    if (!temporary_.empty()) platform::remove_file(temporary_);
}

void PendingReplacement::commit() {
    if (temporary_.empty()) fail("nothing to commit");
    if (!platform::rename_over(temporary_, target_)) fail("cannot write output");
    temporary_.clear();
}

PendingReplacement write_replacement(const fs::path& target, ByteView contents) {
    // A short hidden name of our own: the target's name may already be as long as the
    // file system allows, and creating it only when new keeps us off any file that is there.
    fs::path folder = target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path temporary = folder / (".batch-resize-" + std::to_string(platform::process_id()) +
                                       "-" + std::to_string(attempt) + ".tmp");
        platform::File file;
        switch (platform::create_new_file(temporary, file)) {
            case platform::CreateResult::created:
                break;
            case platform::CreateResult::exists:
                continue;
            case platform::CreateResult::failed:
                fail("cannot create output");
        }
        PendingReplacement pending(temporary, target);
        bool written = platform::write_all(file, contents.data(), contents.size());
        if (!(file.close() && written)) fail("cannot write output");
        return pending;
    }
    fail("no free temporary name");
}

void replace_file(const fs::path& target, ByteView contents) {
    write_replacement(target, contents).commit();
}

}  // namespace batch_resize
