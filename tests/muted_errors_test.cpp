#include "convert/formats/muted_errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace batch_resize {
namespace {

#ifdef _WIN32
int duplicate(int fd) {
    return _dup(fd);
}
int duplicate_onto(int fd, int onto) {
    return _dup2(fd, onto);
}
int close_fd(int fd) {
    return _close(fd);
}
int open_for_writing(const char* path) {
    return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
}
#else
int duplicate(int fd) {
    return dup(fd);
}
int duplicate_onto(int fd, int onto) {
    return dup2(fd, onto);
}
int close_fd(int fd) {
    return close(fd);
}
int open_for_writing(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}
#endif

// The error stream goes to a file for the test; what a library prints while muted must not
// reach it, and the stream must work again afterwards.
TEST(MutedErrorStream, DropsWhatIsPrintedWhileMutedAndGivesTheStreamBack) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "batch-resize-muted-errors.txt";
    std::fflush(stderr);
    const int saved = duplicate(2);
    ASSERT_GE(saved, 0);
    const int file = open_for_writing(path.string().c_str());
    ASSERT_GE(file, 0);
    ASSERT_GE(duplicate_onto(file, 2), 0);
    close_fd(file);

    std::fputs("before,", stderr);
    {
        MutedErrorStream muted;
        std::fputs("while muted,", stderr);  // as libjxl and dav1d print
        std::fflush(stderr);
    }
    std::fputs("after", stderr);
    std::fflush(stderr);
    duplicate_onto(saved, 2);
    close_fd(saved);

    std::string seen;
    {
        std::ifstream in(path, std::ios::binary);
        seen.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove(path);
    EXPECT_EQ(seen, "before,after");
}

}  // namespace
}  // namespace batch_resize
