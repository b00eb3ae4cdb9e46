#include "convert/uninitialized.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

// Under AddressSanitizer every buffer comes from its checked heap, so that an overrun of
// a large pixel buffer is caught too.
#if defined(__SANITIZE_ADDRESS__)
#define BATCH_RESIZE_OWN_MAPPINGS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BATCH_RESIZE_OWN_MAPPINGS 0
#endif
#endif
#if !defined(BATCH_RESIZE_OWN_MAPPINGS) && defined(__linux__)
#define BATCH_RESIZE_OWN_MAPPINGS 1
#elif !defined(BATCH_RESIZE_OWN_MAPPINGS)
#define BATCH_RESIZE_OWN_MAPPINGS 0
#endif

namespace batch_resize {

#if BATCH_RESIZE_OWN_MAPPINGS

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// Below this, ordinary heap memory is cheaper than a mapping of its own.
constexpr std::size_t large_buffer = 4 * huge_page;
// Freed mappings kept for the next file: photos of one batch tend to share a size, and
// a reused mapping costs neither page faults nor the kernel's zeroing of fresh pages.
constexpr std::size_t kept_mappings = 4;
constexpr std::size_t kept_bytes_limit = std::size_t{1} << 30;

struct Mapping {
    void* start = nullptr;
    std::size_t size = 0;  // a whole number of huge pages
};

struct MappingCache {
    std::mutex lock;
    std::vector<Mapping> live;  // handed out, to know their size when they come back
    std::vector<Mapping> kept;
    std::size_t kept_total = 0;
};

MappingCache& cache() {
    static MappingCache* instance = new MappingCache;  // never destroyed: used until exit
    return *instance;
}

void* map_huge(std::size_t size) {
    // Map one extra huge page so the buffer can start on a huge-page boundary.
    std::size_t mapped = size + huge_page;
    void* mapping =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<std::uintptr_t>(mapping);
    auto aligned = (start + huge_page - 1) & ~(huge_page - 1);
    // Give back the unaligned head and the unused tail right away.
    if (aligned > start) munmap(mapping, aligned - start);
    if (start + mapped > aligned + size)
        munmap(reinterpret_cast<void*>(aligned + size), start + mapped - (aligned + size));
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* allocate_pixel_memory(std::size_t bytes) {
    if (bytes < large_buffer) {
        if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
        throw std::bad_alloc();
    }
    if (bytes > std::size_t(-1) - 2 * huge_page) throw std::bad_alloc();
    std::size_t size = (bytes + huge_page - 1) & ~(huge_page - 1);
    MappingCache& mappings = cache();
    std::lock_guard guard(mappings.lock);
    mappings.live.reserve(mappings.live.size() + 1);
    // The smallest kept mapping that is large enough, but not wastefully so.
    auto best = mappings.kept.end();
    for (auto it = mappings.kept.begin(); it != mappings.kept.end(); ++it) {
        if (it->size >= size && it->size / 2 <= size &&
            (best == mappings.kept.end() || it->size < best->size))
            best = it;
    }
    Mapping mapping;
    if (best != mappings.kept.end()) {
        mapping = *best;
        mappings.kept_total -= mapping.size;
        mappings.kept.erase(best);
    } else {
        mapping = {map_huge(size), size};
    }
    mappings.live.push_back(mapping);
    return mapping.start;
}

void release_pixel_memory(void* memory, std::size_t bytes) noexcept {
    if (bytes < large_buffer) {
        std::free(memory);
        return;
    }
    MappingCache& mappings = cache();
    std::lock_guard guard(mappings.lock);
    auto live = std::find_if(mappings.live.begin(), mappings.live.end(),
                             [&](const Mapping& m) { return m.start == memory; });
    if (live == mappings.live.end()) return;  // not ours: never happens
    Mapping mapping = *live;
    mappings.live.erase(live);
    if (mappings.kept.size() < kept_mappings &&
        mappings.kept_total + mapping.size <= kept_bytes_limit) {
        try {
            mappings.kept.push_back(mapping);
            mappings.kept_total += mapping.size;
            return;
        } catch (...) {
        }
    }
    munmap(mapping.start, mapping.size);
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
