#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef __linux__
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include "platform/platform.h"
#include "platform/platform_state.h"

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

std::filesystem::path long_path(const std::filesystem::path& path) {
    return path;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
}

int interrupted_exit_status() {
    return 128 + SIGINT;
}

namespace {

void (*abandon_oldest_on_interrupt)() noexcept = nullptr;

extern "C" void on_interrupt(int) {
    int expected = 0;
    if (run_state.compare_exchange_strong(expected, stopping))
        _exit(128 + SIGINT);  // async-signal-safe; finished outputs are already in place
    abandon_oldest_on_interrupt();
}

}  // namespace

// A terminal has no window to close here; a hang-up ends the process as ever.
void install_interrupt_handler(void (*abandon_oldest)() noexcept, void (*)() noexcept) {
    abandon_oldest_on_interrupt = abandon_oldest;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // file reads and writes simply carry on
    sigaction(SIGINT, &action, nullptr);
    // Past a file size limit (ulimit -f) a write then fails with EFBIG like any refused
    // write, instead of the signal ending the whole run.
    signal(SIGXFSZ, SIG_IGN);
}

// A terminal's title belongs to its user, and setting it means writing to the console
// streams.
void show_progress(std::uint64_t, std::uint64_t) {}
void end_progress() {}

unsigned usable_cpu_count() {
#ifdef __linux__
    // Sized for every CPU the system may have, past the fixed set's 1024.
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    int cpus = configured > 0 ? int(configured) : 1;
    if (cpus < CPU_SETSIZE) cpus = CPU_SETSIZE;
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set != nullptr) {
        std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        int count = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (count > 0) return unsigned(count);
    }
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1;
}

bool File::close() {
    if (native_ == closed) return true;
    bool ok = ::close(int(native_)) == 0;
    native_ = closed;
    return ok;
}

OpenResult open_regular_file(const std::filesystem::path& path, File& file) {
    // O_NONBLOCK: opening a named pipe with no writer must not hang the run.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return OpenResult::failed;
    File opened(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return OpenResult::not_regular;
    file = std::move(opened);
    return OpenResult::opened;
}

std::optional<std::uint64_t> file_size(const File& file) {
    struct stat info {};
    if (::fstat(int(file.native()), &info) != 0 || info.st_size < 0) return std::nullopt;
    return std::uint64_t(info.st_size);
}

std::optional<std::size_t> read_at(const File& file, std::uint64_t offset, std::uint8_t* into,
                                   std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(int(file.native()), into + done, size - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;  // the end, or the file shrank while we read it
        done += std::size_t(got);
    }
    return done;
}

CreateResult create_new_file(const std::filesystem::path& path, File& file) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? CreateResult::exists : CreateResult::failed;
    file = File(fd);
    return CreateResult::created;
}

bool write_all(const File& file, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t wrote = ::write(int(file.native()), data + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += std::size_t(wrote);
    }
    return true;
}

bool rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void remove_file(const std::filesystem::path& path) {
    ::unlink(path.c_str());
}

bool create_unnamed_file(const std::filesystem::path& folder, File& file) {
#ifdef O_TMPFILE
    int fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    file = File(fd);
    return true;
#else
    (void)folder;
    (void)file;
    return false;
#endif
}

CreateResult name_unnamed_file(const File& file, const std::filesystem::path& path) {
#ifdef O_TMPFILE
    // Naming the descriptor itself needs a privilege; its /proc link does not.
    int fd = int(file.native());
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return CreateResult::created;
    if (errno == EEXIST) return CreateResult::exists;
    char link[48];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, link, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return CreateResult::created;
    return errno == EEXIST ? CreateResult::exists : CreateResult::failed;
#else
    (void)file;
    (void)path;
    return CreateResult::failed;
#endif
}

unsigned long process_id() {
    return static_cast<unsigned long>(::getpid());
}

namespace {

// The address space the process is held to (ulimit -v), or 0 when it is not.
std::uint64_t address_space_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return std::uint64_t(limit.rlim_cur);
}

}  // namespace

std::uint64_t physical_memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGE_SIZE);
    std::uint64_t physical = 0;
    if (pages > 0 && page_size > 0) physical = std::uint64_t(pages) * std::uint64_t(page_size);
    // Held to less address space than the machine has, the process can use no more.
    std::uint64_t limit = address_space_limit();
    if (limit != 0 && (physical == 0 || limit < physical)) return limit;
    return physical;
}

void keep_freed_heap_memory() {
#if defined(__GLIBC__)
    // Large blocks would otherwise each get a fresh mapping, whose pages the kernel
    // zeroes and faults in again on every file; and the heap's freed top would be
    // handed back to the system after every file.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    // Each worker thread's own heap reserves 64 MiB of address space, and what one
    // worker freed is not handed to another: in a held address space, the next file
    // would fail for memory the last one left behind. One heap for all keeps it usable.
    if (address_space_limit() != 0) mallopt(M_ARENA_MAX, 1);
#endif
}

// glibc merges a freed block with its free neighbours and carves later blocks of any size
// from them.
void release_empty_heap_pages() {}

void prefer_huge_pages([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t bytes) {
#ifdef __linux__
    // Huge pages for what is touched the first time: 512 times fewer faults.
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    if (bytes >= 4 * huge_page) {
        auto start = reinterpret_cast<std::uintptr_t>(memory);
        std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
        std::uintptr_t last = (start + bytes) & ~(huge_page - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
}

int mute_error_stream() {
    std::fflush(stderr);
    int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) dup2(null, 2);
    if (null >= 0) ::close(null);
    return saved;
}

void restore_error_stream(int saved) {
    if (saved < 0) return;
    std::fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
}

}  // namespace batch_resize::platform

#ifdef __linux__
struct bitmask;

// x265 moves each thread of its pool onto every CPU of a NUMA node through libnuma, past
// the CPUs this process was given (taskset, a container's share) that usable_cpu_count
// counts. The executable exports this definition, so x265 finds it before libnuma's: the
// pool's threads stay on the CPUs of the thread that started them.
extern "C" int numa_run_on_node_mask(bitmask*) {
    return 0;
}

// x265 also lowers each thread of its pool to nice 10, below the workers that decode and
// resample the other files. Linux then weighs a CPU that runs one worker as busier than
// one that runs two encodes, and leaves the two sharing it: runs of the HEIC batch on two
// CPUs spread from 2.8 to 3.1 s. x265 alone calls nice(); this definition, found before
// the C library's, keeps its threads at the priority of the rest of the program.
extern "C" int nice(int) noexcept {
    errno = 0;
    return getpriority(PRIO_PROCESS, 0);
}

namespace {

// Each x265 encoder that opens asks libnuma which CPUs every node holds, and libnuma keeps
// the answers in a table it fills on first use without a lock, so encoders opening at once
// on several workers race on it. Filled here, before the program starts a thread, it is
// only read afterwards. Found at run time: without x265's libnuma there is nothing to fill.
[[maybe_unused]] const bool numa_nodes_filled_in = [] {
    using Available = int (*)();
    using MaxNode = int (*)();
    using AllocateCpus = bitmask* (*)();
    using NodeToCpus = int (*)(int, bitmask*);
    using Free = void (*)(bitmask*);
    auto available = reinterpret_cast<Available>(dlsym(RTLD_DEFAULT, "numa_available"));
    auto max_node = reinterpret_cast<MaxNode>(dlsym(RTLD_DEFAULT, "numa_max_node"));
    auto allocate = reinterpret_cast<AllocateCpus>(dlsym(RTLD_DEFAULT, "numa_allocate_cpumask"));
    auto node_to_cpus = reinterpret_cast<NodeToCpus>(dlsym(RTLD_DEFAULT, "numa_node_to_cpus"));
    auto free_cpus = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "numa_bitmask_free"));
    if (!available || !max_node || !allocate || !node_to_cpus || !free_cpus || available() < 0)
        return false;
    bitmask* cpus = allocate();
    if (cpus == nullptr) return false;
    for (int node = 0; node <= max_node(); ++node)
        node_to_cpus(node, cpus);
    free_cpus(cpus);
    return true;
}();

}  // namespace
#endif
