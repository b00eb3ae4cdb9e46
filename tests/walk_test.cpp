#include "run/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/file_io.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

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
    void TearDown() override { remove_tree(root_); }

    // The form the system opens past 260 characters (std::filesystem and the C runtime
    // stop there on Windows).
    static fs::path long_form(const fs::path& path) { return platform::long_path(path); }

    static void remove_tree(const fs::path& folder) {
        std::error_code ignored;
        if (auto entries = platform::list_folder(folder)) {
            for (const platform::FolderEntry& entry : *entries) {
                if (entry.is_folder && !entry.is_link)
                    remove_tree(folder / entry.name);
                else
                    fs::remove(long_form(folder / entry.name), ignored);
            }
        }
        fs::remove(long_form(folder), ignored);
    }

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

// Before each folder is listed the walk lets the files handed on so far land (their
// outputs are committed then): a folder must show what landed before its listing, and
// nothing that landed after it.
TEST_F(WalkTest, EachFolderIsListedRightAfterItsOwnBeforeListingCall) {
    touch("a/one");
    touch("b/two");
    fs::create_directories(root_ / "out");
    int listings = 0;
    std::vector<std::string> seen, named;
    walk_source_tree(
        root_,
        [&](const fs::path& full, const fs::path&) {
            seen.push_back(full.lexically_relative(root_).generic_string());
        },
        [&](const fs::path& folder) {
            named.push_back(folder.lexically_relative(root_).generic_string());
            // Lands in "out", which each later folder may be: seen only there when it
            // landed before "out" was listed.
            std::ofstream(root_ / "out" / ("landed" + std::to_string(++listings))) << "x";
        });
    EXPECT_EQ(listings, 4);  // the root, a, b and out
    std::vector<std::string> in_out;
    for (const std::string& name : seen)
        if (name.starts_with("out/")) in_out.push_back(name);
    // Position of "out" among the root's subfolders decides how many landed before it.
    std::vector<std::string> folders;
    for (const std::string& name : listing(""))
        if (fs::is_directory(root_ / name)) folders.push_back(name);
    folders.insert(folders.begin(), ".");
    EXPECT_EQ(named, folders);  // each call names the folder listed next
    const auto position = std::find(folders.begin(), folders.end(), "out") - folders.begin() - 1;
    const int landed_before = int(position) + 2;  // the root's call, earlier siblings', its own
    std::vector<std::string> expected;
    for (int landed = 1; landed <= landed_before; ++landed)
        expected.push_back("out/landed" + std::to_string(landed));
    std::sort(in_out.begin(), in_out.end());
    EXPECT_EQ(in_out, expected);
}

#ifndef _WIN32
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
#endif

// Deeper than the 260 characters Windows' older file functions stop at, with names in
// several scripts: every file is offered with its exact name.
TEST_F(WalkTest, NamesInAnyScriptAndPathsPastTheOldLimit) {
    fs::path deep = root_;
    while (deep.native().size() < 320)
        deep /= fs::path(u8"很长的文件夹 long folder 📷");
    std::error_code error;
    std::vector<fs::path> chain;
    for (fs::path folder = deep; folder != root_; folder = folder.parent_path())
        chain.push_back(folder);
    for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder)
        ASSERT_TRUE(fs::create_directory(long_form(*folder), error)) << error.message();
    const std::vector<fs::path> names = {fs::path(u8"图片 1.PNG"), fs::path(u8"😀 smile.jpg"),
                                         fs::path(u8"  spaced  .gif")};
    const std::uint8_t byte = 'x';
    for (const fs::path& name : names)
        replace_file(deep / name, {&byte, 1});

    std::vector<fs::path> seen;
    walk_source_tree(root_, [&](const fs::path& full, const fs::path& name) {
        EXPECT_EQ(full, deep / name);
        seen.push_back(name);
    });
    std::sort(seen.begin(), seen.end());
    std::vector<fs::path> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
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
