// Windows only: the \\?\ form every file is opened through.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/failure.h"
#include "convert/file_io.h"
#include "platform/platform.h"

namespace batch_resize {
namespace {

using platform::extended_length_path;

namespace fs = std::filesystem;

struct PathCase {
    const char* label;
    std::wstring given;
    std::wstring expected;
};

class ExtendedLengthPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ExtendedLengthPath, IsTheSameFileWithoutTheOldLimits) {
    EXPECT_EQ(extended_length_path(fs::path(GetParam().given)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ExtendedLengthPath,
    ::testing::Values(
        PathCase{"drive", LR"(C:\photos\a.png)", LR"(\\?\C:\photos\a.png)"},
        PathCase{"forward_slashes", L"C:/photos/a.png", LR"(\\?\C:\photos\a.png)"},
        PathCase{"network_share", LR"(\\server\share\a.png)", LR"(\\?\UNC\server\share\a.png)"},
        PathCase{"already_extended", LR"(\\?\C:\a.png)", LR"(\\?\C:\a.png)"},
        // Names Windows would otherwise trim or read as devices are kept as they are.
        PathCase{"trailing_dot_and_space", LR"(C:\photos\a.png. )", LR"(\\?\C:\photos\a.png. )"},
        PathCase{"device_name", LR"(C:\photos\con.png)", LR"(\\?\C:\photos\con.png)"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.label); });

// The output path is relative to the working folder; only its folder part is resolved.
TEST(ExtendedLengthPathRelative, ResolvesTheFolderAndKeepsTheName) {
    fs::path relative = fs::path(u8"修改完成") / fs::path(u8"名字. ");
    std::wstring expected = LR"(\\?\)" + fs::current_path().native() + LR"(\修改完成\名字. )";
    EXPECT_EQ(extended_length_path(relative), expected);
}

// Written and read back far past 260 characters, where the C runtime gives up.
TEST(LongPaths, OutputsAreWrittenAndReadPastTheOldLimit) {
    fs::path root = fs::temp_directory_path() / "windows-path-test";
    fs::path folder = root;
    std::error_code error;
    fs::create_directory(root, error);
    std::vector<fs::path> made;
    while (folder.native().size() < 400) {
        folder /= fs::path(u8"一个很长的文件夹名字 long folder name");
        ASSERT_TRUE(fs::create_directory(fs::path(extended_length_path(folder)), error) || !error)
            << error.message();
        made.push_back(folder);
    }
    const std::vector<std::uint8_t> bytes = {'G', 'I', 'F', '8', '9', 'a'};
    fs::path file = folder / fs::path(u8"深处的图片.gif");
    replace_file(file, bytes);
    replace_file(file, bytes);  // and replaced again
    SourceFile source(file);
    auto data = source.read_all();
    source.close();
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), bytes);

    EXPECT_TRUE(DeleteFileW(extended_length_path(file).c_str()));
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        RemoveDirectoryW(extended_length_path(*it).c_str());
    RemoveDirectoryW(root.c_str());
}

}  // namespace
}  // namespace batch_resize

#endif
