#include "convert/uninitialized.h"

#include <cstdint>
#include <cstdlib>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace batch_resize {

#ifdef __linux__

namespace {
constexpr std::size_t huge_page = std::size_t{2} << 20;
// Below this, ordinary heap memory is cheaper than a mapping of its own.
constexpr std::size_t large_buffer = 4 * huge_page;
}  // namespace

void* allocate_pixel_memory(std::size_t bytes) {
    if (bytes < large_buffer) {
        if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
        throw std::bad_alloc();
    }
    // Map one extra huge page so the buffer can start on a huge-page boundary.
    std::size_t mapped = bytes + huge_page;
    if (mapped < bytes) throw std::bad_alloc();
    void* mapping =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<std::uintptr_t>(mapping);
    auto end = start + mapped;
    auto aligned = (start + huge_page - 1) & ~(huge_page - 1);
    static const std::size_t small_page = std::size_t(sysconf(_SC_PAGESIZE));
    auto used_end = (aligned + bytes + small_page - 1) & ~(small_page - 1);
    // Give back the unaligned head and the unused tail right away.
    if (aligned > start) munmap(mapping, aligned - start);
    if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void release_pixel_memory(void* memory, std::size_t bytes) noexcept {
    if (bytes < large_buffer)
        std::free(memory);
    else
        munmap(memory, bytes);
}

#else

void* allocate_pixel_memory(std::size_t bytes) {
    if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
    throw std::bad_alloc();
}

void release_pixel_memory(void* memory, std::size_t) noexcept {
    std::free(memory);
}

#endif

}  // namespace batch_resize
