#include "convert/uninitialized.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace batch_resize {

// Every large buffer, ours and the codecs' alike, comes from the one C heap, which keeps
// what is freed (keep_freed_memory_for_reuse): the pages one file faulted in serve the
// next, whichever buffer they belonged to, and the peak stays that of the largest file
// instead of the sum of separately cached blocks.
void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
    static const bool done = [] {
        // Large blocks would otherwise each get a fresh mapping, whose pages the kernel
        // zeroes and faults in again on every file; and the heap's freed top would be
        // handed back to the system after every file.
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
        return true;
    }();
    (void)done;
#endif
}

void* allocate_pixel_memory(std::size_t bytes) {
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) throw std::bad_alloc();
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
    return memory;
}

void release_pixel_memory(void* memory, std::size_t) noexcept {
    std::free(memory);
}

}  // namespace batch_resize
