// Windows console: text goes through WriteConsoleW/ReadConsoleW so the Chinese prompts
// show correctly whatever the console's code page; redirected streams carry UTF-8.
#include <windows.h>

#include <string>
#include <vector>

#include "convert/cancel.h"
#include "run/platform.h"
#include "run/platform_state.h"

namespace batch_resize::platform {
namespace {

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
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

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

void write_text(DWORD which, std::string_view text) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    if (is_console(handle)) {
        std::wstring wide = to_wide(text);
        WriteConsoleW(handle, wide.data(), DWORD(wide.size()), &written, nullptr);
    } else {
        WriteFile(handle, text.data(), DWORD(text.size()), &written, nullptr);
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (converting.load()) {
        request_cancel();
        return TRUE;
    }
    ExitProcess(UINT(interrupted_exit_status()));
}

}  // namespace

void write_prompt(std::string_view text) {
    write_text(STD_OUTPUT_HANDLE, text);
}

void write_error(std::string_view text) {
    write_text(STD_ERROR_HANDLE, text);
    write_text(STD_ERROR_HANDLE, "\r\n");
}

std::optional<std::string> read_line() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::nullopt;
    if (is_console(input)) {
        std::wstring line;
        wchar_t buffer[256];
        for (;;) {
            DWORD got = 0;
            if (!ReadConsoleW(input, buffer, DWORD(std::size(buffer)), &got, nullptr) || got == 0)
                return line.empty() ? std::nullopt : std::optional(to_utf8(line));
            line.append(buffer, got);
            std::size_t end = line.find(L'\n');
            if (end != std::wstring::npos) {
                line.resize(end);
                if (!line.empty() && line.back() == L'\r') line.pop_back();
                return to_utf8(line);
            }
        }
    }
    // Redirected input is read as UTF-8, one byte at a time so nothing past the line
    // is consumed.
    std::string line;
    char c;
    DWORD got = 0;
    while (ReadFile(input, &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') return line;
        line.push_back(c);
    }
    if (line.empty()) return std::nullopt;
    return line;
}

std::filesystem::path executable_folder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            throw std::filesystem::filesystem_error(
                "cannot find the executable",
                std::error_code(int(GetLastError()), std::system_category()));
        if (length < buffer.size())
            return std::filesystem::absolute(
                       std::filesystem::path(std::wstring(buffer.data(), length)))
                .parent_path();
        buffer.resize(buffer.size() * 2);
    }
}

int interrupted_exit_status() {
    return int(STATUS_CONTROL_C_EXIT);
}

void install_interrupt_handler() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace batch_resize::platform
