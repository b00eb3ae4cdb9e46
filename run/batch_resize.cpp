#include "run/batch_resize.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "convert/cancel.h"
#include "convert/convert_image.h"
#include "platform/platform.h"
#include "run/walk.h"
#include "run/width_reply.h"

namespace batch_resize {

namespace fs = std::filesystem;

namespace {

constexpr char8_t output_folder_name[] = u8"修改完成";

std::string_view text(std::u8string_view utf8) {
    return {reinterpret_cast<const char*>(utf8.data()), utf8.size()};
}

bool make_output_folder(const fs::path& path) {
    std::error_code error;
    fs::create_directory(path, error);
    return fs::is_directory(path, error);
}

}  // namespace

int run_batch_resize() {
    platform::install_interrupt_handler(request_cancel);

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

    walk_source_tree(platform::executable_folder(),
                     [&](const fs::path& work_path_name, const fs::path& name) {
                         // A cancel left from an interrupt during the last file must not
                         // abandon this one.
                         clear_cancel();
                         platform::ConversionScope converting;
                         convert_image(work_path_name, Modify_dimensions_width, path / name);
                     });

    platform::write_prompt(text(u8"回车结束"));
    std::optional<std::string> esc = platform::read_line();
    if (!esc) return EXIT_FAILURE;
    return EXIT_SUCCESS;
}

}  // namespace batch_resize
