// The thin layer between the program and the operating system: console text, the
// executable's own folder, folder listings and the console interrupt. One POSIX and one
// Windows side.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace batch_resize::platform {

// Shows a prompt (UTF-8) with no line break after it, flushed before any read.
void write_prompt(std::string_view text);
// One line of input as UTF-8, without its line break; nullopt at end of input.
std::optional<std::string> read_line();
// One line on the error stream.
void write_error(std::string_view text);

// The absolute folder that holds the running executable.
std::filesystem::path executable_folder();

struct FolderEntry {
    std::filesystem::path name;
    // A folder, or a link that leads to one.
    bool is_folder;
    // A symbolic link, or on Windows a junction or mount point: never entered.
    bool is_link;
};

// The folder's entries in the order the file system gives them ("." and ".." left out),
// or nullopt when the folder cannot be listed completely. An entry whose kind cannot
// be told is a file.
std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// From now on a console interrupt ends the program with a failure status, except
// while a ConversionScope is alive: then it only abandons that file.
void install_interrupt_handler();
int interrupted_exit_status();

class ConversionScope {
  public:
    ConversionScope();
    ~ConversionScope();
    ConversionScope(const ConversionScope&) = delete;
    ConversionScope& operator=(const ConversionScope&) = delete;
};

}  // namespace batch_resize::platform
