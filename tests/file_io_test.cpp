#include "convert/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "convert/failure.h"
#include "platform/platform.h"

namespace batch_resize {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ =
            fs::temp_directory_path() / ("file-io-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path write(const std::string& name, const std::string& bytes) {
        std::ofstream(folder_ / name, std::ios::binary) << bytes;
        return folder_ / name;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path folder_;
};

std::string as_string(ByteView bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST_F(FileIoTest, SourceGivesItsHeadAndThenAllOfIt) {
    const std::string shorter(signature_bytes / 2, 'a');
    std::string longer(signature_bytes * 3 + 1, 'b');
    longer[signature_bytes] = 'c';  // past the head
    for (const std::string& contents : {std::string(), shorter, longer}) {
        SCOPED_TRACE(contents.size());
        SourceFile source(write("source", contents));
        EXPECT_EQ(as_string(source.head()), contents.substr(0, signature_bytes));
        auto all = source.read_all();
        EXPECT_EQ(as_string(all), contents);
    }
}

TEST_F(FileIoTest, SourceRefusesWhatIsNotARegularFile) {
    fs::create_directory(folder_ / "folder");
    for (const char* name : {"folder", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(SourceFile(folder_ / name), ConversionFailure);
    }
}

// Another run's temporary file (or one a crash left) keeps its contents; the output
// takes the next free name on its way.
TEST_F(FileIoTest, ReplaceSkipsATemporaryNameInUseAndReplacesTheTarget) {
    const fs::path leftover =
        write(".batch-resize-" + std::to_string(platform::process_id()) + "-0.tmp", "other run");
    const fs::path target = write("out.png", "old");
    const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
    replace_file(target, bytes);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(read(leftover), "other run");
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names.size(), 2u) << "a temporary file was left behind";
}

// A finished output changes the folder only when committed: until then the folder lists
// what it did and an existing target keeps its contents; once committed the target holds
// the new contents and nothing else is left. One given up leaves the folder as it was.
TEST_F(FileIoTest, PendingOutputChangesTheFolderOnlyWhenCommitted) {
    const std::string leftover_name =
        ".batch-resize-" + std::to_string(platform::process_id()) + "-0.tmp";
    const fs::path leftover = write(leftover_name, "other run");
    const fs::path existing = write("old.png", "old");
    auto names = [&] {
        std::vector<std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    for (const fs::path& target : {existing, folder_ / "new.png", folder_ / "dropped.png"}) {
        SCOPED_TRACE(target.filename().string());
        const std::vector<std::string> listing = names();
        PendingReplacement pending(target, Bytes{'n', 'e', 'w'});
        EXPECT_EQ(names(), listing);
        if (target == existing) {
            EXPECT_EQ(read(existing), "old");
        }
        if (target.filename() == "dropped.png") continue;
        pending.commit();
        EXPECT_EQ(read(target), "new");
    }
    EXPECT_EQ(read(leftover), "other run");
    EXPECT_EQ(names(), (std::vector<std::string>{leftover_name, "new.png", "old.png"}));
}

TEST_F(FileIoTest, ReplaceIntoAMissingFolderFailsAndLeavesNothing) {
    const std::vector<std::uint8_t> bytes = {'x'};
    EXPECT_THROW(replace_file(folder_ / "missing" / "out.png", bytes), ConversionFailure);
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

}  // namespace
}  // namespace batch_resize
