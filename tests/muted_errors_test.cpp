#include "convert/codec/muted_errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#ifdef _WIN32
#include <io.h>  // dup, dup2, close, write under their POSIX names
#else
#include <unistd.h>
#define O_BINARY 0
#endif

namespace batch_resize {
namespace {

// The error stream is pointed at a file for the test; what a library would print while
// muted must not reach it, what comes after must.
// Several files convert at once, so mutes overlap and need not end in the order they
// began: the stream comes back only when the last one ends.
TEST(MutedErrorStream, OverlappingMutesKeepTheStreamMutedUntilTheLastEnds) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("batch-resize-errors-" + std::to_string(std::random_device{}()));
    std::fflush(stderr);
    const int original = dup(2);
    ASSERT_GE(original, 0);
    const int file = open(path.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    close(file);
    {
        auto first = std::make_unique<MutedErrorStream>();
        MutedErrorStream second;
        first.reset();  // the first file's codec is done, the second's still works
        EXPECT_EQ(write(2, "while the second is muted\n", 26), 26);
    }
    EXPECT_EQ(write(2, "after\n", 6), 6);
    dup2(original, 2);
    close(original);

    std::ifstream in(path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    in.close();
    std::filesystem::remove(path);
    EXPECT_EQ(written, "after\n");
}

TEST(MutedErrorStream, SilencesBothTheDescriptorAndStderrUntilItEnds) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("batch-resize-errors-" + std::to_string(std::random_device{}()));
    std::fflush(stderr);
    const int original = dup(2);
    ASSERT_GE(original, 0);
    const int file = open(path.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    close(file);
    {
        MutedErrorStream muted;
        std::fputs("through stdio\n", stderr);
        EXPECT_EQ(write(2, "through the descriptor\n", 23), 23);
    }
    std::fputs("after\n", stderr);
    std::fflush(stderr);
    dup2(original, 2);
    close(original);

    std::ifstream in(path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    in.close();
    std::filesystem::remove(path);
    EXPECT_EQ(written, "after\n");
}

}  // namespace
}  // namespace batch_resize
