#include "run/walk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace batch_resize {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("walk-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void touch(const fs::path& relative) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << "x";
    }

    std::vector<std::string> walk_names() {
        std::vector<std::string> seen;
        walk_source_tree(root_, [&](const fs::path& full, const fs::path& name) {
            EXPECT_EQ(full.filename(), name);
            seen.push_back(full.lexically_relative(root_).generic_string());
        });
        return seen;
    }

    // The order in which the file system lists a folder, which the walk must keep.
    std::vector<std::string> listing(const fs::path& relative) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / relative))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path root_;
};

TEST_F(WalkTest, FilesComeBeforeSubfoldersAndEachSubtreeIsFinishedFirst) {
    for (const char* name : {"a", "b", "c", "d", "e"})
        touch(name);
    touch("one/x");
    touch("one/deep/y");
    touch("two/z");
    std::vector<std::string> expected;
    for (const std::string& name : listing("")) {
        if (fs::is_regular_file(root_ / name)) expected.push_back(name);
    }
    for (const std::string& name : listing("")) {
        if (name == "one") {
            expected.push_back("one/x");
            expected.push_back("one/deep/y");
        } else if (name == "two") {
            expected.push_back("two/z");
        }
    }
    EXPECT_EQ(walk_names(), expected);
}

TEST_F(WalkTest, LinksToFoldersAreNotEnteredButOtherEntriesAreOffered) {
    touch("real/inside");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    fs::create_symlink(root_ / "nowhere", root_ / "broken");
    fs::create_symlink(root_ / "real/inside", root_ / "file-link");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    std::vector<std::string> seen = walk_names();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
              (std::set<std::string>{"broken", "file-link", "pipe", "real/inside"}));
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(WalkTest, AFailingFileDoesNotStopTheWalk) {
    touch("a");
    touch("b");
    touch("sub/c");
    int calls = 0;
    walk_source_tree(root_, [&](const fs::path&, const fs::path&) {
        ++calls;
        if (calls == 1) throw std::runtime_error("one file fails");
        if (calls == 2) throw 42;  // whatever is thrown
    });
    EXPECT_EQ(calls, 3);
}

TEST_F(WalkTest, AMissingRootIsPassedOverSilently) {
    int calls = 0;
    walk_source_tree(root_ / "missing", [&](const fs::path&, const fs::path&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace batch_resize
