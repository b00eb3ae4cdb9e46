#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "convert/cancel.h"
#include "run/platform.h"
#include "run/platform_state.h"

namespace batch_resize::platform {

void write_prompt(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> read_line() {
    std::string line;
    int c;
    while ((c = std::getchar()) != EOF) {
        if (c == '\n') return line;
        line.push_back(char(c));
    }
    // A last line without its line break still counts; nothing at all is end of input.
    if (line.empty()) return std::nullopt;
    return line;
}

void write_error(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::filesystem::path executable_folder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
    std::vector<FolderEntry> listing;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) return std::nullopt;
        const std::filesystem::directory_entry& entry = *entries;
        std::error_code kind_error;
        // is_directory follows links, so a link to a folder lands with the folders.
        bool is_folder = entry.is_directory(kind_error) && !kind_error;
        std::error_code link_error;
        bool is_link = entry.is_symlink(link_error) || bool(link_error);
        listing.push_back({entry.path().filename(), is_folder, is_link});
    }
    if (error) return std::nullopt;
    return listing;
}

int interrupted_exit_status() {
    return 128 + SIGINT;
}

namespace {

extern "C" void on_interrupt(int) {
    int expected = idle;
    if (run_state.compare_exchange_strong(expected, stopping))
        _exit(128 + SIGINT);  // async-signal-safe; finished outputs are already in place
    request_cancel();
}

}  // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // file reads and writes simply carry on
    sigaction(SIGINT, &action, nullptr);
    // Past a file size limit (ulimit -f) a write then fails with EFBIG like any refused
    // write, instead of the signal ending the whole run.
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace batch_resize::platform
