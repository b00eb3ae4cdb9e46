#include "convert/file_io.h"

#include <algorithm>
#include <string>

#include "convert/failure.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace batch_resize {

namespace fs = std::filesystem;

#ifdef _WIN32

std::wstring extended_length_path(const fs::path& path) {
    std::wstring text = path.native();
    std::replace(text.begin(), text.end(), L'/', L'\\');
    if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)")) return text;
    fs::path given(text);
    if (!given.has_root_name() || !given.has_root_directory()) {
        // Only the folder part goes through the system's path rules, so the file's own
        // name is kept exactly as it is.
        std::wstring folder = given.parent_path().native();
        if (folder.empty()) folder = L".";
        std::wstring full(MAX_PATH, L'\0');
        for (;;) {
            DWORD length =
                GetFullPathNameW(folder.c_str(), DWORD(full.size()), full.data(), nullptr);
            if (length == 0) fail("cannot resolve path");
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

SourceFile::SourceFile(const fs::path& path) {
    handle_ = CreateFileW(extended_length_path(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) fail("cannot open source");
    if (GetFileType(handle_) != FILE_TYPE_DISK) {
        CloseHandle(handle_);
        fail("not a regular file");
    }
    DWORD got = 0;
    if (!ReadFile(handle_, head_, DWORD(sizeof head_), &got, nullptr)) {
        CloseHandle(handle_);
        fail("cannot read source");
    }
    head_size_ = got;
}

SourceFile::~SourceFile() {
    close();
}

void SourceFile::close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

UninitializedVector<std::uint8_t> SourceFile::read_all() {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size) || size.QuadPart < 0) fail("cannot size source");
    if (std::uint64_t(size.QuadPart) > physical_memory_bytes()) fail("source larger than memory");
    UninitializedVector<std::uint8_t> data(static_cast<std::size_t>(size.QuadPart));
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN)) fail("cannot rewind source");
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD chunk = DWORD(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(handle_, data.data() + done, chunk, &got, nullptr)) fail("read error");
        if (got == 0) break;  // the file shrank while we read it
        done += got;
    }
    data.resize(done);
    return data;
}

namespace {

HANDLE create_new_file(const fs::path& path) {
    return CreateFileW(extended_length_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool write_and_close(HANDLE file, ByteView contents) {
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < contents.size()) {
        DWORD chunk = DWORD(std::min<std::size_t>(contents.size() - done, 1u << 30));
        DWORD wrote = 0;
        ok = WriteFile(file, contents.data() + done, chunk, &wrote, nullptr) && wrote > 0;
        done += wrote;
    }
    return CloseHandle(file) && ok;
}

bool rename_over(const fs::path& from, const fs::path& to) {
    std::wstring source = extended_length_path(from);
    std::wstring target = extended_length_path(to);
    // A virus scanner or a sync client often opens a file for a moment just after it is
    // written: try again briefly before giving the file up.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD error = GetLastError();
        bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                    error == ERROR_LOCK_VIOLATION;
        if (!busy || attempt == 4) return false;
        Sleep(DWORD(25 << attempt));
    }
}

void remove_file(const fs::path& path) {
    DeleteFileW(extended_length_path(path).c_str());
}

unsigned long process_id() {
    return GetCurrentProcessId();
}

}  // namespace

#else

SourceFile::SourceFile(const fs::path& path) {
    // O_NONBLOCK: opening a named pipe with no writer must not hang the run.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open source");
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        fail("not a regular file");
    }
    while (head_size_ < sizeof head_) {
        ssize_t got = ::read(fd_, head_ + head_size_, sizeof head_ - head_size_);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd_);
            fail("cannot read source");
        }
        if (got == 0) break;
        head_size_ += std::size_t(got);
    }
}

SourceFile::~SourceFile() {
    close();
}

void SourceFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

UninitializedVector<std::uint8_t> SourceFile::read_all() {
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || info.st_size < 0) fail("cannot size source");
    if (std::uint64_t(info.st_size) > physical_memory_bytes()) fail("source larger than memory");
    UninitializedVector<std::uint8_t> data(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t got = ::pread(fd_, data.data() + done, data.size() - done, off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("read error");
        if (got == 0) break;  // the file shrank while we read it
        done += std::size_t(got);
    }
    data.resize(done);
    return data;
}

namespace {

int create_new_file(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

bool write_and_close(int fd, ByteView contents) {
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < contents.size()) {
        ssize_t wrote = ::write(fd, contents.data() + done, contents.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        ok = wrote > 0;
        if (ok) done += std::size_t(wrote);
    }
    return ::close(fd) == 0 && ok;
}

bool rename_over(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void remove_file(const fs::path& path) {
    ::unlink(path.c_str());
}

unsigned long process_id() {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace

#endif

void replace_file(const fs::path& target, ByteView contents) {
    // A short hidden name of our own: the target's name may already be as long as the
    // file system allows, and O_EXCL/CREATE_NEW keep us off any file that is there.
    fs::path folder = target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path temporary = folder / (".batch-resize-" + std::to_string(process_id()) + "-" +
                                       std::to_string(attempt) + ".tmp");
        auto file = create_new_file(temporary);
#ifdef _WIN32
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            fail("cannot create output");
        }
#else
        if (file < 0) {
            if (errno == EEXIST) continue;
            fail("cannot create output");
        }
#endif
        if (write_and_close(file, contents) && rename_over(temporary, target)) return;
        remove_file(temporary);
        fail("cannot write output");
    }
    fail("no free temporary name");
}

}  // namespace batch_resize
