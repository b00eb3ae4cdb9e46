// Windows: console text goes through WriteConsoleW/ReadConsoleW so the Chinese prompts
// show correctly whatever the console's code page; redirected streams carry UTF-8.
// Paths stay wide from the system call that gives them to the one that opens them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_state.h"

namespace batch_resize::platform {
namespace {

void (*abandon_oldest_on_interrupt)() noexcept = nullptr;
void (*abandon_all_on_close)() noexcept = nullptr;

HANDLE handle(const File& file) {
    return reinterpret_cast<HANDLE>(file.native());
}

std::optional<std::wstring> try_extended_length_path(const std::filesystem::path& path) {
    try {
        return extended_length_path(path);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

std::wstring to_wide(std::string_view text, UINT code_page) {
    if (text.empty()) return {};
    int length = MultiByteToWideChar(code_page, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string utf8(std::size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), length, nullptr,
                        nullptr);
    return utf8;
}

bool is_utf8(std::string_view bytes) {
    return bytes.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                                int(bytes.size()), nullptr, 0) != 0;
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

void write_text(DWORD which, std::string_view text) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    if (is_console(handle)) {
        std::wstring wide = to_wide(text, CP_UTF8);
        WriteConsoleW(handle, wide.data(), DWORD(wide.size()), &written, nullptr);
    } else {
        // Raw bytes, the same as the Linux build writes: no CR/LF translation.
        WriteFile(handle, text.data(), DWORD(text.size()), &written, nullptr);
    }
}

std::optional<std::string> read_console_line(HANDLE input) {
    std::wstring line;
    wchar_t buffer[256];
    for (;;) {
        DWORD got = 0;
        if (!ReadConsoleW(input, buffer, DWORD(std::size(buffer)), &got, nullptr) || got == 0) {
            // Ctrl+C breaks off the read, and the handler, on a thread of its own, ends
            // the run with the interrupt's status: let it, rather than end of input.
            if (GetLastError() == ERROR_OPERATION_ABORTED) Sleep(1000);
            return line.empty() ? std::nullopt : std::optional(to_utf8(line));
        }
        line.append(buffer, got);
        std::size_t end = line.find(L'\n');
        if (end != std::wstring::npos) {
            line.resize(end);
            if (!line.empty() && line.back() == L'\r') line.pop_back();
            // Ctrl+Z, Enter is how a console user ends input.
            if (line.starts_with(L'\x1a')) return std::nullopt;
            return to_utf8(line);
        }
    }
}

// A pipe or a file: UTF-8 as a rule. Bytes that are not UTF-8 come from a program that
// writes the console's code page, as `echo ８００ | batch-resize.exe` does in a Chinese
// cmd.exe, so they are read in that code page (the ANSI one when there is no console).
std::optional<std::string> read_redirected_line(HANDLE input) {
    static bool at_start = true;
    std::string line;
    bool ended = false;
    char c;
    DWORD got = 0;
    // One byte at a time, so nothing past the line is consumed.
    while (ReadFile(input, &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') {
            ended = true;
            break;
        }
        line.push_back(c);
    }
    if (!ended && line.empty()) return std::nullopt;
    if (at_start && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    at_start = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (is_utf8(line)) return line;
    UINT code_page = GetConsoleCP();
    if (code_page == 0) code_page = GetACP();
    return to_utf8(to_wide(line, code_page));
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        int expected = 0;
        if (run_state.compare_exchange_strong(expected, stopping))
            ExitProcess(UINT(interrupted_exit_status()));
        abandon_oldest_on_interrupt();  // the walk goes on
        return TRUE;
    }
    // The console is closing (or the user logs off): the system ends the process a few
    // seconds after this. No further file is handed out, the files in flight are given
    // up so their temporary files are removed, and the process ends once none is left.
    // Outputs already committed stay.
    run_state.fetch_add(closing);
    abandon_all_on_close();
    for (int waited = 0; waited < 4000; waited += 10) {
        int expected = closing;
        if (run_state.compare_exchange_strong(expected, stopping)) break;
        Sleep(10);
    }
    ExitProcess(UINT(interrupted_exit_status()));
}

}  // namespace

void write_prompt(std::string_view text) {
    write_text(STD_OUTPUT_HANDLE, text);
}

void write_error(std::string_view text) {
    write_text(STD_ERROR_HANDLE, text);
    write_text(STD_ERROR_HANDLE, "\n");
}

std::optional<std::string> read_line() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::nullopt;
    if (is_console(input)) return read_console_line(input);
    return read_redirected_line(input);
}

std::filesystem::path executable_folder() {
    // The buffer grows: the program's path can be longer than MAX_PATH.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            throw std::filesystem::filesystem_error(
                "cannot find the executable",
                std::error_code(int(GetLastError()), std::system_category()));
        if (length < buffer.size())
            return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
    // FindFirstFileExW on the \\?\ form: the C runtime and std::filesystem give up near
    // 260 characters.
    std::optional<std::wstring> resolved = try_extended_length_path(folder);
    if (!resolved) return std::nullopt;
    std::wstring pattern = std::move(*resolved);
    if (!pattern.ends_with(L'\\')) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<FolderEntry> listing;
    if (find == INVALID_HANDLE_VALUE) {
        // Only a drive's root can be empty of even "." and "..".
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return listing;
        return std::nullopt;
    }
    do {
        std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        bool is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Symbolic links, junctions and mount points name another place, which may hold
        // this very folder: never entered. Other reparse points (cloud placeholders,
        // deduplicated data) are ordinary folders to the user. A missing tag (Wine gives
        // none) counts as a link.
        DWORD tag = data.dwReserved0;
        bool is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                       (tag == 0 || IsReparseTagNameSurrogate(tag));
        listing.push_back({std::filesystem::path(std::wstring(name)), is_folder, is_link});
    } while (FindNextFileW(find, &data));
    DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) return std::nullopt;
    return listing;
}

int interrupted_exit_status() {
    return int(STATUS_CONTROL_C_EXIT);
}

namespace {

// COM, for the taskbar button, loaded only when there is a console window to show it on:
// imported, ole32 and the DLLs it pulls in (user32, gdi32, fonts under Wine) would cost
// every start, a redirected one with no window too.
struct Com {
    decltype(&CoInitializeEx) initialize = nullptr;
    decltype(&CoCreateInstance) create_instance = nullptr;
    decltype(&CoUninitialize) uninitialize = nullptr;
};

template <class Function>
Function system_function(HMODULE library, const char* name) {
    // Through void(*)(), the one cast from FARPROC that gcc takes without a warning.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

std::optional<Com> load_com() {
    // A known DLL: always the system's own copy, never one beside the exe.
    HMODULE ole32 = LoadLibraryW(L"ole32.dll");
    if (ole32 == nullptr) return std::nullopt;
    Com com{system_function<decltype(&CoInitializeEx)>(ole32, "CoInitializeEx"),
            system_function<decltype(&CoCreateInstance)>(ole32, "CoCreateInstance"),
            system_function<decltype(&CoUninitialize)>(ole32, "CoUninitialize")};
    if (!com.initialize || !com.create_instance || !com.uninitialize) return std::nullopt;
    return com;
}

struct Progress {
    bool started = false;
    std::wstring title;  // the console's own, put back at the end
    HWND window = nullptr;
    ITaskbarList3* taskbar = nullptr;
    std::optional<Com> com;  // initialised on this thread
};
Progress progress;

}  // namespace

void show_progress(std::uint64_t done, std::uint64_t found) {
    if (!progress.started) {
        progress.started = true;
        std::vector<wchar_t> title(4096);
        DWORD length = GetConsoleTitleW(title.data(), DWORD(title.size()));
        progress.title.assign(title.data(), length);
        progress.window = GetConsoleWindow();
        if (progress.window != nullptr) progress.com = load_com();
        if (progress.com && FAILED(progress.com->initialize(nullptr, COINIT_MULTITHREADED)))
            progress.com.reset();
        if (progress.com && FAILED(progress.com->create_instance(
                                CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&progress.taskbar))))
            progress.taskbar = nullptr;
    }
    std::wstring text = std::to_wstring(done) + L" / " + std::to_wstring(found);
    if (!progress.title.empty()) text += L" - " + progress.title;
    SetConsoleTitleW(text.c_str());
    if (progress.taskbar != nullptr && found > 0)
        progress.taskbar->SetProgressValue(progress.window, done, found);
}

void end_progress() {
    if (!progress.started) return;
    SetConsoleTitleW(progress.title.c_str());
    if (progress.taskbar != nullptr) {
        progress.taskbar->SetProgressState(progress.window, TBPF_NOPROGRESS);
        progress.taskbar->Release();
        progress.taskbar = nullptr;
    }
    if (progress.com) progress.com->uninitialize();
    progress = Progress{};
}

unsigned usable_cpu_count() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
        unsigned count = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1)
            ++count;
        if (count > 0) return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? unsigned(info.dwNumberOfProcessors) : 1;
}

void install_interrupt_handler(void (*abandon_oldest)() noexcept, void (*abandon_all)() noexcept) {
    abandon_oldest_on_interrupt = abandon_oldest;
    abandon_all_on_close = abandon_all;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::wstring extended_length_path(const std::filesystem::path& path) {
    std::wstring text = path.native();
    std::replace(text.begin(), text.end(), L'/', L'\\');
    if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)")) return text;
    std::filesystem::path given(text);
    if (!given.has_root_name() || !given.has_root_directory()) {
        // Only the folder part goes through the system's path rules, so the file's own
        // name is kept exactly as it is.
        std::wstring folder = given.parent_path().native();
        if (folder.empty()) folder = L".";
        std::wstring full(MAX_PATH, L'\0');
        for (;;) {
            DWORD length =
                GetFullPathNameW(folder.c_str(), DWORD(full.size()), full.data(), nullptr);
            if (length == 0) {
                std::error_code error(int(GetLastError()), std::system_category());
                throw std::filesystem::filesystem_error("cannot resolve path", path, error);
            }
            if (length < full.size()) {
                full.resize(length);
                break;
            }
            full.resize(length);
        }
        if (!full.ends_with(L'\\')) full += L'\\';
        text = full + given.filename().native();
    }
    if (text.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + text.substr(2);
    return LR"(\\?\)" + text;
}

std::filesystem::path long_path(const std::filesystem::path& path) {
    return std::filesystem::path(extended_length_path(path));
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    std::optional<std::wstring> name = try_extended_length_path(path);
    if (!name) return std::nullopt;
    // Backup semantics open folders too; reading attributes needs no other access.
    HANDLE opened = CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(opened, &information) != 0;
    CloseHandle(opened);
    if (!known) return std::nullopt;
    return FileIdentity{
        information.dwVolumeSerialNumber,
        std::uint64_t(information.nFileIndexHigh) << 32 | information.nFileIndexLow};
}

bool File::close() {
    if (native_ == closed) return true;
    bool ok = CloseHandle(handle(*this)) != 0;
    native_ = closed;
    return ok;
}

OpenResult open_regular_file(const std::filesystem::path& path, File& file) {
    std::optional<std::wstring> name = try_extended_length_path(path);
    if (!name) return OpenResult::failed;
    HANDLE opened = CreateFileW(name->c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return OpenResult::failed;
    File held(reinterpret_cast<std::intptr_t>(opened));
    if (GetFileType(opened) != FILE_TYPE_DISK) return OpenResult::not_regular;
    file = std::move(held);
    return OpenResult::opened;
}

std::optional<std::uint64_t> file_size(const File& file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle(file), &size) || size.QuadPart < 0) return std::nullopt;
    return std::uint64_t(size.QuadPart);
}

std::optional<std::size_t> read_at(const File& file, std::uint64_t offset, std::uint8_t* into,
                                   std::size_t size) {
    LARGE_INTEGER start{};
    start.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(handle(file), start, nullptr, FILE_BEGIN)) return std::nullopt;
    std::size_t done = 0;
    while (done < size) {
        DWORD chunk = DWORD(std::min<std::size_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(handle(file), into + done, chunk, &got, nullptr)) return std::nullopt;
        if (got == 0) break;  // the end, or the file shrank while we read it
        done += got;
    }
    return done;
}

CreateResult create_new_file(const std::filesystem::path& path, File& file) {
    std::optional<std::wstring> name = try_extended_length_path(path);
    if (!name) return CreateResult::failed;
    HANDLE created = CreateFileW(name->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_EXISTS ? CreateResult::exists : CreateResult::failed;
    file = File(reinterpret_cast<std::intptr_t>(created));
    return CreateResult::created;
}

bool write_all(const File& file, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        DWORD chunk = DWORD(std::min<std::size_t>(size - done, 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(handle(file), data + done, chunk, &wrote, nullptr) || wrote == 0)
            return false;
        done += wrote;
    }
    return true;
}

bool rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::optional<std::wstring> source = try_extended_length_path(from);
    std::optional<std::wstring> target = try_extended_length_path(to);
    if (!source || !target) return false;
    // A virus scanner or a sync client often opens a file for a moment just after it is
    // written: try again briefly before giving the file up.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(source->c_str(), target->c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD error = GetLastError();
        bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                    error == ERROR_LOCK_VIOLATION;
        if (!busy || attempt == 4) return false;
        Sleep(DWORD(25 << attempt));
    }
}

void remove_file(const std::filesystem::path& path) {
    if (std::optional<std::wstring> name = try_extended_length_path(path))
        DeleteFileW(name->c_str());
}

bool create_unnamed_file(const std::filesystem::path&, File&) {
    return false;  // Windows names every file it creates
}

CreateResult name_unnamed_file(const File&, const std::filesystem::path&) {
    return CreateResult::failed;
}

unsigned long process_id() {
    return GetCurrentProcessId();
}

std::uint64_t physical_memory_bytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) return std::uint64_t{status.ullTotalPhys};
    return 0;
}

// The C runtime's heap already keeps freed blocks, and large pages need a privilege that
// ordinary users lack.
void keep_freed_heap_memory() {}

// The program's malloc is mimalloc (scripts/build-windows): a page its freed blocks left
// empty stays with its size class until collected.
extern "C" void mi_collect(bool force) noexcept;
void release_empty_heap_pages() {
    mi_collect(true);
}
void prefer_huge_pages(void*, std::size_t) {}

int mute_error_stream() {
    std::fflush(stderr);
    int saved = _dup(2);
    int null = _open("NUL", _O_WRONLY);
    if (saved >= 0 && null >= 0) _dup2(null, 2);
    if (null >= 0) _close(null);
    return saved;
}

void restore_error_stream(int saved) {
    if (saved < 0) return;
    std::fflush(stderr);
    _dup2(saved, 2);
    _close(saved);
}

}  // namespace batch_resize::platform
