// Files made by other programs (Debian's command-line codec tools) in a scratch folder,
// as independent witnesses for the adapters' readers and writers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "convert/codec/format.h"

namespace batch_resize::testing {

class ScratchFolder {
  public:
    // A new folder of its own (Windows has no mkdtemp).
    ScratchFolder() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = std::filesystem::temp_directory_path() /
                    ("batch-resize-tools-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(path_, error)) return;
        }
        ADD_FAILURE() << "cannot make a scratch folder";
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    std::filesystem::path write(const std::string& name, ByteView bytes) const {
        std::ofstream out(path_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path_ / name;
    }
    Bytes read(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        EXPECT_TRUE(in) << "no file " << name;
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Runs a shell command inside the folder, its output thrown away; true on success.
    bool run(const std::string& command) const {
        std::string line = "cd '" + path_.string() + "' && " + command + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace batch_resize::testing
