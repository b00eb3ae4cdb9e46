// The thin layer between the program and the operating system, used by the run control
// and the conversion alike: console text, the executable's own folder, folder listings,
// the console interrupt, files, memory and the error stream. One POSIX and one Windows
// side; nothing outside this folder needs to know which one it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The program's entry point: on Windows the wide one, so nothing the system hands over
// goes through the ANSI code page.
#ifdef _WIN32
#define BATCH_RESIZE_ENTRY_POINT wmain
#else
#define BATCH_RESIZE_ENTRY_POINT main
#endif

namespace batch_resize::platform {

// --- Console ---

// Shows a prompt (UTF-8) with no line break after it, flushed before any read.
void write_prompt(std::string_view text);
// One line of input as UTF-8, without its line break; nullopt at end of input.
std::optional<std::string> read_line();
// One line on the error stream.
void write_error(std::string_view text);

// --- Folders ---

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

// A file or folder as the system knows it, whatever path reaches it: device and file
// number, or on Windows volume and file index.
struct FileIdentity {
    std::uint64_t volume;
    std::uint64_t number;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// Following links; nullopt when the system cannot tell.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// `path` in the form the system opens whatever its length and exact name: on Windows
// the `\\?\` form (see extended_length_path), elsewhere `path` itself. Throws
// std::filesystem::filesystem_error when it cannot be resolved.
std::filesystem::path long_path(const std::filesystem::path& path);

#ifdef _WIN32
// `path` made absolute in the `\\?\C:\...` (or `\\?\UNC\server\share\...`) form, which
// Windows opens past 260 characters and without rewriting names (trailing dots and
// spaces stay). A relative path is taken against the working folder. Throws
// std::filesystem::filesystem_error when the folder part cannot be resolved.
std::wstring extended_length_path(const std::filesystem::path& path);
#endif

// --- Console interrupt ---

// From now on a console interrupt ends the program with a failure status while no file
// is in flight (no ConversionScope alive); while files are in flight it calls
// `abandon_oldest` and the run goes on. Closing the console window calls `abandon_all`,
// waits until every file in flight is committed or given up, and ends the program.
// Both callbacks must be async-signal-safe.
void install_interrupt_handler(void (*abandon_oldest)() noexcept, void (*abandon_all)() noexcept);
int interrupted_exit_status();

// One file in flight, from the moment it is handed out until its output is committed or
// given up; it may end on another thread than the one it began on. Beginning one waits
// (for good) while an interrupt handler is ending the process.
class ConversionScope {
  public:
    ConversionScope();
    ~ConversionScope();
    ConversionScope(const ConversionScope&) = delete;
    ConversionScope& operator=(const ConversionScope&) = delete;
};

// --- Progress ---

// Shows how far the run is, where that adds nothing to the console streams: on Windows
// the console window's title (files done out of files found so far) and the progress bar
// on its taskbar button; nothing elsewhere. Calls must not overlap.
void show_progress(std::uint64_t done, std::uint64_t found);
// Puts the title and the taskbar button back as they were.
void end_progress();

// --- Processors ---

// How many CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpu_count();

// --- Files ---

// An open file (a descriptor, or a Windows handle), closed when destroyed.
class File {
  public:
    File() = default;
    explicit File(std::intptr_t native) : native_(native) {}
    File(File&& other) noexcept : native_(other.native_) { other.native_ = closed; }
    File& operator=(File&& other) noexcept;
    ~File() { close(); }

    bool is_open() const { return native_ != closed; }
    std::intptr_t native() const { return native_; }
    // False when the system reports a failure on closing (a delayed write that failed).
    bool close();

  private:
    // -1 is both an invalid descriptor and INVALID_HANDLE_VALUE.
    static constexpr std::intptr_t closed = -1;
    std::intptr_t native_ = closed;
};

enum class OpenResult { opened, failed, not_regular };
// Opens a file for reading. Anything but a regular file (a folder, a named pipe, a
// device, a socket) is refused at once, without blocking on it.
OpenResult open_regular_file(const std::filesystem::path& path, File& file);
// The file's size in bytes, or nullopt when the system cannot tell.
std::optional<std::uint64_t> file_size(const File& file);
// Reads from `offset` until `size` bytes are in or the file ends; nullopt on a read error.
std::optional<std::size_t> read_at(const File& file, std::uint64_t offset, std::uint8_t* into,
                                   std::size_t size);

enum class CreateResult { created, exists, failed };
// Creates a file for writing that must not exist yet.
CreateResult create_new_file(const std::filesystem::path& path, File& file);
// Writes all of `data`; false on any refused write.
bool write_all(const File& file, const std::uint8_t* data, std::size_t size);
// Renames `from` over `to` in one step, replacing whatever `to` was.
bool rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file if it can; nothing happens otherwise.
void remove_file(const std::filesystem::path& path);
// Creates a file for reading and writing in `folder` that has no name yet (Linux
// O_TMPFILE): making it changes none of the folder's entries. False where the system or
// the file system has no such files.
bool create_unnamed_file(const std::filesystem::path& folder, File& file);
// Gives a file made by create_unnamed_file the name `path`, which must not exist yet.
CreateResult name_unnamed_file(const File& file, const std::filesystem::path& path);

unsigned long process_id();

// --- Memory ---

// The memory the process can have in bytes: the machine's physical memory, or less where
// the process is held to less address space; 0 when the system does not tell.
std::uint64_t physical_memory_bytes();
// Asks the C heap to keep what is freed for the next request (see uninitialized.h).
// Does nothing where the heap has no such setting.
void keep_freed_heap_memory();
// Has the C heap take back the pages that freed blocks left empty, so that the next
// blocks of any size are carved from them as they are (for the test fill, see
// uninitialized.h). Does nothing where the heap reuses them so anyway.
void release_empty_heap_pages();
// Hints that the freshly allocated `memory` is better backed by huge pages. Does
// nothing where the system offers none, or for a block too small to hold one.
void prefer_huge_pages(void* memory, std::size_t bytes);

// --- Error stream ---

// Points the error stream's descriptor at the null device and returns a duplicate of
// what it was, for restore_error_stream; -1 when it could not.
int mute_error_stream();
void restore_error_stream(int saved);

}  // namespace batch_resize::platform
