#include "run/batch_resize.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "convert/cancel.h"
#include "convert/convert_image.h"
#include "convert/formats/format_table.h"
#include "convert/uninitialized.h"
#include "platform/platform.h"
#include "run/expected_work.h"
#include "run/scheduler.h"
#include "run/walk.h"
#include "run/width_reply.h"

namespace batch_resize {

namespace fs = std::filesystem;

namespace {

constexpr char8_t output_folder_name[] = u8"修改完成";

std::string_view text(std::u8string_view utf8) {
    return {reinterpret_cast<const char*>(utf8.data()), utf8.size()};
}

// A converted file, put in place in its turn.
class PendingOutput final : public PendingCommit {
  public:
    explicit PendingOutput(PendingReplacement replacement) : replacement_(std::move(replacement)) {}
    void commit() override { replacement_.commit(); }
    std::uint64_t held_bytes() const override { return replacement_.held_bytes(); }

  private:
    PendingReplacement replacement_;
};

// What the walk learns of a file before handing it in.
struct ListedFile {
    // A link may lead anywhere, the output folder included, so it is read only once every
    // earlier output is in place. One that cannot be told is taken for one.
    bool may_be_link = true;
    // For the guess at its work: 0 and nothing when not known.
    std::uint64_t bytes = 0;
    const ImageFormat* reader = nullptr;
    std::optional<StatedSize> size;
};

// Files this large take milliseconds or more to convert, against microseconds for a look
// at their header; smaller ones are guessed from their size alone.
constexpr std::uint64_t header_worth_reading = 256 * 1024;
// Enough for the header of a photo behind its metadata, as a rule.
constexpr std::size_t header_bytes = 64 * 1024;

void read_header(const fs::path& work_path_name, ListedFile& listed) {
    platform::File file;
    if (platform::open_regular_file(work_path_name, file) != platform::OpenResult::opened) return;
    UninitializedVector<std::uint8_t> head(header_bytes);
    std::optional<std::size_t> got = platform::read_at(file, 0, head.data(), head.size());
    if (!got) return;
    const ByteView bytes(head.data(), *got);
    listed.reader = format_for_content(signature_head(bytes));
    if (listed.reader != nullptr && listed.reader->stated_size != nullptr)
        listed.size = listed.reader->stated_size(bytes);
}

ListedFile look_at(const fs::path& work_path_name) {
    try {
        std::error_code error;
        const fs::path path = platform::long_path(work_path_name);
        fs::file_status status = fs::symlink_status(path, error);
        if (error || fs::is_symlink(status)) return {};
        std::uintmax_t bytes = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
        ListedFile listed;
        listed.may_be_link = false;
        listed.bytes = error ? 0 : std::uint64_t(bytes);
        if (listed.bytes >= header_worth_reading) read_header(work_path_name, listed);
        return listed;
    } catch (const fs::filesystem_error&) {
        return {};
    }
}

// Outputs and their temporary files land in the output folder alone, so its listing is
// the only one that the files handed out before it can change. It is told by identity,
// whatever path reaches it (a bind mount, a link above the tree); a folder that cannot
// be told is taken for it.
bool may_be_output_folder(const fs::path& folder,
                          const std::optional<platform::FileIdentity>& output_folder) {
    if (!output_folder) return true;
    std::optional<platform::FileIdentity> identity = platform::file_identity(folder);
    return !identity || *identity == *output_folder;
}

bool make_output_folder(const fs::path& path) {
    std::error_code error;
    fs::create_directory(path, error);
    return fs::is_directory(path, error);
}

}  // namespace

int run_batch_resize() {
    platform::install_interrupt_handler(request_cancel, request_cancel_all);

    platform::write_prompt(text(u8"输入需要修改的宽度:"));
    std::optional<std::string> reply = platform::read_line();
    if (!reply) {
        platform::write_error(text(u8"没有读到宽度：输入已结束"));
        return EXIT_FAILURE;
    }
    std::optional<std::int64_t> width = parse_width_reply(*reply);
    if (!width) {
        platform::write_error(text(u8"宽度必须是一个整数"));
        return EXIT_FAILURE;
    }
    const std::int64_t Modify_dimensions_width = *width;

    const fs::path path = fs::path(output_folder_name);
    if (!make_output_folder(path)) {
        platform::write_error(text(u8"无法创建输出文件夹“修改完成”"));
        return EXIT_FAILURE;
    }

    {
        // One worker per CPU the process may use; files go ahead of the walk but are
        // committed in its order, and the output folder is listed only once everything
        // handed out before it is committed, so the outputs, the winner of every name
        // collision and what is on disk at any moment are those of one file at a time.
        const std::optional<platform::FileIdentity> output_folder = platform::file_identity(path);
        keep_freed_memory_for_reuse();  // before the workers make heaps of their own
        Scheduler scheduler(platform::usable_cpu_count(), platform::physical_memory_bytes());
        const ConvertOptions options{Scheduler::reserve_memory, Scheduler::codec_threads};
        platform::show_progress(0, 0);  // started on this thread, which also ends it
        scheduler.on_progress(platform::show_progress);
        walk_source_tree(
            platform::executable_folder(),
            [&](const fs::path& work_path_name, const fs::path& name) {
                const ListedFile listed = look_at(work_path_name);
                if (listed.may_be_link) scheduler.wait_until_committed();
                scheduler.submit(
                    [&options, work_path_name, output_path = path / name, Modify_dimensions_width] {
                        return std::make_unique<PendingOutput>(convert_to_temporary(
                            work_path_name, Modify_dimensions_width, output_path, options));
                    },
                    expected_work(name, listed.bytes, Modify_dimensions_width, listed.reader,
                                  listed.size));
            },
            [&](const fs::path& folder) {
                // The files of the folder before start now; those of this one are all
                // handed in before any starts, so the costliest of them goes first.
                scheduler.release_starts();
                if (may_be_output_folder(folder, output_folder)) scheduler.wait_until_committed();
                scheduler.hold_starts();
            });
        scheduler.wait_until_committed();
        platform::end_progress();
    }

    platform::write_prompt(text(u8"回车结束"));
    std::optional<std::string> esc = platform::read_line();
    if (!esc) return EXIT_FAILURE;
    return EXIT_SUCCESS;
}

}  // namespace batch_resize
