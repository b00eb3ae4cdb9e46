// Windows: console text goes through WriteConsoleW/ReadConsoleW so the Chinese prompts
// show correctly whatever the console's code page; redirected streams carry UTF-8.
// Paths stay wide from the system call that gives them to the one that opens them.
#include <windows.h>

#include <string>
#include <vector>

#include "convert/cancel.h"
#include "convert/file_io.h"
#include "run/platform.h"
#include "run/platform_state.h"

namespace batch_resize::platform {
namespace {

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
        int expected = idle;
        if (run_state.compare_exchange_strong(expected, stopping))
            ExitProcess(UINT(interrupted_exit_status()));
        request_cancel();  // abandons the file being converted; the walk goes on
        return TRUE;
    }
    // The console is closing (or the user logs off): the system ends the process a few
    // seconds after this. Abandon the file in hand so its temporary file is removed,
    // then end before another one is started. Outputs already written stay.
    request_cancel();
    for (int waited = 0; waited < 4000; waited += 10) {
        int expected = idle;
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
    std::wstring pattern;
    try {
        pattern = extended_length_path(folder);
    } catch (...) {
        return std::nullopt;
    }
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

void install_interrupt_handler() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace batch_resize::platform
